// Starting programs the way the shell does, as the Linux stand-in: "runas" (an elevated start, which on
// Windows shows the elevation prompt) and "open". Every request is recorded, in order, so tests and the
// installer launch can see what was asked for; the program itself is then run with posix_spawn.
//
// Error contract: 0 on success, else a Windows error: ERROR_FILE_NOT_FOUND (no such program),
// ERROR_CANCELLED (the elevation was refused; see set_refuse_elevation), ERROR_ACCESS_DENIED (not runnable).
// Thread-safe: the record has its own mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr uint32_t ERROR_CANCELLED = 1223;

struct ShellExecuteRequest {
    std::string verb;  // "runas" or "open"
    std::string program;
};

// Starts the program elevated with no arguments and waits for it to end. exit_code gets its exit status.
uint32_t run_elevated_and_wait(const std::string& program, int* exit_code = nullptr);
// Starts the program ("open") and does not wait.
uint32_t shell_open(const std::string& program);

std::vector<ShellExecuteRequest> shell_execute_requests();
// Test hook: refuse every elevation from now on (the user said no).
void set_refuse_elevation(bool refuse);

}  // namespace orvo::platform
