// The user-mode side of the driver's virtual storage bus: names and opens the bus and storage devices,
// creates and deletes storages, asks the driver about a storage, finds the storage behind a volume path,
// unmounts a storage's media and watches for a storage removed from outside; and the storages' mount
// points (symbolic links, driver-assigned drive letters, network mount points with their shares) with the
// drive-letter announcements to running applications.
//
// Flat-layer contract: functions return true for success and false with the Windows error in the thread's
// last error, writing an event-log record at each failure point; queries report failure by a marked value
// (0xffff for type and sector size, -1 for the flags, a zero GUID, a null event) with the last error set.
//
// Locks: the eject-watch table has one mutex (g_eject_mutex), never held while a removal callback runs; the
// cached bus name has its own. Device handles are opened per request and never shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/driver/protocol.h"
#include "platform/handles.h"

namespace kvfs {

using orvo::driver::Guid;
using orvo::win::Handle;

// ---- storage types of this library and the caller's characteristic bits
constexpr uint32_t STORAGE_CHAR_0x1 = 0x1, STORAGE_CHAR_0x2 = 0x2, STORAGE_CHAR_0x8 = 0x8,
                   STORAGE_CHAR_0x10 = 0x10, STORAGE_CHAR_ANNOUNCE = 0x2000, STORAGE_CHAR_0x4000 = 0x4000,
                   STORAGE_CHAR_0x8000 = 0x8000;

// ---- caller's mount-point flags
constexpr uint32_t MOUNT_KIND_MASK = 0x70000, MOUNT_KIND_LINK = 0x10000, MOUNT_KIND_LETTER = 0x20000,
                   MOUNT_KIND_NETWORK = 0x40000, MOUNT_GLOBAL = 0x10000000, MOUNT_NO_WAIT = 0x20000000;
constexpr uint32_t NETWORK_SHARE_READ = 4, NETWORK_SHARE_FULL = 8;
inline constexpr char16_t kShareLinkSuffix[] = u"-{A84C667F-1E8C-462d-9C14-CA999087A4FC}";

// ---- bus GUID (process-wide; all zero until the library is initialised for a product)
void set_bus_guid(const Guid& guid);
Guid bus_guid();

// ---- naming
std::u16string guid_to_string(const Guid& guid);  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool get_bus_guid_string(uint16_t bus, std::u16string* name);
bool to_nt_path(std::u16string_view path, std::u16string* nt_path);
Handle open_bus_device(uint16_t bus);  // kInvalidHandle on failure
Handle open_device_through_bus(uint16_t bus, std::u16string_view name, uint32_t access, bool name_is_nt);
Handle open_storage_device(uint32_t storage_id);
bool bus_device_ioctl(uint16_t bus, uint32_t code, const void* in, uint32_t in_len, void* out,
                      uint32_t out_len, uint32_t* returned);
bool storage_device_ioctl(uint32_t storage_id, uint32_t code, const void* in, uint32_t in_len, void* out,
                          uint32_t out_len, uint32_t* returned);

// ---- storages
bool create_storage(uint32_t type, uint32_t characteristics, uint32_t sector_size, const Guid* guid,
                    const void* extra, uint16_t extra_length, std::string_view product_id,
                    uint32_t* storage_id);
bool delete_storage(uint32_t storage_id);
bool get_storage_count(uint32_t* count);
uint16_t get_storage_type(uint32_t storage_id);
int32_t get_storage_flags(uint32_t storage_id);
uint16_t get_storage_sector_size(uint32_t storage_id);
Guid get_storage_guid(uint32_t storage_id);
bool get_storage_mounted(uint32_t storage_id, bool* mounted);
Handle get_storage_event(uint32_t storage_id);  // 0 on failure
bool set_storage_value(uint32_t storage_id, int32_t value);
// Sends the mount record; the reply data (its length less 8 bytes) goes to reply, the completion handle to
// *completion.
bool query_storage_request_channel(uint32_t storage_id, const void* record, uint32_t record_length,
                                   void* reply, uint32_t reply_room, uint32_t* reply_length,
                                   Handle* completion);
bool send_channel_control(Handle completion);
bool unmount_media(uint32_t storage_id, bool force);
bool find_storage_by_path(std::u16string_view path, uint32_t* storage_id);

using eject_callback = void (*)(uint32_t storage_id, void* context);
// One watcher per storage id; a second registration fails with ERROR_ALREADY_EXISTS until the first is
// unregistered or has fired. The callback runs on the watcher thread without any lock held, so it may
// unregister (or register) eject callbacks.
bool register_eject_callback(uint32_t storage_id, eject_callback callback, void* context);
bool unregister_eject_callback(uint32_t storage_id);

// ---- mount points
bool add_mount_point(uint32_t storage_id, uint32_t flags, const uint64_t* logon_id, const char16_t* name);
bool remove_mount_point(uint32_t storage_id, uint32_t flags, const uint64_t* logon_id, const char16_t* name);
// Mount point number `index` of all sessions. *name_bytes: in the room of `name` in bytes, out the size
// needed including the terminator (ERROR_MORE_DATA when it does not fit).
bool get_mount_point(uint32_t storage_id, uint32_t index, uint32_t* flags, uint64_t* logon_id, char16_t* name,
                     uint32_t* name_bytes);
bool get_mount_point_count(uint32_t storage_id, uint32_t* count);    // visible to the caller's session
bool query_mount_point_count(uint32_t storage_id, uint32_t* count);  // all of them
bool enum_mount_point(uint32_t storage_id, uint32_t index, std::u16string* name, bool* global);
bool find_mount_point(uint32_t storage_id, std::u16string_view mount_name, bool global, uint64_t logon_id,
                      std::u16string* full_name);
bool delete_mount_point(uint32_t storage_id, std::u16string_view name, bool global, bool no_wait,
                        const uint64_t* logon_id);
bool delete_network_mount_point(std::u16string_view name);
bool create_symbolic_link(uint32_t storage_id, std::u16string_view name, bool no_wait,
                          const uint64_t* logon_id, uint32_t driver_word);
void broadcast_drive_change(char16_t letter, bool arrival, bool no_wait);
bool find_free_drive_letter(std::u16string* name);
bool split_mount_point_name(std::u16string_view name, std::u16string_view fields[3]);
std::u16string make_share_name(std::u16string_view share);
bool create_network_share(std::u16string_view share, std::u16string_view link_name, bool read_only);
bool delete_network_share(std::u16string_view share);
bool get_caller_logon_id(uint64_t* logon_id);
// The caller's flag word of a driver's mount-point word.
uint32_t caller_mount_flags(uint32_t driver_word);
bool is_drive_letter_name(std::u16string_view name);

}  // namespace kvfs
