// The device protocol between the KVFS 6 file-system driver and its user-mode library: control codes and
// the byte layouts of every record the two exchange. Both sides include this header: the library in kvfs/
// and the in-process driver stand-in beside it. Layouts are little-endian with fixed sizes and offsets,
// pinned below by static_asserts; pointers travel as 64-bit values; wide text is UTF-16 (char16_t).
// See README.md in this folder for the exchange order and the driver's side of the contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orvo::driver {

static_assert(sizeof(void*) == 8, "the protocol carries 64-bit pointers");

// ---- control codes: storage bus (sent to the bus device)
constexpr uint32_t IOCTL_BUS_CREATE_STORAGE = 0x2a2004;
constexpr uint32_t IOCTL_BUS_DELETE_STORAGE = 0x2a2008;
constexpr uint32_t IOCTL_BUS_STORAGE_COUNT = 0x2a200c;
constexpr uint32_t IOCTL_BUS_OPEN_DEVICE = 0x2a2014;
// ---- storage device
constexpr uint32_t IOCTL_STORAGE_MOUNT = 0x242004;
constexpr uint32_t IOCTL_STORAGE_COMPLETE_MOUNT = 0x242008;  // sent on the completion handle
constexpr uint32_t IOCTL_STORAGE_EJECT = 0x24200c;
constexpr uint32_t IOCTL_STORAGE_MOUNTED = 0x242010;
constexpr uint32_t IOCTL_STORAGE_REMOVAL_EVENT = 0x242014;
constexpr uint32_t IOCTL_STORAGE_TYPE = 0x242018;
constexpr uint32_t IOCTL_STORAGE_FLAGS = 0x24201c;
constexpr uint32_t IOCTL_STORAGE_SECTOR_SIZE = 0x242020;
constexpr uint32_t IOCTL_STORAGE_GUID = 0x242024;
constexpr uint32_t IOCTL_STORAGE_ASSIGN_LETTER = 0x242030;
constexpr uint32_t IOCTL_STORAGE_ADD_MOUNT_POINT = 0x242034;
constexpr uint32_t IOCTL_STORAGE_DELETE_MOUNT_POINT = 0x242038;
constexpr uint32_t IOCTL_STORAGE_MOUNT_POINT_COUNT = 0x24203c;
constexpr uint32_t IOCTL_STORAGE_GET_MOUNT_POINT = 0x242040;
constexpr uint32_t IOCTL_VOLUME_STORAGE_ID = 0x242044;
constexpr uint32_t IOCTL_VOLUME_BUS_GUID = 0x242048;
constexpr uint32_t IOCTL_VOLUME_BUS_INDEX = 0x24204c;
constexpr uint32_t IOCTL_STORAGE_SET_VALUE = 0x242058;
constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
constexpr uint32_t FSCTL_PRIVATE_BEFORE_DISMOUNT = 0x93ffc;
constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
// ---- storage control of the file-system driver (sent to the storage device)
constexpr uint32_t IOCTL_FS_STORAGE_SWITCH = 0x92148;
constexpr uint32_t IOCTL_FS_STORAGE_SWITCH2 = 0x92164;
constexpr uint32_t IOCTL_FS_GET_STORAGE_MODE = 0x9232C;
constexpr uint32_t IOCTL_FS_SET_MODE_0 = 0x92334;
constexpr uint32_t IOCTL_FS_SET_MODE_1 = 0x9233C;
constexpr uint32_t IOCTL_FS_SET_MODE_2 = 0x92338;
constexpr uint32_t IOCTL_FS_EXTRA_MOUNT_RECORD = 0x92378;
// ---- file-system controls the library answers itself (request type 23)
constexpr uint32_t FSCTL_SET_READ_CHUNK = 0x92384;
constexpr uint32_t FSCTL_SET_WRITE_CHUNK = 0x92388;
// ---- request channel
constexpr uint32_t IOCTL_CHANNEL_OPEN = 0x222000;          // on the channel value; out: 8-byte worker channel
constexpr uint32_t IOCTL_CHANNEL_EXCHANGE = 0x222007;      // on a worker channel; in: the exchange record
constexpr uint32_t IOCTL_CHANNEL_TOKEN = 0x22200C;         // out: 8-byte token of the request's caller
constexpr uint32_t IOCTL_CHANNEL_KEEP_ALIVE = 0x222010;    // in: int32 time-out in ms
constexpr uint32_t IOCTL_CHANNEL_WORKERS = 0x222018;       // on the channel value; in: int32 initial workers
constexpr uint32_t IOCTL_CHANNEL_THREAD_TOKEN = 0x222020;  // in: int32 thread id; out: 8 bytes
constexpr uint32_t IOCTL_CHANNEL_PROCESS_NAME = 0x222024;  // in: int32 pid; out: UTF-16 name

