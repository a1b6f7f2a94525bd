// Logon sessions, the computer name and the user's SID as the driver library sees them on Linux. A logon
// session is identified by a 64-bit logon id; the current user's own session has the id made of the
// marker 1 in the high half and the uid in the low half (never zero). Tests configure further sessions
// and may make the calling thread act in another session. The desktop session of a process is its login
// session as the kernel's audit keeps it (/proc/<pid>/sessionid), or 1, the first desktop session, for a
// process that was started outside any login. No function here fails, except for a process that does not
// exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvo::platform {

struct LogonSession {
    uint64_t logon_id;
    std::u16string user_name;
};

// The logon id of the calling thread: its override when one is set, else the process's.
uint64_t caller_logon_id();
uint64_t process_logon_id();
// Makes the calling thread act in another logon session (nullopt: back to the process's).
void set_thread_logon_id(std::optional<uint64_t> logon_id);
// The configured sessions (by default only the current user's).
std::vector<LogonSession> logon_sessions();
void set_logon_sessions(std::vector<LogonSession> sessions);  // empty list: back to the default
std::u16string current_user_name();
// The desktop session id of a process (ProcessIdToSessionId); nullopt when there is no such process. A
// test may set the answer for every process (nullopt: back to the system's).
std::optional<uint32_t> process_session_id(uint32_t pid);
void set_process_session_id(std::optional<uint32_t> session_id);
// "S-1-5-21-0-0-0-<uid>": a SID text built from the uid.
std::string user_sid_string();
// The host name, at most 31 characters (a test may override it; empty: back to the host's).
std::u16string computer_name();
void set_computer_name(std::u16string name);

}  // namespace orvo::platform
