// The share of a mapped network connection shown at a local folder, through a packaged SMB client: the
// kernel's CIFS client (mount.cifs, cifs-utils) where the kernel has it, else smbnetfs, a FUSE client over
// libsmbclient. smbnetfs shows the whole network under its own mount ("<net>/<server>[:port]/<share>"), so it
// is mounted in the connection's state folder and the share's folder is bind-mounted at the local folder.
// The mount outlives the process that made it (smbnetfs runs on as a daemon of its own), as a network
// connection does; smb_unmount_share removes it.
//
// Both need the right to mount (root, or CAP_SYS_ADMIN): a refusal says so. The password goes to
// mount.cifs in its environment (PASSWD), to smbnetfs in a configuration file of mode 0600 in the state
// folder, never on a command line.
//
// Error contract: each call answers nullopt when done, else the reason in words for the user.
#pragma once

#include <optional>
#include <string>

#include "platform/network/smb_share.h"

namespace orvo::platform {

struct SmbMount {
    SmbTarget target;          // the share and the account
    std::string folder;        // where the share shows: a full path (created when missing)
    std::string state_dir;     // the connection's own folder (smbnetfs's mount, configuration and log)
    int ready_timeout_s = 20;  // how long the share may take to show at the folder
};

// Which client this machine offers: "cifs" (the kernel has CIFS and mount.cifs is installed), "smbnetfs"
// (installed, and /dev/fuse is there), or "" (none).
std::string smb_client_available();

std::optional<std::string> smb_mount_share(const SmbMount& mount);

// Unmounts the share at folder and the smbnetfs mount of state_dir (either may already be gone). nullopt
// when nothing of them is mounted afterwards.
std::optional<std::string> smb_unmount_share(const std::string& folder, const std::string& state_dir);

// Whether path is a mount point now (the mount table of this process's namespace).
bool is_mount_point(const std::string& path);

}  // namespace orvo::platform
