// The program's command line (_main): options, bare key=value words, the drive list, and the mount of one
// drive from the drives file through Orvo, the operation table and the mount entry.
//
// Exit codes: 0 for help, list, the web UI once it stops, installer mode, "unmount-all" and a normal
// unmount; 1 when the drive cannot start (StartupError: data folder, database, drive type, authorisation);
// 2 for a bad command line or drives file (an option without its value, "--mount" with a name no entry has,
// a drives file that is not a drives list, an entry without its required keys); otherwise the mount entry's
// result. Every failure writes one line beginning "orvo: " to standard error. Echoed arguments have their
// secret values masked.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvo {

class Orvo;
struct OrvoOptions;

struct MainOptions {
    // Tear the drive down when the mount entry returns (tests); the daemon ends with it alive instead.
    bool tear_down = false;
    // Start options of the drive (tests shorten its waits); null: the daemon's.
    const OrvoOptions* orvo_options = nullptr;
    // Called once the drive is mounted and its root listed (the service reports that it runs).
    std::function<void()> on_mounted;
};

int _main(int argc, char** argv, const MainOptions& options = {});

// The drive settings and mount arguments built from one drives-file entry (exposed for tests).
struct DriveMount {
    std::map<std::string, std::string> settings;  // written over the daemon settings, in the table's order
    std::map<std::string, std::string> copy;      // what the settings copy receives
    std::vector<std::string> mount_args;          // "-id=...", "mountType=...", "networkRead=...", ...
};
// Throws std::invalid_argument naming the key when a required key is missing or of another JSON type.
DriveMount drive_settings_from_entry(const std::string& entry_json, const std::string& favorites_file,
                                     bool sync);

}  // namespace orvo
