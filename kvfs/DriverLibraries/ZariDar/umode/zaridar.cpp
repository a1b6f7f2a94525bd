// The storage bus library (see zaridar.h): device naming, storages, media unmount, storage lookup by
// path, and the removal watchers.
#include "kvfs/DriverLibraries/ZariDar/umode/zaridar.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/driver/device.h"
#include "platform/registry.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
namespace drv = orvo::driver;

namespace {

std::mutex g_guid_mutex;  // guards g_bus_guid, g_bus_name, g_bus_name_guid
// All zero until set_bus_guid is called, and requests to bus 0 fail until then.
// find_storage_by_path treats zero as "accept any bus".
Guid g_bus_guid{};
std::u16string g_bus_name;
// The GUID g_bus_name was made from. Comparing it with g_bus_guid shows when the text is out of
// date, so set_bus_guid need not touch the text.
Guid g_bus_name_guid{};

struct DeviceType {
    uint32_t storage_type;
    uint32_t device_type;
};
// create_storage indexes this table with type - 1, so the rows must stay in order from 1 without
// gaps. get_storage_type searches it the other way round, so each device type may appear only
// once.
constexpr DeviceType kDeviceTypes[] = {{1, drv::FILE_DEVICE_DISK},
                                       {2, drv::FILE_DEVICE_CD_ROM},
                                       {3, drv::FILE_DEVICE_0x1F},
                                       {4, drv::FILE_DEVICE_VIRTUAL_DISK},
                                       {5, drv::FILE_DEVICE_0x8007}};

const auto& decimal = orvo::platform::decimal_u16;

// Closes a handle keeping the last error of the request made on it.
void close_keeping_error(Handle h) {
    LastErrorKeeper keep;
    close_handle(h);
}

}  // namespace

void set_bus_guid(const Guid& guid) {
    std::lock_guard lock(g_guid_mutex);
    g_bus_guid = guid;
}

Guid bus_guid() {
    std::lock_guard lock(g_guid_mutex);
    return g_bus_guid;
}

std::u16string guid_to_string(const Guid& g) { return drv::format_guid(g); }

// Bus 0 means the bus chosen by set_bus_guid, named by its GUID text. Other numbers are looked up
// in the registry, where the value's data is itself the device name.
bool get_bus_guid_string(uint16_t bus, std::u16string* name) {
    if (bus == 0) {
        std::lock_guard lock(g_guid_mutex);
        if (g_bus_guid.is_zero()) return fail(ERROR_APP_INIT_FAILURE);
        if (g_bus_name.empty() || !(g_bus_name_guid == g_bus_guid)) {  // made once per bus GUID
            g_bus_name = guid_to_string(g_bus_guid);
            g_bus_name_guid = g_bus_guid;
        }
        *name = g_bus_name;
        return true;
    }
    using namespace orvo::platform;
    auto values = reg_values(Hive::LocalMachine, u"SOFTWARE\\ZariDar\\Bus Enumerator");
    if (!values) return false;
    std::u16string index = decimal(bus);
    for (auto& [value_name, value] : *values) {
        if (value_name.size() > 5 || value_name.rfind(index, 0) != 0) continue;
        // The name is exactly four wide characters, stored without a terminator; data of another
        // size is refused because the copy below takes eight bytes.
        if (value.data.size() != 8) return fail(ERROR_INVALID_DATA);
        name->assign(4, u'\0');
        std::memcpy(name->data(), value.data.data(), 8);
        return true;
    }
    return fail(ERROR_NOT_FOUND);
}