// Access mask the library asks for a storage device (FILE_GENERIC_EXECUTE).
constexpr uint32_t FILE_GENERIC_EXECUTE = 0x1200a0;

// Storage types as the driver sees them (device types).
constexpr uint32_t FILE_DEVICE_CD_ROM = 2;
constexpr uint32_t FILE_DEVICE_DISK = 7;
constexpr uint32_t FILE_DEVICE_0x1F = 0x1f;
constexpr uint32_t FILE_DEVICE_VIRTUAL_DISK = 0x24;
constexpr uint32_t FILE_DEVICE_0x8007 = 0x8007;

struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const Guid&) const = default;
    bool is_zero() const { return *this == Guid{}; }
};
static_assert(sizeof(Guid) == 16);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case): how a GUID names a bus device.
inline std::u16string format_guid(const Guid& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return std::u16string(buf, buf + 38);
}

// ---- storage creation record (control 0x2a2004): this header, then the extra data, then the product id
// as 8-bit characters without terminator.
struct StorageCreateRecord {
    uint32_t device_type;
    uint16_t flags1;
    uint16_t flags2;
    uint32_t sector_size;
    uint16_t extra_length;
    uint16_t product_id_length;
    Guid guid;
};
static_assert(sizeof(StorageCreateRecord) == 32);
static_assert(offsetof(StorageCreateRecord, flags1) == 4 && offsetof(StorageCreateRecord, flags2) == 6);
static_assert(offsetof(StorageCreateRecord, sector_size) == 8);
static_assert(offsetof(StorageCreateRecord, extra_length) == 12);
static_assert(offsetof(StorageCreateRecord, product_id_length) == 14);
static_assert(offsetof(StorageCreateRecord, guid) == 16);

// ---- open record (control 0x2a2014): access (4), name length in bytes (2), UTF-16 name at offset 6.
constexpr size_t kOpenRecordNameOffset = 6;

// ---- mount record (control 0x242004, 40 bytes)
struct MountRecord {
    uint32_t timeout_ms;
    uint16_t max_name_bytes;
    uint16_t max_path_bytes;
    uint32_t setting;
    uint32_t capabilities;
    uint16_t fs_name_bytes;
    char16_t fs_name[10];
    uint16_t zero;
};
static_assert(sizeof(MountRecord) == 40);
static_assert(offsetof(MountRecord, max_name_bytes) == 4 && offsetof(MountRecord, max_path_bytes) == 6);
static_assert(offsetof(MountRecord, setting) == 8 && offsetof(MountRecord, capabilities) == 12);
static_assert(offsetof(MountRecord, fs_name_bytes) == 16 && offsetof(MountRecord, fs_name) == 18);
static_assert(offsetof(MountRecord, zero) == 38);
// Capability bits of the mount record. The driver refuses a record with bits it does not know, without the
// always-set bit, or with hard links (0x1000) but without 0x20. Of the rest it acts on cleanup: without
// MOUNT_CAP_CLEANUP no cleanup request is sent, a handle's close is its end.
constexpr uint32_t MOUNT_CAP_CLEANUP = 0x200, MOUNT_CAP_ALWAYS = 0x400000;
constexpr uint32_t MOUNT_CAP_KNOWN = 0x0FFFF | 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x400000 | 0x800000;

// The mount reply (output of 0x242004): the channel value, then the completion handle (its last 8 bytes).
struct MountReply {
    uint64_t channel;
    int64_t completion_handle;
};
static_assert(sizeof(MountReply) == 16);

