// Processes from /proc and the restart session (see restart_manager.h).
#include "platform/services/restart_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/host_files.h"
#include "platform/win_error.h"

// Identifies processes through /proc and takes registered ones through a shutdown and a restart. A
// pid is not enough to name a process, so each session step compares the start time again before
// it acts on a registered entry. Shutdown copies what is needed to start a process again before it
// signals it, and queues the copy in stopped_. Restart empties that queue and puts the new pids in
// started_, so it has nothing to do unless a shutdown came first.
extern char** environ;

namespace orvo::platform {

namespace {

// The start time of a live, non-zombie process.
std::optional<uint64_t> live_start_time(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return std::nullopt;
    // The command name before this parenthesis may itself hold spaces and parentheses, so only the
    // last one ends it. In "7 (a) b) S 1" the search finds the one after b, and close + 2 is the
    // S.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, skip;
    fields >> state;  // field 3
    // A zombie keeps its /proc entry until its parent reaps it. Counting it as gone lets the waits
    // in shutdown end without that.
    if (state == "Z" || state == "X") return std::nullopt;
    // Passes over fields 4 to 21, so the next read is field 22, the start time in clock ticks.
    for (int field = 4; field < 22; ++field) fields >> skip;
    uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return start;
}

bool same_process(const UniqueProcess& p) {
    auto t = live_start_time(p.process_id);
    return t && *t == p.start_time;
}

// Each argument in cmdline ends with a NUL, so empty arguments survive: "a", NUL, NUL, "b", NUL
// gives a, an empty string and b. An unreadable file gives an empty list.
std::vector<std::string> command_line_of(uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    std::string arg;
    while (std::getline(in, arg, '\0')) argv.push_back(arg);
    return argv;
}

}  // namespace

std::vector<uint32_t> enumerate_processes() {
    std::vector<uint32_t> pids;
    std::error_code ec;
    // With ec given, a /proc that cannot be opened yields an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<uint32_t>(std::stoul(name)));
    }
    return pids;
}

std::optional<std::u16string> process_image_name(uint32_t pid) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) {
        win::set_last_error(ec == std::errc::no_such_file_or_directory ? win::ERROR_INVALID_PARAMETER
                                                                       : win::ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    std::u16string windows = windows_path_of(exe.string());
    if (windows.empty()) {
        win::set_last_error(win::ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    return windows;
}

std::optional<uint64_t> process_start_time(uint32_t pid) {
    auto t = live_start_time(pid);
    if (!t) win::set_last_error(win::ERROR_INVALID_PARAMETER);
    return t;
}

uint32_t RestartSession::register_process(const UniqueProcess& process) {
    // The caller's start time must match exactly, so a pid that was reused since the caller looked
    // it up is rejected here. Duplicates are not filtered: a process registered twice is listed
    // twice.
    if (process.process_id == 0 || !same_process(process)) return win::ERROR_INVALID_PARAMETER;
    if (!process_image_name(process.process_id)) return win::ERROR_ACCESS_DENIED;
    registered_.push_back(process);
    return 0;
}

uint32_t RestartSession::get_list(std::vector<UniqueProcess>* affected, uint32_t* reboot_reasons) {
    *reboot_reasons = RmRebootReasonNone;
    affected->clear();
    for (const auto& p : registered_) {
        if (!same_process(p)) continue;
        affected->push_back(p);
        // Signal 0 delivers nothing and only tests whether signalling is allowed. A process that
        // ended just now gives ESRCH, which is no reason for a reboot.
        if (::kill(static_cast<pid_t>(p.process_id), 0) != 0 && errno == EPERM)
            *reboot_reasons |= RmRebootReasonPermissionDenied;
    }
    return 0;
}

uint32_t RestartSession::shutdown(bool force) {
    uint32_t result = 0;
    for (const auto& p : registered_) {
        if (!same_process(p)) continue;
        std::error_code ec;
        const std::string proc = "/proc/" + std::to_string(p.process_id);
        // Must be read before the signal, because these /proc entries are lost when the process
        // ends.
        Stopped s{std::filesystem::read_symlink(proc + "/exe", ec).string(), command_line_of(p.process_id),
                  std::filesystem::read_symlink(proc + "/cwd", ec).string()};
        const auto pid = static_cast<pid_t>(p.process_id);
        if (::kill(pid, SIGTERM) != 0) {
            // A failure is remembered in the result, but the remaining processes are still shut
            // down.
            result = ERROR_FAIL_SHUTDOWN;
            continue;
        }
        // The limit counts for each process in turn, so three that ignore SIGTERM take about 15 s
        // together.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (same_process(p) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (same_process(p) && force) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, but the end is still not immediate: up to 200 checks 10 ms
            // apart, about 2 s.
            for (int i = 0; i < 200 && same_process(p); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (same_process(p)) {
            result = ERROR_FAIL_SHUTDOWN;
            continue;
        }
        // Only a process that has ended is queued, and only with a known program and arguments,
        // since restart passes both to posix_spawn.
        if (!s.exe.empty() && !s.argv.empty()) stopped_.push_back(std::move(s));
    }
    return result;
}

uint32_t RestartSession::restart() {
    uint32_t result = 0;
    for (auto& s : stopped_) {
        std::vector<char*> argv;
        // These pointers refer to the strings in s.argv, which stay in place until the spawn below
        // has returned.
        for (auto& a : s.argv) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // File actions run in the order they were added, so descriptor 1 is already open when it
        // is copied to stderr.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Changes the folder in the child only; the caller's own working folder stays as it is.
        if (!s.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, s.cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, s.exe.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            result = ERROR_FAIL_RESTART;
            continue;
        }
        started_.push_back(pid);
    }
    // Entries that failed to start are dropped too, so another call does not try them again.
    stopped_.clear();
    return result;
}

}  // namespace orvo::platform
