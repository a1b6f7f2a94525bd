// Logon sessions, computer name and SID stand-ins (see logon.h).
#include "platform/services/logon.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

namespace orvo::platform {

namespace {

// Derives session, user and computer identity from the Unix uid, /proc and the host name, with
// overrides that take precedence. Process-wide overrides sit in one mutex-guarded state, whereas
// the logon id override belongs to a single thread and needs no lock. An empty list, empty name or
// nullopt means no override, so setting one of these restores the system's answer.
std::u16string widen_bytes(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct LogonState {
    std::mutex mutex;  // guards sessions, computer and session_id
    std::vector<LogonSession> sessions;
    std::u16string computer;
    std::optional<uint32_t> session_id;
};

constexpr uint32_t kNoAuditSession = 0xFFFFFFFF;  // the kernel's "unset"

LogonState& logon_state() {
    static LogonState s;
    return s;
}

// Being optional, it can tell an override of 0 from no override at all.
thread_local std::optional<uint64_t> t_logon_override;

}  // namespace

// For uid 1000 this gives 0x1000003E8; the high marker keeps the id nonzero even for uid 0.
uint64_t process_logon_id() { return (uint64_t{1} << 32) | static_cast<uint32_t>(getuid()); }

uint64_t caller_logon_id() { return t_logon_override ? *t_logon_override : process_logon_id(); }

void set_thread_logon_id(std::optional<uint64_t> logon_id) { t_logon_override = logon_id; }

std::u16string current_user_name() {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[1024];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result)
        return widen_bytes(result->pw_name);
    // A uid without a readable account entry is shown as its decimal digits.
    return widen_bytes(std::to_string(getuid()));
}

std::vector<LogonSession> logon_sessions() {
    {
        std::lock_guard lock(logon_state().mutex);
        if (!logon_state().sessions.empty()) return logon_state().sessions;
    }
    return {LogonSession{process_logon_id(), current_user_name()}};
}

void set_logon_sessions(std::vector<LogonSession> sessions) {
    std::lock_guard lock(logon_state().mutex);
    logon_state().sessions = std::move(sessions);
}

std::optional<uint32_t> process_session_id(uint32_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Tested before the override, so a configured session id is not reported for a process that
    // does not exist.
    if (::access(proc.c_str(), F_OK) != 0) return std::nullopt;
    {
        std::lock_guard lock(logon_state().mutex);
        if (logon_state().session_id) return logon_state().session_id;
    }
    std::ifstream in(proc + "/sessionid");  // missing on a kernel without audit
    // Read as 64 bits so that the unset mark 4294967295 parses as a number and can be compared; it
    // then yields session 1, as does an unreadable file.
    uint64_t id = kNoAuditSession;
    if (!(in >> id) || id >= kNoAuditSession) return 1;
    return static_cast<uint32_t>(id);
}

void set_process_session_id(std::optional<uint32_t> session_id) {
    std::lock_guard lock(logon_state().mutex);
    logon_state().session_id = session_id;
}

std::string user_sid_string() { return "S-1-5-21-0-0-0-" + std::to_string(getuid()); }

std::u16string computer_name() {
    {
        std::lock_guard lock(logon_state().mutex);
        if (!logon_state().computer.empty()) return logon_state().computer;
    }
    char host[256] = {};
    // The last byte of the buffer stays zero, so the name is terminated even if the host name
    // fills the rest.
    if (gethostname(host, sizeof host - 1) != 0) return u"LOCALHOST";
    std::u16string name = widen_bytes(host);
    if (name.size() > 31) name.resize(31);
    return name;
}

void set_computer_name(std::u16string name) {
    std::lock_guard lock(logon_state().mutex);
    logon_state().computer = std::move(name);
}

}  // namespace orvo::platform
