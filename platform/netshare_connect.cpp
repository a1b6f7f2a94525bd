// The network-share mapping stand-in of netshare_connect.h.
#include "platform/netshare_connect.h"

#include <mutex>

namespace orvo::platform {

namespace {

// Records share connections in memory and leaves it to a replaceable hook whether a share can be
// reached. wnet_add_connection2 checks the remote name, then the local name, then asks the hook,
// and records the connection only after all three, so a refused request leaves the table
// unchanged.
std::mutex net_mutex;  // guards connections and reachability
std::vector<NetConnection> connections;
std::function<uint32_t(const NetConnection&)> reachability;

// "\\server\share" with a non-empty server and share.
bool well_formed(const std::u16string& remote) {
    // Five characters is the shortest valid name, "\\a\b", where the search from index 2 finds the
    // separator at 3. A separator at 2 would mean an empty server.
    if (remote.size() < 5 || remote.compare(0, 2, u"\\\\") != 0) return false;
    const size_t slash = remote.find(u'\\', 2);
    return slash != std::u16string::npos && slash > 2 && slash + 1 < remote.size();
}

}  // namespace

uint32_t wnet_add_connection2(const NetConnection& connection) {
    std::lock_guard lock(net_mutex);
    if (!well_formed(connection.remote_name)) return ERROR_BAD_NET_NAME;
    // Connections without a local name occupy no device, so they are never refused as duplicates.
    for (const auto& c : connections)
        if (!connection.local_name.empty() && c.local_name == connection.local_name)
            return ERROR_ALREADY_ASSIGNED;
    // The hook runs with net_mutex held and must not call the functions here that lock it. Without
    // a hook each well-formed share counts as reachable.
    if (reachability)
        if (const uint32_t error = reachability(connection)) return error;
    connections.push_back(connection);
    return 0;
}

std::vector<NetConnection> wnet_connections() {
    std::lock_guard lock(net_mutex);
    return connections;
}

void wnet_set_reachability(std::function<uint32_t(const NetConnection&)> hook) {
    std::lock_guard lock(net_mutex);
    reachability = std::move(hook);
}

void wnet_reset() {
    std::lock_guard lock(net_mutex);
    connections.clear();
    reachability = nullptr;
}

std::string system_message(uint32_t code) {
    switch (code) {
        case 0:
            return "The operation completed successfully.";
        case ERROR_BAD_NETPATH:
            return "The network path was not found.";
        case ERROR_BAD_NET_NAME:
            return "The network name cannot be found.";
        case ERROR_ALREADY_ASSIGNED:
            return "The local device name is already in use.";
        case ERROR_LOGON_FAILURE:
            return "The user name or password is incorrect.";
        default:
            return "Error " + std::to_string(code) + ".";
    }
}

}  // namespace orvo::platform
