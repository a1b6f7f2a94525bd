// Mounting a share at a folder with a packaged SMB client (see smb_mount.h).
#include "platform/network/smb_mount.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Shows an SMB share at a local folder by running an outside client program, and words each
// failure for the user. smb_mount_share picks the client, prepares the folders and takes one of
// two paths: mount.cifs mounts the share straight on the folder, while smbnetfs mounts a network
// tree in the state folder, from which the share's folder is bind-mounted. Nothing is remembered
// between calls. The kernel's mount table tells what is mounted, so another process can unmount
// the share given the same two folders.
extern char** environ;

namespace orvo::platform {

namespace {

// The first of the folders that holds an executable of that name, or "".
std::string find_program(const std::string& name) {
    // The folders are fixed and PATH is not consulted. The result is a full path, which run needs
    // because posix_spawn does not search for the program.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

bool kernel_has_cifs() {
    std::ifstream filesystems("/proc/filesystems");
    std::string line;
    // A line is an optional "nodev", a tab and the file system's name, hence the look at the last
    // four characters.
    while (std::getline(filesystems, line))
        if (line.size() >= 4 && line.compare(line.size() - 4, 4, "cifs") == 0) return true;
    return false;
}

// Runs the program with the extra environment words, its standard output and error in output_file; the exit
// status, or -1 when it cannot be started. Waits for it (a daemon returns once it has forked away).
int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
        const std::string& output_file) {
    // Extra words displace inherited ones of the same name. The '=' is part of the comparison: for
    // "HOME=/x" five characters are compared, so an inherited "HOMEDIR=..." stays. Each extra word
    // must hold an '=', since without one the compared length is 0 and every inherited word would
    // be dropped.
    std::vector<std::string> env_words(extra_env);
    for (char** e = environ; *e; ++e) {
        const std::string word = *e;
        bool replaced = false;
        for (const auto& extra : extra_env)
            if (word.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0) replaced = true;
        if (!replaced) env_words.push_back(word);
    }
    // The pointers refer into args and env_words, so neither vector may change from here until the
    // program is spawned.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env_words) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Descriptor 1 is opened first and then copied onto 2, so both streams append to the same log.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A signal handled by this process interrupts the wait without ending the child, so the wait
    // is taken up again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A program killed by a signal answers 128 plus the signal's number, as in a shell: SIGKILL
    // (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The last line that is not empty, or "" when the file is missing or blank; callers then leave the
// reason out of their message.
std::string last_lines(const std::string& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

// A value smbnetfs's configuration can hold between double quotes.
bool quotable(const std::string& text) { return text.find_first_of("\"\n\r") == std::string::npos; }

std::string mount_refusal(int error, const std::string& folder) {
    if (error == EPERM || error == EACCES)
        return "mounting the share at " + folder + " needs root (or the right to mount, CAP_SYS_ADMIN)";
    return "the share cannot be mounted at " + folder + ": " + std::strerror(error);
}

// Unmounts path when it is a mount point; the errno of a failure, else 0.
int unmount_path(const std::string& path) {
    // Nothing mounted counts as done, so unmounting twice succeeds.
    if (!is_mount_point(path)) return 0;
    if (::umount2(path.c_str(), 0) == 0) return 0;
    // Kept now because the second umount2 may overwrite errno; if the detach fails too, the caller
    // gets the first error.
    const int error = errno;
    // Busy (a shell sits in it): it goes once the last user lets go.
    if (error == EBUSY && ::umount2(path.c_str(), MNT_DETACH) == 0) return 0;
    return error;
}

std::optional<std::string> mount_with_cifs(const SmbMount& m, const std::string& program) {
    const SmbTarget& t = m.target;
    // The options travel as one comma-separated word, so a comma in a name would start another
    // option. The password goes through the environment and is not part of that word.
    if (t.user.find(',') != std::string::npos || t.domain.find(',') != std::string::npos)
        return std::string("a user name or domain with a comma cannot be given to mount.cifs");
    // Server "nas", share "data" and path "a/b" give "//nas/data/a/b".
    std::string source = "//" + t.server + "/" + t.share;
    if (!t.path.empty()) source += "/" + t.path;
    std::string options = "username=" + t.user;
    if (!t.domain.empty()) options += ",domain=" + t.domain;
    if (t.port) options += ",port=" + std::to_string(t.port);
    const std::string log = m.state_dir + "/mount.cifs.log";
    const int code = run({program, source, m.folder, "-o", options}, {"PASSWD=" + t.password}, log);
    if (code != 0) {
        const std::string why = last_lines(log);
        return "mount.cifs could not mount the share" + (why.empty() ? std::string() : ": " + why);
    }
    return std::nullopt;
}

std::optional<std::string> mount_with_smbnetfs(const SmbMount& m, const std::string& program) {
    const SmbTarget& t = m.target;
    // These four values are written between double quotes in the configuration below. The share
    // and its path do not appear there, so they are not checked.
    for (const std::string* value : {&t.server, &t.user, &t.password, &t.domain})
        if (!quotable(*value))
            return std::string(
                "smbnetfs cannot take a server, user name or password with a double quote or "
                "a line end");
    const std::string net = m.state_dir + "/net", home = m.state_dir + "/home";
    std::error_code ec;
    std::filesystem::create_directories(net, ec);
    std::filesystem::create_directories(home + "/.smb", ec);
    if (ec) return "the folder " + m.state_dir + " cannot be made: " + ec.message();
    // A network mount of an earlier run that was not removed goes first.
    unmount_path(net);
    const std::string config = m.state_dir + "/smbnetfs.conf";
    {
        // The mode given to open counts only when the file is created; the fchmod narrows a file
        // left by an earlier run before the password is written to it.
        const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return "the file " + config + " cannot be written: " + std::strerror(errno);
        ::fchmod(fd, 0600);
        const std::string user = t.domain.empty() ? t.user : t.domain + "/" + t.user;
        const std::string text = "smb_query_browsers \"false\"\nauth \"" + t.server + "\" \"" + user +
                                 "\" \"" + t.password + "\"\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written) return "the file " + config + " cannot be written";
    }
    std::ofstream(home + "/.smb/smb.conf") << "[global]\n  unix charset = utf-8\n  display charset = utf-8\n";
    const std::string log = m.state_dir + "/smbnetfs.log";
    // HOME leads the client to the smb.conf just written instead of the caller's own. An exit
    // status of 0 means only that the daemon has started, not that the share can be reached, hence
    // the wait below.
    const int code =
        run({program, net, "-o", "config=" + config + ",log_file=" + log}, {"HOME=" + home}, log);
    if (code != 0) {
        const std::string why = last_lines(log);
        return "smbnetfs could not start" + (why.empty() ? std::string() : ": " + why);
    }
    // The share's folder inside the network mount; smbnetfs reaches the server on the first look.
    std::string share =
        net + "/" + t.server + (t.port ? ":" + std::to_string(t.port) : std::string()) + "/" + t.share;
    // With server "nas", port 1445, share "data" and path "a/b" this is "<net>/nas:1445/data/a/b";
    // with port 0 the ":1445" is absent.
    if (!t.path.empty()) share += "/" + t.path;
    struct stat st {};
    // A steady clock keeps the wait's length independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m.ready_timeout_s);
    while (::stat(share.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (std::chrono::steady_clock::now() > deadline) {
            unmount_path(net);
            const std::string why = last_lines(log);
            return "the share did not show through smbnetfs within " + std::to_string(m.ready_timeout_s) +
                   " s" + (why.empty() ? std::string() : ": " + why);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The network mount stays after a success, because the bound folder is served by the same
    // smbnetfs daemon.
    if (::mount(share.c_str(), m.folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        // Saved first, since unmount_path makes system calls that may change errno.
        const int error = errno;
        unmount_path(net);
        return mount_refusal(error, m.folder);
    }
    return std::nullopt;
}

}  // namespace

bool is_mount_point(const std::string& path) {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, target;
        fields >> device >> target;
        std::string decoded;
        for (size_t i = 0; i < target.size(); ++i) {
            // The mount table writes blanks and backslashes as a backslash and three octal digits:
            // "\040" is 4 * 8 = 32, a space.
            if (target[i] == '\\' && i + 3 < target.size()) {
                decoded += static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += target[i];
            }
        }
        // The comparison is by text, so path must be spelled as in the table: a trailing slash or
        // a symbolic link in it does not match.
        if (decoded == path) return true;
    }
    return false;
}

std::string smb_client_available() {
    if (kernel_has_cifs() && !find_program("mount.cifs").empty()) return "cifs";
    if (::access("/dev/fuse", R_OK | W_OK) == 0 && !find_program("smbnetfs").empty()) return "smbnetfs";
    return "";
}

std::optional<std::string> smb_mount_share(const SmbMount& m) {
    const std::string client = smb_client_available();
    if (client.empty())
        return std::string(
            "no SMB client to mount the share with: install cifs-utils (where the kernel has "
            "CIFS) or smbnetfs");
    std::error_code ec;
    std::filesystem::create_directories(m.folder, ec);
    if (ec) return "the mount point " + m.folder + " cannot be made: " + ec.message();
    std::filesystem::create_directories(m.state_dir, ec);
    if (ec) return "the folder " + m.state_dir + " cannot be made: " + ec.message();
    // Tested before a client runs, because a second mount would cover the first, and one unmount
    // would only uncover it again.
    if (is_mount_point(m.folder)) return "something is mounted at " + m.folder + " already";
    return client == "cifs" ? mount_with_cifs(m, find_program("mount.cifs"))
                            : mount_with_smbnetfs(m, find_program("smbnetfs"));
}

std::optional<std::string> smb_unmount_share(const std::string& folder, const std::string& state_dir) {
    // The bound folder goes before the network mount behind it; if it fails, the network mount is
    // left alone. After a cifs mount there is normally nothing at "net", which counts as done.
    if (const int error = unmount_path(folder))
        return "the share at " + folder + " cannot be unmounted: " + std::strerror(error);
    if (const int error = unmount_path(state_dir + "/net"))
        return "the network mount " + state_dir + "/net cannot be unmounted: " + std::strerror(error);
    return std::nullopt;
}

}  // namespace orvo::platform
