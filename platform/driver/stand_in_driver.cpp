// The in-process driver stand-in: bus, storages, mounts, mount points (see stand_in_driver.h, README.md).
#include "platform/driver/stand_in_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "platform/services/logon.h"
#include "platform/services/registry_services.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::driver {

using win::fail;

// Emulates a storage bus and its storages inside the process, with control codes answered by file
// objects. A BusFile creates, counts, opens and removes storages, and a StorageFile serves one
// storage's mount, mount-point and state controls. Mounting takes two steps: the mount control
// leaves a pending volume and returns a completion handle, and the control sent on that handle
// makes the volume the mounted one. The file objects share Storage records through shared_ptr,
// with mutex_ guarding the driver's table and the records' changing state. Registered sources are
// told of mounts, dismounts and mount points after the lock is released.
struct StandInDriver::Storage {
    StorageState st;
    Handle removal_event = win::kInvalidHandle;      // manual reset, owned by the driver
    Handle termination_event = win::kInvalidHandle;  // named, created at each mount completion
    std::shared_ptr<KernelVolume> volume;            // mounted volume
    std::shared_ptr<KernelVolume> pending;           // between the mount request and its completion
    bool left_over = false;
};

namespace {

// Names are compared in this folded form on both sides, so "z:" and "Z:" count as one mount point.
const auto& fold_name = platform::fold_ascii;

// The bus GUID the driver picks at its first load.
const Guid kFirstLoadBusGuid{0x6f72766f, 0x6b76, 0x6673, {0x62, 0x75, 0x73, 0x30, 0x00, 0x00, 0x00, 0x01}};

// The GUID of format_guid's text; nullopt for any other text.
std::optional<Guid> parse_guid(const std::u16string& text) {
    // format_guid writes 32 hex digits, four hyphens and two braces, which makes 38 characters.
    if (text.size() != 38) return std::nullopt;
    const std::string narrow(text.begin(), text.end());
    Guid g{};
    unsigned d[11] = {};
    int used = 0;
    // The %n is not part of the count of 11 and is reached only once the closing brace has
    // matched, so used stays 0 without the brace. Since %8x and its like also accept shorter
    // fields, the check for 38 makes sure the scan covered the whole text.
    if (std::sscanf(narrow.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d[0], &d[1], &d[2], &d[3],
                    &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10], &used) != 11 ||
        used != 38)
        return std::nullopt;
    g.data1 = d[0];
    g.data2 = static_cast<uint16_t>(d[1]);
    g.data3 = static_cast<uint16_t>(d[2]);
    for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(d[3 + i]);
    return g;
}

// Writes one fixed-size reply. A missing or short buffer fails before anything is written and
// leaves *returned alone; on success *returned must point to a valid count. The memcpy lets the
// caller's buffer have any alignment.
template <class T>
bool put(void* out, uint32_t out_len, uint32_t* returned, const T& value) {
    if (!out || out_len < sizeof(T)) return fail(win::ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, &value, sizeof(T));
    *returned = sizeof(T);
    return true;
}

// Reads one fixed-size input. Input longer than T is accepted and the rest ignored, which lets
// callers read a header first and then the name or data behind it.
template <class T>
bool get(const void* in, uint32_t in_len, T* value) {
    if (!in || in_len < sizeof(T)) return fail(win::ERROR_INVALID_PARAMETER);
    std::memcpy(value, in, sizeof(T));
    return true;
}

bool valid_device_type(uint32_t t) {
    return t == FILE_DEVICE_DISK || t == FILE_DEVICE_CD_ROM || t == FILE_DEVICE_0x1F ||
           t == FILE_DEVICE_VIRTUAL_DISK || t == FILE_DEVICE_0x8007;
}

// The first field of a mount-point name ("Z:" of "Z:;server;share").
std::u16string first_field(const std::u16string& name) { return name.substr(0, name.find(u';')); }

// Logon id 0 acts as a wildcard and sees every entry; any other id sees the global entries and its
// own.
bool visible_to(const StoredMountPoint& mp, uint64_t logon) {
    return logon == 0 || (mp.flags & MP_GLOBAL) || mp.logon_id == logon;
}

// Keeps the table's order, so for one logon id the count control and the index of get_mount_point
// refer to the same list as long as the table does not change.
std::vector<StoredMountPoint> visible(const StorageState& st, uint64_t logon) {
    std::vector<StoredMountPoint> out;
    for (auto& mp : st.mount_points)
        if (visible_to(mp, logon)) out.push_back(mp);
    return out;
}

// A file object that answers no control: what opening a network path gives (the redirector's file).
class ForeignFile : public DeviceFile {
  public:
    bool ioctl(uint32_t, void*, uint32_t, void*, uint32_t, uint32_t*) override {
        return fail(win::ERROR_INVALID_FUNCTION);
    }
};

}  // namespace

// ---------------------------------------------------------------------------- storage device

class StorageFile : public DeviceFile {
  public:
    StorageFile(StandInDriver& d, std::shared_ptr<StandInDriver::Storage> s) : d_(d), s_(std::move(s)) {}

