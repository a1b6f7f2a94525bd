// Golden bytes of the driver protocol's records: each record is filled field by field and compared with
// the bytes the driver expects at each offset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/driver/protocol.h"

namespace {

using namespace orvo::driver;

// Writes the record's memory as lower-case hex in address order, padding included, so byte offset
// n begins at character 2n. Numbers read low byte first: 520, which is 0x208, becomes 0802 in a
// two-byte field.
template <class T>
std::string hex(const T& record) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof(T); ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The comparison covers the whole record, so a field that changes width or place fails it, and so
// does a change in total size. The expected text adds up to 40 bytes.
TEST(DriverProtocol, MountRecordBytes) {
    MountRecord r{};
    r.timeout_ms = 50000;  // 0xC350
    r.max_name_bytes = 520;
    r.max_path_bytes = 0xFFFE;
    r.setting = 0x1234;
    r.capabilities = 0x404683;
    r.fs_name_bytes = 8;
    // Copies four UTF-16 units of two bytes without the terminator, which is why the length field
    // says 8. The other 12 bytes of the name keep the zeros from the initialisation.
    std::memcpy(r.fs_name, u"ORVO", 8);
    EXPECT_EQ(hex(r),
              "50c30000"  // time-out
              "0802"      // name bytes
              "feff"      // path bytes
              "34120000"  // setting
              "83464000"  // capabilities
              "0800"      // name length
              "4f0052005600"
              "4f00000000000000000000000000"  // "ORVO" in 20 bytes
              "0000");
}

TEST(DriverProtocol, StorageCreateRecordBytes) {
    StorageCreateRecord r{};
    r.device_type = FILE_DEVICE_DISK;
    r.flags1 = 0x5;
    r.flags2 = 0x3;
    r.sector_size = 512;
    r.extra_length = 0;
    r.product_id_length = 17;
    // The first three parts are integers and appear byte-reversed, 0x5566 as 6655, while the last
    // eight are single bytes and keep their written order.
    r.guid = Guid{0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
    EXPECT_EQ(hex(r),
              "07000000"
              "0500"
              "0300"
              "00020000"
              "0000"
              "1100"
              "4433221166558877"
              "99aabbccddeeff00");
}

TEST(DriverProtocol, ExchangeRecordWithACreateRequest) {
    ExchangeRecord e{};
    e.status = 87;
    e.buffer_size = 4096;
    e.buffer = 0x1122334455667788;
    CreateRequest& c = e.request.create;
    c.type = REQ_CREATE;
    c.sub_type = SUB_FILE;
    c.version = 3;
    c.file_context = 0xAA;
    c.create_options = 0x40;
    c.desired_access = 0x120089;
    c.share_access = 7;
    c.disposition = FILE_OPEN_IF;
    c.attributes = 0x80;
    c.allocation_size = 0x1000;
    c.name_bytes = 14;
    c.name = 0xBB;
    c.security_bytes = 20;
    c.security = 0xCC;
    c.ids = 0xDD;
    std::string h = hex(e);
    ASSERT_EQ(h.size(), 152u * 2);
    EXPECT_EQ(h.substr(0, 32),
              "5700000000100000"
              "8877665544332211");
    // The request at offset 16.
    std::string r = h.substr(32);
    // Positions count hex digits from the start of the request, two to a byte, so character 16 is
    // offset 8. Ranges left out, such as offsets 40 to 43, are not checked.
    EXPECT_EQ(r.substr(0, 16), "0100020003000000");
    EXPECT_EQ(r.substr(16, 16), "aa00000000000000");
    EXPECT_EQ(r.substr(32, 16), "4000000089001200");
    EXPECT_EQ(r.substr(48, 16), "0700030080000000");
    EXPECT_EQ(r.substr(64, 16), "0010000000000000");
    EXPECT_EQ(r.substr(88, 8), "0e000000");            // offset 44
    EXPECT_EQ(r.substr(96, 16), "bb00000000000000");   // offset 48
    EXPECT_EQ(r.substr(120, 8), "14000000");           // offset 60
    EXPECT_EQ(r.substr(128, 16), "cc00000000000000");  // offset 64
    EXPECT_EQ(r.substr(160, 16), "dd00000000000000");  // offset 80
    // The reply the library writes over it.
    e.request.create_reply.handle_context = 0xEE;
    e.request.create_reply.kernel_handle = 0;
    e.request.create_reply.kernel_handle_flags = KERNEL_HANDLE_FLAG;
    // The request and its reply overlap, so the dump has to be taken again. The handle context now
    // lies at offset 16, where the create options and desired access were, and the flags at offset
    // 32, over the low half of the allocation size.
    r = hex(e).substr(32);
    EXPECT_EQ(r.substr(32, 16), "ee00000000000000");
    EXPECT_EQ(r.substr(64, 8), "00000080");
}

TEST(DriverProtocol, ReadWriteAndInfoFields) {
    Request q{};
    q.read.position = 0x0102030405060708;
    q.read.length = 0x10;
    q.read.bytes_read = 0x20;
    q.read.buffer = 0x30;
    std::string h = hex(q);
    EXPECT_EQ(h.substr(48, 16), "0807060504030201");
    EXPECT_EQ(h.substr(64, 8), "10000000");
    EXPECT_EQ(h.substr(88, 8), "20000000");
    EXPECT_EQ(h.substr(96, 16), "3000000000000000");
    // A fresh Request for this group and the next keeps bytes of an earlier overlapping layout out
    // of the dump.
    Request w{};
    w.write.file_context = 0xFFFFFFFFFFFFFFFF;
    w.write.bytes_written = 5;  // the reply overwrites the low half of the file context
    EXPECT_EQ(hex(w).substr(16, 16), "05000000ffffffff");
    Request i{};
    i.info.name_lengths[0] = 0x18;
    i.info.name_lengths[1] = 0x208;
    i.info.name_bytes = 6;
    i.info.flags = 3;
    i.info.directory_bytes = 2;
    i.info.length92 = 0x18;
    i.info.length108 = 0x20;
    h = hex(i);
    EXPECT_EQ(h.substr(16, 8), "18000802");
    EXPECT_EQ(h.substr(48, 8), "06000300");
    EXPECT_EQ(h.substr(152, 4), "0200");      // offset 76
    EXPECT_EQ(h.substr(184, 8), "18000000");  // offset 92
    EXPECT_EQ(h.substr(216, 8), "20000000");  // offset 108
}

TEST(DriverProtocol, MountPointRecordsAndCacheRecords) {
    // The values are given by position, so the order of the fields is checked along with their
    // widths. The two 64-bit values differ in their low half, which is stored first.
    MountPointRecord m{0x43, 4, 0x0000000100000005, 0x0000000100000006};
    EXPECT_EQ(hex(m),
              "43000000"
              "04000000"
              "0500000001000000"
              "0600000001000000");
    MountPointReply p{};
    p.flags = 0x102;
    p.name_bytes = 8;
    p.logon_id = 9;
    EXPECT_EQ(hex(p),
              "0201"
              "0000"
              "08000000"
              "0000000000000000"
              "0900000000000000");
    CacheCommand c{CACHE_DECOMMIT, 0x2000, 0x7f0000001000};
    EXPECT_EQ(hex(c),
              "02000000"
              "00200000"
              "00100000007f0000");
    CacheHandleRecord h{0x100, 0x104, 0x10000, 0x5000};
    EXPECT_EQ(hex(h),
              "0001000000000000"
              "0401000000000000"
              "0000010000000000"
              "0050000000000000");
    MountPointQuery q{7, 2};
    // Compares 12 bytes, an eight-byte field and a four-byte one. sizeof can be larger, since
    // alignment may add bytes after the last field.
    EXPECT_EQ(hex(q).substr(0, kMountPointQueryBytes * 2),
              "0700000000000000"
              "02000000");
}

}  // namespace
