// "--unmount NAME" (unmount.h).
#include "frontend/unmount.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "frontend/services.h"
#include "frontend/smb.h"
#include "mount/kvfs_mount.h"
#include "platform/network/smb_mount.h"

// Finds the drives entry with the given name and ends its mount in the first of three ways that
// fits: through its service, as an SMB share, or by running fusermount3 on its folder. The service
// is asked first, so the later ways see only drives without one. Each way prints its own result
// and returns the exit code directly.
extern char** environ;

namespace orvo {

namespace {

// Gives fusermount3's exit code, or -1 when it could not be started or was ended by a signal, so
// callers need only test for 0.
int run_fusermount(const std::string& path) {
    // The "--" keeps a path that begins with "-" from being read as an option; no shell is
    // involved, so spaces need no quoting.
    std::vector<std::string> args{"fusermount3", "-u", "--", path};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int unmount_drive(const std::string& name, const nlohmann::json& drives, DriveServices& services) {
    const nlohmann::json* entry = nullptr;
    // The loop does not stop at a match, so of two entries with the same name the last one is
    // used.
    for (const auto& d : drives)
        if (d.is_object() && d.value("name", std::string()) == name) entry = &d;
    if (!entry) {
        std::fprintf(stderr, "orvo: no drive named \"%s\"\n", name.c_str());
        return 2;
    }
    if (services.exists(name)) {
        const ServiceOutcome out = services.stop_and_delete(name);
        if (!out.ok) {
            std::fprintf(stderr, "orvo: %s\n", out.message.c_str());
            return 1;
        }
        std::printf("unmounted %s\n", name.c_str());
        return 0;
    }
    const auto point = entry->find("mountpoint");
    const std::string mount_point =
        point != entry->end() && point->is_string() ? point->get<std::string>() : "";
    // A network share: its mount and its SMB client's go.
    const auto type = entry->find("type");
    const auto id = entry->find("id");
    // A share whose id is missing or not text falls through to the folder steps below.
    if (type != entry->end() && type->is_string() && is_smb_drive({{"type", type->get<std::string>()}}) &&
        id != entry->end() && id->is_string()) {
        if (auto problem = unmount_smb_drive(mount_point, id->get<std::string>())) {
            std::fprintf(stderr, "orvo: %s\n", problem->c_str());
            return 1;
        }
        std::printf("unmounted %s\n", name.c_str());
        return 0;
    }
    // A drive letter is a folder under the drives root.
    const std::string path = mount_point.empty() ? "" : mount_directory(mount_point);
    // A link in the mount point's place is not the drive's mount: what it points to is left alone.
    struct stat link {};
    // lstat looks at the link itself, where stat would describe its target; this has to come
    // before the mount check and fusermount3.
    if (!path.empty() && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::fprintf(stderr, "orvo: %s is not unmounted: %s is a link, not the drive's folder\n",
                     name.c_str(), path.c_str());
        return 1;
    }
    if (path.empty() || !platform::is_mount_point(path)) {
        std::printf("%s is not mounted%s\n", name.c_str(), path.empty() ? "" : (" at " + path).c_str());
        return 0;
    }
    if (run_fusermount(path) != 0) {
        std::fprintf(stderr, "orvo: %s could not be unmounted from %s (fusermount3 -u failed)\n",
                     name.c_str(), path.c_str());
        return 1;
    }
    std::printf("unmounted %s from %s\n", name.c_str(), path.c_str());
    return 0;
}

}  // namespace orvo