    bool ioctl(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override;

  private:
    bool mount(void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* returned);
    bool add_mount_point(void* in, uint32_t in_len, bool driver_letter);
    bool delete_mount_point(void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* returned);
    bool get_mount_point(void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* returned);

    StandInDriver& d_;
    // Shared ownership keeps the record valid for an open file even after the bus has removed the
    // storage from its table.
    std::shared_ptr<StandInDriver::Storage> s_;
    bool locked_ = false;
};

// Serves the handle returned by a mount request. Its single control completes the mount, and
// closing the handle gives up a mount that is still pending.
class MountCompletionFile : public DeviceFile {
  public:
    MountCompletionFile(StandInDriver& d, std::shared_ptr<StandInDriver::Storage> s)
        : d_(d), s_(std::move(s)) {}

    bool ioctl(uint32_t code, void*, uint32_t, void*, uint32_t, uint32_t*) override {
        if (code != IOCTL_STORAGE_COMPLETE_MOUNT) return fail(win::ERROR_INVALID_FUNCTION);
        std::shared_ptr<KernelVolume> v;
        {
            std::lock_guard lock(d_.mutex_);
            // Nothing is pending once a mount has been completed, so repeating the control on the
            // same handle fails here.
            if (!s_->pending) return fail(win::ERROR_BAD_COMMAND);
            v = std::move(s_->pending);
            s_->pending.reset();
            // The mark works once: this completion closes the new channel and fails with
            // ERROR_RETRY. With the pending volume already taken out, a new mount request passes
            // the busy check and its completion can succeed.
            if (s_->left_over) {
                s_->left_over = false;
                v->channel().close();
                return fail(win::ERROR_RETRY);
            }
            s_->volume = v;
            s_->st.mounted = true;
            // A storage can be mounted again after an eject, so the driver's handle from the
            // earlier mount is closed before the variable takes the new event.
            if (s_->termination_event != win::kInvalidHandle) win::close_handle(s_->termination_event);
            std::u16string name =
                u"Global\\" + d_.service_name_ + u"TerminationEvent" + platform::decimal_u16(s_->st.id);
            // The name ends in the storage id: a service called "kvfs" and storage 0 give
            // Global\kvfsTerminationEvent0.
            s_->termination_event = win::create_event(true, false, name);
            Handle ev = s_->termination_event;
            // The callback copies the handle value instead of the storage pointer, so the channel
            // does not keep the storage alive. It sets the event when the channel reports that it
            // has finished.
            v->channel().on_finished([ev] { win::set_event(ev); });
        }
        // Runs after the lock scope, because telling the sources starts with sources(), which
        // takes mutex_ itself.
        d_.mounted(v);
        return true;
    }

    // A mount that is never completed is dropped with its channel.
    void on_handle_closed() override {
        std::shared_ptr<KernelVolume> v;
        {
            // The pending volume is taken out under the lock and its channel closed afterwards.
            // With nothing pending, closing the handle has no further effect.
            std::lock_guard lock(d_.mutex_);
            v = std::move(s_->pending);
            s_->pending.reset();
        }
        if (v) v->channel().close();
    }