bool to_nt_path(std::u16string_view path, std::u16string* nt) {
    // Must come before the network test, since "\\.\" also begins with two backslashes and would
    // otherwise be sent to the network provider.
    if (path.rfind(u"\\\\.\\", 0) == 0 || path.rfind(u"\\??\\", 0) == 0) path.remove_prefix(4);
    if (path.empty()) return fail(ERROR_INVALID_PARAMETER);
    if (path.rfind(u"\\\\", 0) == 0) {
        *nt = u"\\Device\\Mup" + std::u16string(path.substr(1));
    } else if (path[0] != u'\\') {
        *nt = u"\\??\\" + std::u16string(path);
    } else {
        *nt = std::u16string(path);
    }
    return true;
}

// The record's point tells which step failed: 1 for the name, 2 for opening the device. The caller
// owns the handle.
Handle open_bus_device(uint16_t bus) {
    std::u16string name;
    if (!get_bus_guid_string(bus, &name)) {
        report_last_error(kSourceZaridar, 1);
        return kInvalidHandle;
    }
    Handle h = drv::open_device(u"\\\\.\\" + name, 0);
    if (h == kInvalidHandle) report_last_error(kSourceZaridar, 2);
    return h;
}

// Opens the bus device for this one request and closes it again; the close must not replace the
// request's error, which callers read afterwards.
bool bus_device_ioctl(uint16_t bus, uint32_t code, const void* in, uint32_t in_len, void* out,
                      uint32_t out_len, uint32_t* returned) {
    Handle h = open_bus_device(bus);
    if (h == kInvalidHandle) return false;
    bool ok = drv::device_io_control(h, code, const_cast<void*>(in), in_len, out, out_len, returned);
    close_keeping_error(h);
    return ok;
}

// Asks the bus driver to open the device and return a handle, instead of opening it directly. The
// caller must close that handle. With name_is_nt the name is passed on unchanged.
Handle open_device_through_bus(uint16_t bus, std::u16string_view name, uint32_t access, bool name_is_nt) {
    std::u16string nt;
    if (name_is_nt) {
        nt = name;
    } else if (!to_nt_path(name, &nt)) {
        return kInvalidHandle;
    }
    // The record holds the name's length in bytes in 16 bits, so 32767 characters still fit while
    // 32768 would wrap to zero.
    if (nt.empty() || nt.size() * 2 > 0xFFFF) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return kInvalidHandle;
    }
    std::vector<uint8_t> record(drv::kOpenRecordNameOffset + nt.size() * 2);
    uint16_t bytes = static_cast<uint16_t>(nt.size() * 2);
    // Record layout: four bytes of access, two bytes of name length, then the name at its fixed
    // offset, without a terminator.
    std::memcpy(record.data(), &access, 4);
    std::memcpy(record.data() + 4, &bytes, 2);
    std::memcpy(record.data() + drv::kOpenRecordNameOffset, nt.data(), bytes);
    int64_t handle = kInvalidHandle;
    uint32_t returned = 0;
    if (!bus_device_ioctl(bus, drv::IOCTL_BUS_OPEN_DEVICE, record.data(),
                          static_cast<uint32_t>(record.size()), &handle, 8, &returned) ||
        returned < 8)
        return kInvalidHandle;
    return handle;
}

Handle open_storage_device(uint32_t storage_id) {
    uint16_t bus = static_cast<uint16_t>(storage_id >> 16);
    std::u16string bus_name;
    if (!get_bus_guid_string(bus, &bus_name)) return kInvalidHandle;
    std::u16string name = u"\\??\\" + bus_name + u"#" + decimal(storage_id & 0xFFFF);
    return open_device_through_bus(bus, name, drv::FILE_GENERIC_EXECUTE, true);
}

// Each request gets a handle of its own, so nothing tied to a handle lasts from one call to the
// next. Sequences that need that, such as unmount_media, open the storage themselves.
bool storage_device_ioctl(uint32_t storage_id, uint32_t code, const void* in, uint32_t in_len, void* out,
                          uint32_t out_len, uint32_t* returned) {
    Handle h = open_storage_device(storage_id);
    if (h == kInvalidHandle) return false;
    bool ok = drv::device_io_control(h, code, const_cast<void*>(in), in_len, out, out_len, returned);
    close_keeping_error(h);
    return ok;
}

