// The driver control API (see kvfsapi.h).
#include "kvfs/umode/kvfsapi/kvfsapi.h"

#include <cstring>
#include <mutex>

#include "kvfs/umode/kvfsapi/channel.h"
#include "kvfs/umode/kvfsapi/dispatch.h"
#include "kvfs/umode/kvfsapi/icache/mcache.h"
#include "platform/driver/device.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
namespace drv = orvo::driver;

namespace {

// Wraps the driver library's storage calls in functions that answer 1 or 0 and log numbered
// failure points, and carries out the longer sequences of mounting, unmounting and switching
// modes. Initialization finds the product's service and bus GUID and keeps the service name and
// product id under one mutex; storage creation and unmounting read them back, so it has to come
// first. A mount joins a reference-counted volume context to a worker pool that serves the
// driver's channel, and replaces a leftover storage once when told to retry. The request queries
// at the end depend on the calling thread being a worker.
std::mutex g_api_mutex;  // guards g_service and g_product_id
std::u16string g_service;
std::string g_product_id;

// An error record of this source with the thread's last error; returns 0 for `return record(n);`.
int record(uint32_t point) {
    // Point numbers are unique across the functions here, so a logged number leads back to one
    // failing step. A new step needs a number of its own.
    report_last_error(kSourceKvfsapi, point);
    return 0;
}

// For failures found here rather than in a callee: the error has to be set first, because record()
// reports whatever the thread's last error is at that moment.
int failed(uint32_t error, uint32_t point) {
    set_last_error(error);
    return record(point);
}

// Indexed by the API's type 0-3; the bus numbering skips 3, so API type 2 becomes bus type 4.
// kvfs_get_storage_type holds the inverse as a switch, and the two must change together.
constexpr uint32_t kApiToBusType[] = {1, 2, 4, 5};

// Looks the service up by product id and leaves *service untouched on failure, with the lookup's
// last error still in place for the caller to examine.
bool find_service(const std::string& product_id, std::u16string* service) {
    char16_t name[64];
    uint32_t needed = 0;
    if (!find_product_service(u"kvfs6", product_id.c_str(), 0, name, 64, &needed)) return false;
    *service = name;
    return true;
}

}  // namespace

bool kvfs_make_product_id(const char* product_name, std::string* product_id) {
    // The prefix adds 6 characters, so the longest accepted name, 193 characters, gives an id of
    // 199, or 200 with its terminator.
    if (!product_name || std::strlen(product_name) >= 194) return fail(ERROR_INVALID_PARAMETER);
    *product_id = std::string("kvfs6-") + product_name;
    return true;
}

// Returns a copy made under the lock, so the caller can use it without holding the mutex. It is
// empty until an initialization has succeeded.
std::u16string kvfs_service_name() {
    std::lock_guard lock(g_api_mutex);
    return g_service;
}

std::string kvfs_product_id() {
    std::lock_guard lock(g_api_mutex);
    return g_product_id;
}

// Resolves product name to id, id to service, and service to the bus GUID stored among its
// parameters. The globals are written only after the last step that can fail, so a failed call
// leaves the earlier service name and product id in force.
int kvfs_initialize(const char* product_name) {
    std::string product_id;
    if (!kvfs_make_product_id(product_name, &product_id)) return record(1);
    std::u16string service;
    if (!find_service(product_id, &service)) {
        // A missing service means the driver is not installed for this product, so the general
        // not-found error is replaced by one that says so. Other lookup errors pass through
        // unchanged.
        if (get_last_error() == ERROR_FILE_NOT_FOUND) set_last_error(ERROR_FS_DRIVER_REQUIRED);
        return record(2);
    }
    char16_t text[39] = {};  // 78 bytes
    uint32_t size = sizeof text, type = 0;
    if (!query_service_parameter(service, u"ZariDarBusGuid", &type, text, &size)) return record(3);
    // size is in bytes and may or may not count a terminator. 78 bytes give 39 characters, and
    // dropping the trailing null leaves the 38 of a braced GUID; 76 bytes give those 38 directly.
    // The cap keeps the view inside the buffer whatever size is reported.
    std::u16string_view guid_text(text, std::min<size_t>(size / 2, 39));
    while (!guid_text.empty() && guid_text.back() == 0) guid_text.remove_suffix(1);
    Guid guid{};
    if (!parse_guid_string(guid_text, &guid)) return failed(ERROR_INVALID_DATA, 4);
    set_bus_guid(guid);
    std::lock_guard lock(g_api_mutex);
    // The lock is taken only for these two assignments, so the lookups above never run under it
    // and readers see a matching pair.
    g_service = service;
    g_product_id = product_id;
    return 1;
}