// ---- mount points
struct MountPointRecord {  // controls 0x242034 and 0x242038; the UTF-16 name follows at offset 24
    uint32_t flags;
    uint32_t name_bytes;
    uint64_t caller_logon_id;
    uint64_t logon_id;
};
static_assert(sizeof(MountPointRecord) == 24 && offsetof(MountPointRecord, caller_logon_id) == 8 &&
              offsetof(MountPointRecord, logon_id) == 16);

struct MountPointReply {  // control 0x242040; the UTF-16 name follows at offset 24
    uint16_t flags;
    uint16_t reserved2;
    uint32_t name_bytes;
    uint64_t reserved8;
    uint64_t logon_id;
};
static_assert(sizeof(MountPointReply) == 24 && offsetof(MountPointReply, name_bytes) == 4 &&
              offsetof(MountPointReply, logon_id) == 16);

struct MountPointQuery {  // input of control 0x242040
    uint64_t logon_id;
    uint32_t index;
};
static_assert(offsetof(MountPointQuery, index) == 8);
constexpr uint32_t kMountPointQueryBytes = 12;

// Driver's mount-point flag word.
constexpr uint32_t MP_GLOBAL = 0x1;
constexpr uint32_t MP_NETWORK = 0x2;
constexpr uint32_t MP_SHARE_LINK = 0x40;
constexpr uint32_t MP_DRIVER_LETTER = 0x100;
constexpr uint32_t MP_DRIVER_LETTER2 = 0x200;

// ---- requests (the 136 bytes at offset 16 of the exchange record)
enum RequestType : uint16_t {
    REQ_CREATE = 1,
    REQ_CLOSE = 2,
    REQ_VOLUME_SIZE = 3,
    REQ_VOLUME_INFO = 4,
    REQ_LIST_DIRECTORY = 5,
    REQ_READ = 6,
    REQ_WRITE = 7,
    REQ_QUERY_INFO = 8,
    REQ_SET_ATTRIBUTES = 9,
    REQ_SET_SIZE = 10,
    REQ_RENAME = 11,
    REQ_CAN_DELETE = 12,
    REQ_SET_LABEL = 13,
    REQ_LIST_STREAMS = 14,
    REQ_GET_SECURITY = 15,
    REQ_SET_SECURITY = 16,
    REQ_OPTIONAL_17 = 17,
    REQ_OPTIONAL_18 = 18,
    REQ_CLEANUP = 19,
    REQ_OPTIONAL_20 = 20,
    REQ_LIST_HARD_LINKS = 21,
    REQ_OPTIONAL_22 = 22,
    REQ_FS_CONTROL = 23,
    REQ_QUOTA_QUERY = 24,
    REQ_QUOTA_SET = 25,
    REQ_OPTIONAL_26 = 26,
    REQ_OPTIONAL_27 = 27,
};
constexpr uint16_t SUB_VOLUME = 1;  // sub-type of types 1, 2, 3 and 19: the volume itself
constexpr uint16_t SUB_FILE = 2;    // a file

// Create dispositions.
constexpr uint16_t FILE_SUPERSEDE = 0, FILE_OPEN = 1, FILE_CREATE = 2, FILE_OPEN_IF = 3, FILE_OVERWRITE = 4,
                   FILE_OVERWRITE_IF = 5;
// Close flags.
constexpr uint32_t CLOSE_MODIFIED = 0x1, CLOSE_WRITE_TIME = 0x2, CLOSE_ACCESS_TIME = 0x4, CLOSE_DELETE = 0x8;
// Kernel handle flag set in create outputs.
constexpr uint32_t KERNEL_HANDLE_FLAG = 0x80000000u;
// File attributes.
constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1, FILE_ATTRIBUTE_DIRECTORY = 0x10,
                   FILE_ATTRIBUTE_ARCHIVE = 0x20, FILE_ATTRIBUTE_NORMAL = 0x80;

struct RequestCommon {
    uint16_t type;
    uint16_t sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    uint8_t rest[112];
};

