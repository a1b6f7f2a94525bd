// The configuration folder stand-in: ORVO_CONFIG_DIR, or /var/lib/orvo.
#include "platform/desktop/known_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/wide_text.h"

namespace orvo::platform {

std::string config_folder() {
    const char* dir = std::getenv(kConfigDirVariable);
    std::string folder = (dir && *dir) ? dir : kDefaultConfigDir;
    if (folder.back() != '/') folder += '/';
    return folder;
}

std::u16string common_app_data_folder() {
    const char* dir = std::getenv("ORVO_COMMON_APPDATA");
    return dir && *dir ? utf8_to_utf16(dir) : u"C:\\ProgramData";
}

int ensure_config_folder() {
    std::string folder = config_folder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Ancestors as the system's defaults make them; only the folder itself is private.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return -1;
    if (!std::filesystem::is_directory(folder, ec)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

}  // namespace orvo::platform
