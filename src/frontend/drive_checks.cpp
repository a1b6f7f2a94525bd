// The drive input checks of drive_checks.h.
#include "frontend/drive_checks.h"

#include <sys/stat.h>

#include "mount/kvfs_mount.h"

namespace orvo {

std::optional<std::string> mount_point_problem(const std::string& path) {
    if (path.empty()) return "the drive needs a mount point: an empty folder to show the drive in";
    // A relative path would name a folder under whatever folder the drive's process starts in.
    if (path[0] != '/' && !is_drive_letter(path))
        return "the mount point " + path +
               " is neither a full path (beginning with /) nor a drive letter (Z:)";
    struct stat st {};
    if (::stat(mount_directory(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return "the mount point " + path + " is a file, not a folder";
    return std::nullopt;
}

}  // namespace orvo