struct CreateRequest {
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;  // in: the open file's context or 0; out: the file context
    uint32_t create_options;
    uint32_t desired_access;
    uint16_t share_access;
    uint16_t disposition;
    uint16_t attributes;
    uint16_t reserved30;
    int64_t allocation_size;
    uint32_t reserved40;
    uint32_t name_bytes;  // with terminator
    uint64_t name;
    uint32_t reserved56;
    uint32_t security_bytes;  // version 2 and later
    uint64_t security;
    uint64_t reserved72;
    uint64_t ids;  // version 3 and later: pointer to {process id, thread id}
    uint8_t reserved88[48];
};
struct CreateReply {  // what the library writes over a create request
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    int64_t kernel_handle;
    uint32_t kernel_handle_flags;
    uint8_t reserved36[100];
};

struct CloseTimes {
    int64_t last_access;
    int64_t last_write;
};
struct CloseRequest {
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    int64_t allocation_size;  // -1: none
    uint32_t flags;           // CLOSE_*
    uint32_t reserved36[3];
    uint64_t times;  // CloseTimes*, read when version != 0
    uint8_t reserved56[80];
};

struct VolumeSizeRequest {
    uint16_t type, sub_type;
    uint32_t version;
    int64_t total_sectors;  // out
    int64_t free_sectors;   // out
    uint8_t reserved24[112];
};

struct VolumeInfoRequest {
    uint16_t type, sub_type;
    uint32_t want_label;  // non-zero: the label is wanted
    uint32_t volume_id;   // out
    uint32_t reserved12[8];
    uint32_t label_bytes;  // out
    uint64_t label;        // char16_t buffer of at least 64 bytes
    uint8_t reserved56[80];
};

struct ListingRequest {
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t handle_context;
    uint32_t skip_count;
    uint32_t reserved20;
    uint32_t info_class;
    uint32_t flags;  // 0x1 restart, 0x2 single entry, 0x4 index specified
    uint32_t reserved32[3];
    uint32_t buffer_bytes;  // in: room; out: bytes written
    uint64_t buffer;
    uint32_t reserved56;
    uint32_t name_bytes;
    uint64_t name;
    uint8_t reserved72[64];
};

struct ReadRequest {
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    int64_t position;
    uint32_t length;
    uint32_t reserved36[2];
    uint32_t bytes_read;  // out
    uint64_t buffer;
    uint8_t reserved56[80];
};

struct WriteRequest {
    uint16_t type, sub_type;
    uint32_t version;
    union {
        uint64_t file_context;   // in
        uint32_t bytes_written;  // out
    };
    uint64_t handle_context;
    uint64_t position;
    uint32_t length;
    uint32_t reserved36[3];
    uint64_t buffer;
    uint8_t reserved56[80];
};

// The output record of an information query (type 8).
struct FileInfoRecord {
    int64_t creation_time;
    int64_t last_access_time;
    int64_t last_write_time;
    int64_t change_time;
    int64_t end_of_file;
    int64_t allocation_size;
    int64_t file_id;
    uint32_t attributes;
    uint32_t link_count;
};
static_assert(sizeof(FileInfoRecord) == 64 && offsetof(FileInfoRecord, attributes) == 56);

struct InfoRequest {
    uint16_t type, sub_type;
    uint32_t version;
    union {
        uint64_t directory_context;  // in
        uint16_t name_lengths[4];    // out: [0] short name bytes (offset 8), [1] long name bytes (offset 10)
    };
    uint64_t handle_context;
    uint16_t name_bytes;
    uint16_t flags;  // 0x1 short name wanted, 0x2 long name wanted
    uint32_t reserved28[5];
    uint64_t output;  // FileInfoRecord*
    uint64_t reserved56;
    uint64_t name;
    uint32_t reserved72;
    uint16_t directory_bytes;
    uint16_t reserved78;
    uint64_t directory;
    uint32_t reserved88;
    uint32_t length92;  // out: the short name's bytes (flag 0x1) or the long name's
    uint64_t buffer96;  // the short-name buffer with flag 0x1, else the long-name buffer
    uint32_t reserved104;
    uint32_t length108;  // out: the long name's bytes when flag 0x1
    uint64_t buffer112;  // the long-name buffer when flag 0x1
    uint8_t reserved120[16];
};

struct BasicInfo {  // pointed to by a set-attributes request
    int64_t creation_time;
    int64_t last_access_time;
    int64_t last_write_time;
    int64_t change_time;
    uint32_t attributes;
    uint32_t reserved;
};
static_assert(sizeof(BasicInfo) == 40 && offsetof(BasicInfo, attributes) == 32);

