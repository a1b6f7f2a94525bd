// The records that cross the daemon's FUSE-style operation table: file attributes, per-open record,
// volume statistics, time pair and directory filler. They are the daemon's own (namespace orvo) and never
// clash with the system's libfuse headers.
#pragma once

#include <cstdint>

namespace orvo {

struct fuse_stat {
    uint32_t dev = 0;
    uint16_t ino = 0;
    uint16_t mode = 0;  // 0x4000 directory, 0x8000 regular file, plus permission bits
    int16_t nlink = 0;
    int16_t uid = 0;
    int16_t gid = 0;
    uint32_t rdev = 0;
    int64_t size = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
};

// The per-open record (FUSE 2.6 layout with a 32-bit long). The daemon reads and writes only fh: an open
// file's handle from the open-file table, 100 for a handle with no cache file behind it (an alternate stream
// or a link file), or an open directory's handle.
struct fuse_file_info {
    int32_t flags = 0;
    uint32_t fh_old = 0;
    int32_t writepage = 0;
    uint32_t direct_io : 1 = 0;
    uint32_t keep_cache : 1 = 0;
    uint32_t flush : 1 = 0;
    uint32_t padding : 29 = 0;
    uint64_t fh = 0;
    uint64_t lock_owner = 0;
};

// Volume statistics of statfs; sizes are f_frsize times a block count.
struct fuse_statvfs {
    uint64_t f_bsize = 0;
    uint64_t f_frsize = 0;
    uint64_t f_blocks = 0;
    uint64_t f_bfree = 0;
    uint64_t f_bavail = 0;
    uint64_t f_files = 0;
    uint64_t f_ffree = 0;
    uint64_t f_favail = 0;
    uint64_t f_fsid = 0;
    uint64_t f_flag = 0;
};

// One time of the utimens pair (access time first, modification time second).
struct fuse_timespec {
    int64_t tv_sec = 0;
    int32_t tv_nsec = 0;
};

// The directory filler of readdir: non-zero means the caller's buffer has no room for more entries.
using fuse_fill_dir_t = int (*)(void* buf, const char* name, const fuse_stat* st, int64_t next_offset);

constexpr uint16_t kModeDir = 0x4000;
constexpr uint16_t kModeFile = 0x8000;

}  // namespace orvo
