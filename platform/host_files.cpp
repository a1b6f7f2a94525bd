// Paths of the stand-in machine, files in use and moves at the next start (see host_files.h).
#include "platform/host_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/driver/system_files.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "platform/services/registry_services.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::platform {

namespace {

// Translates between Windows-style and Linux paths, tests whether a file is locked, and keeps a
// registry list of moves to be made later. The list is a flat sequence of source and target
// strings, two per move, where an empty target means deletion and a leading ! allows replacing.
// Scheduling and cancelling read the whole value, change it and write it back; restart_machine()
// carries the pairs out in order, removes the value and then restarts the driver services.
constexpr uint32_t REG_MULTI_SZ = 7;

// Drops a surplus empty string so that pairs stay aligned. A single deletion is stored as A, NUL,
// NUL, NUL and splits into A and two empty strings; three is odd, so the last one, made by the
// terminator, goes and A keeps its empty target.
std::vector<std::u16string> read_multi_sz(const RegValue& v) {
    std::vector<std::u16string> out;
    std::u16string s(v.data.size() / 2, u'\0');
    std::memcpy(s.data(), v.data.data(), s.size() * 2);
    // Pairs may hold empty strings (deletions): split on every NUL up to the final double NUL.
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(u'\0', start);
        if (end == std::u16string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    while (!out.empty() && out.back().empty() && out.size() % 2 == 1) out.pop_back();
    return out;
}

RegValue write_multi_sz(const std::vector<std::u16string>& strings) {
    std::u16string s;
    for (auto& x : strings) s += x + u'\0';
    s += u'\0';
    RegValue v{REG_MULTI_SZ, std::vector<uint8_t>(s.size() * 2)};
    std::memcpy(v.data.data(), s.data(), s.size() * 2);
    return v;
}

std::u16string strip_nt_prefix(std::u16string s) {
    if (!s.empty() && s[0] == u'!') s = s.substr(1);
    if (s.rfind(u"\\??\\", 0) == 0) s = s.substr(4);
    return s;
}

}  // namespace

std::string host_path(std::u16string_view path) {
    if (path.size() >= 2 && path[1] == u':') return linux_path(path);
    if (!path.empty() && path[0] == u'/') return utf16_to_utf8(path);
    return {};
}

std::u16string windows_path_of(const std::string& path) {
    const std::string root = drives_root() + "/";
    if (path.rfind(root, 0) != 0 || path.size() < root.size() + 1) return {};
    const char letter = path[root.size()];
    if (letter < 'A' || letter > 'Z') return {};
    // Refuses names that merely begin with a capital: Cache under the root is no drive, while
    // C/dir gives C:\dir.
    if (path.size() > root.size() + 1 && path[root.size() + 1] != '/') return {};
    std::u16string out{static_cast<char16_t>(letter), u':'};
    std::u16string rest = utf8_to_utf16(path.substr(root.size() + 1));
    for (auto& c : rest) out += c == u'/' ? u'\\' : c;
    if (out.size() == 2) out += u'\\';
    return out;
}

bool file_in_use(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // Only a flock held through another open of the file counts as use; a file that cannot be
    // opened, or is a symbolic link, is reported as not in use. The close drops the lock this
    // probe took.
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

bool schedule_move_at_restart(std::u16string_view from, std::u16string_view to, bool replace) {
    auto current = reg_get_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue);
    std::vector<std::u16string> pairs = current ? read_multi_sz(*current) : std::vector<std::u16string>{};
    pairs.push_back(u"\\??\\" + std::u16string(from));
    pairs.push_back(to.empty() ? std::u16string() : (replace ? u"!\\??\\" : u"\\??\\") + std::u16string(to));
    return reg_set_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue, write_multi_sz(pairs));
}

bool cancel_move_at_restart(std::u16string_view from) {
    auto current = reg_get_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue);
    if (!current) return false;
    auto pairs = read_multi_sz(*current);
    std::vector<std::u16string> kept;
    bool found = false;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        // Drops each pair with this source, ignoring ASCII case; from must be passed without the
        // prefix, as only the stored side is stripped.
        if (equal_ascii_ci(strip_nt_prefix(pairs[i]), from)) {
            found = true;
            continue;
        }
        kept.push_back(pairs[i]);
        kept.push_back(pairs[i + 1]);
    }
    if (!found) return false;
    if (kept.empty()) return reg_delete_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue);
    return reg_set_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue, write_multi_sz(kept));
}

int restart_machine() {
    int failed = 0;
    if (auto current = reg_get_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue)) {
        auto pairs = read_multi_sz(*current);
        for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
            const std::string from = host_path(strip_nt_prefix(pairs[i]));
            const bool replace = !pairs[i + 1].empty() && pairs[i + 1][0] == u'!';
            const std::string to = host_path(strip_nt_prefix(pairs[i + 1]));
            std::error_code ec;
            if (pairs[i + 1].empty()) {
                // remove() also returns false when nothing existed, so an already missing file
                // counts as a failure.
                if (!std::filesystem::remove(from, ec)) ++failed;
            } else if (!replace && std::filesystem::exists(to, ec)) {
                // rename() would overwrite an existing file silently, so a target that exists is
                // caught here unless ! was given.
                ++failed;
            } else if (from.empty() || to.empty() || std::rename(from.c_str(), to.c_str()) != 0) {
                ++failed;
            }
        }
        // Cleared even after failures: no pair is tried again at the next start.
        reg_delete_value(Hive::LocalMachine, kSessionManagerKey, kPendingRenamesValue);
    }
    restart_driver_services();
    return failed;
}

}  // namespace orvo::platform
