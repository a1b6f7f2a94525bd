// KvfsFileSystem: storage life cycle, mount points and mount over the flat driver control API; EKVFSError.
// The callback record the mount hands to the library is filled in kvfs_trampolines.cpp.
#include "kvfs/filesystem/kvfs_filesystem.h"

#include <cstdio>
#include <vector>

#include "kvfs/DriverLibraries/DrvSupLib/install.h"
#include "kvfs/filesystem/kvfs_listing.h"
#include "kvfs/filesystem/kvfs_trampolines.h"
#include "kvfs/umode/kvfsapi/dispatch.h"
#include "kvfs/umode/kvfsapi/kvfsapi.h"
#include "platform/network/netshare_connect.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace kvfs {

using orvo::win::get_last_error;

namespace {
// Process-wide, not per object: one successful Initialize lets every KvfsFileSystem in the process
// pass the check in CreateStorage. Nothing in this file resets it.
std::atomic<bool> g_initialized{false};
constexpr uint32_t kMountPointNoWait = 0x20000000;
}  // namespace

// ------------------------------------------------------------------------- EKVFSError

EKVFSError::EKVFSError(int32_t code) : code_(code == 0 ? -1 : code) {
    // Code 0 carries no system text, so the lookup is skipped and code_ becomes -1; an EKVFSError
    // always holds a nonzero code.
    if (code != 0)
        text_ = orvo::platform::widen_ascii(orvo::platform::system_message(static_cast<uint32_t>(code)));
}
// Keeps the pointer, not a copy, so the text must outlive the exception: a literal or static
// storage.
EKVFSError::EKVFSError(const char* message, int32_t code) : message_(message), code_(code == 0 ? -1 : code) {}
EKVFSError::EKVFSError(const char* message) : message_(message), code_(-1) {}

// System text wins over the fixed message. An error built from code 0 has neither and ends at
// "Unknown error".
std::u16string EKVFSError::Message() const {
    if (!text_.empty()) return text_;
    if (message_) return orvo::platform::widen_ascii(message_);
    return u"Unknown error";
}