// ---------------------------------------------------------------------------- storages

namespace {

// Drive letters among the storage's mount points visible to the caller.
std::vector<char16_t> visible_drive_letters(uint32_t storage_id) {
    // Network mount points count through their first field, so "Z:;HOST;docs" gives Z. If the
    // count fails the list is empty, and callers then announce nothing.
    std::vector<char16_t> letters;
    uint32_t count = 0;
    if (!get_mount_point_count(storage_id, &count)) return letters;
    for (uint32_t i = 0; i < count; ++i) {
        std::u16string name;
        bool global;
        if (!enum_mount_point(storage_id, i, &name, &global)) continue;
        std::u16string first = name.substr(0, name.find(u';'));
        if (is_drive_letter_name(first) && first.size() == 2) letters.push_back(first[0]);
    }
    return letters;
}

}  // namespace

// Sends one block to bus 0: the fixed record, the extra data, then the product id, with both
// lengths in the record. On success the driver returns the new id, and letters that came with the
// storage are announced if the characteristics ask for it.
bool create_storage(uint32_t type, uint32_t characteristics, uint32_t sector_size, const Guid* guid,
                    const void* extra, uint16_t extra_length, std::string_view product_id,
                    uint32_t* storage_id) {
    // Sector sizes are multiples of 512 up to 4096, so 512 and 2048 pass and 256 does not. The
    // type must be checked before it indexes the table, and the product id's length has to fit 16
    // bits.
    if (type < 1 || type > 5 || sector_size < 1 || sector_size > 4096 || sector_size % 512 ||
        product_id.size() > 0xFFFF)
        return fail(ERROR_INVALID_PARAMETER);
    drv::StorageCreateRecord rec{};
    rec.device_type = kDeviceTypes[type - 1].device_type;
    // The caller's bits and the driver's are numbered differently, so they are mapped one by one.
    // get_storage_flags holds the reverse mapping; a bit added here has to be added there too.
    if (characteristics & STORAGE_CHAR_0x1) rec.flags1 |= 4;
    if (characteristics & STORAGE_CHAR_0x2) rec.flags1 |= 2;
    if (characteristics & STORAGE_CHAR_0x8) rec.flags1 |= 8;
    if (characteristics & STORAGE_CHAR_0x10) rec.flags1 |= 1;
    if (characteristics & STORAGE_CHAR_ANNOUNCE) rec.flags2 |= 4;
    if (characteristics & STORAGE_CHAR_0x4000) rec.flags2 |= 1;
    if (characteristics & STORAGE_CHAR_0x8000) rec.flags2 |= 2;
    rec.sector_size = sector_size;
    // Without extra data the given length is ignored, so nothing is copied from a null pointer.
    rec.extra_length = extra ? extra_length : 0;
    rec.product_id_length = static_cast<uint16_t>(product_id.size());
    if (guid) rec.guid = *guid;
    std::vector<uint8_t> buffer(sizeof rec + rec.extra_length + product_id.size());
    std::memcpy(buffer.data(), &rec, sizeof rec);
    if (rec.extra_length) std::memcpy(buffer.data() + sizeof rec, extra, rec.extra_length);
    std::memcpy(buffer.data() + sizeof rec + rec.extra_length, product_id.data(), product_id.size());
    uint32_t id = 0, returned = 0;
    if (!bus_device_ioctl(0, drv::IOCTL_BUS_CREATE_STORAGE, buffer.data(),
                          static_cast<uint32_t>(buffer.size()), &id, 4, &returned)) {
        uint32_t error = get_last_error();
        report_last_error(kSourceZaridar, 10);
        // "Not found" can mean that no bus device exists under the chosen GUID, so a second record
        // names that GUID.
        if (error == ERROR_FILE_NOT_FOUND) {
            report_event_log(kEventError, kBuildDate, kSourceZaridar, 11,
                             format_message_w(u"%ws", guid_to_string(bus_guid()).c_str()));
        }
        return false;
    }
    *storage_id = id;
    // Type 5 is left out, as in the other announcements. This waits for each broadcast, up to 12
    // seconds per letter.
    if ((characteristics & STORAGE_CHAR_ANNOUNCE) && type != 5) {
        for (char16_t letter : visible_drive_letters(id)) broadcast_drive_change(letter, true, false);
    }
    // Listing the letters may have left an error behind although the storage exists.
    set_last_error(0);
    return true;
}

