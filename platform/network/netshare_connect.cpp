// Network-share mapping (netshare_connect.h) over SMB.
#include "platform/network/netshare_connect.h"

#include <cerrno>
#include <mutex>

#include "platform/network/smb_share.h"
#include "platform/wide_text.h"

namespace orvo::platform {

namespace {

// Maps share names to connections, trying each share over SMB unless a hook is set to answer
// instead. wnet_add_connection2 validates the names, has the hook or reach decide, and records the
// connection only on success. reach splits the name with smb_target_of and turns the errno value
// of the attempt into a Windows error code. One mutex covers the table and the hook.
std::mutex net_mutex;  // guards connections and reachability
std::vector<NetConnection> connections;
std::function<uint32_t(const NetConnection&)> reachability;

// "\\server\share" with a non-empty server and share.
bool well_formed(const std::u16string& remote) {
    if (remote.size() < 5 || remote.compare(0, 2, u"\\\\") != 0) return false;
    const size_t slash = remote.find(u'\\', 2);
    // Text after the share is allowed: in "\\srv\data\sub" the separator is at 5, and the rest
    // only has to be non-empty.
    return slash != std::u16string::npos && slash > 2 && slash + 1 < remote.size();
}

// The share of a well-formed "\\server\share[\path]" name, reached with the connection's account.
uint32_t reach(const NetConnection& connection) {
    // Folds errno values into four outcomes: no such share, refused account, unreachable server,
    // and ERROR_UNEXP_NET_ERR for whatever is not listed.
    switch (smb_reach_share(smb_target_of(connection))) {
        case 0:
            return 0;
        case ENOENT:
        case ENOTDIR:
            return ERROR_BAD_NET_NAME;
        case EACCES:
        case EPERM:
            return ERROR_LOGON_FAILURE;
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ETIMEDOUT:
            return ERROR_BAD_NETPATH;
        default:
            return ERROR_UNEXP_NET_ERR;
    }
}

}  // namespace

// Expects a name that well_formed accepts, since the first two characters are cut off unchecked.
// "\\srv\data\a\b" becomes "srv/data/a/b" with share_at 3 and path_at 8, which gives server "srv",
// share "data" and path "a/b".
SmbTarget smb_target_of(const NetConnection& connection) {
    std::string remote = utf16_to_utf8(connection.remote_name).substr(2);
    for (auto& c : remote)
        if (c == '\\') c = '/';
    SmbTarget target;
    const size_t share_at = remote.find('/');
    target.server = remote.substr(0, share_at);
    target.port = connection.port;
    const size_t path_at = remote.find('/', share_at + 1);
    // Without a path, npos as the length takes everything after the server. Otherwise the length
    // leaves out both separators: 8 - 3 - 1 = 4 for "data".
    target.share =
        remote.substr(share_at + 1, path_at == std::string::npos ? path_at : path_at - share_at - 1);
    if (path_at != std::string::npos) target.path = remote.substr(path_at + 1);
    target.user = utf16_to_utf8(connection.user);
    // Splits "DOM\ann" at the first backslash into domain "DOM" and user "ann"; a name without one
    // leaves the domain as it was.
    if (const size_t at = target.user.find('\\'); at != std::string::npos) {
        target.domain = target.user.substr(0, at);
        target.user.erase(0, at + 1);
    }
    target.password = utf16_to_utf8(connection.password);
    return target;
}

// True while no hook is set, which is when wnet_add_connection2 goes to the network.
bool wnet_mounts_shares() {
    std::lock_guard lock(net_mutex);
    return !reachability;
}

uint32_t wnet_add_connection2(const NetConnection& connection) {
    std::lock_guard lock(net_mutex);
    if (!well_formed(connection.remote_name)) return ERROR_BAD_NET_NAME;
    for (const auto& c : connections)
        if (!connection.local_name.empty() && c.local_name == connection.local_name)
            return ERROR_ALREADY_ASSIGNED;
    // A hook replaces the network attempt entirely. Either one runs with net_mutex held, so other
    // callers wait for it to finish, and a hook must not call back into the functions that lock
    // it.
    if (const uint32_t error = reachability ? reachability(connection) : reach(connection)) return error;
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
    // Without the hook, later connections are tried over SMB again.
    reachability = nullptr;
}

std::string system_message(uint32_t code) {
    switch (code) {
        case 0:
            return "The operation completed successfully.";
        case ERROR_BAD_NETPATH:
            return "The network path was not found.";
        case ERROR_UNEXP_NET_ERR:
            return "An unexpected network error occurred.";
        case ERROR_BAD_NET_NAME:
            return "The network name cannot be found.";
        case ERROR_ALREADY_ASSIGNED:
            return "The local device name is already in use.";
        case ERROR_LOGON_FAILURE:
            return "The user name or password is incorrect.";
        case 183:
            return "Cannot create a file when that file already exists.";
        case 1117:
            return "The request could not be performed because of an I/O device error.";
        default:
            // Codes without a text of their own still give a readable message, for example "Error
            // 5.".
            return "Error " + std::to_string(code) + ".";
    }
}

}  // namespace orvo::platform
