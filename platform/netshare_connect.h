// Mapping a network share to a local device name (WNetAddConnection2W with a disk resource) as the Linux
// stand-in: the connections made are recorded, and whether a share can be reached is decided by a hook
// (every well-formed "\\server\share" by default). The system's message text of the errors it returns is
// here too (the FormatMessage stand-in).
//
// Error contract: 0, or ERROR_BAD_NET_NAME (not a "\\server\share" name), ERROR_BAD_NETPATH (the share
// cannot be reached), ERROR_ALREADY_ASSIGNED (the local name is mapped already), ERROR_LOGON_FAILURE (the
// hook refused the credentials). Thread-safe: one mutex guards the record and the hook.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr uint32_t ERROR_BAD_NETPATH = 53;
constexpr uint32_t ERROR_BAD_NET_NAME = 67;
constexpr uint32_t ERROR_ALREADY_ASSIGNED = 85;
constexpr uint32_t ERROR_LOGON_FAILURE = 1326;

struct NetConnection {
    std::u16string local_name;
    std::u16string remote_name;
    std::u16string user;
    std::u16string password;
};

uint32_t wnet_add_connection2(const NetConnection& connection);
std::vector<NetConnection> wnet_connections();
// The hook answers 0 for a share that can be reached with the credentials, else the error to return.
void wnet_set_reachability(std::function<uint32_t(const NetConnection&)> hook);
// Forgets every connection and the hook (tests).
void wnet_reset();

// The system's message text of an error code, as FormatMessage gives it.
std::string system_message(uint32_t code);

}  // namespace orvo::platform
