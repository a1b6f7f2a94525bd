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

constexpr uint16_t kModeDir = 0x4000;
constexpr uint16_t kModeFile = 0x8000;

}  // namespace orvo
