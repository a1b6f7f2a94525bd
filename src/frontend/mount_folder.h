// Whether a folder may take a drive: a drive is mounted only on an empty folder of its own, so a mount
// never hides what a folder holds (a system folder, someone's home, a folder of files) and never shows a
// server's files in their place. A drive letter passes: the drive makes its folder under the drives root.
// So does a folder where a drive is mounted or was (a dead mount): the mount itself refuses the first and
// clears the second.
#pragma once

#include <optional>
#include <string>

namespace orvo {

// Why the mount point (a full path or a drive letter) cannot take a drive, naming the folder, or nullopt.
// A folder that does not exist and one this process cannot read get one and the same answer.
std::optional<std::string> mount_folder_problem(const std::string& mount_point);

// Whether a drive is mounted at the mount point right now (a live FUSE mount there).
bool drive_mounted_at(const std::string& mount_point);

}  // namespace orvo
