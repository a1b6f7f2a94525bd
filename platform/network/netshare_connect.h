// Mapping a network share to a local device name (WNetAddConnection2W with a disk resource). On Linux the
// share "\\server\share[\path]" is reached through SMB (smb_share.h) with the connection's account
// ("user" or "DOMAIN\user") and password; a mapping that succeeds is recorded for the process, since nothing
// of it outlives the call. Tests may replace the reaching with a hook. The system's message text of the
// errors it returns is here too (the FormatMessage stand-in).
//
// Error contract: 0, or ERROR_BAD_NET_NAME (not a "\\server\share" name, or no such share on the server),
// ERROR_BAD_NETPATH (the server cannot be reached), ERROR_ALREADY_ASSIGNED (the local name is mapped
// already), ERROR_LOGON_FAILURE (the server refused the account), ERROR_UNEXP_NET_ERR (any other failure).
// Thread-safe: one mutex guards the record and the hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/network/smb_share.h"

namespace orvo::platform {

constexpr uint32_t ERROR_BAD_NETPATH = 53;
constexpr uint32_t ERROR_UNEXP_NET_ERR = 59;
constexpr uint32_t ERROR_BAD_NET_NAME = 67;
constexpr uint32_t ERROR_ALREADY_ASSIGNED = 85;
constexpr uint32_t ERROR_LOGON_FAILURE = 1326;

struct NetConnection {
    std::u16string local_name;
    std::u16string remote_name;
    std::u16string user;
    std::u16string password;
    uint16_t port = 0;  // the server's SMB port; 0 for the standard one
};

// The share and account of a connection whose remote name is well formed ("\\server\share[\path]").
SmbTarget smb_target_of(const NetConnection& connection);

uint32_t wnet_add_connection2(const NetConnection& connection);
std::vector<NetConnection> wnet_connections();
// The hook answers 0 for a share that can be reached with the credentials, else the error to return; with
// no hook the share is reached over the network.
void wnet_set_reachability(std::function<uint32_t(const NetConnection&)> hook);
// Whether a mapped share is also to be mounted at a folder (smb_mount.h): not while a hook stands in for
// the network (tests of the mapping alone).
bool wnet_mounts_shares();
// Forgets every connection and the hook (tests).
void wnet_reset();

// The system's message text of an error code, as FormatMessage gives it.
std::string system_message(uint32_t code);

}  // namespace orvo::platform
