// The mount-point folder check of mount_folder.h.
#include "frontend/mount_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "mount/kvfs_mount.h"

namespace orvo {

namespace {

// Both functions turn the mount point into a folder with mount_directory and read its state
// without changing it. mount_folder_problem refuses in order a link, anything else that is not a
// folder, and a folder with contents, but lets a FUSE mount through before the contents are looked
// at. drive_mounted_at asks only for the file system type, so a dead mount is false there.
constexpr long kFuseMagic = 0x65735546;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<std::string> mount_folder_problem(const std::string& mount_point) {
    if (is_drive_letter(mount_point)) return std::nullopt;
    const std::string folder = mount_directory(mount_point);
    const std::string unusable = "the mount point " + folder +
                                 " is not an empty folder this program can use (it does not exist or "
                                 "cannot be read): make an empty folder there, or choose a drive letter";
    struct stat st {};
    // lstat looks at a link itself, where stat would follow it and the link check below could not
    // match. ENOTCONN is the answer of a FUSE mount whose process has gone, so it passes here and
    // at the two later calls.
    if (::lstat(folder.c_str(), &st) != 0) return errno == ENOTCONN ? std::nullopt : std::optional(unusable);
    if (S_ISLNK(st.st_mode))
        return "the mount point " + folder + " is a link: give the folder itself, an empty one";
    if (!S_ISDIR(st.st_mode)) return "the mount point " + folder + " is a file, not a folder";
    struct statfs fs {};
    if (::statfs(folder.c_str(), &fs) != 0) return errno == ENOTCONN ? std::nullopt : std::optional(unusable);
    // Has to come before the listing: a mounted drive with files in it would otherwise be refused
    // as a folder that is not empty.
    if (fs.f_type == kFuseMagic) return std::nullopt;
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return errno == ENOTCONN ? std::nullopt : std::optional(unusable);
    while (const dirent* e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        return "the mount point " + folder + " holds files or folders: a drive is mounted only on an empty " +
               "folder, which it would otherwise hide";
    }
    return std::nullopt;
}

bool drive_mounted_at(const std::string& mount_point) {
    if (mount_point.empty()) return false;
    struct statfs fs {};
    return ::statfs(mount_directory(mount_point).c_str(), &fs) == 0 && fs.f_type == kFuseMagic;
}

}  // namespace orvo
