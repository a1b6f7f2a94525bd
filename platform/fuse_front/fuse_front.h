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
// A daemon running as root raises the mount's read-ahead to 1 MiB when the session starts (the kernel's
// 128 KiB would split a sequential read into eight times as many requests); when that fails, the kernel's
// default stays and the failure is reported on stderr.
// Every request is answered exactly once; an exception in one request answers EIO and never ends the daemon.
//
// Unmounting: the removal of the directory's last mount point ends its session. An unmount from outside
// (`fusermount3 -u`) ends the session loop; the front then ejects the storage, which ends the mount entry's
// wait through the library's removal callback, and the entry's teardown removes the mount points.
#pragma once

#include <cstdint>
#include <string>

namespace orvo::fuse_front {

// Makes the front a request source of the driver: from then on a mount point added to a mounted storage
// is served at its directory (the first field of its name: a drive letter's folder under the drives root,
// or an absolute path; other names have no directory). A directory that another storage or another file
// system holds refuses the mount point with ERROR_ALREADY_EXISTS. Several mount points may share a
// directory; its session ends (unmounting it, without ejecting the storage) when the last of them goes.
void attach();
// Whether a session serves the directory.
bool serving(const std::string& dir);

// A directory on which some file system is mounted (its device differs from its parent's, or it is a
// dead FUSE mount).
bool is_mount_point(const std::string& dir);
// Unmounts a dead FUSE mount left at dir by a killed process; true when dir is usable afterwards.
bool clear_stale_mount(const std::string& dir);

}  // namespace orvo::fuse_front
