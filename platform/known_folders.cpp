// The configuration folder stand-in: ORVO_CONFIG_DIR, or /var/lib/orvo.
#include "platform/known_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace orvo::platform {

std::string config_folder() {
    const char* dir = std::getenv(kConfigDirVariable);
    std::string folder = (dir && *dir) ? dir : kDefaultConfigDir;
    if (folder.back() != '/') folder += '/';
    return folder;
}

int ensure_config_folder() {
    std::string folder = config_folder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Ancestors as the system's defaults have them; only the last component is private.
    for (size_t pos = folder.find('/', 1); pos != std::string::npos; pos = folder.find('/', pos + 1)) {
        if (folder[pos - 1] == '/') continue;
        folder[pos] = '\0';
        ::mkdir(folder.c_str(), 0755);
        folder[pos] = '/';
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return -1;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

}  // namespace orvo::platform
