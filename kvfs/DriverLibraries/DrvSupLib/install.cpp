// The installer's file changes over the driver library's file helpers: version comparison, copy over a
// read-only target, delete or mark for deletion, move (see misc.h). Paths are Windows paths of the
// stand-in machine or absolute Linux paths (platform/host_files.h); a file in use cannot be overwritten
// or deleted, but can be renamed, and MOVEFILE_DELAY_UNTIL_REBOOT records the move for the next start.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/host_files.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
using orvo::platform::file_in_use;
using orvo::platform::host_path;

namespace {

// Clears the owner's read-only state (the write bit) of a file that exists.
void clear_read_only(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), st.st_mode | S_IWUSR);
}

bool errno_failure() { return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED); }

}  // namespace

int compare_file_versions(std::u16string_view first, std::u16string_view second) {
    uint32_t ams = 0, als = 0, bms = 0, bls = 0;
    get_file_version(first, &ams, &als);
    get_file_version(second, &bms, &bls);
    if (ams != bms) return ams > bms ? 1 : -1;
    if (als != bls) return als > bls ? 1 : -1;
    return 0;
}

bool copy_file_over(std::u16string_view from, std::u16string_view to) {
    std::string src = host_path(from), dst = host_path(to);
    if (src.empty() || dst.empty()) return fail(ERROR_PATH_NOT_FOUND);
    if (file_in_use(dst)) return fail(ERROR_SHARING_VIOLATION);
    clear_read_only(dst);
    // A new file renamed over the target: a reader never sees half a copy, and a link at the target is
    // replaced, not followed.
    const std::string tmp = dst + ".orvo-copy";
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    std::filesystem::copy_file(src, tmp, ec);
    if (!ec && std::rename(tmp.c_str(), dst.c_str()) != 0)
        ec = std::make_error_code(std::errc::permission_denied);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return fail(std::filesystem::exists(src, ec) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    }
    return true;
}

bool delete_file_or_mark(std::u16string_view path) {
    std::string p = host_path(path);
    if (p.empty()) return fail(ERROR_PATH_NOT_FOUND);
    if (file_in_use(p)) return fail(ERROR_SHARING_VIOLATION);
    clear_read_only(p);
    if (::unlink(p.c_str()) == 0) return true;
    return errno_failure();
}

bool move_file_ex(std::u16string_view from, std::u16string_view to, uint32_t flags) {
    using orvo::platform::MOVEFILE_DELAY_UNTIL_REBOOT;
    using orvo::platform::MOVEFILE_REPLACE_EXISTING;
    std::string src = host_path(from);
    if (src.empty()) return fail(ERROR_PATH_NOT_FOUND);
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (::access(src.c_str(), F_OK) != 0) return fail(ERROR_FILE_NOT_FOUND);
        if (!to.empty() && host_path(to).empty()) return fail(ERROR_PATH_NOT_FOUND);
        return orvo::platform::schedule_move_at_restart(from, to, flags & MOVEFILE_REPLACE_EXISTING);
    }
    std::string dst = host_path(to);
    if (dst.empty()) return fail(ERROR_PATH_NOT_FOUND);
    struct stat st {};
    if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::lstat(dst.c_str(), &st) == 0)
        return fail(ERROR_ALREADY_EXISTS);
    if (::lstat(dst.c_str(), &st) == 0 && file_in_use(dst)) return fail(ERROR_SHARING_VIOLATION);
    if (std::rename(src.c_str(), dst.c_str()) == 0) return true;
    return errno_failure();
}

}  // namespace kvfs
