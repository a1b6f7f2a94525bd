// The daemon's FUSE-style operation table: 38 slots in the order and with the signatures of the FUSE 2.6
// table, over the daemon's own records (common/fuse_types.h), in namespace orvo so it never clashes with
// the system's <fuse.h>. The mount bridge calls the slots from its worker threads; a null slot is an
// operation not offered. Results: 0 or a byte count, or a negative errno value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/fuse_types.h"

namespace orvo {

class Orvo;

struct fuse_operations {
    int (*getattr)(const char* path, fuse_stat* st);
    int (*readlink)(const char* path, char* buf, size_t size);
    void* getdir;  // never offered
    int (*mknod)(const char* path, uint16_t mode, uint32_t dev);
    int (*mkdir)(const char* path, uint16_t mode);
    int (*unlink)(const char* path);
    int (*rmdir)(const char* path);
    int (*symlink)(const char* target, const char* path);
    int (*rename)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
    int (*chmod)(const char* path, uint16_t mode);
    int (*chown)(const char* path, int16_t uid, int16_t gid);
    int (*truncate)(const char* path, int64_t size);
    void* utime;  // never offered
    int (*open)(const char* path, fuse_file_info* fi);
    int (*read)(const char* path, char* buf, size_t size, int64_t offset, fuse_file_info* fi);
    int (*write)(const char* path, const char* buf, size_t size, int64_t offset, fuse_file_info* fi);
    int (*statfs)(const char* path, fuse_statvfs* st);
    int (*flush)(const char* path, fuse_file_info* fi);
    int (*release)(const char* path, fuse_file_info* fi);
    int (*fsync)(const char* path, int datasync, fuse_file_info* fi);
    int (*setxattr)(const char* path, const char* name, const char* value, size_t size, int flags);
    int (*getxattr)(const char* path, const char* name, char* value, size_t size);
    int (*listxattr)(const char* path, char* list, size_t size);
    int (*removexattr)(const char* path, const char* name);
    int (*opendir)(const char* path, fuse_file_info* fi);
    int (*readdir)(const char* path, void* buf, fuse_fill_dir_t filler, int64_t offset, fuse_file_info* fi);
    int (*releasedir)(const char* path, fuse_file_info* fi);
    int (*fsyncdir)(const char* path, int datasync, fuse_file_info* fi);
    void* (*init)(void* connection_info);
    void (*destroy)(void* private_data);
    int (*access)(const char* path, int mask);
    int (*create)(const char* path, uint16_t mode, fuse_file_info* fi);
    int (*ftruncate)(const char* path, int64_t size, fuse_file_info* fi);
    int (*fgetattr)(const char* path, fuse_stat* st, fuse_file_info* fi);
    int (*lock)(const char* path, fuse_file_info* fi, int cmd, void* lock);
    int (*utimens)(const char* path, const fuse_timespec tv[2]);
    int (*bmap)(const char* path, size_t blocksize, uint64_t* index);
};

inline constexpr size_t kFuseOperationSlots = 38;
static_assert(sizeof(fuse_operations) == kFuseOperationSlots * sizeof(void*), "38 pointer slots");

// The object the trampolines reach; set by install_fuse_operations.
extern Orvo* orvo_instance;
// The table of the process, filled by install_fuse_operations.
extern fuse_operations orvo_operations;

// Stores the object in orvo_instance and fills the table; returns it.
fuse_operations* install_fuse_operations(Orvo* orvo);

// What the destroy slot does before the process ends: the pending rows are written to the database.
// Replaced by tests, which must not end.
using ExitFunction = void (*)(int status);
void set_destroy_exit(ExitFunction exit_function);

}  // namespace orvo