int kvfs_create_storage(int32_t type, int32_t flags, uint16_t sector_size, const Guid* guid,
                        uint32_t* storage_id) {
    // The range check has to precede the table lookup, which has exactly four entries.
    if (type < 0 || type > 3) return failed(ERROR_INVALID_PARAMETER, 10);
    uint32_t bus_type = kApiToBusType[type];
    // Keeps bits 0, 1, 3, 4 and 13 to 15 and silently drops the rest, so flags of 0xFFFF arrive as
    // 0xE01B. kvfs_get_storage_flags applies the same mask on the way back.
    uint32_t characteristics = static_cast<uint32_t>(flags) & 0xE01B;
    std::string product = kvfs_product_id();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (create_storage(bus_type, characteristics, sector_size, guid, nullptr, 0, product, storage_id))
            return 1;
        // Only ERROR_RETRY earns the second attempt; another error ends the loop at once. If the
        // second attempt also asks for a retry, that error is what the caller sees.
        if (get_last_error() != ERROR_RETRY) break;
    }
    return record(11);
}

int kvfs_delete_storage(uint32_t storage_id) { return delete_storage(storage_id) ? 1 : record(12); }

int kvfs_add_mount_point(uint32_t storage_id, uint32_t flags, const uint64_t* logon_id,
                         const char16_t* text) {
    return add_mount_point(storage_id, flags, logon_id, text) ? 1 : record(13);
}

int kvfs_remove_mount_point(uint32_t storage_id, uint32_t flags, const uint64_t* logon_id,
                            const char16_t* text) {
    return remove_mount_point(storage_id, flags, logon_id, text) ? 1 : record(14);
}

int kvfs_get_mount_point(uint32_t storage_id, uint32_t index, uint32_t* flags, uint64_t* logon_id,
                         char16_t* text, uint32_t* text_bytes) {
    if (get_mount_point(storage_id, index, flags, logon_id, text, text_bytes)) return 1;
    if (get_last_error() == ERROR_MORE_DATA) return 0;  // the size query: not a failure worth a record
    return record(15);
}

int kvfs_mount_point_count(uint32_t storage_id, uint32_t* count) {
    return query_mount_point_count(storage_id, count) ? 1 : record(16);
}

int kvfs_is_mounted(uint32_t storage_id, int* mounted) {
    bool m = false;
    // *mounted is written only on success, so a caller must check the result before reading it.
    if (!get_storage_mounted(storage_id, &m)) return record(17);
    *mounted = m;
    return 1;
}

Handle kvfs_get_storage_event(uint32_t storage_id) { return get_storage_event(storage_id); }

int kvfs_watch_storage_removal(uint32_t storage_id, eject_callback callback, void* context) {
    return register_eject_callback(storage_id, callback, context) ? 1 : record(18);
}

// Unlike its neighbours this writes no record on failure; the caller just gets 0.
int kvfs_stop_removal_watch(uint32_t storage_id) { return unregister_eject_callback(storage_id) ? 1 : 0; }

int kvfs_set_storage_value(uint32_t storage_id, int32_t value) {
    return set_storage_value(storage_id, value) ? 1 : record(19);
}

// Translates the bus type back to the API's numbering, so bus type 5 gives 3 and the result can be
// passed straight to kvfs_create_storage, as remount_fresh does.
uint32_t kvfs_get_storage_type(uint32_t storage_id) {
    uint16_t t = get_storage_type(storage_id);
    switch (t) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 4:
            return 2;
        case 5:
            return 3;
        case 0xffff:
            return 0xFFFF;
        default:
            // The query itself succeeded here but gave a type with no API number, such as 3, so an
            // error must be set. In the 0xffff case the query's own error is left standing.
            set_last_error(ERROR_UNKNOWN_FEATURE);
            return 0xFFFF;
    }
}

