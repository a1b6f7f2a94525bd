// The process entry: offered first to the service control manager (platform/services/scm.h) under the name
// "Corvimount"; a process that was not started as a service runs _main with its arguments. A service named
// "Corvimount" runs the web UI ("--config"); one named "Corvimount (<drive name>)" mounts that drive.
//
// Service states reported: RUNNING once _main runs, STOP_PENDING when a stop arrives, and STOPPED when _main
// has returned, with _main's result as the service's exit code (win32 exit code 1066) when it is not 0. A
// stop or shutdown asks the mount to unmount and waits for _main to return, at most stop_wait; a service
// name that is neither of the two forms is reported STOPPED with an error and nothing runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvo {

// The process's exit code.
int process_main(int argc, char** argv);

// The _main arguments of a service name: {"orvo.exe", "--config"} or {"orvo.exe", "--mount", <drive>};
// nullopt for a name of neither form (too short, another prefix, no closing parenthesis, empty drive).
std::optional<std::vector<std::string>> service_arguments(const std::string& service_name);

struct MainOptions;
// The options the service's _main runs with (tests: tear the drive down when it ends).
void set_service_main_options(const MainOptions& options);

// How long a stop waits for the drive to unmount before the service reports STOPPED anyway.
void set_service_stop_wait(std::chrono::milliseconds wait);

}  // namespace orvo
