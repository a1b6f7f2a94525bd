// The installer's file changes over the driver library's file helpers: version comparison, copy over a
// read-only target, delete or mark for deletion, move (see misc.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/driver/system_files.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
using orvo::platform::linux_path;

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
    std::string src = linux_path(from), dst = linux_path(to);
    if (src.empty() || dst.empty()) return fail(ERROR_PATH_NOT_FOUND);
    clear_read_only(dst);
    std::error_code ec;
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        return fail(ec == std::errc::no_such_file_or_directory ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return true;
}

bool delete_file_or_mark(std::u16string_view path) {
    std::string p = linux_path(path);
    if (p.empty()) return fail(ERROR_PATH_NOT_FOUND);
    clear_read_only(p);
    if (::unlink(p.c_str()) == 0) return true;
    return errno_failure();
}

bool move_file_ex(std::u16string_view from, std::u16string_view to, uint32_t) {
    std::string src = linux_path(from), dst = linux_path(to);
    if (src.empty() || dst.empty()) return fail(ERROR_PATH_NOT_FOUND);
    if (std::rename(src.c_str(), dst.c_str()) == 0) return true;
    return errno_failure();
}

}  // namespace kvfs
