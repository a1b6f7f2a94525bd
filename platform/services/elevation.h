// Starting programs the way the shell does, as the Linux stand-in: "runas" (an elevated start, which on
// Windows shows the elevation prompt) and "open". Every request is recorded, in order, so tests and the
// installer launch can see what was asked for; the program itself is then run with posix_spawn.
//
// An elevated start hands the program the stand-in of an elevated administrator's token: the environment
// variable ORVO_ELEVATED=1, which process_is_elevated() reads (a process started any other way is not
// elevated, whoever runs it).
//
// "regsvr32.exe" without a folder is the system's registration tool: the stand-in of module_image.h,
// run in the calling process.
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
    std::vector<std::string> arguments;
};

inline constexpr const char* kElevatedVariable = "ORVO_ELEVATED";

// Starts the program elevated with no arguments and waits for it to end. exit_code gets its exit status.
uint32_t run_elevated_and_wait(const std::string& program, int* exit_code = nullptr);
// The same with a Windows command-line parameter text, split as the C runtime splits it (spaces separate,
// double quotes group, backslashes escape only before a quote).
uint32_t run_elevated_and_wait(const std::string& program, std::u16string_view parameters, int* exit_code);
std::vector<std::string> split_command_line(std::u16string_view parameters);
bool process_is_elevated();
// Starts the program ("open") and does not wait.
uint32_t shell_open(const std::string& program);

std::vector<ShellExecuteRequest> shell_execute_requests();
// Test hook: refuse every elevation from now on (the user said no).
void set_refuse_elevation(bool refuse);

}  // namespace orvo::platform