struct SetAttributesRequest {
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    uint32_t reserved24[6];
    uint64_t info;  // BasicInfo*
    uint8_t reserved56[80];
};

struct SetSizeRequest {
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    int64_t allocation_size;  // -1: unchanged
    int64_t end_of_file;      // -1: unchanged
    uint8_t reserved40[96];
};

struct NameRequest {  // rename (11, name with terminator) and set label (13, 16-bit length)
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    uint32_t reserved24[5];
    uint32_t name_bytes;
    uint64_t name;
    uint8_t reserved56[80];
};

struct BufferRequest {  // stream (14) and hard-link (21) listings: buffer length in/out and buffer
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    uint32_t reserved24[5];
    uint32_t buffer_bytes;
    uint64_t buffer;
    uint8_t reserved56[80];
};

struct QuotaRequest {  // quota query (24) and quota set (25)
    uint16_t type, sub_type;
    uint32_t version;
    uint64_t file_context;
    uint64_t handle_context;
    uint32_t flags;           // 24: 0x1 restart the scan, 0x2 return a single entry
    uint32_t sid_list_bytes;  // 24: the SIDs asked for, as FILE_GET_QUOTA_INFORMATION records; 0: every one
    uint64_t sid_list;
    uint32_t reserved40;
    uint32_t buffer_bytes;  // 24: in the room, out the bytes written; 25: the records' length
    uint64_t buffer;        // FILE_QUOTA_INFORMATION records
    uint8_t reserved56[80];
};

struct FsControlRequest {
    uint16_t type, sub_type;
    uint32_t version;
    uint32_t control_code;
    uint32_t reserved12;
    uint64_t file_context;
    uint64_t handle_context;
    uint32_t reserved32[3];
    uint32_t input_bytes;
    uint64_t input;
    uint32_t reserved56;
    uint32_t output_bytes;  // in: room; out: bytes returned
    uint64_t output;
    uint8_t reserved72[64];
};

union Request {
    RequestCommon common;
    CreateRequest create;
    CreateReply create_reply;
    CloseRequest close;
    VolumeSizeRequest volume_size;
    VolumeInfoRequest volume_info;
    ListingRequest listing;
    ReadRequest read;
    WriteRequest write;
    InfoRequest info;
    SetAttributesRequest set_attributes;
    SetSizeRequest set_size;
    NameRequest name;
    BufferRequest buffer;
    QuotaRequest quota;
    FsControlRequest fs_control;
    uint8_t bytes[136];
};
static_assert(sizeof(Request) == 136);

// One per worker; the input of every exchange (control 0x222007).
struct ExchangeRecord {
    uint32_t status;       // status of the previous request
    uint32_t buffer_size;  // the worker's data buffer (one page)
    uint64_t buffer;
    Request request;
};
static_assert(sizeof(ExchangeRecord) == 152 && offsetof(ExchangeRecord, request) == 16);

