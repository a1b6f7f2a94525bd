// Per-drive services: each configured drive can run as a service of its own, named "Corvimount (<drive>)",
// whose process is this program started without arguments (its service entry finds the drive by the
// service's name). The web API mounts and unmounts drives through it and shows each drive's state; the
// command line's "unmount-all" removes the services of every configured drive.
//
// Unlike a silent service layer, every operation answers whether it worked and why not, in words for the
// user: a name that cannot name a service is refused before anything is created, a stop waits a bounded
// time for the drive's process to end before the service is deleted, and a failure is never reported as
// success.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/services/scm_services.h"

namespace orvo {

struct ServiceOutcome {
    bool ok = true;
    std::string message;  // what went wrong, for the user; "" when ok
};

// Where a drive's service is, in words for the page: "running" (mounted, its root listed), "starting" (with
// the drive's last status line, if any), "stopped" (by request, or never started), "failed" (ended by itself
// before or after mounting, with the drive's own reason), or "" when it has no service.
struct DriveState {
    std::string status;
    std::string text;
    // A failed drive that asked whether to trust its server's host key on first use (and got no answer):
    // the key's fingerprint, which the user may trust from the page.
    std::string host_key;
};

class DriveServices {
  public:
    // program "": this program (/proc/self/exe).
    explicit DriveServices(platform::ServiceManager& manager, std::string program = "",
                           std::chrono::milliseconds stop_wait = std::chrono::seconds(30));

    // "Corvimount (" + drive + ")".
    static std::string service_name(const std::string& drive);
    // Why a drive name cannot name a service (empty, too long, '/', '\', control characters, not UTF-8);
    // nullopt when it can.
    static std::optional<std::string> name_problem(const std::string& drive);

    // Creates the drive's service when it does not exist and starts it unless it runs already.
    ServiceOutcome create_and_start(const std::string& drive);
    // "running", "starting", "stopped", or "" when the drive has no service (or it cannot be queried).
    std::string status(const std::string& drive);
    // The state above, read from the service and the output of its last run.
    DriveState state(const std::string& drive);
    bool exists(const std::string& drive);
    bool running(const std::string& drive);
    // Stops the service (waiting up to stop_wait for its process to end) and deletes it. A drive without a
    // service is fine. When the process does not end in time the service stays and the outcome says so.
    ServiceOutcome stop_and_delete(const std::string& drive);
    // Moves a stopped service to a new drive name (delete and create); refuses while it runs. Nothing to do
    // when the drive has no service.
    ServiceOutcome rename(const std::string& old_drive, const std::string& new_drive);

    platform::ServiceManager& manager() { return manager_; }

  private:
    platform::ServiceManager& manager_;
    std::string program_;
    std::chrono::milliseconds stop_wait_;
};

// Stops and deletes the service of every drive in the drives file. 0 when all went well (or there was
// nothing to do); -1 when the drives file could not be read or a service could not be removed (each
// problem is written to standard error).
int remove_all_drive_services(DriveServices& services);

}  // namespace orvo