std::string EKVFSError::what_utf8() const {
    std::string s;
    // Works per UTF-16 unit, so a character outside the basic plane gives two question marks. The
    // result is plain ASCII, which is also valid UTF-8.
    for (char16_t c : Message()) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// Call it directly after the failing call, before anything else can overwrite the thread's last
// error.
void throw_last_error() { throw EKVFSError(static_cast<int32_t>(get_last_error())); }

// ------------------------------------------------------------------------- KvfsFileSystem

KvfsFileSystem::KvfsFileSystem() = default;

// Forced, so remaining mount points do not stop the deletion. Exceptions end here because one
// leaving a destructor would terminate the process.
KvfsFileSystem::~KvfsFileSystem() {
    try {
        DeleteStorage(1);
    } catch (...) {
    }
}

void KvfsFileSystem::Initialize(const char* product_name) {
    if (!kvfs_initialize(product_name)) throw_last_error();
    install_listing_handlers();
    // Set last, so a failed initialisation keeps CreateStorage refusing.
    g_initialized = true;
}

void KvfsFileSystem::QueryModuleState(const char* product_name, uint32_t module, int* installed,
                                      uint32_t* version_ms, uint32_t* version_ls,
                                      orvo::platform::ServiceStatus* status) {
    if (!kvfs_query_module_state(product_name, module, installed, version_ms, version_ls, status))
        throw_last_error();
}

bool KvfsFileSystem::InstallDriverPackage(std::u16string_view cabinet, const char* product_name,
                                          std::u16string_view installation_path, bool pnp_bus,
                                          uint32_t modules, uint32_t* reboot_needed) {
    if (!kvfs_install_package(cabinet, product_name, installation_path, pnp_bus, modules, reboot_needed))
        throw_last_error();
    return true;
}

void KvfsFileSystem::CheckStorageInactive() const {
    if (HasStorage()) throw EKVFSError("Storage is Active", -1);
}

bool KvfsFileSystem::HasStorage() const {
    std::lock_guard lock(state_mutex_);
    // -1 stands for no storage. StorageId returns 64 bits, which keeps that mark apart from the
    // 32-bit id 0xFFFFFFFF.
    return storage_ != -1;
}

int64_t KvfsFileSystem::StorageId() const {
    std::lock_guard lock(state_mutex_);
    return storage_;
}

// The lock is released on return, so the id is a snapshot: another thread may delete the storage
// before the caller uses it.
uint32_t KvfsFileSystem::storage_or_throw() const {
    std::lock_guard lock(state_mutex_);
    if (storage_ == -1) throw EKVFSError("Storage is Not Active", -1);
    return static_cast<uint32_t>(storage_);
}

bool KvfsFileSystem::IsMounted() const {
    std::lock_guard lock(state_mutex_);
    if (storage_ == -1) return false;
    int mounted = 0;
    // A failed query counts as not mounted.
    return kvfs_is_mounted(static_cast<uint32_t>(storage_), &mounted) && mounted;
}

void KvfsFileSystem::SetFileSystemName(std::u16string_view name) {
    // Tests for a mount, not for a storage: the name may still change between CreateStorage and
    // Mount, which is where it is read. Code 5 is access denied, 87 invalid parameter; 10 UTF-16
    // units pass, 11 do not.
    if (IsMounted()) throw EKVFSError("Storage is Active", 5);
    if (name.size() > 10) throw EKVFSError("String length exceeds max file system name", 87);
    fs_name_ = name;
}

// Read by CreateStorage, so a change does not reach a storage that already exists; mount_flag_
// below is likewise read at Mount.
void KvfsFileSystem::SetStorageFlags(int32_t flags) { storage_flags_ = flags; }
void KvfsFileSystem::SetMountFlag(int32_t flag) { mount_flag_ = flag; }

int32_t KvfsFileSystem::MountOptions() const {
    const OptionSwitches& o = option_switches_;
    int32_t word = 0;
    if (o.bit_1) word |= 0x1;
    if (o.bit_2) word |= 0x2;
    if (o.bit_10) word |= 0x10;
    if (o.bit_4) word |= 0x4;
    if (mount_flag_) word |= 0x8;
    if (o.bit_20) word |= 0x20;
    if (o.bit_40) word |= 0x40;
    if (o.bit_80) word |= 0x80;
    if (o.bit_100) word |= 0x100;
    // The one inverted switch: with everything off the word is 0x800, not 0. With bit_1, bit_10
    // and mount_flag_ set it is 0x1 + 0x10 + 0x8 + 0x800 = 0x819.
    if (!o.clear_800) word |= 0x800;
    // 0x200 marks the four disk-quota events, which this library never installs.
    return word;
}

void KvfsFileSystem::SetStorageSwitch(int32_t value) {
    std::lock_guard lock(state_mutex_);
    // IsMounted locks state_mutex_ again on this thread, so the mutex has to be recursive. The
    // driver gets the value negated, 1 as -1. Without a mount the value is just stored and Mount
    // sends it later; if the driver refuses, the old value stays.
    if (IsMounted() && !kvfs_send_storage_value(static_cast<uint32_t>(storage_),
                                                orvo::driver::IOCTL_FS_STORAGE_SWITCH, -value))
        throw_last_error();
    storage_switch_ = value;
}

void KvfsFileSystem::SetStorageMode(int32_t value) {
    std::lock_guard lock(state_mutex_);
    // The driver sees 0 or 1, while the field keeps the caller's raw value.
    if (IsMounted() && !kvfs_set_storage_mode(static_cast<uint32_t>(storage_), value ? 1 : 0, 0))
        throw_last_error();
    storage_mode_switch_ = value;
}

void KvfsFileSystem::CreateStorage() {
    if (!g_initialized)
        throw EKVFSError("Initialization error. Invoke KvfsFileSystem::Initialize() method first", 21);
    std::lock_guard lock(state_mutex_);
    if (storage_ != -1) throw EKVFSError("Storage is Active", -1);
    uint32_t id = 0;
    if (!kvfs_create_storage(storage_type_, storage_flags_, sector_size_, nullptr, &id)) throw_last_error();
    // Stored before the remaining steps, so if the last call fails the object still owns the
    // storage and DeleteStorage can remove it.
    storage_ = id;
    termination_event_ = kvfs_get_storage_event(id);
    // The watcher gets the raw this pointer, so the object must stay at its address until the
    // watch is stopped.
    kvfs_watch_storage_removal(id, &KvfsFileSystem::removal_callback, this);
    if (!kvfs_set_storage_value(id, 1)) throw_last_error();
}

// Checks the handlers before any driver call, then mounts and sends the switches that were stored
// while nothing was mounted.
void KvfsFileSystem::Mount(uint32_t timeout_ms) {
    struct Mandatory {
        const void* slot;
        const char* name;
    };
    // The order decides which event is named when several are missing. The slots are compared with
    // null and not called through this table.
    const Mandatory order[] = {
        {reinterpret_cast<const void*>(events_.OnGetFileInfo), "OnGetFileInfo"},
        {reinterpret_cast<const void*>(events_.OnCloseFile), "OnCloseFile"},
        {reinterpret_cast<const void*>(events_.OnOpenFile), "OnOpenFile"},
        {reinterpret_cast<const void*>(events_.OnCreateFile), "OnCreateFile"},
        {reinterpret_cast<const void*>(events_.OnGetVolumeId), "OnGetVolumeId"},
        {reinterpret_cast<const void*>(events_.OnSetVolumeLabel), "OnSetVolumeLabel"},
        {reinterpret_cast<const void*>(events_.OnGetVolumeLabel), "OnGetVolumeLabel"},
        {reinterpret_cast<const void*>(events_.OnGetVolumeSize), "OnGetVolumeSize"},
        {reinterpret_cast<const void*>(events_.OnCloseDirectoryEnumeration), "OnCloseDirectoryEnumeration"},
        {reinterpret_cast<const void*>(events_.OnWriteFile), "OnWriteFile"},
        {reinterpret_cast<const void*>(events_.OnReadFile), "OnReadFile"},
        {reinterpret_cast<const void*>(events_.OnRenameOrMoveFile), "OnRenameOrMoveFile"},
        {reinterpret_cast<const void*>(events_.OnDeleteFile), "OnDeleteFile"},
        {reinterpret_cast<const void*>(events_.OnCanFileBeDeleted), "OnCanFileBeDeleted"},
        {reinterpret_cast<const void*>(events_.OnSetFileAttributes), "OnSetFileAttributes"},
        {reinterpret_cast<const void*>(events_.OnSetEndOfFile), "OnSetEndOfFile"},
        {reinterpret_cast<const void*>(events_.OnSetAllocationSize), "OnSetAllocationSize"},
        {reinterpret_cast<const void*>(events_.OnEnumerateDirectory), "OnEnumerateDirectory"},
    };
    // EKVFSError keeps just the pointer, so a stack buffer would be gone by the time the error is
    // caught. The text lasts until the next missing event on the same thread.
    static thread_local char message[160];
    auto missing = [](const char* name) {
        std::snprintf(message, sizeof message, "Event \"%s\" not defined \n you must define all events",
                      name);
        throw EKVFSError(message, -1);
    };
    for (const auto& m : order)
        if (!m.slot) missing(m.name);
    // Stream enumeration is optional, but whoever supplies it must also supply its close handler.
    if (events_.OnEnumerateNamedStreams && !events_.OnCloseNamedStreamsEnumeration)
        missing("OnCloseNamedStreamsEnumeration");

    kvfs_callback_table table = make_callback_table(events_);
    table.options = MountOptions();
    // Held through the whole mount call, so other threads using methods that take state_mutex_
    // wait until it returns.
    std::lock_guard lock(state_mutex_);
    if (storage_ == -1) throw EKVFSError("Storage is Not Active", -1);
    uint32_t id = static_cast<uint32_t>(storage_);
    // A failure is always an error: a failing call that left no code still reports one.
    auto fail_mount = [] {
        uint32_t code = get_last_error();
        throw EKVFSError(static_cast<int32_t>(code ? code : orvo::win::ERROR_GEN_FAILURE));
    };
    // The limits are kept in UTF-16 units and passed in bytes: 255 becomes 510. The 16-bit
    // parameters hold at most 32767 units. The id is passed by address because the call may
    // replace it.
    if (!kvfs_mount(&id, &table, 1, 0, 0, timeout_ms, static_cast<uint16_t>(max_file_name_length_ * 2),
                    static_cast<uint16_t>(max_path_length_ * 2), fs_name_.c_str(),
                    static_cast<uint32_t>(fs_name_.size()), this))
        fail_mount();
    if (id != storage_) {  // a left-over storage was re-created under a new id
        // Watches are kept per storage id, so the one on the old id must be dropped and a new one
        // registered.
        kvfs_stop_removal_watch(static_cast<uint32_t>(storage_));
        storage_ = id;
        termination_event_ = kvfs_get_storage_event(id);
        kvfs_watch_storage_removal(id, &KvfsFileSystem::removal_callback, this);
    }
    // The storage is already mounted here; a failure in these last steps throws without undoing
    // the mount.
    if (storage_mode_switch_ && !kvfs_set_storage_mode(id, 1, 0)) fail_mount();
    if (!kvfs_send_storage_value(id, orvo::driver::IOCTL_FS_STORAGE_SWITCH, -storage_switch_)) fail_mount();
    if (!kvfs_send_storage_value(id, orvo::driver::IOCTL_FS_STORAGE_SWITCH2, -storage_switch2_)) fail_mount();
}

void KvfsFileSystem::AddMountPoint(std::u16string_view text, int32_t flags, const uint64_t* logon_id) {
    uint32_t id = storage_or_throw();
    // A string_view need not end in a terminator, and the flat call takes a terminated string.
    std::u16string copy(text);
    if (!kvfs_add_mount_point(id, static_cast<uint32_t>(flags), logon_id, copy.c_str())) throw_last_error();
}

uint32_t KvfsFileSystem::MountPointCount() {
    uint32_t count = 0;
    if (!kvfs_mount_point_count(storage_or_throw(), &count)) throw_last_error();
    return count;
}

KvfsFileSystem::MountPoint KvfsFileSystem::GetMountPoint(uint32_t index) {
    uint32_t id = storage_or_throw();
    MountPoint mp;
    uint32_t bytes = 0;
    // First of two calls: no buffer and zero room, so it serves to learn the size and its result
    // is ignored. Two bytes or fewer means no name beyond a terminator, taken as failure.
    kvfs_get_mount_point(id, index, &mp.flags, &mp.logon_id, nullptr, &bytes);
    if (bytes <= 2) throw_last_error();
    // One spare unit. For "Z:" reported as 6 bytes the buffer has 4 units, 3 are copied, and the
    // loop below trims the terminator to leave 2.
    std::vector<char16_t> text(bytes / 2 + 1);
    if (!kvfs_get_mount_point(id, index, &mp.flags, &mp.logon_id, text.data(), &bytes)) throw_last_error();
    mp.text.assign(text.data(), bytes / 2);
    while (!mp.text.empty() && mp.text.back() == 0) mp.text.pop_back();
    return mp;
}

// The index serves only to look up the record; the removal itself goes by flags, logon id and
// name. A logon id of 0 is passed as null.
void KvfsFileSystem::DeleteMountPoint(uint32_t index) {
    MountPoint mp = GetMountPoint(index);
    uint32_t id = storage_or_throw();
    if (!kvfs_remove_mount_point(id, mp.flags, mp.logon_id ? &mp.logon_id : nullptr, mp.text.c_str()))
        throw_last_error();
}

void KvfsFileSystem::Unmount(int32_t force) {
    // Ends the mount but keeps storage_, so the same storage can be mounted again.
    if (!kvfs_unmount(storage_or_throw(), force)) throw_last_error();
}

void KvfsFileSystem::DeleteStorage(int32_t force) {
    std::lock_guard lock(state_mutex_);
    delete_storage_locked(force);
}

// The caller holds state_mutex_. Does nothing without a storage, so repeated deletion is harmless.
void KvfsFileSystem::delete_storage_locked(int32_t force) {
    if (storage_ == -1) return;
    const uint32_t id = static_cast<uint32_t>(storage_);
    // Zero timeout: this polls the event without waiting. Once it is signalled, only local state
    // is cleaned up and no unmount or delete is sent.
    if (termination_event_ && orvo::win::wait_for_single(termination_event_, 0) == orvo::win::WAIT_OBJECT_0) {
        // The storage went away by itself.
        kvfs_stop_removal_watch(id);
        orvo::win::close_handle(termination_event_);
        termination_event_ = 0;
        storage_ = -1;
        return;
    }
    // Stopped before the deletion, so that our own removal is not reported as one from outside.
    kvfs_stop_removal_watch(id);
    uint32_t count = 0;
    // An unreadable count is treated as none, and the deletion goes on.
    if (!kvfs_mount_point_count(id, &count)) count = 0;
    if (!force && count > 0) throw EKVFSError(5);
    // Every mount point goes, from the last to the first.
    for (uint32_t i = count; i-- > 0;) {
        MountPoint mp;
        try {
            mp = GetMountPoint(i);
        } catch (const EKVFSError&) {
            // A mount point that can no longer be read is skipped rather than stopping the rest.
            continue;
        }
        kvfs_remove_mount_point(id, mp.flags | kMountPointNoWait, mp.logon_id ? &mp.logon_id : nullptr,
                                mp.text.c_str());
    }
    int mounted = 0;
    // The mount must end before the storage is deleted. A failure throws with storage_ still set,
    // so the deletion can be tried again.
    if (kvfs_is_mounted(id, &mounted) && mounted && !kvfs_unmount(id, force)) throw_last_error();
    if (!kvfs_delete_storage(id)) throw_last_error();
    if (termination_event_) orvo::win::close_handle(termination_event_);
    termination_event_ = 0;
    // Cleared last: GetMountPoint in the loop above reads storage_ and would throw on -1.
    storage_ = -1;
}

// Runs on the watcher thread. The two try blocks are separate so OnStorageRemoved is still called
// when the cleanup fails, and no exception reaches the watcher. The handler runs after
// DeleteStorage has released the lock.
void KvfsFileSystem::removal_callback(uint32_t, void* context) {
    auto* self = static_cast<KvfsFileSystem*>(context);
    try {
        self->DeleteStorage(1);
    } catch (...) {
    }
    try {
        if (self->events_.OnStorageRemoved) self->events_.OnStorageRemoved(self);
    } catch (...) {
    }
}

uint64_t KvfsFileSystem::QueryRequestValue() const {
    uint64_t token = 0;
    // Failure gives all 64 bits set instead of an exception, so callers must compare with that
    // value.
    return kvfs_query_request_token(&token) ? token : static_cast<uint64_t>(-1);
}

}  // namespace kvfs
