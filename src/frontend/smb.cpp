// Mapping an "smb" drive's share (platform/network/netshare_connect.h) and showing it at its mount point
// (platform/network/smb_mount.h).
#include "frontend/smb.h"

#include <charconv>
#include <cstdio>

#include "common/helpers.h"
#include "common/nativity.h"
#include "core/orvo.h"
#include "mount/kvfs_mount.h"
#include "platform/network/netshare_connect.h"
#include "platform/network/smb_mount.h"

namespace orvo {

namespace {

// A key that is not in the map reads as "", so the callers below treat a missing setting and an
// empty one alike.
std::string setting(const std::map<std::string, std::string>& settings, const char* key) {
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

}  // namespace

bool is_smb_drive(const std::map<std::string, std::string>& settings) {
    return setting(settings, "type") == kSmbDriveType;
}

std::string smb_state_dir(const std::string& id) { return data_root() + "/smb-" + id; }

// The settings that can be checked locally are checked first, so a bad port or id fails before the
// user is asked for a password. Each failure path sends one failure line and returns 1.
int mount_smb_drive(const std::map<std::string, std::string>& settings, Nativity& ui) {
    const std::string port_text = setting(settings, "port");
    uint16_t port = 0;
    if (!port_text.empty()) {
        const auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // All three tests are needed: "70000" does not fit 16 bits and gives an error, "445x"
        // parses as 445 but stops before the "x", and "0" parses cleanly yet is no usable port. An
        // empty setting skips this and leaves port at 0.
        if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0) {
            ui.tell_ui("CORVIMOUNT_CONNECT_FAILURE:the port \"" + port_text + "\" is not a port number");
            return 1;
        }
    }
    const std::string id = setting(settings, "id");
    // The id becomes part of a folder path in smb_state_dir, which is used here only when shares
    // are really mounted; otherwise any id passes.
    if (platform::wnet_mounts_shares() && !safe_path_word(id)) {
        ui.tell_ui("CORVIMOUNT_CONNECT_FAILURE:the drive's id \"" + id + "\" cannot name a folder");
        return 1;
    }
    const std::string user = setting(settings, "username");
    const std::optional<std::string> password = ui.ask("CORVIMOUNT_AUTH_PASSWORD:" + user);
    if (!password) {
        ui.tell_ui("CORVIMOUNT_CONNECT_FAILURE:no password was given for the network share");
        return 1;
    }
    platform::NetConnection connection{utf8_to_utf16(setting(settings, "mountPath")),
                                       utf8_to_utf16(setting(settings, "host")), utf8_to_utf16(user),
                                       utf8_to_utf16(*password), port};
    // A non-zero result is the error code. Returning here keeps a refused account or share from
    // reaching the mount step.
    if (const uint32_t error = platform::wnet_add_connection2(connection)) {
        ui.tell_ui("CORVIMOUNT_CONNECT_FAILURE:" + platform::system_message(error));
        return 1;
    }
    // Where shares are not mounted, the accepted connection alone counts as success and the
    // connected line follows directly.
    if (platform::wnet_mounts_shares()) {
        platform::SmbMount mount;
        mount.target = platform::smb_target_of(connection);
        mount.folder = mount_directory(setting(settings, "mountPath"));
        mount.state_dir = smb_state_dir(id);
        if (auto problem = platform::smb_mount_share(mount)) {
            ui.tell_ui("CORVIMOUNT_CONNECT_FAILURE:" + *problem);
            return 1;
        }
    }
    ui.tell_ui("CORVIMOUNT_CONNECT_PROGRESS:drive_connected");
    return 0;
}

// Both folders are worked out as in mount_smb_drive, so the mount point and id must be the ones
// the drive was mounted with.
std::optional<std::string> unmount_smb_drive(const std::string& mount_point, const std::string& id) {
    return platform::smb_unmount_share(mount_directory(mount_point), smb_state_dir(id));
}

}  // namespace orvo