int32_t kvfs_get_storage_flags(uint32_t storage_id) {
    int32_t f = get_storage_flags(storage_id);
    // The failure marker is tested before masking, since masking would turn -1 into 0xE01B, a
    // valid-looking set of flags.
    return f == -1 ? -1 : (f & 0xE01B);
}

uint32_t kvfs_get_storage_sector_size(uint32_t storage_id) { return get_storage_sector_size(storage_id); }

Guid kvfs_get_storage_guid(uint32_t storage_id) { return get_storage_guid(storage_id); }

int kvfs_send_storage_value(uint32_t storage_id, uint32_t code, int32_t value) {
    // Restricts this call to the two switch codes that take a 4-byte value, so it cannot be used
    // to send other control codes.
    if (code != drv::IOCTL_FS_STORAGE_SWITCH && code != drv::IOCTL_FS_STORAGE_SWITCH2)
        return failed(ERROR_INVALID_PARAMETER, 20);
    uint32_t returned = 0;
    return storage_device_ioctl(storage_id, code, &value, 4, nullptr, 0, &returned) ? 1 : record(21);
}

int kvfs_send_extra_mount_record(uint32_t storage_id, const void* rec) {
    // The driver is sent the 8-byte address of the record, not its contents, so rec must stay
    // readable at least until the call returns.
    uint64_t address = reinterpret_cast<uint64_t>(rec);
    uint32_t returned = 0;
    return storage_device_ioctl(storage_id, drv::IOCTL_FS_EXTRA_MOUNT_RECORD, &address, 8, nullptr, 0,
                                &returned)
               ? 1
               : record(22);
}

// ---------------------------------------------------------------------------- mount

bool kvfs_capability_flags(const kvfs_callback_table& cb, int32_t flag, uint32_t* capabilities) {
    // Flags are built from which callbacks are present. Some combinations are refused, while half
    // of a get/set pair for security or quota merely leaves that capability off. *capabilities is
    // written only when the whole record is accepted.
    uint32_t caps = 0;
    if (flag) caps |= CAP_MOUNT_FLAG;
    const bool open = cb.reserved_volume_open, close = cb.reserved_volume_close;
    // Volume open and close come as a pair: both present, or both absent with CAP_NO_VOLUME_OPEN
    // set.
    if (open != close) return fail(ERROR_INVALID_PARAMETER);
    if (!open) caps |= CAP_NO_VOLUME_OPEN;
    if (cb.cleanup) {
        // When volumes can be opened, file cleanup also requires the volume's cleanup callback.
        // Without volume opens it is not needed.
        if (!(caps & CAP_NO_VOLUME_OPEN) && !cb.reserved_volume_cleanup) return fail(ERROR_INVALID_PARAMETER);
        caps |= CAP_CLEANUP;
    }
    if (cb.enumerate_streams) caps |= CAP_STREAMS;
    if (cb.set_security && cb.get_security) caps |= CAP_SECURITY;
    if (cb.optional_17) caps |= 0x20;
    if (cb.optional_18) caps |= 0x40;
    if (cb.optional_20) caps |= 0x800;
    if (cb.enumerate_hard_links) {
        // Hard-link enumeration depends on optional_17, whose flag 0x20 was set above, so this
        // test must stay after that line.
        if (!(caps & 0x20)) return fail(ERROR_INVALID_PARAMETER);
        caps |= 0x1000;
    }
    if (cb.quota_query && cb.quota_set) caps |= 0x2000;
    if (cb.optional_22 || cb.fs_control || cb.optional_26 || cb.optional_27) caps |= 0x8000;
    constexpr struct {
        uint32_t option, cap;
    } kOptions[] = {{0x1, 0x8},      {0x2, 0x10},     {0x4, 0x100},     {0x8, 0x400},     {0x20, 0x4000},
                    {0x40, 0x10000}, {0x80, 0x20000}, {0x100, 0x40000}, {0x200, 0x80000}, {0x800, 0x800000}};
    // Option bits and capability bits are numbered differently: options of 0x5 add 0x8 and 0x100,
    // giving 0x108. Option bits missing from the table are ignored.
    for (auto& o : kOptions)
        if (static_cast<uint32_t>(cb.options) & o.option) caps |= o.cap;
    caps |= CAP_ALWAYS;
    *capabilities = caps;
    return true;
}

