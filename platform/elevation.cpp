// The shell's program start stand-in of elevation.h: the record of requests and posix_spawn.
#include "platform/elevation.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/win_error.h"

extern char** environ;

namespace orvo::platform {

namespace {

std::mutex record_mutex;  // guards requests and refuse_elevation
std::vector<ShellExecuteRequest> requests;
bool refuse_elevation = false;

// The stat comes first so that a missing program or a folder answers ERROR_FILE_NOT_FOUND; a
// failure of posix_spawn itself answers ERROR_ACCESS_DENIED. The path is used as given, with no
// PATH search.
uint32_t spawn(const std::string& program, pid_t* pid) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return win::ERROR_FILE_NOT_FOUND;
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    return ::posix_spawn(pid, program.c_str(), nullptr, nullptr, argv, environ) == 0
               ? 0
               : win::ERROR_ACCESS_DENIED;
}

}  // namespace

uint32_t run_elevated_and_wait(const std::string& program, int* exit_code) {
    {
        std::lock_guard lock(record_mutex);
        // Recorded before the refusal is checked, so refused requests show in the record too. The
        // lock ends with this block, so other callers are not held up while the program runs.
        requests.push_back({"runas", program});
        if (refuse_elevation) return ERROR_CANCELLED;
    }
    pid_t pid = 0;
    if (const uint32_t error = spawn(program, &pid)) return error;
    int status = 0;
    // A signal can interrupt the wait; without the retry, status would still be 0 and read as a
    // clean exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that exits with 3 gives 3; one killed by a signal gives -1.
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

uint32_t shell_open(const std::string& program) {
    {
        std::lock_guard lock(record_mutex);
        requests.push_back({"open", program});
    }
    pid_t pid = 0;
    return spawn(program, &pid);
}

std::vector<ShellExecuteRequest> shell_execute_requests() {
    std::lock_guard lock(record_mutex);
    return requests;
}

void set_refuse_elevation(bool refuse) {
    std::lock_guard lock(record_mutex);
    refuse_elevation = refuse;
}

}  // namespace orvo::platform
