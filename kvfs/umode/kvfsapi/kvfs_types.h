// The request layer's records: the callback record through which the driver library calls the application
// side (kvfs_callback_table), and the per-volume, per-file and per-handle contexts that the driver refers to
// by pointer. The contexts are heap records that begin with a 32-bit signature; the driver only ever hands
// back pointers the library gave out, and the library checks each one against its tables before use.
//
// Callbacks return a Windows status (0 for success). They run on the request workers, several at once.
//
// Locks: kvfs_volume_context::mutex guards the volume's tables (files, handles, volume-level handles);
// kvfs_file_context::lock guards one file's counts and handle list. Order: volume mutex, then file lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/driver/protocol.h"
#include "platform/handles.h"

namespace kvfs {

using orvo::driver::FileInfoRecord;
using orvo::driver::Request;

constexpr uint32_t kVolumeSignature = 0x1A05001;
constexpr uint32_t kFileSignature = 0x585002;
constexpr uint32_t kHandleSignature = 0x685003;
constexpr uint32_t kPoolSignature = 0x980801;
constexpr uint32_t kWorkerSignature = 0xD80802;

struct kvfs_volume_context;
struct kvfs_file_context;
struct kvfs_handle_context;
struct kvfs_worker_pool;

// ---- what the enumeration callbacks exchange (directory listings are served by the listing handlers)
struct kvfs_dir_entry {
    int64_t creation_time, last_access_time, last_write_time, change_time;
    int64_t end_of_file, allocation_size, file_id;
    uint32_t attributes;
};
// Flags of an enumeration query.
constexpr uint32_t ENUM_INDEX_GIVEN = 0x1, ENUM_RESTART = 0x2, ENUM_TIMES = 0x4, ENUM_SIZES = 0x8,
                   ENUM_ATTRIBUTES = 0x10, ENUM_FILE_ID = 0x20, ENUM_NAME = 0x40;
struct kvfs_enum_query {
    const char16_t* mask;
    uint32_t mask_chars;
    uint32_t flags;
    uint32_t index;
    uint32_t name_room_bytes;  // room of result->name
};
// One quota entry of the quota callbacks: a SID and its figures.
struct kvfs_quota_entry {
    uint8_t sid[68];  // SECURITY_MAX_SID_SIZE
    uint32_t sid_bytes;
    int64_t change_time, used, threshold, limit;
};
struct kvfs_enum_result {
    char16_t* name;  // the caller's buffer of name_room_bytes
    uint32_t name_bytes;
    char16_t short_name[12];
    uint32_t short_name_bytes;
    kvfs_dir_entry entry;
};
// A name the get-file-info callback writes into the driver's buffer: room in, length out (bytes).
struct kvfs_name_out {
    char16_t* buffer;  // null when not wanted
    uint32_t room_bytes;
    uint32_t bytes;
};

using kvfs_ctx_file = kvfs_file_context*;
using kvfs_ctx_handle = kvfs_handle_context*;
// The generic form of the optional events the system never installs: the raw request, and one result.
using kvfs_optional_callback = uint32_t (*)(void* app, kvfs_ctx_file, kvfs_ctx_handle, Request* request,
                                            uint32_t* result);

struct kvfs_callback_table {
    int32_t size = 320;
    int32_t options = 0;
    int32_t read_chunk = -1;   // -1: no limit
    int32_t write_chunk = -1;  // -1: no limit
    int32_t setting = 0;       // the uint16 driver setting, zero-extended
    int32_t reserved = 0;
    // 1 storage opened: may store the file-system object in *app_word; non-zero fails the mount
    uint32_t (*storage_opened)(void** app_word, void* file_system) = nullptr;
    uint32_t (*storage_closed)(void* app) = nullptr;
    uint32_t (*volume_size)(void* app, int64_t* total_sectors, int64_t* free_sectors) = nullptr;
    uint32_t (*get_volume_label)(void* app, char16_t* label, uint32_t room_bytes,
                                 uint32_t* label_bytes) = nullptr;
    uint32_t (*set_volume_label)(void* app, const char16_t* label, uint32_t chars) = nullptr;
    uint32_t (*volume_id)(void* app, uint32_t* id) = nullptr;
    void* reserved_volume_open = nullptr;
    void* reserved_volume_cleanup = nullptr;
    void* reserved_volume_close = nullptr;
    uint32_t (*create_file)(void* app, kvfs_ctx_file, kvfs_ctx_handle, const char16_t* name, uint32_t chars,
                            uint32_t desired_access, uint32_t attributes, uint32_t share_access) = nullptr;
    uint32_t (*open_file)(void* app, kvfs_ctx_file, kvfs_ctx_handle, int32_t open_count, const char16_t* name,
                          uint32_t chars, uint32_t desired_access, uint32_t attributes, uint32_t share_access,
                          uint32_t disposition) = nullptr;
    uint32_t (*cleanup)(void* app, kvfs_ctx_file, kvfs_ctx_handle, int32_t uncleaned_handles) = nullptr;
    uint32_t (*close_file)(void* app, kvfs_ctx_file, kvfs_ctx_handle, int32_t open_count,
                           int32_t delete_on_close) = nullptr;
    uint32_t (*enumerate_directory)(void* app, kvfs_ctx_file directory, kvfs_ctx_handle,
                                    const kvfs_enum_query*, kvfs_enum_result*) = nullptr;
    // -1: unchanged
    uint32_t (*set_allocation_and_eof)(void* app, kvfs_ctx_file, kvfs_ctx_handle, int64_t allocation_size,
                                       int64_t end_of_file) = nullptr;
    // null times and attributes 0: unchanged
    uint32_t (*set_file_attributes)(void* app, kvfs_ctx_file, kvfs_ctx_handle, const int64_t* creation,
                                    const int64_t* last_access, const int64_t* last_write,
                                    const int64_t* change, uint32_t attributes) = nullptr;
    uint32_t (*can_file_be_deleted)(void* app, kvfs_ctx_file, kvfs_ctx_handle) = nullptr;
    uint32_t (*rename_or_move)(void* app, kvfs_ctx_file, kvfs_ctx_handle, const char16_t* new_name,
                               uint32_t chars) = nullptr;
    uint32_t (*read)(void* app, kvfs_ctx_file, kvfs_ctx_handle, int64_t position, void* buffer,
                     uint32_t length, uint32_t* done) = nullptr;
    uint32_t (*write)(void* app, kvfs_ctx_file, kvfs_ctx_handle, int64_t position, const void* buffer,
                      uint32_t length, uint32_t* done) = nullptr;
    uint32_t (*get_file_info)(void* app, const char16_t* path, uint32_t chars, FileInfoRecord* info,
                              kvfs_name_out* short_name, kvfs_name_out* long_name) = nullptr;
    // 0: the directory is empty; ERROR_DIR_NOT_EMPTY (145) when it is not
    uint32_t (*directory_empty)(void* app, kvfs_ctx_file directory, kvfs_ctx_handle) = nullptr;
    uint32_t (*enumerate_streams)(void* app, kvfs_ctx_file, kvfs_ctx_handle, char16_t* name,
                                  uint32_t room_bytes, uint32_t* name_bytes, int64_t* size,
                                  int64_t* allocation_size) = nullptr;
    uint32_t (*set_security)(void* app, kvfs_ctx_file, kvfs_ctx_handle, uint32_t information,
                             const void* descriptor, uint32_t length) = nullptr;
    uint32_t (*get_security)(void* app, kvfs_ctx_file, kvfs_ctx_handle, uint32_t information, void* buffer,
                             uint32_t length, uint32_t* needed) = nullptr;
    kvfs_optional_callback optional_17 = nullptr;  // request type 17
    kvfs_optional_callback optional_18 = nullptr;  // request type 18
    kvfs_optional_callback optional_20 = nullptr;  // request type 20
    // Request type 21: fills the buffer with the file's links, each an 8-byte parent file id and a terminated
    // UTF-16 name; 122 or 234 with *needed larger than size when they do not fit.
    uint32_t (*enumerate_hard_links)(void* app, kvfs_ctx_file, kvfs_ctx_handle, void* buffer, uint32_t size,
                                     uint32_t* needed) = nullptr;
    kvfs_optional_callback optional_22 = nullptr;  // request type 22
    kvfs_optional_callback fs_control = nullptr;   // request type 23: result = bytes returned
    // Request type 24: the entry of the SID given, or (sid null) the one at index; ERROR_NO_MORE_FILES when
    // there is none.
    uint32_t (*quota_query)(void* app, kvfs_ctx_file, kvfs_ctx_handle, const void* sid, uint32_t sid_bytes,
                            uint32_t index, kvfs_quota_entry* out) = nullptr;
    // Request type 25: one entry to set (a limit of -2 removes it: ERROR_NO_MATCH when there is none).
    uint32_t (*quota_set)(void* app, kvfs_ctx_file, kvfs_ctx_handle, const kvfs_quota_entry* entry) = nullptr;
    kvfs_optional_callback optional_26 = nullptr;     // request type 26
    kvfs_optional_callback optional_27 = nullptr;     // request type 27
    uint32_t (*worker_started)(void* app) = nullptr;  // non-zero: the worker does not serve
    void (*worker_ending)(void* app) = nullptr;
};
static_assert(sizeof(kvfs_callback_table) == 320, "5 settings and 37 callback slots");
static_assert(offsetof(kvfs_callback_table, storage_opened) == 24);
static_assert(offsetof(kvfs_callback_table, worker_ending) == 312);

// Capability flags of the mount record.
constexpr uint32_t CAP_MOUNT_FLAG = 0x1, CAP_STREAMS = 0x2, CAP_SECURITY = 0x4, CAP_NO_VOLUME_OPEN = 0x80,
                   CAP_CLEANUP = 0x200, CAP_ALWAYS = 0x400000;

struct kvfs_handle_context {
    uint32_t signature = kHandleSignature;
    kvfs_file_context* file = nullptr;  // null for a volume-level handle
    void* app_slot = nullptr;           // the application's per-handle object
    // listing state (directory, quota)
    uint32_t deferred_status = 0;
    int64_t quota_position = -1;
    std::u16string mask;
    std::u16string kept_entry;      // name of the last entry returned
    uint32_t ids[2] = {0, 0};       // requesting process and thread (requests of version 3 and later)
    uint32_t flags = 0;             // HANDLE_* below
    void* listing_state = nullptr;  // free for the listing handlers; they free it in their close hook
};
constexpr uint32_t HANDLE_MASK_OWNED = 0x1, HANDLE_DOT_DUE = 0x2, HANDLE_DOTDOT_DUE = 0x4,
                   HANDLE_MASK_SET = 0x8;

struct kvfs_file_context {
    uint32_t signature = kFileSignature;
    kvfs_volume_context* volume = nullptr;
    std::mutex lock;  // guards handles, uncleaned, open_count
    std::vector<kvfs_handle_context*> handles;
    int32_t uncleaned = 0;   // handles not yet cleaned up
    int32_t open_count = 0;  // open handles
    uint32_t attributes = 0;
    uint32_t flags = 0;  // FILE_CTX_ROOT
    int64_t kernel_handle = -1;
    int32_t driver_word = 0;   // the open or create callback may set it
    void* app_slot = nullptr;  // the application's per-file object
};
constexpr uint32_t FILE_CTX_ROOT = 0x1;

struct kvfs_volume_context {
    uint32_t signature = kVolumeSignature;
    std::mutex mutex;                                  // guards files, handles, volume_handles
    std::unordered_set<kvfs_file_context*> files;      // open files
    std::unordered_set<kvfs_handle_context*> handles;  // every handle given out (file and volume level)
    std::vector<kvfs_handle_context*> volume_handles;
    kvfs_callback_table callbacks;
    std::atomic<int32_t> read_chunk{-1}, write_chunk{-1};
    uint32_t max_name_bytes = 0;
    uint32_t max_path_bytes = 0;
    void* app_word = nullptr;
    std::atomic<kvfs_worker_pool*> pool{nullptr};
    uint32_t timeout_ms = 0;
    std::atomic<int32_t> refs{1};
    std::atomic<int64_t> kernel_handle{-1};
    bool storage_opened = false;             // the storage-opened callback ran
    kvfs_worker_pool* owned_pool = nullptr;  // freed with the context
};

}  // namespace kvfs
