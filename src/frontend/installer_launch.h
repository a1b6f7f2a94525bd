// The installer launch of the installer mode (the command line's "orvo=true" and "orvoinstall=true" words):
// when the file-system driver is missing or older than 6.1, or the shell-icons extension is in neither
// application-data folder, the installer helper "orvoinstall" (beside this program) is started elevated
// and waited for; afterwards, when the process that started the daemon has gone, the desktop application
// is opened.
//
// Everything the decision and the launch touch goes through InstallerSystem, so tests drive it with a fake;
// default_installer_system() is the real one (driver library query, files, platform/services/elevation.h).
// A driver query that fails counts as "not installed"; the version is compared as one (major, minor) pair.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orvo {

struct DriverState {
    bool installed = false;
    uint32_t major = 0;
    uint32_t minor = 0;
};

class InstallerSystem {
  public:
    virtual ~InstallerSystem() = default;
    // The driver's state; nullopt when the query failed.
    virtual std::optional<DriverState> query_driver() = 0;
    virtual bool file_exists(const std::string& path) = 0;  // a file, not a folder
    virtual std::optional<std::string> program_path() = 0;  // this program's full path
    virtual std::string local_app_data() = 0;               // the user's application-data folder
    virtual std::string common_app_data() = 0;              // the machine's application-data folder
    // Starts the program elevated with no arguments and waits for it: 0, or a Windows error.
    virtual uint32_t run_elevated(const std::string& program) = 0;
    virtual bool parent_alive() = 0;
    virtual void open_app(const std::string& path) = 0;
};

std::unique_ptr<InstallerSystem> default_installer_system();

inline constexpr uint32_t kMinDriverMajor = 6, kMinDriverMinor = 1;
inline constexpr const char* kShellIconsFile = "CorvimountShellIcons.2.dll";
inline constexpr const char* kInstallerProgram = "orvoinstall";

// True when the machine has what a mount needs.
bool machine_ready(InstallerSystem& system);

// 0 when nothing was needed or the helper ran; -1 when the program's own path cannot be read or the helper
// could not be started (refused elevation, missing helper), with a message on standard error.
int run_upgrade(const std::map<std::string, std::string>& settings, InstallerSystem& system);

}  // namespace orvo
