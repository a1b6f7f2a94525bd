// The driver library's object layer: KvfsFileSystem holds the settings of one virtual storage, the
// application's event handlers and the storage's id, and creates, mounts, unmounts and deletes the storage
// and its mount points over the flat driver control API (kvfsapi.h). Errors are thrown as EKVFSError.
// The event handlers receive KvFsFileInfo / KvFsHandleInfo objects made by the trampolines
// (kvfs_trampolines.cpp), which turn every exception into a Windows status for the request layer.
//
// Threads: the object is configured and driven by one thread (the mount entry). The request workers read
// the event slots only. The removal callback runs on the library's watcher thread and may delete the
// storage while the mount entry waits: state_mutex_ guards the storage id and termination event, so the
// two never act on a half-deleted storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "kvfs/filesystem/kvfs_info.h"
#include "kvfs/filesystem/kvfs_open_files.h"
#include "kvfs/umode/kvfsapi/kvfs_types.h"
#include "kvfs/umode/kvfsapi/kvfsapi.h"
#include "platform/handles.h"

namespace kvfs {

class EKVFSError {
  public:
    explicit EKVFSError(int32_t code);  // 0 becomes -1; the text is the system's message for the code
    EKVFSError(const char* message, int32_t code);
    explicit EKVFSError(const char* message);
    int32_t Code() const { return code_; }
    // The system text when there is one, else the fixed message, else "Unknown error".
    std::u16string Message() const;
    std::string what_utf8() const;

