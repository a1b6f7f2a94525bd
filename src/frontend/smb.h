// Drives of type "smb": a network share mapped to a local device name instead of a drive served by the
// daemon. The password is asked of the desktop UI ("CORVIMOUNT_AUTH_PASSWORD:<user>", one line back, or
// the drive's stored password), the settings are taken as UTF-8, and the outcome is one UI line:
// "CORVIMOUNT_STATUS:the share was reached" or "CORVIMOUNT_CONNECT_FAILURE:<system message>". The share is
// a network connection, not a mount: the command line reports that it cannot be mounted at a folder.
#pragma once

#include <map>
#include <string>

namespace orvo {

class Nativity;

// Whether the drive entry's settings are those of a network share ("type" "smb"), which this file maps
// rather than the daemon serving it.
bool is_smb_drive(const std::map<std::string, std::string>& settings);

// Settings used: "username", "host" (the share, "\\server\share"), "mountPath" (the local device name) and
// "port" (the server's SMB port, when it is not the standard one). The mapping reaches the share: a server,
// share or account that is wrong fails it with the system's message. Returns the process's exit code: 0 when
// the share was mapped, 1 when it was not (the failure line was sent).
int mount_smb_drive(const std::map<std::string, std::string>& settings, Nativity& ui);

}  // namespace orvo