// ---- offsets the Parts fix, per request type
#define ORVO_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)
ORVO_AT(RequestCommon, sub_type, 2);
ORVO_AT(RequestCommon, version, 4);
ORVO_AT(RequestCommon, file_context, 8);
ORVO_AT(RequestCommon, handle_context, 16);
ORVO_AT(CreateRequest, create_options, 16);
ORVO_AT(CreateRequest, desired_access, 20);
ORVO_AT(CreateRequest, share_access, 24);
ORVO_AT(CreateRequest, disposition, 26);
ORVO_AT(CreateRequest, attributes, 28);
ORVO_AT(CreateRequest, allocation_size, 32);
ORVO_AT(CreateRequest, name_bytes, 44);
ORVO_AT(CreateRequest, name, 48);
ORVO_AT(CreateRequest, security_bytes, 60);
ORVO_AT(CreateRequest, security, 64);
ORVO_AT(CreateRequest, ids, 80);
ORVO_AT(CreateReply, handle_context, 16);
ORVO_AT(CreateReply, kernel_handle, 24);
ORVO_AT(CreateReply, kernel_handle_flags, 32);
ORVO_AT(CloseRequest, allocation_size, 24);
ORVO_AT(CloseRequest, flags, 32);
ORVO_AT(CloseRequest, times, 48);
ORVO_AT(VolumeSizeRequest, total_sectors, 8);
ORVO_AT(VolumeSizeRequest, free_sectors, 16);
ORVO_AT(VolumeInfoRequest, want_label, 4);
ORVO_AT(VolumeInfoRequest, volume_id, 8);
ORVO_AT(VolumeInfoRequest, label_bytes, 44);
ORVO_AT(VolumeInfoRequest, label, 48);
ORVO_AT(ListingRequest, handle_context, 8);
ORVO_AT(ListingRequest, skip_count, 16);
ORVO_AT(ListingRequest, info_class, 24);
ORVO_AT(ListingRequest, flags, 28);
ORVO_AT(ListingRequest, buffer_bytes, 44);
ORVO_AT(ListingRequest, buffer, 48);
ORVO_AT(ListingRequest, name_bytes, 60);
ORVO_AT(ListingRequest, name, 64);
ORVO_AT(ReadRequest, position, 24);
ORVO_AT(ReadRequest, length, 32);
ORVO_AT(ReadRequest, bytes_read, 44);
ORVO_AT(ReadRequest, buffer, 48);
ORVO_AT(WriteRequest, bytes_written, 8);
ORVO_AT(WriteRequest, position, 24);
ORVO_AT(WriteRequest, length, 32);
ORVO_AT(WriteRequest, buffer, 48);
ORVO_AT(InfoRequest, directory_context, 8);
ORVO_AT(InfoRequest, name_bytes, 24);
ORVO_AT(InfoRequest, flags, 26);
ORVO_AT(InfoRequest, output, 48);
ORVO_AT(InfoRequest, name, 64);
ORVO_AT(InfoRequest, directory_bytes, 76);
ORVO_AT(InfoRequest, directory, 80);
ORVO_AT(InfoRequest, length92, 92);
ORVO_AT(InfoRequest, buffer96, 96);
ORVO_AT(InfoRequest, length108, 108);
ORVO_AT(InfoRequest, buffer112, 112);
ORVO_AT(SetAttributesRequest, info, 48);
ORVO_AT(SetSizeRequest, allocation_size, 24);
ORVO_AT(SetSizeRequest, end_of_file, 32);
ORVO_AT(NameRequest, name_bytes, 44);
ORVO_AT(NameRequest, name, 48);
ORVO_AT(BufferRequest, buffer_bytes, 44);
ORVO_AT(BufferRequest, buffer, 48);
ORVO_AT(FsControlRequest, control_code, 8);
ORVO_AT(FsControlRequest, file_context, 16);
ORVO_AT(FsControlRequest, handle_context, 24);
ORVO_AT(FsControlRequest, input_bytes, 44);
ORVO_AT(FsControlRequest, input, 48);
ORVO_AT(FsControlRequest, output_bytes, 60);
ORVO_AT(FsControlRequest, output, 64);
#undef ORVO_AT
static_assert(sizeof(CreateRequest) == 136 && sizeof(CreateReply) == 136 && sizeof(CloseRequest) == 136 &&
              sizeof(VolumeSizeRequest) == 136 && sizeof(VolumeInfoRequest) == 136 &&
              sizeof(ListingRequest) == 136 && sizeof(ReadRequest) == 136 && sizeof(WriteRequest) == 136 &&
              sizeof(InfoRequest) == 136 && sizeof(SetAttributesRequest) == 136 &&
              sizeof(SetSizeRequest) == 136 && sizeof(NameRequest) == 136 && sizeof(BufferRequest) == 136 &&
              sizeof(FsControlRequest) == 136);

// ---- buffer cache (storage mode 2)
struct CacheCommand {   // the shared one-page command block
    int32_t operation;  // 1 commit, 2 decommit
    uint32_t size;
    uint64_t address;
};
static_assert(sizeof(CacheCommand) == 16 && offsetof(CacheCommand, address) == 8);
constexpr int32_t CACHE_COMMIT = 1, CACHE_DECOMMIT = 2;

struct CacheHandleRecord {  // handed to the driver with control 0x92338
    int64_t request_event;
    int64_t completion_event;
    int64_t region_size;
    uint64_t command_block;
};
static_assert(sizeof(CacheHandleRecord) == 32);

}  // namespace orvo::driver