namespace {

// These callbacks must all be present for a mount. The remaining ones are optional and are
// reported through the capability flags instead.
bool required_callbacks(const kvfs_callback_table& cb) {
    return cb.volume_size && cb.get_volume_label && cb.set_volume_label && cb.volume_id && cb.create_file &&
           cb.open_file && cb.close_file && cb.enumerate_directory && cb.set_allocation_and_eof &&
           cb.set_file_attributes && cb.can_file_be_deleted && cb.rename_or_move && cb.read && cb.write &&
           cb.get_file_info && cb.directory_empty;
}

int mount_attempt(uint32_t* storage_id, const kvfs_callback_table* callbacks, int32_t flag,
                  int32_t min_workers, int32_t max_workers, uint32_t timeout_ms, uint16_t max_name_bytes,
                  uint16_t max_path_bytes, const char16_t* fs_name, uint32_t fs_name_chars, void* file_system,
                  kvfs_volume_context* retry_volume);

// A storage left over: read its settings, take it down, create it anew and mount that.
int remount_fresh(uint32_t* storage_id, kvfs_volume_context* volume, const kvfs_callback_table* callbacks,
                  int32_t flag, int32_t min_workers, int32_t max_workers, uint32_t timeout_ms,
                  uint16_t max_name_bytes, uint16_t max_path_bytes, const char16_t* fs_name,
                  uint32_t fs_name_chars, void* file_system) {
    // The settings must be read before the deletion below, after which there is no storage left to
    // ask. Type and flags come back in the API's form, ready for kvfs_create_storage.
    uint32_t type = kvfs_get_storage_type(*storage_id);
    int32_t flags = kvfs_get_storage_flags(*storage_id);
    uint32_t sector = kvfs_get_storage_sector_size(*storage_id);
    Guid guid = kvfs_get_storage_guid(*storage_id);
    if (type == 0xFFFF || flags == -1 || sector == 0xFFFF) return record(30);
    {
        LastErrorKeeper keep;
        // Failures to unmount or delete are logged but do not stop the replacement; creating the
        // new storage decides whether it goes on.
        if (!kvfs_unmount(*storage_id, 1)) record(31);
        if (!kvfs_delete_storage(*storage_id)) record(32);
    }
    uint32_t fresh = 0;
    // A zero GUID means none was obtained, so null is passed instead of an all-zero identifier.
    if (!kvfs_create_storage(static_cast<int32_t>(type), flags, static_cast<uint16_t>(sector),
                             guid.is_zero() ? nullptr : &guid, &fresh))
        return record(33);
    *storage_id = fresh;
    // The caller's id already names the new storage, even if this mount fails. Passing the volume
    // marks the attempt as a retry, which stops a second replacement and limits the recursion to
    // one level.
    if (mount_attempt(storage_id, callbacks, flag, min_workers, max_workers, timeout_ms, max_name_bytes,
                      max_path_bytes, fs_name, fs_name_chars, file_system, volume))
        return 1;
    // ERROR_RETRY is internal to the mount sequence, so a second one is turned into a final error
    // before it reaches the caller.
    if (get_last_error() == ERROR_RETRY) set_last_error(ERROR_INTERNAL_ERROR);
    return 0;
}

// Runs one mount: builds the record, gets the channel, starts the pool and then completes the
// mount. A null retry_volume means a first attempt, which creates the volume; otherwise the
// existing volume is used again. Failures break to a common clean-up that depends on how far the
// mount got.
int mount_attempt(uint32_t* storage_id, const kvfs_callback_table* callbacks, int32_t flag,
                  int32_t min_workers, int32_t max_workers, uint32_t timeout_ms, uint16_t max_name_bytes,
                  uint16_t max_path_bytes, const char16_t* fs_name, uint32_t fs_name_chars, void* file_system,
                  kvfs_volume_context* retry_volume) {
    if (!callbacks || !required_callbacks(*callbacks) || fs_name_chars > 20 || (fs_name_chars && !fs_name) ||
        max_name_bytes == 0 || max_path_bytes == 0)
        return failed(ERROR_INVALID_PARAMETER, 40);
    drv::MountRecord rec{};
    rec.timeout_ms = timeout_ms;
    rec.max_name_bytes = max_name_bytes;
    rec.max_path_bytes = max_path_bytes;
    rec.setting = static_cast<uint32_t>(callbacks->setting) & 0xFFFF;
    if (!kvfs_capability_flags(*callbacks, flag, &rec.capabilities)) return record(41);
    // Up to 20 characters are accepted but only 10 are sent: a 14-character name is cut to 10,
    // which is 20 bytes.
    uint32_t name_chars = std::min<uint32_t>(fs_name_chars, 10);
    rec.fs_name_bytes = static_cast<uint16_t>(name_chars * 2);
    if (name_chars) std::memcpy(rec.fs_name, fs_name, name_chars * 2);

    const bool first = retry_volume == nullptr;
    kvfs_volume_context* volume = retry_volume;
    if (first) {
        volume = kvfs_volume_create(*callbacks);
        if (!volume) return record(42);
        volume->max_name_bytes = max_name_bytes;
        volume->max_path_bytes = max_path_bytes;
        volume->timeout_ms = timeout_ms;
    } else {
        // Creation gives this call one reference in the first case; adding one here lets the
        // single release at the end serve both.
        kvfs_volume_add_ref(volume);  // held while the retried mount runs
    }
    kvfs_worker_pool* pool = nullptr;
    Handle completion = kInvalidHandle;
    uint64_t channel = 0;
    bool started = false;
    int result = 0;
    bool retried = false;
    do {
        pool = kvfs_pool_create(min_workers, max_workers);
        if (!pool) {
            record(43);
            break;
        }
        uint32_t reply_length = 0;
        if (!query_storage_request_channel(*storage_id, &rec, sizeof rec, &channel, sizeof channel,
                                           &reply_length, &completion)) {
            record(44);
            break;
        }
        // The callback runs once per volume, not once per attempt: on a retry the first attempt
        // has already called it. A non-zero answer becomes the mount's last error.
        if (first && volume->callbacks.storage_opened) {
            uint32_t st = volume->callbacks.storage_opened(&volume->app_word, file_system);
            if (st != 0) {
                set_last_error(st);
                record(45);
                break;
            }
        }
        volume->storage_opened = true;
        // This reference must exist before the pool starts, since the pool may end, and release
        // it, at any time after that.
        kvfs_volume_add_ref(volume);  // the pool's reference, released by the pool-ended callback
        volume->owned_pool = pool;
        if (!kvfs_pool_start(pool, channel, volume, kvfs_dispatch, kvfs_pool_ended, nullptr, nullptr)) {
            // The pool never ran, so its reference is undone here, and the pointer is cleared
            // because the pool is freed below.
            volume->owned_pool = nullptr;
            kvfs_volume_release(volume);
            record(46);
            break;
        }
        started = true;
        // The workers are started before the mount is completed, so requests arriving during
        // completion can already be served.
        if (send_channel_control(completion)) {
            result = 1;
            break;
        }
        // Only a first attempt may retry. It still passes through the failure clean-up below, so
        // the old pool is gone before the storage is replaced.
        if (get_last_error() == ERROR_RETRY && first) {
            retried = true;
        } else {
            record(47);
        }
    } while (false);

    // Saved before the clean-up, whose calls can change the last error; kvfs_unmount, for one,
    // sets it to 0 on success.
    uint32_t error = get_last_error();
    if (completion != kInvalidHandle) close_handle(completion);
    if (!result) {
        // Once started, the pool is stopped before the forced unmount and freed only afterwards.
        // On success none of this runs, and the pool stays with the volume.
        if (started) {
            LastErrorKeeper keep;
            // The workers end with the channel; the pool-ended callback drops the pool's reference.
            kvfs_pool_stop(pool);
            kvfs_unmount(*storage_id, 1);
            volume->owned_pool = nullptr;
            kvfs_pool_free(pool);
        } else if (pool) {
            // No worker took over the channel, so it has to be closed by hand. A channel of 0
            // means none was obtained.
            if (channel) close_handle(static_cast<Handle>(channel));
            kvfs_pool_free(pool);
        }
        set_last_error(error);
    }
    if (retried) {
        // This call's reference keeps the volume alive between the end of the first pool and the
        // start of the second.
        result = remount_fresh(storage_id, volume, callbacks, flag, min_workers, max_workers, timeout_ms,
                               max_name_bytes, max_path_bytes, fs_name, fs_name_chars, file_system);
        error = get_last_error();
    }
    kvfs_volume_release(volume);  // this call's reference; the last one calls storage-closed and frees
    set_last_error(result ? 0 : error);
    return result;
}

}  // namespace

