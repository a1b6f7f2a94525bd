// Drives of type "smb": a network share mapped to the drive's mount point instead of a drive served by the
// daemon. The password is asked of the desktop UI ("CORVIMOUNT_AUTH_PASSWORD:<user>", one line back, or
// the drive's stored password), the settings are taken as UTF-8, the share is reached with its account (a
// wrong server, share or account fails with the system's message), and then shown at the mount point through
// the machine's SMB client (platform/network/smb_mount.h). The outcome is one UI line:
// "CORVIMOUNT_CONNECT_PROGRESS:drive_connected" or "CORVIMOUNT_CONNECT_FAILURE:<reason>". The share stays
// mounted after the process ends, until unmount_smb_drive (orvo --unmount NAME) removes it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace orvo {

class Nativity;

// The drive type of a network share, as the drives file and the web page name it.
inline constexpr const char* kSmbDriveType = "smb";

// Whether the drive entry's settings are those of a network share ("type" "smb"), which this file maps
// rather than the daemon serving it.
bool is_smb_drive(const std::map<std::string, std::string>& settings);

// Settings used: "username", "host" (the share, "\\server\share"), "mountPath" (a folder, or a drive letter
// under the drives root), "id" (names the connection's folder in the data folder) and "port" (the server's
// SMB port, when it is not the standard one). Returns the process's exit code: 0 when the share is mounted,
// 1 when it is not (the failure line was sent).
int mount_smb_drive(const std::map<std::string, std::string>& settings, Nativity& ui);

// The folder of the drive's connection (its SMB client's mount, configuration and log).
std::string smb_state_dir(const std::string& id);

// Removes the share of the drive with that mount point and id; nullopt when nothing of it stays mounted.
std::optional<std::string> unmount_smb_drive(const std::string& mount_point, const std::string& id);

}  // namespace orvo