  private:
    const char* message_ = nullptr;
    int32_t code_ = -1;
    std::u16string text_;
};

// Thrown for the last error of the calling thread.
[[noreturn]] void throw_last_error();

class KvfsFileSystem;

// What OnGetFileInfo answers.
struct KvFsFileDetails {
    bool exists = false;
    int64_t creation_time = 0, last_access_time = 0, last_write_time = 0, change_time = 0;
    int64_t end_of_file = 0, allocation_size = 0, file_id = 0;
    uint32_t attributes = 0;
    uint32_t link_count = 1;
    std::u16string short_name, long_name;  // empty: not given
};
// What OnEnumerateDirectory answers for one entry.
struct KvFsDirEntry {
    bool found = false;
    std::u16string name;
    std::u16string short_name;
    KvFsFileDetails details;
};

struct KvFsEvents {
    void (*OnStorageOpened)(KvfsFileSystem*) = nullptr;
    void (*OnStorageClosed)(KvfsFileSystem*) = nullptr;
    void (*OnGetVolumeSize)(KvfsFileSystem*, int64_t* total_sectors, int64_t* free_sectors) = nullptr;
    // label: a buffer of 32 characters and a terminator
    void (*OnGetVolumeLabel)(KvfsFileSystem*, char16_t* label) = nullptr;
    void (*OnSetVolumeLabel)(KvfsFileSystem*, const char16_t* label) = nullptr;
    void (*OnGetVolumeId)(KvfsFileSystem*, uint32_t* id) = nullptr;
    void (*OnCreateFile)(KvfsFileSystem*, const char16_t* name, uint32_t desired_access, uint32_t attributes,
                         uint32_t share_mode, KvFsFileInfo*, KvFsHandleInfo*) = nullptr;
    void (*OnOpenFile)(KvfsFileSystem*, const char16_t* name, uint32_t desired_access, uint32_t attributes,
                       uint32_t share_mode, KvFsFileInfo*, KvFsHandleInfo*) = nullptr;
    void (*OnCleanupFile)(KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*) = nullptr;
    void (*OnCloseFile)(KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*) = nullptr;
    void (*OnGetFileInfo)(KvfsFileSystem*, const char16_t* name, KvFsFileDetails* out) = nullptr;
    void (*OnEnumerateDirectory)(KvfsFileSystem*, KvFsFileInfo* directory, KvFsHandleInfo*,
                                 KvFsDirectoryEnumerationInfo*, const char16_t* mask, uint32_t index,
                                 bool restart, KvFsDirEntry* out) = nullptr;
    void (*OnCloseDirectoryEnumeration)(KvfsFileSystem*, KvFsFileInfo* directory,
                                        KvFsDirectoryEnumerationInfo*) = nullptr;
    void (*OnSetAllocationSize)(KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, int64_t size) = nullptr;
    void (*OnSetEndOfFile)(KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, int64_t end_of_file) = nullptr;
    // Times are FILETIME values; null when not given.
    void (*OnSetFileAttributes)(KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, const int64_t* creation,
                                const int64_t* last_access, const int64_t* last_write, const int64_t* change,
                                uint32_t attributes) = nullptr;
    void (*OnCanFileBeDeleted)(KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, bool* can_delete) = nullptr;
    void (*OnDeleteFile)(KvfsFileSystem*, KvFsFileInfo*) = nullptr;
    void (*OnRenameOrMoveFile)(KvfsFileSystem*, KvFsFileInfo*, const char16_t* new_name) = nullptr;
    void (*OnReadFile)(KvfsFileSystem*, KvFsFileInfo*, int64_t position, void* buffer, uint32_t length,
                       uint32_t* done) = nullptr;
    void (*OnWriteFile)(KvfsFileSystem*, KvFsFileInfo*, int64_t position, const void* buffer, uint32_t length,
                        uint32_t* done) = nullptr;
    void (*OnDirectoryEmptyCheck)(KvfsFileSystem*, KvFsFileInfo* directory, bool* empty) = nullptr;
    void (*OnEnumerateNamedStreams)(KvfsFileSystem*, KvFsFileInfo*, KvFsNamedStreamsEnumerationInfo*,
                                    std::u16string* name, int64_t* size, int64_t* allocation_size,
                                    bool* found) = nullptr;
    void (*OnCloseNamedStreamsEnumeration)(KvfsFileSystem*, KvFsFileInfo*,
                                           KvFsNamedStreamsEnumerationInfo*) = nullptr;
    void (*OnStorageRemoved)(KvfsFileSystem*) = nullptr;
};

class KvfsFileSystem {
  public:
    KvfsFileSystem();
    ~KvfsFileSystem();  // deletes the storage with force; lets no error out
    KvfsFileSystem(const KvfsFileSystem&) = delete;
    KvfsFileSystem& operator=(const KvfsFileSystem&) = delete;

    static void Initialize(const char* product_name);
    static void QueryModuleState(const char* product_name, uint32_t module, int* installed,
                                 uint32_t* version_ms, uint32_t* version_ls,
                                 orvo::platform::ServiceStatus* status);
    // Installs the driver package of the product from its cabinet (DrvSupLib/install.h); true, or
    // EKVFSError from the last error. reboot_needed gets the ids of the modules replaced at the next start.
    static bool InstallDriverPackage(std::u16string_view cabinet, const char* product_name,
                                     std::u16string_view installation_path, bool pnp_bus, uint32_t modules,
                                     uint32_t* reboot_needed);

    void SetFileSystemName(std::u16string_view name);
    void SetStorageFlags(int32_t flags);
    void SetMountFlag(int32_t flag);
    void SetStorageSwitch(int32_t value);
    void SetStorageMode(int32_t value);
    void CreateStorage();
    void Mount(uint32_t timeout_ms);
    void AddMountPoint(std::u16string_view text, int32_t flags, const uint64_t* logon_id);
    uint32_t MountPointCount();
    struct MountPoint {
        std::u16string text;
        uint32_t flags = 0;
        uint64_t logon_id = 0;
    };
    MountPoint GetMountPoint(uint32_t index);
    void DeleteMountPoint(uint32_t index);
    void Unmount(int32_t force);
    void DeleteStorage(int32_t force);
    uint16_t GetSectorSize() const { return sector_size_; }
    uint64_t QueryRequestValue() const;

