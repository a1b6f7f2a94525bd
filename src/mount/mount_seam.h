// The mount entry of the operation table: kvfs_fuse_main mounts the table's drive, announces the mount
// point, calls the table's init slot and blocks until the drive is unmounted. The mount bridge installs the
// real entry with set_mount_entry; tests install their own, which drive the table directly. Without an
// installed entry the bridge's entry (mount/kvfs_mount.h) mounts the drive; on a machine without /dev/fuse
// the default entry mounts nothing: it announces the mount path, calls init and waits for an
// unmount request (request_unmount, SIGTERM or SIGINT), so the daemon and its queue run as far as they can
// without a driver.
//
// Results: 0 after a normal unmount, -1 when mounting failed, -5 when the user's identity cannot be read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "core/fuse_ops.h"

namespace orvo {

using MountEntry =
    std::function<int(int argc, char** argv, const fuse_operations* ops, size_t op_size, void* user_data)>;

// Installs the entry kvfs_fuse_main runs (an empty one restores the default).
void set_mount_entry(MountEntry entry);
int kvfs_fuse_main(int argc, char** argv, const fuse_operations* ops, size_t op_size, void* user_data);
// Asks the running mount to unmount; kvfs_fuse_main returns afterwards. A request before the mount waits for
// it. The installed entry is told through the hook it registered with set_unmount_hook.
void request_unmount();
void set_unmount_hook(std::function<void()> hook);
// Turns SIGTERM and SIGINT into unmount requests from now on (unless a handler is installed already, as the
// service dispatcher does); a request made before the mount ends it as soon as it is up.
void watch_unmount_signals();
// Forgets an earlier request (tests).
void reset_unmount_request();

// A stop asked for by SIGTERM or SIGINT ends the process within grace, whatever the mount still waits for
// (a read held by a silent server, a listing): once grace has passed without the process ending,
// last_words runs (the daemon saves its queue) and then exit_process(0). Defaults: 5 s, nothing, _exit.
void set_stop_deadline(std::chrono::milliseconds grace, std::function<void()> last_words,
                       std::function<void(int)> exit_process = {});
// What a stop signal does: asks for the unmount and starts the deadline above.
void stop_requested_by_signal();

}  // namespace orvo
