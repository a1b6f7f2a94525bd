// The driver control API: binds the library to the product's installation of the file-system driver,
// creates, mounts, unmounts and deletes storages, manages their mount points, sends the driver's storage
// control codes and reports on the driver's modules. The object layer (KvfsFileSystem) sits on it.
//
// Flat-layer contract: every function returns non-zero for success and zero for failure with the reason
// in the thread's last error, and writes an event-log record at the failing step (ERROR_FS_DRIVER_REQUIRED:
// no driver service for the product; ERROR_INVALID_PARAMETER: a bad argument; ERROR_RETRY is handled inside
// storage creation and mount). Query functions answer a marked value instead (as noted).
#pragma once

#include <cstdint>
#include <string>

#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "kvfs/DriverLibraries/ZariDar/umode/zaridar.h"
#include "kvfs/umode/kvfsapi/kvfs_types.h"

namespace kvfs {

constexpr uint32_t MODULE_BUS_PACKAGE = 1, MODULE_FS_DRIVER = 2, MODULE_REDIRECTOR = 0x10000,
                   MODULE_MOUNT_NOTIFIER = 0x20000;
constexpr int64_t kDefaultCacheSize = 0x12C00000;  // 314,572,800 bytes

// The product id "kvfs6-" + name; false (ERROR_INVALID_PARAMETER) for a name of 194 characters or more.
bool kvfs_make_product_id(const char* product_name, std::string* product_id);

int kvfs_initialize(const char* product_name);
// After kvfs_initialize: the product's driver service name and product id ("" before).
std::u16string kvfs_service_name();
std::string kvfs_product_id();

int kvfs_create_storage(int32_t type, int32_t flags, uint16_t sector_size, const Guid* guid,
                        uint32_t* storage_id);
int kvfs_delete_storage(uint32_t storage_id);
int kvfs_add_mount_point(uint32_t storage_id, uint32_t flags, const uint64_t* logon_id, const char16_t* text);
int kvfs_remove_mount_point(uint32_t storage_id, uint32_t flags, const uint64_t* logon_id,
                            const char16_t* text);
int kvfs_get_mount_point(uint32_t storage_id, uint32_t index, uint32_t* flags, uint64_t* logon_id,
                         char16_t* text, uint32_t* text_bytes);
int kvfs_mount_point_count(uint32_t storage_id, uint32_t* count);
int kvfs_is_mounted(uint32_t storage_id, int* mounted);
Handle kvfs_get_storage_event(uint32_t storage_id);  // 0 on failure
int kvfs_watch_storage_removal(uint32_t storage_id, eject_callback callback, void* context);
int kvfs_stop_removal_watch(uint32_t storage_id);
int kvfs_set_storage_value(uint32_t storage_id, int32_t value);
// Storage queries in the API's numbering: type 0-3 (0xFFFF on failure), flags (-1), sector size (0xFFFF),
// GUID (zero).
uint32_t kvfs_get_storage_type(uint32_t storage_id);
int32_t kvfs_get_storage_flags(uint32_t storage_id);
uint32_t kvfs_get_storage_sector_size(uint32_t storage_id);
Guid kvfs_get_storage_guid(uint32_t storage_id);
// One of the driver's storage switches (0x92148, 0x92164) or the extra mount record (0x92378).
int kvfs_send_storage_value(uint32_t storage_id, uint32_t code, int32_t value);
int kvfs_send_extra_mount_record(uint32_t storage_id, const void* record);

// Mounts the storage: the callback record is copied into the new volume context; names and paths are
// limited to max_name_bytes and max_path_bytes; the file-system name has at most 20 characters (the record
// keeps 10). A storage left over from an earlier process is re-created once; *storage_id then holds the
// new storage's id.
int kvfs_mount(uint32_t* storage_id, const kvfs_callback_table* callbacks, int32_t flag, int32_t min_workers,
               int32_t max_workers, uint32_t timeout_ms, uint16_t max_name_bytes, uint16_t max_path_bytes,
               const char16_t* fs_name, uint32_t fs_name_chars, void* file_system);
int kvfs_unmount(uint32_t storage_id, int force);
int kvfs_set_storage_mode(uint32_t storage_id, int32_t mode, int64_t value);
int kvfs_query_module_state(const char* product_name, uint32_t kind, int* installed, uint32_t* version_ms,
                            uint32_t* version_ls, ServiceStatus* status);

// Queries about the request the calling worker is serving (ERROR_INVALID_FUNCTION outside a request).
int kvfs_query_request_token(uint64_t* token);
int kvfs_request_thread_token(uint32_t thread_id, uint64_t* token);
// *bytes: in the room of `name` in bytes; out the bytes returned or needed (ERROR_MORE_DATA).
int kvfs_copy_request_process_name(uint32_t process_id, char16_t* name, uint32_t* bytes);
// The worker channel of the calling thread's request (-1 outside a request).
Handle get_request_channel();

// The capability flags of the mount record for a callback record and mount flag; false
// (ERROR_INVALID_PARAMETER) for an inconsistent record.
bool kvfs_capability_flags(const kvfs_callback_table& callbacks, int32_t flag, uint32_t* capabilities);

}  // namespace kvfs
