// The in-process stand-in of the KVFS 6 kernel driver: it plays the driver's side of the device protocol
// (protocol.h) behind the device interface (device.h), so that the driver library in kvfs/ runs unchanged
// against it. It provides the storage bus device, one storage device per storage (mount and its
// completion, eject, queries, mount points, storage modes, volume lock), the request channel of every
// mounted storage (kernel_volume.h), the named termination event signalled once an unmounted storage's
// channel is gone, and the removal event of an ejected storage. The contract is written down in README.md.
//
// Request sources (the tests, a FUSE front) register with add_source and are told when a storage's volume
// is mounted and dismounted, and when a mount point of a storage is added or removed through the storage
// device; they drive the volume through KernelVolume.
//
// In a program the driver runs once the system has it: load_installed starts it when the service control
// manager reports its kernel driver service running (as the installer leaves it).
//
// Locks: mutex_ guards the storage table and every Storage; it is never held while calling a source, a
// channel or a volume (which have their own locks).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/driver/device.h"
#include "platform/driver/kernel_volume.h"
#include "platform/driver/protocol.h"

namespace orvo::driver {

struct StoredMountPoint {
    uint32_t flags;  // the driver's mount-point flag word
    std::u16string name;
    uint64_t logon_id;
};

// Called without the driver's lock, on the thread of the request.
class RequestSource {
  public:
    virtual ~RequestSource() = default;
    virtual void volume_mounted(std::shared_ptr<KernelVolume> volume) = 0;
    virtual void volume_dismounted(uint32_t storage_id) = 0;
    // A mount point was added to the storage's table: 0 keeps it, a Windows error refuses it (the driver
    // then takes it out again and fails the request with that error).
    virtual uint32_t mount_point_added(uint32_t /*storage_id*/, const StoredMountPoint& /*mp*/) { return 0; }
    // A mount point left the table (removed, or its storage deleted).
    virtual void mount_point_removed(uint32_t /*storage_id*/, const StoredMountPoint& /*mp*/) {}
};

// A copy of one storage's state, for tests.
struct StorageState {
    uint32_t id = 0;
    uint32_t device_type = 0;
    uint16_t flags1 = 0, flags2 = 0;
    uint32_t sector_size = 0;
    Guid guid{};
    std::string product_id;
    int32_t value = 0;
    int32_t mode = 0;
    std::optional<CacheHandleRecord> cache;
    int32_t switch1 = 0, switch2 = 0;
    uint64_t extra_record = 0;
    bool mounted = false;
    std::optional<MountRecord> mount_record;
    std::vector<StoredMountPoint> mount_points;
    int dismount_notices = 0;  // driver-private control 0x93ffc
};

class StandInDriver {
  public:
    static StandInDriver& instance();

    // Installs the driver service in the registry (as the driver package does): the service key with its
    // "ImagePath", the product value "Guid-<product id>" and the Parameters value "ZariDarBusGuid".
    static void install_service(
        std::u16string_view service, std::string_view product_id, const Guid& bus_guid,
        std::u16string_view image_path = u"\\SystemRoot\\system32\\drivers\\kvfs6.sys");
    // Starts the driver: the bus device "\\.\{bus GUID}" and the resolver of volume names. The service name
    // names the termination events. A second start replaces the first (all storages are dropped).
    void start(const Guid& bus_guid, std::u16string service_name);
    void stop();  // drops every storage and the bus device
    bool running() const;
    // The system's load of the installed driver: when the service control manager reports the kernel
    // driver service running, starts the driver (unless it runs) on the bus GUID kept in the service's
    // "Parameters" value "ZariDarBusGuid", which the driver writes at its first load. False when the
    // service is missing or stopped (nothing is started then).
    bool load_installed(std::u16string_view service = u"kvfs6");

    void add_source(RequestSource* source);
    void remove_source(RequestSource* source);

    std::shared_ptr<KernelVolume> volume(uint32_t storage_id) const;  // null when not mounted
    std::optional<StorageState> state(uint32_t storage_id) const;
    std::vector<uint32_t> storage_ids() const;
    // The storage is ejected from outside: its media is dismounted and its removal event signalled.
    bool remove_from_outside(uint32_t storage_id);
    // The next mount completion of the storage fails once with ERROR_RETRY (a storage left over).
    void mark_left_over(uint32_t storage_id);
    // Adds a mount point as another process would (e.g. one visible only in another session).
    bool add_mount_point_directly(uint32_t storage_id, StoredMountPoint mp);
    // Buffer-cache commands through the storage's cache handle (storage mode 2): the address committed
    // (0 when none), or whether the decommit was carried out. They wait at most wait_ms for the answer.
    uint64_t cache_commit(uint32_t storage_id, uint32_t size, uint32_t wait_ms = 5000);
    bool cache_decommit(uint32_t storage_id, uint64_t address, uint32_t size, uint32_t wait_ms = 5000);
    bool cache_command(uint32_t storage_id, int32_t operation, uint32_t wait_ms);  // any operation

    struct Storage;  // implementation

  private:
    friend class BusFile;
    friend class StorageFile;
    friend class MountCompletionFile;
    StandInDriver() = default;
    std::shared_ptr<Storage> find(uint32_t id) const;
    void mounted(std::shared_ptr<KernelVolume> v);
    void dismounted(uint32_t id);
    bool eject(const std::shared_ptr<Storage>& s);
    void release_letters(const std::vector<StoredMountPoint>& removed);
    std::vector<RequestSource*> sources() const;
    uint32_t announce_added(uint32_t storage_id, const StoredMountPoint& mp);
    void announce_removed(uint32_t storage_id, const std::vector<StoredMountPoint>& removed);

    mutable std::mutex mutex_;  // guards everything below and every Storage
    bool running_ = false;
    Guid bus_guid_{};
    std::u16string service_name_;
    std::u16string bus_name_;
    int resolver_token_ = 0;
    std::map<uint32_t, std::shared_ptr<Storage>> storages_;
    std::vector<RequestSource*> sources_;
};

}  // namespace orvo::driver
