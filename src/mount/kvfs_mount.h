// The mount entry of the bridge: mounts the FUSE-style operation table as a volume of the driver library,
// labels it, adds its mount points (the plain or network-style mount point and one per logon session of the
// user), announces the drive to the UI, calls the table's init slot and waits until the volume goes away
// (fusermount3 -u, SIGTERM or an ejection); then removes every mount point, unmounts and deletes the
// storage, each step with a bounded wait. The Linux directory shows the volume because the driver's mount
// point names it: the FUSE front serves the mount points the driver holds, and a directory held by another
// file system refuses its mount point, which moves a drive letter on to the next free one. The driver is
// the one the installer installed: without it the entry reports the missing driver.
//
// Results: 0 after an unmount (also when the teardown reported an error), -1 when the driver is missing or
// initialising the driver library, creating or mounting the storage failed, or when no drive letter from Z
// to D was free or the mount point could not be shown, or when a network share was asked for (each after a
// message box), -5 when the user's SID cannot be read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/fuse_ops.h"

namespace orvo {

// The drive is not published as a network share on this system: a drive asking for one (networkRead or
// networkWrite) is refused with this text rather than mounted without it.
inline constexpr char kNoNetworkShare[] =
    "sharing a drive on the network (networkRead, networkWrite) is not available on this system: turn the "
    "option off for this drive";

struct MountArguments {
    std::u16string volume_name = u"Corvimount";
    std::u16string drive_id;
    std::string mount_path;  // the last argument as given
    bool read_only = false, removable = false, network_read = false, network_write = false;
};
// Options are read between the program path and the mount point only; "-r" counts only as itself.
MountArguments parse_mount_arguments(int argc, char** argv);

// Whether a mount point is a drive letter ("Z:", "z:").
bool is_drive_letter(const std::string& mount_point);
// The Linux directory of a mount point: a drive letter ("Z:") is a directory under the drives root, a folder
// path is used as it is.
std::string mount_directory(const std::string& mount_point);
// The Linux directory the running mount shows its volume at (after a taken drive letter, the letter it
// moved to); "" while this process mounts nothing.
std::string mounted_directory();

int kvfs_bridge_main(int argc, char** argv, const fuse_operations* ops, size_t op_size, void* user_data);

}  // namespace orvo