  private:
    StandInDriver& d_;
    std::shared_ptr<StandInDriver::Storage> s_;
};

// Dispatches in two stages. The first switch holds the controls that manage the lock themselves or
// end up calling the sources; the second runs entirely under mutex_ and just reads or sets fields.
// A new control that calls eject, find or an announce method belongs in the first switch, since
// those take mutex_ themselves.
bool StorageFile::ioctl(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
                        uint32_t* returned) {
    switch (code) {
        case IOCTL_STORAGE_MOUNT:
            return mount(in, in_len, out, out_len, returned);
        case IOCTL_STORAGE_EJECT:
            return d_.eject(s_);
        case FSCTL_LOCK_VOLUME: {
            std::shared_ptr<KernelVolume> v;
            {
                std::lock_guard lock(d_.mutex_);
                v = s_->volume;
            }
            // The local shared_ptr keeps the volume alive while its open handles are counted
            // outside the lock. A storage without a volume can be locked too.
            if (v && v->open_handle_count() > 0) return fail(win::ERROR_ACCESS_DENIED);
            locked_ = true;
            return true;
        }
        case FSCTL_PRIVATE_BEFORE_DISMOUNT: {
            std::lock_guard lock(d_.mutex_);
            ++s_->st.dismount_notices;
            return true;
        }
        case FSCTL_DISMOUNT_VOLUME:
            return true;
        case IOCTL_STORAGE_ADD_MOUNT_POINT:
            return add_mount_point(in, in_len, false);
        case IOCTL_STORAGE_ASSIGN_LETTER:
            return add_mount_point(in, in_len, true);
        case IOCTL_STORAGE_DELETE_MOUNT_POINT:
            return delete_mount_point(in, in_len, out, out_len, returned);
        case IOCTL_STORAGE_GET_MOUNT_POINT:
            return get_mount_point(in, in_len, out, out_len, returned);
        default:
            break;
    }
    std::lock_guard lock(d_.mutex_);
    StorageState& st = s_->st;
    switch (code) {
        case IOCTL_STORAGE_MOUNTED:
            return put<uint32_t>(out, out_len, returned, st.mounted ? 1 : 0);
        case IOCTL_STORAGE_REMOVAL_EVENT:
            // The caller receives a duplicate to close when it likes; the driver's own handle
            // stays open for remove_from_outside to signal.
            return put<int64_t>(out, out_len, returned, win::duplicate_handle(s_->removal_event));
        case IOCTL_STORAGE_TYPE:
            return put<uint16_t>(out, out_len, returned, static_cast<uint16_t>(st.device_type));
        case IOCTL_STORAGE_FLAGS:
            // Packs both words into one value, flags1 in the low half: flags1 = 0x3 and flags2 =
            // 0x1 give 0x10003.
            return put<uint32_t>(out, out_len, returned,
                                 st.flags1 | (static_cast<uint32_t>(st.flags2) << 16));
        case IOCTL_STORAGE_SECTOR_SIZE:
            return put<uint16_t>(out, out_len, returned, static_cast<uint16_t>(st.sector_size));
        case IOCTL_STORAGE_GUID:
            return put(out, out_len, returned, st.guid);
        case IOCTL_STORAGE_MOUNT_POINT_COUNT: {
            uint64_t logon = 0;
            // The logon id is optional. With at least 8 input bytes the count covers what that
            // logon sees; with less it is the size of the whole table.
            if (in_len >= 8 && !get(in, in_len, &logon)) return false;
            return put<uint32_t>(
                out, out_len, returned,
                static_cast<uint32_t>(in_len >= 8 ? visible(st, logon).size() : st.mount_points.size()));
        }
        case IOCTL_VOLUME_STORAGE_ID:
            // The id is split over two controls, the low 16 bits here and the high 16 bits as the
            // bus index. Storage 5 answers 5 here and 0 there.
            return put<uint32_t>(out, out_len, returned, st.id & 0xFFFF);
        case IOCTL_VOLUME_BUS_GUID:
            return put(out, out_len, returned, d_.bus_guid_);
        case IOCTL_VOLUME_BUS_INDEX:
            return put<uint32_t>(out, out_len, returned, st.id >> 16);
        case IOCTL_STORAGE_SET_VALUE:
            return get(in, in_len, &st.value);
        case IOCTL_FS_GET_STORAGE_MODE:
            return put<int32_t>(out, out_len, returned, st.mode);
        case IOCTL_FS_SET_MODE_0:
            st.mode = 0;
            // Leaving mode 2 drops the cache record, so later cache commands are refused instead
            // of reaching a command block that may be gone.
            st.cache.reset();
            return true;
        case IOCTL_FS_SET_MODE_1:
            st.mode = 1;
            st.cache.reset();
            return true;
        case IOCTL_FS_SET_MODE_2: {
            uint64_t handle_address = 0;
            // The input is the address of a CacheHandleRecord and not the record itself. It can be
            // read directly because both sides live in one process, and a zero address is refused.
            if (!get(in, in_len, &handle_address) || !handle_address)
                return fail(win::ERROR_INVALID_PARAMETER);
            CacheHandleRecord rec;
            std::memcpy(&rec, reinterpret_cast<const void*>(handle_address), sizeof rec);
            // The record is copied, so the caller's original may go away. The events and the
            // command block it names are still used and must stay valid while mode 2 lasts.
            st.cache = rec;
            st.mode = 2;
            return true;
        }
        case IOCTL_FS_STORAGE_SWITCH:
            return get(in, in_len, &st.switch1);
        case IOCTL_FS_STORAGE_SWITCH2:
            return get(in, in_len, &st.switch2);
        case IOCTL_FS_EXTRA_MOUNT_RECORD:
            return get(in, in_len, &st.extra_record);
        default:
            return fail(win::ERROR_INVALID_FUNCTION);
    }
}

// First half of a mount. It checks the record, creates the channel and the pending volume, and
// returns two handles: the channel's root file and the file that completes the mount. The storage
// does not count as mounted until that completion.
bool StorageFile::mount(void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* returned) {
    MountRecord rec;
    if (!get(in, in_len, &rec)) return false;
    // Checked before any state changes, so the final put cannot fail and leave a pending volume
    // whose handles the caller never received.
    if (!out || out_len < sizeof(MountReply)) return fail(win::ERROR_INSUFFICIENT_BUFFER);
    if (rec.fs_name_bytes > sizeof rec.fs_name || rec.max_name_bytes == 0 || rec.max_path_bytes == 0)
        return fail(win::ERROR_INVALID_PARAMETER);
    // Refuses unknown bits, a missing always-set bit, and 0x1000 without 0x20: 0x401000 fails,
    // while 0x401020 passes.
    if ((rec.capabilities & ~MOUNT_CAP_KNOWN) || !(rec.capabilities & MOUNT_CAP_ALWAYS) ||
        ((rec.capabilities & 0x1000) && !(rec.capabilities & 0x20)))
        return fail(win::ERROR_INVALID_PARAMETER);
    std::lock_guard lock(d_.mutex_);
    // A pending mount blocks a second one just as a mounted volume does, so at most one completion
    // is outstanding for a storage.
    if (s_->volume || s_->pending) return fail(win::ERROR_BUSY);
    auto channel = std::make_shared<VolumeChannel>();
    s_->pending = std::make_shared<KernelVolume>(s_->st.id, rec, channel);
    s_->st.mount_record = rec;
    MountReply reply;
    reply.channel = static_cast<uint64_t>(win::add_handle(channel->root_file()));
    reply.completion_handle = win::add_handle(std::make_shared<MountCompletionFile>(d_, s_));
    return put(out, out_len, returned, reply);
}

// Handles both ways to add a name. The letter form takes bare UTF-16 text and makes a global entry
// with logon id 0; the other form reads flags, logon id and name from a MountPointRecord. The
// entry goes into the table first and is taken out again if a source refuses it.
bool StorageFile::add_mount_point(void* in, uint32_t in_len, bool driver_letter) {
    StoredMountPoint mp;
    if (driver_letter) {
        if (!in || in_len < 2 || in_len % 2) return fail(win::ERROR_INVALID_PARAMETER);
        mp.flags = MP_DRIVER_LETTER | MP_GLOBAL;
        mp.name.assign(static_cast<const char16_t*>(in), in_len / 2);
        mp.logon_id = 0;
    } else {
        MountPointRecord rec;
        if (!get(in, in_len, &rec)) return false;
        // The subtraction cannot wrap, because get has already made sure that in_len covers the
        // record. An empty name or an odd number of bytes is refused.
        if (rec.name_bytes == 0 || rec.name_bytes % 2 || rec.name_bytes > in_len - sizeof rec)
            return fail(win::ERROR_INVALID_PARAMETER);
        mp.flags = rec.flags;
        mp.name.assign(reinterpret_cast<const char16_t*>(static_cast<uint8_t*>(in) + sizeof rec),
                       rec.name_bytes / 2);
        mp.logon_id = rec.logon_id;
    }
    uint32_t id = 0;
    {
        std::lock_guard lock(d_.mutex_);
        // The conflict check spans all storages. Z: for logon 5 on one storage and Z: for logon 7
        // on another can coexist, but a global Z: on a third conflicts with both.
        for (auto& [other_id, s] : d_.storages_)
            for (auto& other : s->st.mount_points) {
                if (fold_name(other.name) != fold_name(mp.name)) continue;
                // One storage may show the same name in several logon sessions of its user.
                if (s.get() == s_.get() && other.logon_id != mp.logon_id) continue;
                if ((other.flags & MP_GLOBAL) || (mp.flags & MP_GLOBAL) || other.logon_id == mp.logon_id)
                    return fail(win::ERROR_ALREADY_EXISTS);
            }
        // A negative index means the first field is not a drive letter, and then no drive
        // directory is claimed. Index 25 claims Z.
        int index = platform::drive_index_of(first_field(mp.name));
        if (index >= 0) platform::claim_drive_directory(static_cast<char16_t>(u'A' + index));
        s_->st.mount_points.push_back(mp);
        id = s_->st.id;
    }
    // A source that cannot show the mount point refuses it: it leaves the table again.
    if (uint32_t error = d_.announce_added(id, mp)) {
        {
            std::lock_guard lock(d_.mutex_);
            auto& mps = s_->st.mount_points;
            // The entry is searched for again by value, since the table may have changed while the
            // lock was released and no position in it can be relied on.
            auto it = std::find_if(mps.begin(), mps.end(), [&](const StoredMountPoint& m) {
                return m.name == mp.name && m.flags == mp.flags && m.logon_id == mp.logon_id;
            });
            if (it != mps.end()) mps.erase(it);
        }
        // Must follow the erase: release_letters keeps any letter that an entry in the table still
        // uses.
        d_.release_letters({mp});
        return fail(error);
    }
    return true;
}

bool StorageFile::delete_mount_point(void* in, uint32_t in_len, void* out, uint32_t out_len,
                                     uint32_t* returned) {
    MountPointRecord rec;
    if (!get(in, in_len, &rec)) return false;
    if (rec.name_bytes % 2 || rec.name_bytes > in_len - sizeof rec) return fail(win::ERROR_INVALID_PARAMETER);
    std::u16string name(reinterpret_cast<const char16_t*>(static_cast<uint8_t*>(in) + sizeof rec),
                        rec.name_bytes / 2);
    std::vector<StoredMountPoint> removed;
    {
        std::lock_guard lock(d_.mutex_);
        auto& mps = s_->st.mount_points;
        bool global = rec.flags & MP_GLOBAL;
        // Global and session entries are kept apart: a request without MP_GLOBAL does not match a
        // global entry, even with the same name and logon id.
        auto matches = [&](const StoredMountPoint& mp, bool any_session) {
            return fold_name(mp.name) == fold_name(name) && bool(mp.flags & MP_GLOBAL) == global &&
                   (any_session || mp.logon_id == rec.logon_id);
        };
        // A removal for another logon session than the caller's touches that session's entry only; the
        // caller's removal of a global name shown once takes it whichever session it was made for.
        auto it = std::find_if(mps.begin(), mps.end(), [&](const auto& mp) { return matches(mp, false); });
        // If a global name was made for logon 5 and caller 7 removes it under its own id, the
        // exact search fails and the single global entry is taken. With two such entries the
        // choice would be ambiguous, and the request ends in ERROR_FILE_NOT_FOUND.
        if (it == mps.end() && global && rec.logon_id == rec.caller_logon_id &&
            std::count_if(mps.begin(), mps.end(), [&](const auto& mp) { return matches(mp, true); }) == 1)
            it = std::find_if(mps.begin(), mps.end(), [&](const auto& mp) { return matches(mp, true); });
        if (it == mps.end()) return fail(win::ERROR_FILE_NOT_FOUND);
        // Copied before the erase, because the announcement, the letter release and the reply need
        // the entry after it has left the table.
        removed.push_back(*it);
        mps.erase(it);
    }
    d_.announce_removed(s_->st.id, removed);
    d_.release_letters(removed);
    uint32_t flags = removed[0].flags;
    // The flags reply is optional. The entry is already gone, so a missing or short buffer does
    // not turn the removal into a failure.
    if (out && out_len >= 4) put(out, out_len, returned, flags);
    return true;
}

bool StorageFile::get_mount_point(void* in, uint32_t in_len, void* out, uint32_t out_len,
                                  uint32_t* returned) {
    if (!in || in_len < kMountPointQueryBytes) return fail(win::ERROR_INVALID_PARAMETER);
    MountPointQuery q{};
    // Copies 12 bytes because that is the size of the query on the wire; the struct itself is
    // padded to 16.
    std::memcpy(&q, in, kMountPointQueryBytes);
    StoredMountPoint mp;
    {
        std::lock_guard lock(d_.mutex_);
        auto list = visible(s_->st, q.logon_id);
        // This error marks the end of an enumeration: a caller counts the index up from 0 until it
        // appears.
        if (q.index >= list.size()) return fail(win::ERROR_NO_MORE_ITEMS);
        mp = list[q.index];
    }
    if (!out || out_len < sizeof(MountPointReply)) return fail(win::ERROR_INSUFFICIENT_BUFFER);
    MountPointReply reply{};
    reply.flags = static_cast<uint16_t>(mp.flags);
    reply.name_bytes = static_cast<uint32_t>(mp.name.size() * 2);
    reply.logon_id = mp.logon_id;
    std::memcpy(out, &reply, sizeof reply);
    *returned = sizeof reply;
    // The fixed part has been written by now, so the caller can read name_bytes and retry with
    // enough room. For "Z:" name_bytes is 4 and the full reply takes 28 bytes.
    if (out_len < sizeof reply + reply.name_bytes) return fail(win::ERROR_MORE_DATA);
    std::memcpy(static_cast<uint8_t*>(out) + sizeof reply, mp.name.data(), reply.name_bytes);
    *returned += reply.name_bytes;
    return true;
}

// ---------------------------------------------------------------------------- bus device

class BusFile : public DeviceFile {
  public:
    explicit BusFile(StandInDriver& d) : d_(d) {}

