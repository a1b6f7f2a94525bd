// Reaching an SMB share with libsmbclient: a fresh client context signs in with the account and opens the
// share's folder, then lets go of it. This is how a network share is mapped on Linux, where nothing of the
// session outlives the call (the kernel's CIFS client is not used: it needs a mount the daemon may not
// make).
//
// Error contract: 0, or the errno libsmbclient reports (ECONNREFUSED, EHOSTUNREACH, ETIMEDOUT... when the
// server cannot be reached, ENOENT when the share does not exist, EACCES or EPERM when the account is
// refused), ENOMEM when no client context can be made, or ELIBACC when libsmbclient cannot be loaded.
// Thread-safe: the library's global state is guarded by one mutex.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::platform {

struct SmbTarget {
    std::string server;  // host name or address
    uint16_t port = 0;   // 0: the library's default (445, then 139)
    std::string share;
    std::string path;    // below the share, '/'-separated, may be empty
    std::string domain;  // the account's domain or workgroup, may be empty
    std::string user;
    std::string password;
};

// Signs in and opens the share's folder; never falls back to an anonymous or guest session.
int smb_reach_share(const SmbTarget& target);

// "smb://server:port/share/path" with every part percent-encoded (what smb_reach_share opens).
std::string smb_url(const SmbTarget& target);

}  // namespace orvo::platform