int kvfs_mount(uint32_t* storage_id, const kvfs_callback_table* callbacks, int32_t flag, int32_t min_workers,
               int32_t max_workers, uint32_t timeout_ms, uint16_t max_name_bytes, uint16_t max_path_bytes,
               const char16_t* fs_name, uint32_t fs_name_chars, void* file_system) {
    // Checked here because mount_attempt reads *storage_id without testing the pointer.
    if (!storage_id) return failed(ERROR_INVALID_PARAMETER, 48);
    return mount_attempt(storage_id, callbacks, flag, min_workers, max_workers, timeout_ms, max_name_bytes,
                         max_path_bytes, fs_name, fs_name_chars, file_system, nullptr);
}

// Takes the media down, then waits for the storage's termination event, so it can block for as
// long as that takes. The event's name is built from the service name, which ties this to a prior
// kvfs_initialize.
int kvfs_unmount(uint32_t storage_id, int force) {
    int32_t mode = 0;
    uint32_t returned = 0;
    // The mode is read while the storage is still mounted, because it decides below whether a
    // cache reference is released. If the query fails, mode stays 0 and nothing is released.
    storage_device_ioctl(storage_id, drv::IOCTL_FS_GET_STORAGE_MODE, nullptr, 0, &mode, 4, &returned);
    if (!unmount_media(storage_id, force != 0)) {
        if (get_last_error() == ERROR_BAD_COMMAND) return 0;  // nothing mounted
        return record(50);
    }
    std::u16string name = make_termination_event_name(kvfs_service_name(), storage_id);
    Handle ev = open_event(name);
    // If the event cannot be opened there is nothing to wait for, and the unmount still counts as
    // done.
    if (ev != kInvalidHandle) {
        wait_for_single(ev, INFINITE);
        close_handle(ev);
    }
    if (mode == 2) kvfs_cache_release();
    set_last_error(0);
    return 1;
}

