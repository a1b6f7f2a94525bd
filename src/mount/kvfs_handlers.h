// The file-system event handlers of the mount bridge: one function per KvfsFileSystem event, each turning a
// driver request into calls of the daemon's FUSE-style operation table and its answers back into Windows
// attributes, FILETIME times, sizes, listing entries and Windows error codes. A failing table operation's
// negative errno is reported as EKVFSError with the code of errno_to_win32 (31 for an errno outside the
// table); every failure reaches the driver, none is turned into success.
//
// The bridge's process-wide state (BridgeState) is written by the mount entry before the volume is mounted;
// volume_id and the unmount event are the only parts written while requests run (atomic / locked).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/fuse_ops.h"
#include "kvfs/filesystem/kvfs_filesystem.h"
#include "platform/errno_win32.h"

namespace orvo {

// A manual-reset event: set once the storage is closed or removed.
class UnmountEvent {
  public:
    void set();
    void reset();
    void wait();
    bool wait_for(uint32_t timeout_ms);
    bool is_set() const;

  private:
    mutable std::mutex mutex_;  // guards set_
    std::condition_variable cv_;
    bool set_ = false;
};

struct BridgeState {
    const fuse_operations* fuse_ops = nullptr;
    UnmountEvent unmount_event;
    std::string process_user_sid;
    std::u16string volume_name = u"Corvimount";
    std::u16string drive_id;
    std::u16string mount_point;
    int mount_removable = 0, mount_network_read = 0, mount_network_write = 0, mount_read_only = 0;
    std::atomic<uint32_t> volume_id{0x37373737};
};

BridgeState& bridge();
kvfs::KvfsFileSystem& file_system();

// UTF-16 driver path to the table's UTF-8 path: backslashes become '/'.
std::string wide_to_utf8_path(std::u16string_view path);
// Case-insensitive match of a name against a mask with '*', '?' and the DOS forms '<', '>', '"'.
bool wildcard_match(std::u16string_view mask, std::u16string_view name, bool ignore_case);
int64_t unix_to_filetime(int64_t t);
fuse_timespec filetime_to_unix(int64_t filetime);

// Installs every handler of the bridge on the file-system object.
void install_bridge_handlers(kvfs::KvfsFileSystem& fs);

// The handlers, for tests.
void kvfs_get_volume_size(kvfs::KvfsFileSystem*, int64_t* total, int64_t* free);
void kvfs_get_volume_label(kvfs::KvfsFileSystem*, char16_t* label);
void kvfs_get_volume_id(kvfs::KvfsFileSystem*, uint32_t* id);
void kvfs_create_file(kvfs::KvfsFileSystem*, const char16_t* name, uint32_t access, uint32_t attributes,
                      uint32_t share, kvfs::KvFsFileInfo*, kvfs::KvFsHandleInfo*);
void kvfs_open_file(kvfs::KvfsFileSystem*, const char16_t* name, uint32_t access, uint32_t attributes,
                    uint32_t share, kvfs::KvFsFileInfo*, kvfs::KvFsHandleInfo*);
void kvfs_close_file(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*, kvfs::KvFsHandleInfo*);
void kvfs_get_file_info(kvfs::KvfsFileSystem*, const char16_t* name, kvfs::KvFsFileDetails* out);
void kvfs_enumerate_directory(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo* directory, kvfs::KvFsHandleInfo*,
                              kvfs::KvFsDirectoryEnumerationInfo*, const char16_t* mask, uint32_t index,
                              bool restart, kvfs::KvFsDirEntry* out);
void kvfs_close_directory_enumeration(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*,
                                      kvfs::KvFsDirectoryEnumerationInfo*);
void kvfs_enumerate_named_streams(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*,
                                  kvfs::KvFsNamedStreamsEnumerationInfo*, std::u16string* name, int64_t* size,
                                  int64_t* allocation, bool* found);
void kvfs_is_directory_empty(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo* directory, bool* empty);
void kvfs_set_end_of_file(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*, kvfs::KvFsHandleInfo*, int64_t eof);
void kvfs_set_file_attributes(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*, kvfs::KvFsHandleInfo*,
                              const int64_t* creation, const int64_t* access, const int64_t* write,
                              const int64_t* change, uint32_t attributes);
void kvfs_can_file_be_deleted(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*, kvfs::KvFsHandleInfo*, bool* can);
void kvfs_delete_file(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*);
void kvfs_rename_or_move_file(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*, const char16_t* new_name);
void kvfs_read_file(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*, int64_t position, void* buffer,
                    uint32_t length, uint32_t* done);
void kvfs_write_file(kvfs::KvfsFileSystem*, kvfs::KvFsFileInfo*, int64_t position, const void* buffer,
                     uint32_t length, uint32_t* done);
void kvfs_storage_closed(kvfs::KvfsFileSystem*);

}  // namespace orvo
