// The process list and the Restart Manager of the stand-in machine. Processes are read from /proc; a
// process belongs to the machine, and is seen with its image name, only when its program lies under one of
// the machine's drive letters (host_files.h): the image name is then that Windows path. Other processes
// are listed but cannot be opened (ERROR_ACCESS_DENIED), as a protected process on Windows.
//
// A restart session shuts its registered processes down (SIGTERM, then SIGKILL after 5 s when forced) and
// starts them again the way they were started (program, arguments, working folder), each in a session of
// its own. The creation time identifies a process, so a reused process id is not taken for it.
//
// Error contract: 0 or a Windows error: ERROR_INVALID_PARAMETER (an unknown process), ERROR_ACCESS_DENIED
// (not the machine's), ERROR_FAIL_SHUTDOWN (a process did not end), ERROR_FAIL_RESTART (one did not start).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr uint32_t ERROR_FAIL_SHUTDOWN = 351, ERROR_FAIL_RESTART = 352;
constexpr uint32_t RmRebootReasonNone = 0, RmRebootReasonPermissionDenied = 1;

struct UniqueProcess {
    uint32_t process_id = 0;
    uint64_t start_time = 0;  // the creation time: clock ticks after boot, 0 for none
    bool operator==(const UniqueProcess&) const = default;
};

std::vector<uint32_t> enumerate_processes();
// The image's Windows path; nullopt with ERROR_ACCESS_DENIED for a process outside the machine, or
// ERROR_INVALID_PARAMETER for one that is gone.
std::optional<std::u16string> process_image_name(uint32_t pid);
std::optional<uint64_t> process_start_time(uint32_t pid);

class RestartSession {
  public:
    uint32_t register_process(const UniqueProcess& process);
    // The registered processes that still run, and why a restart would need the machine's restart.
    uint32_t get_list(std::vector<UniqueProcess>* affected, uint32_t* reboot_reasons);
    uint32_t shutdown(bool force);
    uint32_t restart();
    const std::vector<pid_t>& started() const { return started_; }

  private:
    struct Stopped {
        std::string exe;
        std::vector<std::string> argv;
        std::string cwd;
    };
    std::vector<UniqueProcess> registered_;
    std::vector<Stopped> stopped_;
    std::vector<pid_t> started_;
};

}  // namespace orvo::platform
