// The drives root and its letter directories (see mountpoints.h).
#include "platform/mountpoints.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace orvo::platform {

namespace {
std::mutex g_mountpoints_mutex;  // guards g_root
std::string g_root;
}  // namespace

std::string drives_root() {
    std::lock_guard lock(g_mountpoints_mutex);
    if (g_root.empty()) {
        const char* env = std::getenv("ORVO_DRIVES_ROOT");
        if (env && *env) {
            g_root = env;
        } else {
            const char* tmp = std::getenv("TMPDIR");
            g_root = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvo-drives-" + std::to_string(getuid());
        }
    }
    return g_root;
}

void set_drives_root(std::string path) {
    std::lock_guard lock(g_mountpoints_mutex);
    g_root = std::move(path);
}

std::string drive_directory(char16_t letter) {
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z') return {};
    return drives_root() + "/" + static_cast<char>(letter);
}

uint32_t logical_drives() {
    uint32_t mask = 0;
    for (char16_t c = u'A'; c <= u'Z'; ++c) {
        struct stat st {};
        if (::stat(drive_directory(c).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << (c - u'A');
    }
    return mask;
}

bool claim_drive_directory(char16_t letter) {
    std::string dir = drive_directory(letter);
    if (dir.empty()) return false;
    ::mkdir(drives_root().c_str(), 0755);
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool release_drive_directory(char16_t letter) {
    std::string dir = drive_directory(letter);
    return !dir.empty() && ::rmdir(dir.c_str()) == 0;
}

int drive_index_of(const std::u16string& name) {
    if (name.size() == 2 && name[0] >= u'a' && name[0] <= u'z') return name[0] - u'a';
    if (name.size() >= 2 && name[0] >= u'A' && name[0] <= u'Z' && name[1] == u':') return name[0] - u'A';
    return -1;
}

}  // namespace orvo::platform
