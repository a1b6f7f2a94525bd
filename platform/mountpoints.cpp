// The drives root and its letter directories (see mountpoints.h).
#include "platform/mountpoints.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/desktop/known_folders.h"

namespace orvo::platform {

namespace {
// Maps drive letters to directories under one root and keeps that root private. The root is chosen
// at the first drives_root call and held in g_root, so later changes to the environment have no
// effect until set_drives_root replaces it. The other functions work on copies of the path.
// claim_drive_directory runs drives_root_problem before it makes a letter's directory, while
// logical_drives only looks and creates nothing.
std::mutex g_mountpoints_mutex;  // guards g_root
std::string g_root;

// A folder (not a link to one) that belongs to the process's user.
bool own_folder(const std::string& path) {
    struct stat st {};
    // The effective uid is compared because new files get it as their owner. A root process that
    // inherits the runtime folder of uid 1000 therefore fails this test, and drives_root falls
    // back to the configuration folder.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// A decimal id from the environment; nullopt when unset or not a number.
std::optional<unsigned long> id_from(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    // strtoul would accept "-1" and wrap it to a huge value, hence the check of the sign on the
    // text itself.
    if (errno != 0 || *end != '\0' || text[0] == '-') return std::nullopt;
    return value;
}

}  // namespace

std::string drives_root() {
    std::lock_guard lock(g_mountpoints_mutex);
    // Empty means not chosen yet, so set_drives_root with an empty path makes the next call choose
    // again.
    if (g_root.empty()) {
        const char* env = std::getenv("ORVO_DRIVES_ROOT");
        if (env && *env) {
            // Taken as given; whether the folder can be used is decided later by
            // drives_root_problem.
            g_root = env;
        } else if (const char* run = std::getenv("XDG_RUNTIME_DIR");
                   run && run[0] == '/' && own_folder(run)) {
            g_root = std::string(run) + "/orvo-drives";
        } else {
            g_root = config_folder() + "drives";
        }
    }
    return g_root;
}

void set_drives_root(std::string path) {
    std::lock_guard lock(g_mountpoints_mutex);
    g_root = std::move(path);
}

// Both cases lead to the same directory: 'z' and 'Z' give "<root>/Z". The empty result for other
// characters is what claim_drive_directory and release_drive_directory test for.
std::string drive_directory(char16_t letter) {
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z') return {};
    return drives_root() + "/" + static_cast<char>(letter);
}

uint32_t logical_drives() {
    uint32_t mask = 0;
    for (char16_t c = u'A'; c <= u'Z'; ++c) {
        struct stat st {};
        // stat follows links, so a link to a folder also marks its letter as taken. With only C
        // and Z present the mask is 1 << 2 | 1 << 25 = 0x02000004.
        if (::stat(drive_directory(c).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << (c - u'A');
    }
    return mask;
}

std::optional<std::string> drives_root_problem() {
    const std::string root = drives_root();
    const std::string remedy =
        ": drive letters are mounted only in a private folder of this user's own "
        "(ORVO_DRIVES_ROOT names another)";
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return "the drives root " + root + " cannot be read (" + std::strerror(errno) + ")";
        // Ancestors as the system's defaults make them; only the root itself is private.
        std::error_code ec;
        // An error here is not reported by itself; it shows up as the failure of the mkdir below.
        std::filesystem::create_directories(std::filesystem::path(root).parent_path(), ec);
        // EEXIST is accepted because another process may have made the root since the lstat. The
        // second lstat then puts whatever is there through the same checks.
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            return "the drives root " + root + " cannot be made (" + std::strerror(errno) + ")";
        if (::lstat(root.c_str(), &st) != 0)
            return "the drives root " + root + " cannot be read (" + std::strerror(errno) + ")";
    }
    // Type and owner are checked before the mode, since chmod would follow a link and change the
    // folder behind it.
    if (S_ISLNK(st.st_mode)) return "the drives root " + root + " is a link" + remedy;
    if (!S_ISDIR(st.st_mode)) return "the drives root " + root + " is not a folder" + remedy;
    if (st.st_uid != ::geteuid())
        return "the drives root " + root + " belongs to another user (uid " + std::to_string(st.st_uid) +
               ")" + remedy;
    // The mask 07777 takes in the set-id and sticky bits, so both 0755 and 01700 are narrowed,
    // while exactly 0700 needs no chmod.
    if ((st.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0)
        return "the drives root " + root + " cannot be made private (" + std::strerror(errno) + ")";
    return std::nullopt;
}

DriveUser drive_user() {
    if (::geteuid() == 0)
        if (const auto uid = id_from("SUDO_UID")) {
            if (const auto gid = id_from("SUDO_GID"))
                return {static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
            // Without SUDO_GID: the user's own group.
            passwd entry{};
            passwd* found = nullptr;
            std::vector<char> buf(16384);
            // getpwuid_r returns 0 with a null result for an unknown user, so both are tested. The
            // fallback uses the uid as the group: uid 1000 gets gid 1000.
            const gid_t group =
                ::getpwuid_r(static_cast<uid_t>(*uid), &entry, buf.data(), buf.size(), &found) == 0 && found
                    ? found->pw_gid
                    : static_cast<gid_t>(*uid);
            return {static_cast<uid_t>(*uid), group};
        }
    return {::getuid(), ::getgid()};
}

// Also true when the folder exists already, so claiming a letter twice succeeds.
bool claim_drive_directory(char16_t letter) {
    std::string dir = drive_directory(letter);
    if (dir.empty() || drives_root_problem()) return false;
    if (::mkdir(dir.c_str(), 0700) == 0) return true;
    // One there already must be a folder, never a link to somewhere else.
    struct stat st {};
    // errno still holds mkdir's error here and must be read before lstat, which can overwrite it.
    return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool release_drive_directory(char16_t letter) {
    std::string dir = drive_directory(letter);
    return !dir.empty() && ::rmdir(dir.c_str()) == 0;
}

// The two cases differ: "z:" and "Z:" both give 25, and so does "Z:\dir", but "z:\dir" gives -1
// because a lower-case name must be exactly two characters long.
int drive_index_of(const std::u16string& name) {
    if (name.size() == 2 && name[0] >= u'a' && name[0] <= u'z') return name[0] - u'a';
    if (name.size() >= 2 && name[0] >= u'A' && name[0] <= u'Z' && name[1] == u':') return name[0] - u'A';
    return -1;
}

}  // namespace orvo::platform
