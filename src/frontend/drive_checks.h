// Checks of what the user gives for a drive, shared by the web API and the command line: each answers why
// the value cannot work, in words for the user, or nullopt when it can.
#pragma once

#include <optional>
#include <string>

namespace orvo {

// A mount point must be given, must be a full path or a drive letter ("Z:"), and must be an empty folder
// (mount_folder.h).
std::optional<std::string> mount_point_problem(const std::string& path);

// A server address the drive's kind of storage can use (each type's rule: server_address.h); no address may
// hold blanks or control characters. An empty address passes (types that need one say so themselves).
std::optional<std::string> server_problem(const std::string& type, const std::string& server);

}  // namespace orvo

namespace orvo {

// A private-key file the drive's process can read: a full path to a readable file.
std::optional<std::string> key_file_problem(const std::string& path);

}  // namespace orvo