int kvfs_set_storage_mode(uint32_t storage_id, int32_t mode, int64_t value) {
    int32_t current = 0;
    uint32_t returned = 0;
    if (!storage_device_ioctl(storage_id, drv::IOCTL_FS_GET_STORAGE_MODE, nullptr, 0, &current, 4, &returned))
        return record(60);
    // Asking for the current mode changes nothing. This also keeps a repeated request for mode 2
    // from acquiring the cache twice for one storage.
    if (current == mode) return 1;
    switch (mode) {
        case 0:
            if (!storage_device_ioctl(storage_id, drv::IOCTL_FS_SET_MODE_0, nullptr, 0, nullptr, 0,
                                      &returned))
                return record(61);
            break;
        case 1:
            if (!storage_device_ioctl(storage_id, drv::IOCTL_FS_SET_MODE_1, nullptr, 0, nullptr, 0,
                                      &returned))
                return record(62);
            break;
        case 2: {
            // Mode 2 holds one cache reference, and the failure paths below give it back. A value
            // of 0 selects the default size.
            if (!kvfs_cache_acquire(value ? value : kDefaultCacheSize)) return record(63);
            auto handle = kvfs_cache_new_handle();
            if (!handle) {
                kvfs_cache_release();
                return failed(ERROR_NOT_ENOUGH_MEMORY, 64);
            }
            uint64_t address = reinterpret_cast<uint64_t>(handle.get());
            if (!storage_device_ioctl(storage_id, drv::IOCTL_FS_SET_MODE_2, &address, 8, nullptr, 0,
                                      &returned)) {
                LastErrorKeeper keep;
                kvfs_cache_release();
                return record(65);
            }
            break;
        }
        default:
            return failed(ERROR_INVALID_PARAMETER, 66);
    }
    // Leaving mode 2 gives up its cache reference, but only after the driver has accepted the new
    // mode; a failed switch returns earlier and keeps it. kvfs_unmount does the same for a storage
    // still in mode 2.
    if (current == 2) kvfs_cache_release();
    return 1;
}