    bool ioctl(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override {
        switch (code) {
            case IOCTL_BUS_CREATE_STORAGE:
                return create(in, in_len, out, out_len, returned);
            case IOCTL_BUS_DELETE_STORAGE: {
                uint32_t id;
                if (!get(in, in_len, &id)) return false;
                return remove(id);
            }
            case IOCTL_BUS_STORAGE_COUNT: {
                std::lock_guard lock(d_.mutex_);
                return put<uint32_t>(out, out_len, returned, static_cast<uint32_t>(d_.storages_.size()));
            }
            case IOCTL_BUS_OPEN_DEVICE:
                return open(in, in_len, out, out_len, returned);
            default:
                return fail(win::ERROR_INVALID_FUNCTION);
        }
    }

  private:
    bool create(void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* returned) {
        StorageCreateRecord rec;
        if (!get(in, in_len, &rec)) return false;
        // The two lengths come from the caller, so the record, the extra data and the product id
        // together must fit the input before the product id is read.
        if (size_t{in_len} < sizeof rec + rec.extra_length + rec.product_id_length)
            return fail(win::ERROR_INVALID_PARAMETER);
        // Accepts sector sizes that are multiples of 512 up to 4096, so 1536 passes and 8192 does
        // not.
        if (!valid_device_type(rec.device_type) || rec.sector_size == 0 || rec.sector_size > 4096 ||
            rec.sector_size % 512)
            return fail(win::ERROR_INVALID_PARAMETER);
        // Checked before the storage is built, so none enters the table without its id reaching
        // the caller.
        if (!out || out_len < 4) return fail(win::ERROR_INSUFFICIENT_BUFFER);
        auto s = std::make_shared<StandInDriver::Storage>();
        s->st.device_type = rec.device_type;
        s->st.flags1 = rec.flags1;
        s->st.flags2 = rec.flags2;
        s->st.sector_size = rec.sector_size;
        s->st.guid = rec.guid;
        // The product id follows the extra data, which is skipped: with 8 extra bytes it starts at
        // offset 40.
        s->st.product_id.assign(static_cast<const char*>(in) + sizeof rec + rec.extra_length,
                                rec.product_id_length);
        s->removal_event = win::create_event(true, false);
        std::lock_guard lock(d_.mutex_);
        // Takes the lowest free id, so ids are reused: with storages 0 and 2 present the new one
        // becomes 1.
        uint32_t id = 0;
        while (d_.storages_.count(id)) ++id;
        s->st.id = id;
        d_.storages_[id] = s;
        return put(out, out_len, returned, id);
    }

    // Takes a storage down in order: volume, table entry, mount-point announcements, drive
    // letters, events.
    bool remove(uint32_t id) {
        std::shared_ptr<StandInDriver::Storage> s = d_.find(id);
        if (!s) return fail(win::ERROR_FILE_NOT_FOUND);
        // The result is ignored on purpose of the sequence: eject fails for a storage with no
        // volume, and such a storage is removed all the same.
        d_.eject(s);
        std::vector<StoredMountPoint> removed;
        {
            std::lock_guard lock(d_.mutex_);
            d_.storages_.erase(id);
            // The names are moved out under the lock, so an open file that still holds the storage
            // no longer shows them, while the local list serves the announcements.
            removed = std::move(s->st.mount_points);
            s->st.mount_points.clear();
        }
        d_.announce_removed(id, removed);
        d_.release_letters(removed);
        win::close_handle(s->removal_event);
        if (s->termination_event != win::kInvalidHandle) win::close_handle(s->termination_event);
        return true;
    }

    bool open(void* in, uint32_t in_len, void* out, uint32_t out_len, uint32_t* returned) {
        if (!in || in_len < kOpenRecordNameOffset) return fail(win::ERROR_INVALID_PARAMETER);
        uint16_t name_bytes;
        // The length sits at offset 4, after the 4-byte access field, which is not read here. It
        // counts bytes and is checked against the input before the name is copied.
        std::memcpy(&name_bytes, static_cast<uint8_t*>(in) + 4, 2);
        if (name_bytes % 2 || name_bytes > in_len - kOpenRecordNameOffset)
            return fail(win::ERROR_INVALID_PARAMETER);
        std::u16string name(name_bytes / 2, u'\0');
        std::memcpy(name.data(), static_cast<uint8_t*>(in) + kOpenRecordNameOffset, name_bytes);
        std::u16string prefix = u"\\??\\" + d_.bus_name_ + u"#";
        // A name shorter than the prefix fails this comparison, so the substr that follows cannot
        // start past its end.
        if (fold_name(name.substr(0, prefix.size())) != fold_name(prefix))
            return fail(win::ERROR_FILE_NOT_FOUND);
        std::u16string digits = name.substr(prefix.size());
        // Five digits at most keep the number below 100000, far from overflowing 32 bits. A name
        // ending in "#3" opens storage 3.
        if (digits.empty() || digits.size() > 5) return fail(win::ERROR_FILE_NOT_FOUND);
        uint32_t id = 0;
        for (char16_t c : digits) {
            if (c < u'0' || c > u'9') return fail(win::ERROR_FILE_NOT_FOUND);
            id = id * 10 + (c - u'0');
        }
        auto s = d_.find(id);
        if (!s) return fail(win::ERROR_FILE_NOT_FOUND);
        if (!out || out_len < 8) return fail(win::ERROR_INSUFFICIENT_BUFFER);
        return put<int64_t>(out, out_len, returned, win::add_handle(std::make_shared<StorageFile>(d_, s)));
    }

    StandInDriver& d_;
};

// ---------------------------------------------------------------------------- driver

StandInDriver& StandInDriver::instance() {
    static StandInDriver d;
    return d;
}

// Writes the registry entries of an installed driver without starting it. load_installed later
// reads the bus GUID back from the Parameters key.
void StandInDriver::install_service(std::u16string_view service, std::string_view product_id,
                                    const Guid& bus_guid, std::u16string_view image_path) {
    using namespace platform;
    std::u16string key = std::u16string(kServicesKey) + u"\\" + std::u16string(service);
    reg_create_key(Hive::LocalMachine, key);
    RegValue image = RegValue::string(image_path);
    // An image path may contain environment variables, so the value is stored with the expandable
    // string type.
    image.type = REG_EXPAND_SZ;
    reg_set_value(Hive::LocalMachine, key, u"ImagePath", image);
    reg_set_value(Hive::LocalMachine, key, u"Type", RegValue::dword(1));
    reg_set_value(Hive::LocalMachine, key, u"Guid-" + platform::widen_ascii(product_id),
                  RegValue::string(u""));
    reg_set_value(Hive::LocalMachine, key + u"\\Parameters", u"ZariDarBusGuid",
                  RegValue::string(format_guid(bus_guid)));
}

void StandInDriver::start(const Guid& bus_guid, std::u16string service_name) {
    // Ends an earlier run first, so its device and resolver are unregistered under the old bus
    // name. It must come before the lock, because stop takes mutex_ itself.
    stop();
    std::lock_guard lock(mutex_);
    running_ = true;
    bus_guid_ = bus_guid;
    service_name_ = std::move(service_name);
    bus_name_ = format_guid(bus_guid);
    register_device(u"\\\\.\\" + bus_name_, [this](uint32_t) { return std::make_shared<BusFile>(*this); });
    resolver_token_ =
        register_resolver([this](std::u16string_view name, uint32_t) -> std::shared_ptr<DeviceFile> {
            std::u16string n(name);
            // The prefix is 12 characters long. Network paths get a file that refuses every
            // control, so opening succeeds but storage queries on it fail.
            if (fold_name(n.substr(0, 12)) == fold_name(u"\\Device\\Mup\\"))
                return std::make_shared<ForeignFile>();
            if (n.substr(0, 4) != u"\\??\\") return nullptr;
            n = n.substr(4);
            if (!n.empty() && n.back() == u'\\') n.pop_back();
            uint64_t logon = platform::caller_logon_id();
            std::lock_guard lock(mutex_);
            for (auto& [id, s] : storages_)
                for (auto& mp : s->st.mount_points)
                    if (visible_to(mp, logon) && fold_name(first_field(mp.name)) == fold_name(n))
                        return std::make_shared<StorageFile>(*this, s);
            win::set_last_error(win::ERROR_FILE_NOT_FOUND);
            return nullptr;
        });
}

// Does nothing when the driver is not running, so it can be called repeatedly.
void StandInDriver::stop() {
    std::vector<uint32_t> ids;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        // Collects the ids first, since deleting a storage takes the lock and changes the map.
        for (auto& [id, s] : storages_) ids.push_back(id);
    }
    for (uint32_t id : ids) {
        BusFile bus(*this);
        uint32_t in = id;
        // Goes through the bus control so that each storage gets the full removal, with eject,
        // announcements and letter release. Deleting writes no reply, which is why null output
        // pointers will do.
        bus.ioctl(IOCTL_BUS_DELETE_STORAGE, &in, 4, nullptr, 0, nullptr);
    }
    std::lock_guard lock(mutex_);
    unregister_device(u"\\\\.\\" + bus_name_);
    unregister_resolver(resolver_token_);
    running_ = false;
}

// Starts the driver for a service the service manager reports as running, and returns false for a
// missing or stopped one. If the driver already runs it returns true at once, without looking at
// the service name.
bool StandInDriver::load_installed(std::u16string_view service) {
    if (running()) return true;
    const auto status = platform::scm_query_status(service);
    if (!status || status->current_state != platform::SERVICE_RUNNING) return false;
    const std::u16string parameters =
        std::u16string(platform::kServicesKey) + u"\\" + std::u16string(service) + u"\\Parameters";
    std::optional<Guid> guid;
    if (auto v = platform::reg_get_value(platform::Hive::LocalMachine, parameters, u"ZariDarBusGuid"))
        if (auto text = v->as_string()) guid = parse_guid(*text);
    // A missing or unreadable GUID is replaced by the first-load one and written back, so the next
    // load finds the same bus name in the registry.
    if (!guid) {
        guid = kFirstLoadBusGuid;
        platform::reg_create_key(platform::Hive::LocalMachine, parameters);
        platform::reg_set_value(platform::Hive::LocalMachine, parameters, u"ZariDarBusGuid",
                                platform::RegValue::string(format_guid(*guid)));
    }
    start(*guid, std::u16string(service));
    return running();
}

bool StandInDriver::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// The pointer is not owned: a source must stay alive until it has been removed.
void StandInDriver::add_source(RequestSource* source) {
    std::lock_guard lock(mutex_);
    sources_.push_back(source);
}

void StandInDriver::remove_source(RequestSource* source) {
    std::lock_guard lock(mutex_);
    std::erase(sources_, source);
}

// Takes the lock itself and returns shared ownership, so callers use it before locking and the
// result stays valid if the storage is removed meanwhile.
std::shared_ptr<StandInDriver::Storage> StandInDriver::find(uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = storages_.find(id);
    if (it == storages_.end()) return nullptr;
    return it->second;
}

std::shared_ptr<KernelVolume> StandInDriver::volume(uint32_t storage_id) const {
    auto s = find(storage_id);
    std::lock_guard lock(mutex_);
    return s ? s->volume : nullptr;
}

// Returns a copy taken under the lock, a snapshot that does not follow later changes.
std::optional<StorageState> StandInDriver::state(uint32_t storage_id) const {
    auto s = find(storage_id);
    if (!s) return std::nullopt;
    std::lock_guard lock(mutex_);
    return s->st;
}

std::vector<uint32_t> StandInDriver::storage_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (auto& [id, s] : storages_) ids.push_back(id);
    return ids;
}