// The letters have to be collected first, because the storage can no longer be asked once it is
// deleted. They are announced only after the deletion succeeded, and without waiting.
bool delete_storage(uint32_t storage_id) {
    std::vector<char16_t> letters;
    if (get_storage_type(storage_id) != 5) letters = visible_drive_letters(storage_id);
    uint32_t returned = 0;
    if (!bus_device_ioctl(static_cast<uint16_t>(storage_id >> 16), drv::IOCTL_BUS_DELETE_STORAGE, &storage_id,
                          4, nullptr, 0, &returned)) {
        report_last_error(kSourceZaridar, 12);
        return false;
    }
    for (char16_t letter : letters) broadcast_drive_change(letter, false, true);
    return true;
}

// Counts the storages of bus 0 only; find_storage_by_path walks the ids from 0 up to this count.
bool get_storage_count(uint32_t* count) {
    uint32_t returned = 0;
    if (!bus_device_ioctl(0, drv::IOCTL_BUS_STORAGE_COUNT, nullptr, 0, count, 4, &returned)) {
        report_last_error(kSourceZaridar, 13);
        return false;
    }
    return true;
}

namespace {

// One storage query answering a value of type T; false (with an event record at `point`) on failure.
template <class T>
bool query_storage(uint32_t storage_id, uint32_t code, uint32_t point, T* value) {
    // The size of T is the room given to the driver, so T must match the answer's width, for
    // example uint16_t for the type and the sector size.
    uint32_t returned = 0;
    if (storage_device_ioctl(storage_id, code, nullptr, 0, value, sizeof(T), &returned)) return true;
    report_last_error(kSourceZaridar, point);
    return false;
}

}  // namespace

// Translates the driver's device type back to the numbers 1 to 5. 0xffff stands both for a failed
// query and for a device type not in the table; the latter leaves ERROR_INTERNAL_ERROR, and
// add_mount_point relies on the last error to decide how to go on.
uint16_t get_storage_type(uint32_t storage_id) {
    uint16_t device_type = 0;
    if (!query_storage(storage_id, drv::IOCTL_STORAGE_TYPE, 14, &device_type)) return 0xffff;
    for (auto& t : kDeviceTypes)
        if (t.device_type == device_type) return static_cast<uint16_t>(t.storage_type);
    set_last_error(ERROR_INTERNAL_ERROR);
    report_last_error(kSourceZaridar, 15);
    return 0xffff;
}

// Reverses the mapping of create_storage. The bits sent there in flags2 come back 16 places
// higher: 4 becomes bit 18. A failure returns -1, which has all bits set, so callers must compare
// with -1 before testing single flags.
int32_t get_storage_flags(uint32_t storage_id) {
    uint32_t word = 0;
    if (!query_storage(storage_id, drv::IOCTL_STORAGE_FLAGS, 16, &word)) return -1;
    int32_t flags = 0;
    if (word & 4) flags |= STORAGE_CHAR_0x1;
    if (word & 2) flags |= STORAGE_CHAR_0x2;
    if (word & 8) flags |= STORAGE_CHAR_0x8;
    if (word & 1) flags |= STORAGE_CHAR_0x10;
    if (word & (1u << 18)) flags |= STORAGE_CHAR_ANNOUNCE;
    if (word & (1u << 16)) flags |= STORAGE_CHAR_0x4000;
    if (word & (1u << 17)) flags |= STORAGE_CHAR_0x8000;
    return flags;
}

