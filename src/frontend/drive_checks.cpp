// The drive input checks of drive_checks.h.
#include "frontend/drive_checks.h"

#include <sys/stat.h>

namespace orvo {

std::optional<std::string> mount_point_problem(const std::string& path) {
    if (path.empty()) return "the drive needs a mount point: an empty folder to show the drive in";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return "the mount point " + path + " is a file, not a folder";
    return std::nullopt;
}

}  // namespace orvo