// Returns a copy, so the callbacks run without the lock and a source may add or remove sources
// during them.
std::vector<RequestSource*> StandInDriver::sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

void StandInDriver::mounted(std::shared_ptr<KernelVolume> v) {
    for (auto* src : sources()) src->volume_mounted(v);
}

void StandInDriver::dismounted(uint32_t id) {
    for (auto* src : sources()) src->volume_dismounted(id);
}

// Asks the sources in order and stops at the first refusal, whose error it returns; 0 means that
// all accepted.
uint32_t StandInDriver::announce_added(uint32_t storage_id, const StoredMountPoint& mp) {
    const auto list = sources();
    for (size_t i = 0; i < list.size(); ++i) {
        if (uint32_t error = list[i]->mount_point_added(storage_id, mp)) {
            // Takes the name back from the sources that had accepted it. If the third refuses, the
            // first two are told of the removal and the third is not.
            for (size_t j = 0; j < i; ++j) list[j]->mount_point_removed(storage_id, mp);
            return error;
        }
    }
    return 0;
}

void StandInDriver::announce_removed(uint32_t storage_id, const std::vector<StoredMountPoint>& removed) {
    for (auto* src : sources())
        for (auto& mp : removed) src->mount_point_removed(storage_id, mp);
}

// Ends the mount but keeps the storage and its mount points, so it can be mounted again. Without a
// mounted volume it fails with ERROR_BAD_COMMAND.
bool StandInDriver::eject(const std::shared_ptr<Storage>& s) {
    std::shared_ptr<KernelVolume> v;
    uint32_t id;
    {
        std::lock_guard lock(mutex_);
        if (!s->volume) return fail(win::ERROR_BAD_COMMAND);
        // Taking the volume out under the lock lets just one of two simultaneous ejects go on to
        // close the channel and tell the sources.
        v = std::move(s->volume);
        s->volume.reset();
        s->st.mounted = false;
        id = s->st.id;
    }
    v->channel().close();
    dismounted(id);
    return true;
}

