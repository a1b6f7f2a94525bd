// Windows folders, path mapping and the version table (see system_files.h).
#include "platform/driver/system_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/mountpoints.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {

std::mutex g_system_files_mutex;  // guards g_windows and g_versions
std::u16string g_windows = u"C:\\Windows";
std::map<std::u16string, FileVersion> g_versions;  // by lower-case path

}  // namespace

// Answers a copy taken under the lock, so a later set_windows_directory does not change a path the
// caller already holds.
std::u16string windows_directory() {
    std::lock_guard lock(g_system_files_mutex);
    return g_windows;
}

// Takes no lock itself: windows_directory locks the same non-recursive mutex, and holding it here
// would deadlock.
std::u16string system_directory() { return windows_directory() + u"\\system32"; }

void set_windows_directory(std::u16string path) {
    std::lock_guard lock(g_system_files_mutex);
    g_windows = std::move(path);
}

std::string linux_path(std::u16string_view p) {
    if (p.size() < 2 || p[1] != u':') return {};
    std::string dir = drive_directory(p[0]);
    // Without this a path on an unmapped drive would lose its prefix: "X:\etc" would become
    // "/etc".
    if (dir.empty()) return {};
    std::string out = dir;
    for (size_t i = 2; i < p.size(); ++i) {
        char16_t c = p[i];
        if (c == u'\\') {
            out += '/';
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {  // UTF-8 for the BMP (paths here are ASCII in practice)
            // Two bytes below 0x800, else three: U+00E9 gives C3 A9, U+20AC gives E2 82 AC. The
            // last byte is formed alike for both.
            if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
            } else {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            }
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool create_system_folders() {
    bool made = true;
    for (const std::u16string& folder :
         {system_directory() + u"\\drivers", windows_directory() + u"\\SysWOW64"}) {
        std::error_code ec;
        const std::string path = linux_path(folder);
        // create_directories answers false for a folder that already exists, so an unset ec counts
        // as success too. made comes last so that a failure on the first folder does not skip the
        // second.
        made = !path.empty() && (std::filesystem::create_directories(path, ec) || !ec) && made;
    }
    return made;
}

std::optional<uint32_t> file_attributes(std::u16string_view windows_path) {
    std::string p = linux_path(windows_path);
    struct stat st {};
    // The empty path is tested first, and every stat failure, whatever its errno, is reported as
    // ERROR_FILE_NOT_FOUND.
    if (p.empty() || ::stat(p.c_str(), &st) != 0) {
        win::set_last_error(win::ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    return S_ISDIR(st.st_mode) ? 0x10u : 0x80u;
}

void set_file_version(std::u16string_view windows_path, FileVersion version) {
    std::lock_guard lock(g_system_files_mutex);
    // Replaces an earlier version of the same path; the file itself need not exist. file_version
    // must fold its key the same way to find it.
    g_versions[fold_ascii(windows_path)] = version;
}

std::optional<FileVersion> file_version(std::u16string_view windows_path) {
    std::lock_guard lock(g_system_files_mutex);
    auto it = g_versions.find(fold_ascii(windows_path));
    if (it == g_versions.end()) {
        win::set_last_error(1813);
        return std::nullopt;
    }
    return it->second;
}

}  // namespace orvo::platform