// The failure value 0xffff cannot be mistaken for a size, since create_storage accepts 4096 at
// most.
uint16_t get_storage_sector_size(uint32_t storage_id) {
    uint16_t size = 0;
    return query_storage(storage_id, drv::IOCTL_STORAGE_SECTOR_SIZE, 17, &size) ? size : 0xffff;
}

// A failure returns a zero GUID, which is also what create_storage sends when it is given none.
Guid get_storage_guid(uint32_t storage_id) {
    Guid g{};
    return query_storage(storage_id, drv::IOCTL_STORAGE_GUID, 18, &g) ? g : Guid{};
}

bool get_storage_mounted(uint32_t storage_id, bool* mounted) {
    uint32_t value = 0;
    if (!query_storage(storage_id, drv::IOCTL_STORAGE_MOUNTED, 19, &value)) return false;
    *mounted = value != 0;
    return true;
}

// Returns 0 on failure, not kInvalidHandle. The handle belongs to the caller;
// register_eject_callback passes it to its watcher thread, which closes it.
Handle get_storage_event(uint32_t storage_id) {
    int64_t h = 0;
    return query_storage(storage_id, drv::IOCTL_STORAGE_REMOVAL_EVENT, 20, &h) ? h : 0;
}

bool set_storage_value(uint32_t storage_id, int32_t value) {
    uint32_t returned = 0;
    if (!storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_SET_VALUE, &value, 4, nullptr, 0, &returned)) {
        report_last_error(kSourceZaridar, 21);
        return false;
    }
    return true;
}

// The answer is the reply followed directly by an eight-byte handle, so the handle's place depends
// on the length returned: of 20 bytes the first 12 are the reply and the last 8 the handle. The
// caller's buffer must hold reply_room bytes.
bool query_storage_request_channel(uint32_t storage_id, const void* record, uint32_t record_length,
                                   void* reply, uint32_t reply_room, uint32_t* reply_length,
                                   Handle* completion) {
    std::vector<uint8_t> out(reply_room + 8);
    uint32_t returned = 0;
    if (!storage_device_ioctl(storage_id, drv::IOCTL_STORAGE_MOUNT, record, record_length, out.data(),
                              static_cast<uint32_t>(out.size()), &returned)) {
        report_last_error(kSourceZaridar, 22);
        return false;
    }
    // Without room for the handle the subtraction below would wrap to a huge length.
    if (returned < 8) {
        set_last_error(ERROR_INVALID_DATA);
        report_last_error(kSourceZaridar, 23);
        return false;
    }
    *reply_length = returned - 8;
    std::memcpy(reply, out.data(), *reply_length);
    std::memcpy(completion, out.data() + *reply_length, 8);
    return true;
}

// Goes to the completion handle that query_storage_request_channel returned, not to the storage.
// The handle is not closed here.
bool send_channel_control(Handle completion) {
    uint32_t returned = 0;
    if (!drv::device_io_control(completion, drv::IOCTL_STORAGE_COMPLETE_MOUNT, nullptr, 0, nullptr, 0,
                                &returned)) {
        report_last_error(kSourceZaridar, 24);
        return false;
    }
    return true;
}