// Expects the entries to have left the table already. A letter is released when no remaining entry
// on any storage uses it: if two logons had Z:, removing one keeps the directory.
void StandInDriver::release_letters(const std::vector<StoredMountPoint>& removed) {
    for (auto& mp : removed) {
        int index = platform::drive_index_of(first_field(mp.name));
        if (index < 0) continue;
        bool still_used = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, s] : storages_)
                for (auto& other : s->st.mount_points)
                    if (platform::drive_index_of(first_field(other.name)) == index) still_used = true;
        }
        if (!still_used) platform::release_drive_directory(static_cast<char16_t>(u'A' + index));
    }
}

// Acts out a removal that the library did not ask for. The volume goes and the removal event is
// set, but the storage stays in the table until it is deleted over the bus. A storage without a
// volume is signalled as well.
bool StandInDriver::remove_from_outside(uint32_t storage_id) {
    auto s = find(storage_id);
    if (!s) return fail(win::ERROR_FILE_NOT_FOUND);
    eject(s);
    return win::set_event(s->removal_event);
}

// Makes the next mount completion of this storage fail once with ERROR_RETRY; an unknown id is
// ignored.
void StandInDriver::mark_left_over(uint32_t storage_id) {
    if (auto s = find(storage_id)) {
        std::lock_guard lock(mutex_);
        s->left_over = true;
    }
}

