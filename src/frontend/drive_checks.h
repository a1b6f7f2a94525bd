// Checks of what the user gives for a drive, shared by the web API and the command line: each answers why
// the value cannot work, in words for the user, or nullopt when it can.
#pragma once

#include <optional>
#include <string>

namespace orvo {

// A mount point must be given, must be a full path or a drive letter ("Z:"), and must not be a file (folders
// that do not exist yet pass: the mount makes them).
std::optional<std::string> mount_point_problem(const std::string& path);

}  // namespace orvo
