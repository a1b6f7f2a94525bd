// Logon sessions, the computer name and the user's SID as the driver library sees them on Linux. A logon
// session is identified by a 64-bit logon id; the current user's own session has the id made of the
// marker 1 in the high half and the uid in the low half (never zero). Tests configure further sessions
// and may make the calling thread act in another session. No function here fails.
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
// "S-1-5-21-0-0-0-<uid>": a SID text built from the uid.
std::string user_sid_string();
// The host name, at most 31 characters (a test may override it; empty: back to the host's).
std::u16string computer_name();
void set_computer_name(std::u16string name);

}  // namespace orvo::platform