// Enters a name without the conflict check and without telling the sources, though a drive letter
// is still claimed.
bool StandInDriver::add_mount_point_directly(uint32_t storage_id, StoredMountPoint mp) {
    auto s = find(storage_id);
    if (!s) return fail(win::ERROR_FILE_NOT_FOUND);
    int index = platform::drive_index_of(first_field(mp.name));
    if (index >= 0) platform::claim_drive_directory(static_cast<char16_t>(u'A' + index));
    std::lock_guard lock(mutex_);
    s->st.mount_points.push_back(std::move(mp));
    return true;
}

// Runs one command over the shared block: store the operation, set the request event, wait for the
// completion event. Size and address must be in the block beforehand, as cache_commit and
// cache_decommit arrange. A storage has a single block, so its commands must not overlap. False
// means no cache record, or a wait that did not end in completion.
bool StandInDriver::cache_command(uint32_t storage_id, int32_t operation, uint32_t wait_ms) {
    auto st = state(storage_id);
    if (!st || !st->cache) return fail(win::ERROR_BAD_COMMAND);
    auto* block = reinterpret_cast<CacheCommand*>(st->cache->command_block);
    block->operation = operation;
    win::set_event(st->cache->request_event);
    return win::wait_for_single(st->cache->completion_event, wait_ms) == win::WAIT_OBJECT_0;
}

uint64_t StandInDriver::cache_commit(uint32_t storage_id, uint32_t size, uint32_t wait_ms) {
    auto st = state(storage_id);
    if (!st || !st->cache) return 0;
    auto* block = reinterpret_cast<CacheCommand*>(st->cache->command_block);
    block->size = size;
    // Cleared first so that an address left from an earlier command cannot pass for the new
    // result; 0 tells the caller that the commit failed.
    block->address = 0;
    if (!cache_command(storage_id, CACHE_COMMIT, wait_ms)) return 0;
    // The other side stores the committed address in the block before it signals completion, so it
    // is read only after a successful wait.
    return block->address;
}

bool StandInDriver::cache_decommit(uint32_t storage_id, uint64_t address, uint32_t size, uint32_t wait_ms) {
    auto st = state(storage_id);
    if (!st || !st->cache) return false;
    auto* block = reinterpret_cast<CacheCommand*>(st->cache->command_block);
    // Size and address go in before cache_command sets the request event, because the other side
    // may read the block from then on.
    block->size = size;
    block->address = address;
    return cache_command(storage_id, CACHE_DECOMMIT, wait_ms);
}

}  // namespace orvo::driver
