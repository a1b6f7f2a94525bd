// The libfuse3 front of the driver stand-in: a second request source (beside the tests) that serves a
// mounted storage's volume at a Linux directory. Each FUSE low-level request becomes the driver's requests
// through KernelVolume, and their Windows statuses become errno replies:
//   - lookup, getattr: an information query by name; the front keeps its own inode-to-path table with
//     lookup counts (forget), re-keyed on renames, since the driver's file ids are 0;
//   - create: the disposition checks existence first (O_EXCL: FILE_CREATE, EEXIST when present; O_TRUNC:
//     overwrite-if; else open-if); open with O_TRUNC: overwrite; release and releasedir: cleanup, then close;
//   - readdir: offset 0 restarts the scan and reads the whole listing into the directory handle; later
//     offsets are answered by index (FUSE offsets do not fit resume-by-name);
//   - unlink, rmdir: open for delete, can-delete, (folders) the emptiness check, close with delete;
//   - rename: RENAME_EXCHANGE is refused (EINVAL), RENAME_NOREPLACE checked first (EEXIST); an existing
//     target is removed first as POSIX rename replaces it (a folder only when empty); then open, rename
//     with the full new path, close;
//   - setattr: size (set end of file) and times (basic information); mode, uid and gid are accepted and
//     ignored; statfs: the volume size.
// Every request is answered exactly once; an exception in one request answers EIO and never ends the daemon.
//
// Unmounting: `fusermount3 -u`, or stop(), ends the session loop; the front then ejects the storage, which
// ends the mount entry's wait through the library's removal callback.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::fuse_front {

// Starts the driver stand-in (installing its service record for the product) when it is not running.
bool ensure_driver(const char* product_id = "kvfs6-Corvimount5");

// Serves the mounted storage's volume at dir (created when missing). 0, or the errno of the failure.
int serve(uint32_t storage_id, const std::string& dir, bool read_only);
// Ends the session of the storage (unmounting its directory) and ejects the storage. Bounded wait.
void stop(uint32_t storage_id);
// Whether a session serves the storage.
bool serving(uint32_t storage_id);

// A directory on which some file system is mounted (its device differs from its parent's, or it is a
// dead FUSE mount).
bool is_mount_point(const std::string& dir);
// Unmounts a dead FUSE mount left at dir by a killed process; true when dir is usable afterwards.
bool clear_stale_mount(const std::string& dir);

}  // namespace orvo::fuse_front