// Answers 1 with *installed at 0 when the product has no driver service: absence is a result, not
// a failure. The bus package and the driver are queried as driver modules, while the other two
// kinds are judged by a file in the driver's directory.
int kvfs_query_module_state(const char* product_name, uint32_t kind, int* installed, uint32_t* version_ms,
                            uint32_t* version_ls, ServiceStatus* status) {
    std::string product_id;
    if (!kvfs_make_product_id(product_name, &product_id)) return record(70);
    *installed = 0;
    *version_ms = *version_ls = 0;
    DriverModuleState state;
    switch (kind) {
        case MODULE_BUS_PACKAGE:
            if (!query_driver_module(u"vdevbus", product_id.c_str(), &state)) return record(71);
            break;
        case MODULE_FS_DRIVER: {
            std::u16string service;
            if (!find_service(product_id, &service)) {
                set_last_error(0);
                return 1;  // not installed
            }
            if (!query_driver_module(service, product_id.c_str(), &state)) return record(72);
            break;
        }
        case MODULE_REDIRECTOR:
        case MODULE_MOUNT_NOTIFIER: {
            std::u16string service;
            if (!find_service(product_id, &service)) {
                set_last_error(0);
                return 1;
            }
            char16_t dir[260];
            uint32_t length = 260;
            if (!get_driver_directory(service, dir, &length)) return record(73);
            std::u16string path = std::u16string(dir) + u"\\" +
                                  (kind == MODULE_REDIRECTOR ? u"zozoZovOze6.dll" : u"devaZodOre6.dll");
            // These kinds are plain files with no service behind them, so the status is reset
            // rather than queried.
            if (status) *status = ServiceStatus{};
            bool exists = false;
            // The call's own result is not used: a file that is not found shows as *installed 0
            // with a successful return.
            query_module_file(path, &exists, version_ms, version_ls);
            *installed = exists;
            return 1;
        }
        default:
            return failed(ERROR_INVALID_PARAMETER, 74);
    }
    *installed = state.installed;
    *version_ms = state.version_ms;
    *version_ls = state.version_ls;
    if (status) *status = state.status;
    return 1;
}

// ---------------------------------------------------------------------------- request context

Handle get_request_channel() {
    kvfs_worker* w = kvfs_current_worker();
    return w ? w->channel : kInvalidHandle;
}

// The token is asked for on the channel of the worker running the request, so this must be called
// on that worker's thread, not on one the callback has started.
int kvfs_query_request_token(uint64_t* token) {
    Handle ch = get_request_channel();
    if (ch == kInvalidHandle) return fail(ERROR_INVALID_FUNCTION);
    uint32_t returned = 0;
    return drv::device_io_control(ch, drv::IOCTL_CHANNEL_TOKEN, nullptr, 0, token, 8, &returned) ? 1
                                                                                                 : record(80);
}

int kvfs_request_thread_token(uint32_t thread_id, uint64_t* token) {
    Handle ch = get_request_channel();
    if (ch == kInvalidHandle) return fail(ERROR_INVALID_FUNCTION);
    uint32_t returned = 0;
    return drv::device_io_control(ch, drv::IOCTL_CHANNEL_THREAD_TOKEN, &thread_id, 4, token, 8, &returned)
               ? 1
               : record(81);
}

int kvfs_copy_request_process_name(uint32_t process_id, char16_t* name, uint32_t* bytes) {
    Handle ch = get_request_channel();
    if (ch == kInvalidHandle) return fail(ERROR_INVALID_FUNCTION);
    uint32_t scratch = 0, returned = 0;
    void* out = name;
    uint32_t room = *bytes;
    // A null name with *bytes of 100 is treated like a short buffer: room becomes 0, so the call
    // acts as a size query.
    if (!name || room < 4) {  // too small a buffer receives into a scratch word
        out = &scratch;
        room = 0;
    }
    bool ok =
        drv::device_io_control(ch, drv::IOCTL_CHANNEL_PROCESS_NAME, &process_id, 4, out, room, &returned);
    *bytes = returned;
    // *bytes is updated even on failure, so a caller can enlarge the buffer and try again. No
    // record is written, as a size query normally ends here.
    return ok ? 1 : 0;
}

}  // namespace kvfs