    // Whether a storage exists, and its id (-1 without one).
    bool HasStorage() const;
    int64_t StorageId() const;
    bool IsMounted() const;
    int32_t MaxFileNameLength() const { return max_file_name_length_; }
    // The option word that Mount puts into the callback record: 0x8 from SetMountFlag, 0x20 by default.
    int32_t MountOptions() const;
    int32_t CallOnEveryOpen() const { return call_on_every_open_; }

    // Event setters: "Storage is Active" (code -1) while a storage exists; SetOnStorageRemoved never checks.
#define KVFS_SETTER(E)                       \
    void Set##E(decltype(KvFsEvents::E) h) { \
        CheckStorageInactive();              \
        events_.E = h;                       \
    }
    KVFS_SETTER(OnStorageOpened)
    KVFS_SETTER(OnStorageClosed)
    KVFS_SETTER(OnGetVolumeSize)
    KVFS_SETTER(OnGetVolumeLabel)
    KVFS_SETTER(OnSetVolumeLabel)
    KVFS_SETTER(OnGetVolumeId)
    KVFS_SETTER(OnCreateFile)
    KVFS_SETTER(OnOpenFile)
    KVFS_SETTER(OnCloseFile)
    KVFS_SETTER(OnGetFileInfo)
    KVFS_SETTER(OnEnumerateDirectory)
    KVFS_SETTER(OnCloseDirectoryEnumeration)
    KVFS_SETTER(OnSetAllocationSize)
    KVFS_SETTER(OnSetEndOfFile)
    KVFS_SETTER(OnSetFileAttributes)
    KVFS_SETTER(OnCanFileBeDeleted)
    KVFS_SETTER(OnDeleteFile)
    KVFS_SETTER(OnRenameOrMoveFile)
    KVFS_SETTER(OnReadFile)
    KVFS_SETTER(OnWriteFile)
    KVFS_SETTER(OnDirectoryEmptyCheck)
    KVFS_SETTER(OnEnumerateNamedStreams)
    KVFS_SETTER(OnCloseNamedStreamsEnumeration)
#undef KVFS_SETTER
    void SetOnStorageRemoved(decltype(KvFsEvents::OnStorageRemoved) h) { events_.OnStorageRemoved = h; }
    const KvFsEvents& events() const { return events_; }
    KvFsOpenFiles& OpenFiles() { return open_files_; }

    void CheckStorageInactive() const;

  private:
    static void removal_callback(uint32_t storage_id, void* context);
    uint32_t storage_or_throw() const;
    void delete_storage_locked(int32_t force);

    mutable std::recursive_mutex state_mutex_;  // guards storage_, termination_event_
    int64_t storage_ = -1;
    orvo::win::Handle termination_event_ = 0;
    int32_t storage_type_ = 0;
    int32_t storage_flags_ = 16;
    uint16_t sector_size_ = 512;
    int32_t call_on_every_open_ = 0;
    int32_t max_file_name_length_ = 260;
    int32_t max_path_length_ = 0x7FFF;
    // The mount option switches, each behind one bit of the option word (MountOptions); only the mount
    // flag has a setter, the others keep their defaults.
    struct OptionSwitches {
        int32_t bit_1 = 0, bit_2 = 0, bit_4 = 0, bit_10 = 0;
        int32_t bit_20 = 1;
        int32_t bit_40 = 0, bit_80 = 0, bit_100 = 0;
        int32_t clear_800 = 1;  // 0x800 when this one is off
    } option_switches_;
    int32_t mount_flag_ = 0;  // option bit 0x8
    int32_t storage_mode_switch_ = 1;
    int32_t storage_switch_ = 1;
    int32_t storage_switch2_ = 0;
    std::u16string fs_name_;
    KvFsEvents events_;
    KvFsOpenFiles open_files_;
};

}  // namespace kvfs
