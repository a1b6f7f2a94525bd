// The command line's "--unmount NAME": ends the mount of one drive of the drives file, whether it runs as
// the drive's service (stopped and deleted, as the web UI's "Unmount" does) or from a command line (its
// FUSE mount point is unmounted, which ends that process's mount).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvo {

class DriveServices;

// 0 when the drive is no longer mounted (also when it was not); 2 when no drive has the name; 1 when the
// unmount failed. Says what it did on standard output, a failure on standard error ("orvo: ...").
int unmount_drive(const std::string& name, const nlohmann::json& drives, DriveServices& services);

}  // namespace orvo