// Lock, dismount and eject run on one handle, because a volume lock belongs to the handle that
// took it and ends when that is closed.
bool unmount_media(uint32_t storage_id, bool force) {
    Handle h = open_storage_device(storage_id);
    if (h == kInvalidHandle) {
        report_last_error(kSourceZaridar, 25);
        return false;
    }
    uint32_t returned = 0;
    // Locking fails while files on the volume are open. Without force that ends the call, recorded
    // as information and not as an error; with force the unmount goes on unlocked.
    if (!drv::device_io_control(h, drv::FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned) && !force) {
        uint32_t error = get_last_error();
        report_event_log(kEventInformation, kBuildDate, kSourceZaridar, 26,
                         format_message_w(u"Lock volume failed, %d", error));
        close_keeping_error(h);
        return fail(error);
    }
    int32_t one = 1;
    // The results of these two requests are ignored; only the eject decides whether the call
    // succeeded.
    drv::device_io_control(h, drv::FSCTL_PRIVATE_BEFORE_DISMOUNT, &one, 4, nullptr, 0, &returned);
    drv::device_io_control(h, drv::FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned);
    bool ok = drv::device_io_control(h, drv::IOCTL_STORAGE_EJECT, nullptr, 0, nullptr, 0, &returned);
    if (!ok) report_last_error(kSourceZaridar, 27);
    close_keeping_error(h);
    return ok;
}

// Opens the path and asks the device behind it for its bus and storage number. If the device does
// not know that request, a network path is matched against the names of this bus's network mount
// points.
bool find_storage_by_path(std::u16string_view path, uint32_t* storage_id) {
    std::u16string nt;
    if (!to_nt_path(path, &nt)) return false;
    UNICODE_STRING name;
    // The counted string points into nt, which has to stay unchanged until the file is open.
    rtl_init_unicode_string(&name, nt.c_str());
    Handle h = kInvalidHandle;
    NTSTATUS status = nt_create_file(&h, drv::FILE_GENERIC_EXECUTE, &name, 0x40 /* OBJ_CASE_INSENSITIVE */, 3,
                                     1 /* FILE_OPEN */, 0x8 /* FILE_NO_INTERMEDIATE_BUFFERING */);
    if (status != drv::STATUS_SUCCESS) return fail(lsa_status_to_win_error(status));
    Guid volume_bus{};
    uint32_t returned = 0;
    const Guid own = bus_guid();
    bool result = false;
    if (drv::device_io_control(h, drv::IOCTL_VOLUME_BUS_GUID, nullptr, 0, &volume_bus, sizeof volume_bus,
                               &returned)) {
        // With a bus GUID set, only that bus counts, and the id keeps 0 in its upper half. Without
        // one any bus is accepted and its index is asked for as well: instance 3 on bus index 2
        // gives 0x00020003.
        if (volume_bus == own || own.is_zero()) {
            uint32_t instance = 0, index = 0;
            result =
                drv::device_io_control(h, drv::IOCTL_VOLUME_STORAGE_ID, nullptr, 0, &instance, 4, &returned);
            if (result && own.is_zero())
                result =
                    drv::device_io_control(h, drv::IOCTL_VOLUME_BUS_INDEX, nullptr, 0, &index, 4, &returned);
            if (result) *storage_id = instance + (index << 16);
        } else {
            set_last_error(ERROR_FILE_NOT_FOUND);
        }
    } else if (!own.is_zero()) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        if (path.rfind(u"\\\\", 0) == 0) {  // a network path: search the network mount points
            // "\\HOST\docs" becomes ";HOST;docs" and is compared with the end of each stored name,
            // so "Z:;HOST;docs" matches whatever its mount field is.
            std::u16string tail(path.substr(1));
            for (auto& c : tail)
                if (c == u'\\') c = u';';
            uint32_t count = 0;
            if (get_storage_count(&count)) {
                for (uint32_t id = 0; id < count && !result; ++id) {
                    uint32_t n = 0;
                    if (!get_mount_point_count(id, &n)) continue;
                    for (uint32_t i = 0; i < n && !result; ++i) {
                        std::u16string mp;
                        bool global;
                        if (enum_mount_point(id, i, &mp, &global) && mp.size() >= tail.size() &&
                            mp.compare(mp.size() - tail.size(), tail.size(), tail) == 0) {
                            *storage_id = id;
                            result = true;
                        }
                    }
                }
            }
            // The queries in the loop may have replaced the error set before it.
            if (!result) set_last_error(ERROR_FILE_NOT_FOUND);
        }
    }
    {
        LastErrorKeeper keep;
        nt_close(h);
    }
    return result;
}

