// The drive input checks of drive_checks.h.
#include "frontend/drive_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include "connections/registry.h"
#include "frontend/mount_folder.h"
#include "frontend/server_address.h"
#include "mount/kvfs_mount.h"

namespace orvo {

std::optional<std::string> mount_point_problem(const std::string& path) {
    if (path.empty()) return "the drive needs a mount point: an empty folder to show the drive in";
    // A relative path would name a folder under whatever folder the drive's process starts in.
    if (path[0] != '/' && !is_drive_letter(path))
        return "the mount point " + path +
               " is neither a full path (beginning with /) nor a drive letter (Z:)";
    return mount_folder_problem(path);
}

}  // namespace orvo

namespace orvo {

std::optional<std::string> server_problem(const std::string& type, const std::string& server) {
    if (server.empty()) return std::nullopt;
    for (const unsigned char c : server)
        if (c <= 0x20 || c == 0x7f)
            return "the server address \"" + server + "\" holds a blank or a control character";
    return server_address_problem(type, server);
}

}  // namespace orvo

namespace orvo {

std::optional<std::string> key_file_problem(const std::string& path) {
    if (path.empty()) return std::nullopt;
    if (path[0] != '/') return "the key file " + path + " is not a full path (beginning with /)";
    // A missing file and one this program may not read get the same answer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0)
        return "the key file " + path + " does not exist or cannot be read";
    if (!S_ISREG(st.st_mode)) return "the key file " + path + " is not a file";
    return std::nullopt;
}

}  // namespace orvo