// ---------------------------------------------------------------------------- removal watchers

namespace {

// Shared by the table and the watcher thread. Whoever takes the entry out of the table, the thread
// or unregister_eject_callback, closes its stop_event; since removal happens under the mutex, only
// one of them does.
struct EjectEntry {
    eject_callback callback = nullptr;
    void* context = nullptr;
    Handle stop_event = kInvalidHandle;
};

std::mutex g_eject_mutex;  // guards g_eject
std::map<uint32_t, std::shared_ptr<EjectEntry>> g_eject;

// One thread per registration, owning both handles passed to it and closing them however the wait
// ends.
void eject_watch_thread(uint32_t storage_id, std::shared_ptr<EjectEntry> entry, Handle removal_event,
                        Handle stop) {
    Handle events[2] = {removal_event, stop};
    uint32_t which = wait_for_any(events, INFINITE);
    if (which == WAIT_OBJECT_0) {
        eject_callback cb = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(g_eject_mutex);
            // Being in the table is not enough: the id may have been unregistered and registered
            // again while this thread was waking up. Comparing the entry itself keeps it from
            // firing or removing the newer registration.
            auto it = g_eject.find(storage_id);
            if (it != g_eject.end() && it->second == entry) {  // still registered: fire once and leave
                cb = entry->callback;
                context = entry->context;
                close_handle(entry->stop_event);
                g_eject.erase(it);
            }
        }
        if (cb) cb(storage_id, context);  // no lock held: the callback may unregister or register
    }
    close_handle(removal_event);
    close_handle(stop);
}

}  // namespace

bool register_eject_callback(uint32_t storage_id, eject_callback callback, void* context) {
    if (!callback) return fail(ERROR_INVALID_PARAMETER);
    // Held until the entry is in the table. A removal signalled at once makes the new thread wait
    // here; otherwise it would not find its entry and the callback would be lost.
    std::lock_guard lock(g_eject_mutex);
    if (g_eject.count(storage_id)) return fail(ERROR_ALREADY_EXISTS);
    Handle removal = get_storage_event(storage_id);
    if (!removal) return false;
    auto entry = std::make_shared<EjectEntry>();
    entry->callback = callback;
    entry->context = context;
    Handle stop = create_event(true, false);
    // The thread closes its own handle when it ends, so unregistering needs a separate one that
    // stays valid.
    entry->stop_event = duplicate_handle(stop);  // the entry's handle, for unregistering
    try {
        std::thread(eject_watch_thread, storage_id, entry, removal, stop).detach();
    } catch (const std::system_error&) {
        // No thread exists to take ownership, so all three handles are closed here.
        close_handle(removal);
        close_handle(stop);
        close_handle(entry->stop_event);
        return fail(ERROR_NO_SYSTEM_RESOURCES);
    }
    g_eject[storage_id] = entry;
    return true;
}

// Taking the entry out of the table is what prevents the callback; the event only lets the thread
// end, and this does not wait for it. ERROR_FILE_NOT_FOUND can also mean that the callback has
// already been claimed and may still be running, as when it unregisters itself.
bool unregister_eject_callback(uint32_t storage_id) {
    std::shared_ptr<EjectEntry> entry;
    {
        std::lock_guard lock(g_eject_mutex);
        auto it = g_eject.find(storage_id);
        if (it == g_eject.end()) return fail(ERROR_FILE_NOT_FOUND);
        entry = it->second;
        g_eject.erase(it);
    }
    // Signalled before closing; the thread's own handle keeps the event alive until it has seen
    // the signal.
    set_event(entry->stop_event);
    close_handle(entry->stop_event);
    return true;
}

}  // namespace kvfs
