// Tests of the mount bridge over the driver stand-in: the event handlers answer the driver's requests from
// an in-memory operation table (with failures injected per operation), the argument rules of the mount
// entry, the errno table, the wildcard matcher, the file-system object's checks and the drive-letter
// fallback when every letter is taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "kvfs/filesystem/kvfs_filesystem.h"
#include "kvfs/umode/kvfsapi/kvfsapi.h"
#include "mount/kvfs_handlers.h"
#include "mount/kvfs_mount.h"
#include "mount/memory_table.h"
#include "mount/mount_seam.h"
#include "platform/desktop/message_box.h"
#include "platform/driver/stand_in_driver.h"
#include "platform/fuse_front/remove_entry.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "platform/services/logon.h"
#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::test {
namespace {

namespace drv = orvo::driver;
using kvfs::EKVFSError;
using kvfs::KvfsFileSystem;

const drv::Guid kGuid{0x0b0b0b0b, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// A stand-in driver with the product's service, and a file-system object mounted over the memory table.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::reg_clear();
        char tmpl[] = "/tmp/orvo-mount-drives.XXXXXX";
        drives_root_ = ::mkdtemp(tmpl);
        platform::set_drives_root(drives_root_);
        drv::StandInDriver::install_service(u"kvfs6", "kvfs6-Corvimount5", kGuid);
        drv::StandInDriver::instance().start(kGuid, u"kvfs6");
        {
            std::lock_guard lock(g_mem_mutex);
            g_mem.clear();
            g_fail.clear();
            g_calls.clear();
            g_mem["/"] = MemNode{true, "", 1000};
        }
        table_ = mem_table();
        bridge().fuse_ops = &table_;
        bridge().volume_name = u"Test volume";
    }
    void TearDown() override {
        try {
            fs_.DeleteStorage(1);
        } catch (...) {
        }
        drv::StandInDriver::instance().stop();
        std::string cmd = "rm -rf '" + drives_root_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << drives_root_;
        platform::reg_clear();
    }
    drv::KernelVolume& mount() {
        install_bridge_handlers(fs_);
        KvfsFileSystem::Initialize("Corvimount5");
        fs_.CreateStorage();
        fs_.Mount(50000);
        volume_ = drv::StandInDriver::instance().volume(static_cast<uint32_t>(fs_.StorageId()));
        EXPECT_TRUE(volume_);
        return *volume_;
    }
    static void fail(const char* op, int errno_value) {
        std::lock_guard lock(g_mem_mutex);
        g_fail[op] = -errno_value;
    }
    static void put(const std::string& path, bool dir, std::string data = "") {
        std::lock_guard lock(g_mem_mutex);
        g_mem[path] = MemNode{dir, std::move(data), 1000};
    }
    static bool exists(const std::string& path) {
        std::lock_guard lock(g_mem_mutex);
        return g_mem.count(path) > 0;
    }
    static int calls(const std::string& op) {
        std::lock_guard lock(g_mem_mutex);
        return g_calls[op];
    }

    std::string drives_root_;
    fuse_operations table_{};
    KvfsFileSystem fs_;
    std::shared_ptr<drv::KernelVolume> volume_;
};

constexpr uint32_t kRW = 0x120089 | 0x120116;

// The names of one listing request of class 1 on an open folder; a request that ends with ERROR_MORE_DATA
// writes the fixed part only.
std::vector<std::u16string> listed_names(drv::KernelVolume& v, drv::KernelFile& d, uint32_t flags,
                                         const std::u16string& mask, uint32_t room, uint32_t* status) {
    std::vector<uint8_t> out(room + 8);
    uint32_t written = 0;
    *status = v.list_directory(d, 1, flags, mask, out.data(), room, &written);
    std::vector<std::u16string> names;
    for (uint32_t pos = 0; *status == 0 && pos + 64 <= written;) {
        uint32_t next, bytes;
        std::memcpy(&next, out.data() + pos, 4);
        std::memcpy(&bytes, out.data() + pos + 60, 4);
        names.emplace_back(reinterpret_cast<const char16_t*>(out.data() + pos + 64), bytes / 2);
        if (!next) break;
        pos += next;
    }
    if (*status == orvo::win::ERROR_MORE_DATA) {
        EXPECT_EQ(written, 64u);
    }
    return names;
}

TEST_F(BridgeTest, FilesAreCreatedWrittenReadAndListed) {
    auto& v = mount();
    drv::KernelFile f;
    ASSERT_EQ(v.open(u"\\a.txt", drv::FILE_CREATE, kRW, 0, &f), 0u);
    uint32_t done = 0;
    ASSERT_EQ(v.write(f, 0, "hello", 5, &done), 0u);
    char buf[8] = {};
    ASSERT_EQ(v.read(f, 0, buf, 5, &done), 0u);
    EXPECT_EQ(std::string(buf, done), "hello");
    v.cleanup(f);
    EXPECT_EQ(v.close(f), 0u);

    put("/dir", true);
    put("/dir/.hidden", false, "x");
    drv::FileInfoRecord info{};
    ASSERT_EQ(v.query_info(u"\\dir\\.hidden", &info), 0u);
    EXPECT_EQ(info.attributes, 32u | 2u);
    EXPECT_EQ(v.query_info(u"\\nothing", &info), orvo::win::ERROR_FILE_NOT_FOUND);

    // A subfolder lists "." and ".." before its entries; the root lists neither.
    auto names = [&](const std::u16string& path) {
        drv::KernelFile d;
        EXPECT_EQ(v.open(path, drv::FILE_OPEN, 0x120089, 0x10, &d), 0u);
        uint32_t st = 0;
        std::vector<std::u16string> result = listed_names(v, d, 0x1, u"*", 4096, &st);
        EXPECT_EQ(st, 0u);
        listed_names(v, d, 0, u"", 4096, &st);
        EXPECT_EQ(st, orvo::win::ERROR_NO_MORE_FILES);
        v.cleanup(d);
        v.close(d);
        return result;
    };
    EXPECT_EQ(names(u"\\dir"), (std::vector<std::u16string>{u".", u"..", u".hidden"}));
    EXPECT_EQ(names(u"\\"), (std::vector<std::u16string>{u"a.txt", u"dir"}));
}

// Masks, DOS wildcards, a buffer too small for the first entry, and the end of a scan.
TEST_F(BridgeTest, ListingsFollowMasksAndKeepAnEntryThatDidNotFit) {
    auto& v = mount();
    put("/d", true);
    put("/d/a.txt", false, "1");
    put("/d/b.log", false, "2");
    drv::KernelFile d;
    ASSERT_EQ(v.open(u"\\d", drv::FILE_OPEN, 0x120089, 0x10, &d), 0u);
    auto first_names = [&](uint32_t flags, const std::u16string& mask, uint32_t room, uint32_t* status) {
        return listed_names(v, d, flags, mask, room, status);
    };
    uint32_t st = 0;
    EXPECT_EQ(first_names(0x1, u"*.txt", 4096, &st), std::vector<std::u16string>{u"a.txt"});
    EXPECT_EQ(first_names(0x1, u"<.TXT", 4096, &st), std::vector<std::u16string>{u"a.txt"});
    EXPECT_EQ(first_names(0x1, u"*.*", 4096, &st),
              (std::vector<std::u16string>{u".", u"..", u"a.txt", u"b.log"}));
    EXPECT_EQ(first_names(0, u"", 4096, &st), std::vector<std::u16string>{});
    EXPECT_EQ(st, orvo::win::ERROR_NO_MORE_FILES);
    first_names(0x1, u"x*", 4096, &st);
    EXPECT_EQ(st, orvo::win::ERROR_FILE_NOT_FOUND);
    // Room for the fixed part only: ERROR_MORE_DATA, and the next request delivers the kept entry.
    first_names(0x1, u"a*", 64, &st);
    EXPECT_EQ(st, orvo::win::ERROR_MORE_DATA);
    EXPECT_EQ(first_names(0, u"", 4096, &st), std::vector<std::u16string>{u"a.txt"});
    v.cleanup(d);
    v.close(d);
}

// Resuming a scan by name (flag 0x4): after the named entry, or, for a name the folder no longer holds,
// after where it would sort (letters without case); an entry after it that does not fit is kept.
TEST_F(BridgeTest, ListingsResumeAfterANameEvenWhenItIsGone) {
    auto& v = mount();
    // Listed in the daemon's order, by code point: "C", "a", "e".
    put("/r", true);
    for (const char* n : {"/r/a", "/r/C", "/r/e"}) put(n, false, "x");
    drv::KernelFile dir;
    auto list = [&](uint32_t flags, const std::u16string& name, uint32_t room, uint32_t* status) {
        return listed_names(v, dir, flags, name, room, status);
    };
    using Names = std::vector<std::u16string>;
    struct Case {
        std::u16string resume;
        Names expected;
        uint32_t status;
    };
    const Case cases[] = {
        {u"a", {u"e"}, 0},
        {u"C", {u"a", u"e"}, 0},
        {u"b", {u"e"}, 0},        // gone, between "a" and "e": nothing repeated
        {u"D", {u"a", u"e"}, 0},  // gone, between "C" and "a": nothing skipped
        {u"0", {u"C", u"a", u"e"}, 0},
        {u"z", {}, orvo::win::ERROR_FILE_NOT_FOUND},
    };
    ASSERT_EQ(v.open(u"\\r", drv::FILE_OPEN, 0x120089, 0x10, &dir), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resume.begin(), c.resume.end()));
        uint32_t st = 0;
        EXPECT_EQ(list(0x1 | 0x2, u"*", 4096, &st), Names{u"."});  // a scan with a mask, one entry
        EXPECT_EQ(list(0x4, c.resume, 4096, &st), c.expected);
        EXPECT_EQ(st, c.status);
    }
    // The first entry after a gone name does not fit: ERROR_MORE_DATA, then it comes first.
    uint32_t st = 0;
    list(0x1 | 0x2, u"*", 4096, &st);
    list(0x4, u"D", 64, &st);
    EXPECT_EQ(st, orvo::win::ERROR_MORE_DATA);
    EXPECT_EQ(list(0, u"", 4096, &st), (Names{u"a", u"e"}));
    v.cleanup(dir);
    v.close(dir);
}

// The option word of the mount: 0x20, and 0x8 with the mount flag; the driver receives it as capabilities
// 0x4000 and 0x400 beside those of the installed handlers.
TEST_F(BridgeTest, MountSendsTheOptionWord) {
    struct Case {
        int32_t mount_flag, options;
        uint32_t capabilities;
    };
    const Case cases[] = {{1, 0x28, 0x404683}, {0, 0x20, 0x404283}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount_flag);
        fs_.SetMountFlag(c.mount_flag);
        EXPECT_EQ(fs_.MountOptions(), c.options);
        mount();
        auto st = drv::StandInDriver::instance().state(static_cast<uint32_t>(fs_.StorageId()));
        ASSERT_TRUE(st && st->mount_record);
        EXPECT_EQ(st->mount_record->capabilities, c.capabilities);
        fs_.DeleteStorage(1);
    }
}

// Every failure of the table reaches the caller with its mapped code: none is reported as success.
TEST_F(BridgeTest, FailuresOfTheTableAreReportedWithTheirCodes) {
    auto& v = mount();
    put("/f", false, "0123456789");
    put("/d", true);
    drv::KernelFile f;

    fail("mkdir", 13);  // EACCES -> 5, and no handle
    EXPECT_EQ(v.open(u"\\newdir", drv::FILE_CREATE, kRW, 0x10, &f), 5u);
    EXPECT_EQ(v.open_handle_count(), 0);

    fail("unlink", 16);  // EBUSY -> 170
    EXPECT_EQ(v.remove(u"\\f"), 170u);
    EXPECT_TRUE(exists("/f"));

    fail("rename", 18);  // EXDEV -> 17
    EXPECT_EQ(v.rename(u"\\f", u"\\g"), 17u);
    EXPECT_TRUE(exists("/f"));

    ASSERT_EQ(v.open(u"\\f", drv::FILE_OPEN, kRW, 0, &f), 0u);
    fail("ftruncate", 28);  // ENOSPC -> 112
    EXPECT_EQ(v.set_size(f, -1, 2), 112u);
    fail("utimens", 1);  // EPERM -> 5
    drv::BasicInfo times{};
    times.last_write_time = 132000000000000000LL;
    EXPECT_EQ(v.set_basic_info(f, times), 5u);
    fail("read", 5);  // EIO -> 1117
    char buf[4];
    uint32_t done = 0;
    EXPECT_EQ(v.read(f, 0, buf, 4, &done), 1117u);
    v.cleanup(f);
    v.close(f);

    // A folder that cannot be opened is not reported empty.
    fail("opendir", 13);
    drv::KernelFile d;
    ASSERT_EQ(v.open(u"\\d", drv::FILE_OPEN, 0x120089, 0x10, &d), 0u);
    EXPECT_EQ(v.is_directory_empty(d), 5u);
    v.cleanup(d);
    v.close(d);

    fail("getattr", 13);
    drv::FileInfoRecord info{};
    EXPECT_EQ(v.query_info(u"\\f", &info), 5u);
}

TEST_F(BridgeTest, DeleteRenameAndSizeChangesReachTheTable) {
    auto& v = mount();
    put("/f", false, "0123456789");
    put("/d", true);
    drv::KernelFile f;
    ASSERT_EQ(v.open(u"\\f", drv::FILE_OPEN, kRW, 0, &f), 0u);
    EXPECT_EQ(v.set_size(f, -1, 4), 0u);
    v.cleanup(f);
    v.close(f);
    {
        std::lock_guard lock(g_mem_mutex);
        EXPECT_EQ(g_mem["/f"].data, "0123");
    }
    EXPECT_EQ(v.rename(u"\\f", u"\\d\\g"), 0u);
    EXPECT_TRUE(exists("/d/g"));
    EXPECT_FALSE(exists("/f"));
    drv::KernelFile d;
    ASSERT_EQ(v.open(u"\\d", drv::FILE_OPEN, 0x120089, 0x10, &d), 0u);
    EXPECT_EQ(v.is_directory_empty(d), orvo::win::ERROR_DIR_NOT_EMPTY);
    v.cleanup(d);
    v.close(d);
    EXPECT_EQ(v.remove(u"\\d\\g"), 0u);
    EXPECT_FALSE(exists("/d/g"));
    EXPECT_EQ(v.remove(u"\\d"), 0u);
    EXPECT_FALSE(exists("/d"));

    int64_t total = 0, free = 0;
    EXPECT_EQ(v.volume_size(&total, &free), 0u);
    EXPECT_EQ(total, 1000 * 4096 / 512);
    EXPECT_EQ(free, 500 * 4096 / 512);
    uint32_t id = 0;
    std::u16string label;
    EXPECT_EQ(v.volume_info(&id, &label), 0u);
    EXPECT_EQ(id, 0xABCDu);
    EXPECT_EQ(label, u"Test volume");
}

// An open without data access (a delete, an attribute change) opens no content in the table; a read through
// a later handle of the same file opens it then, once, and the last close releases it. The open tells the
// handle the kind of what it opened.
TEST_F(BridgeTest, AnOpenWithoutDataAccessOpensTheContentOnlyWhenItIsRead) {
    auto& v = mount();
    put("/f", false, "abc");
    put("/g", false, "x");
    put("/d", true);
    constexpr uint32_t kDeleteOnly = 0x10000 | 0x100080;
    drv::KernelFile del, reader;
    ASSERT_EQ(v.open(u"\\f", drv::FILE_OPEN, kDeleteOnly, 0, &del), 0u);
    EXPECT_EQ(del.attributes & drv::FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(calls("open"), 0);
    ASSERT_EQ(v.open(u"\\f", drv::FILE_OPEN, 0x120089, 0, &reader), 0u);
    char buf[4] = {};
    uint32_t done = 0;
    ASSERT_EQ(v.read(reader, 0, buf, 3, &done), 0u);
    EXPECT_EQ(std::string(buf, done), "abc");
    ASSERT_EQ(v.read(reader, 1, buf, 2, &done), 0u);
    EXPECT_EQ(calls("open"), 1);
    for (drv::KernelFile* f : {&del, &reader}) {
        v.cleanup(*f);
        EXPECT_EQ(v.close(*f), 0u);
    }
    EXPECT_EQ(calls("release"), 1);

    EXPECT_EQ(v.remove(u"\\g"), 0u);  // a delete alone never opens the content
    EXPECT_FALSE(exists("/g"));
    EXPECT_EQ(calls("open"), 1);
    EXPECT_EQ(calls("release"), 1);

    drv::KernelFile d;
    ASSERT_EQ(v.open(u"\\d", drv::FILE_OPEN, kDeleteOnly, 0, &d), 0u);
    EXPECT_NE(d.attributes & drv::FILE_ATTRIBUTE_DIRECTORY, 0u);
    v.cleanup(d);
    v.close(d);
    EXPECT_TRUE(exists("/d"));
}

// A handle opened without data access opens the content for reading at its first read, so that a file that
// is only read is never taken for written (and sent again); its first write opens it for writing.
TEST_F(BridgeTest, AHandleWithoutDataAccessOpensTheContentAsItIsFirstUsed) {
    auto& v = mount();
    put("/f", false, "abc");
    put("/g", false, "x");
    constexpr uint32_t kAttributesOnly = 0x100000 | 0x80;
    drv::KernelFile reader, writer;
    ASSERT_EQ(v.open(u"\\f", drv::FILE_OPEN, kAttributesOnly, 0, &reader), 0u);
    char buf[4] = {};
    uint32_t done = 0;
    ASSERT_EQ(v.read(reader, 0, buf, 3, &done), 0u);
    EXPECT_EQ(std::string(buf, done), "abc");
    EXPECT_EQ(calls("open"), 1);
    EXPECT_EQ(calls("open for writing"), 0);
    ASSERT_EQ(v.open(u"\\g", drv::FILE_OPEN, kAttributesOnly, 0, &writer), 0u);
    ASSERT_EQ(v.write(writer, 0, "y", 1, &done), 0u);
    EXPECT_EQ(calls("open"), 2);
    EXPECT_EQ(calls("open for writing"), 1);
    for (drv::KernelFile* f : {&reader, &writer}) {
        v.cleanup(*f);
        EXPECT_EQ(v.close(*f), 0u);
    }
}

// Only rights that may change a file open it for writing: read control and synchronize, which every open
// carries, leave a reader a reader (a reader taken for a writer would turn an upload into a stream it cannot
// read, and keep its rows as written).
TEST_F(BridgeTest, OnlyWriteRightsOpenAFileForWriting) {
    auto& v = mount();
    put("/f", false, "abc");
    struct Case {
        const char* what;
        uint32_t access;
        bool writes;
    };
    const Case cases[] = {
        {"a read (read data, attributes, read control, synchronize)", 0x120089, false},
        {"generic read and synchronize", 0x80000000u | 0x100000, false},
        {"read data and read control", 0x20001, false},
        {"read and write", kRW, true},
        {"write data and synchronize", 0x100002, true},
        {"append data", 0x4, true},
        {"generic write", 0x40000000u, true},
        {"write attributes and read data", 0x101, true},
    };
    int writers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drv::KernelFile f;
        ASSERT_EQ(v.open(u"\\f", drv::FILE_OPEN, c.access, 0, &f), 0u);
        if (c.writes) ++writers;
        EXPECT_EQ(calls("open for writing"), writers);
        v.cleanup(f);
        EXPECT_EQ(v.close(f), 0u);
    }
}

// A program that opens a file while rm removes it (after the removal's checks, before its close) shares the
// driver's node of the file: the file still goes at once, as on a local disk, so that the folder is empty
// for the rmdir that follows; the program keeps it under no name, and its close deletes nothing (not a file
// made at the name meanwhile).
TEST_F(BridgeTest, AFileOpenedWhileItIsRemovedGoesAtOnce) {
    auto& v = mount();
    put("/d", true);
    put("/d/f", false, "abc");
    drv::KernelFile reader;
    bool opened = false;
    int unnamed = 0;
    auto open_reader = [&] {
        if (std::exchange(opened, true)) return;
        EXPECT_EQ(v.open(u"\\d\\f", drv::FILE_OPEN, 0x120089, 0, &reader), 0u);
    };
    EXPECT_EQ(fuse_front::remove_entry(
                  v, u"\\d\\f", false, [&] { ++unnamed; }, open_reader),
              0);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(exists("/d/f")) << "the removal was left to the reader's close";
    EXPECT_EQ(unnamed, 1) << "the reader's entry was not unnamed";
    EXPECT_EQ(fuse_front::remove_entry(v, u"\\d", true, [] {}), 0) << "the folder is not empty";
    EXPECT_FALSE(exists("/d"));
    put("/d", true);
    put("/d/f", false, "new");
    v.cleanup(reader);
    EXPECT_EQ(v.close(reader), 0u);
    EXPECT_TRUE(exists("/d/f")) << "the reader's close deleted the file made at its old name";
}

TEST_F(BridgeTest, FileSystemObjectChecksItsState) {
    KvfsFileSystem other;
    try {
        other.Mount(1000);
        FAIL() << "mounted without handlers";
    } catch (const EKVFSError& e) {
        EXPECT_EQ(e.Code(), -1);
        EXPECT_NE(e.what_utf8().find("\"OnGetFileInfo\" not defined"), std::string::npos);
    }
    try {
        other.SetFileSystemName(u"ELEVENCHARS");
        FAIL();
    } catch (const EKVFSError& e) {
        EXPECT_EQ(e.Code(), 87);
    }
    other.SetFileSystemName(u"TENCHARS10");
    mount();
    try {
        fs_.SetOnReadFile(nullptr);
        FAIL() << "a handler was changed while a storage exists";
    } catch (const EKVFSError& e) {
        EXPECT_EQ(e.what_utf8(), "Storage is Active");
    }
    fs_.AddMountPoint(u"Q:", 0x10010000, nullptr);
    try {
        fs_.DeleteStorage(0);
        FAIL() << "deleted a storage with mount points without force";
    } catch (const EKVFSError& e) {
        EXPECT_EQ(e.Code(), 5);
    }
    fs_.DeleteStorage(1);
    EXPECT_FALSE(fs_.HasStorage());
    try {
        fs_.DeleteMountPoint(0);
        FAIL();
    } catch (const EKVFSError& e) {
        EXPECT_EQ(e.what_utf8(), "Storage is Not Active");
    }
}

// When every letter from Z to D is taken the entry reports it, claims nothing and leaves no storage.
TEST_F(BridgeTest, EveryLetterTakenIsReportedAndEnds) {
    ASSERT_TRUE(kvfs::kvfs_initialize("Corvimount5"));
    uint32_t other = 0;
    ASSERT_TRUE(kvfs::kvfs_create_storage(0, 16, 512, nullptr, &other));
    const std::string session =
        std::to_string(*platform::process_session_id(static_cast<uint32_t>(::getpid())));
    for (char16_t c = u'Z'; c >= u'D'; --c) {
        std::u16string letter{c, u':'};
        const std::u16string computer = platform::computer_name();
        drv::StandInDriver::instance().add_mount_point_directly(
            other, {0x1, letter + u";" + computer + u";Corvimount - vol", 0});
        drv::StandInDriver::instance().add_mount_point_directly(
            other, {0x1, letter + u";Corvimount;d-" + std::u16string(session.begin(), session.end()), 0});
    }
    platform::clear_recorded_message_boxes();
    std::vector<std::string> args{"orvo", "-f", "-id=d", "-volname=vol", "Z:", "Z:"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_operations table = mem_table();
    // Should a mount happen after all, it is ended instead of waiting for ever.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        request_unmount();
    }).detach();
    testing::internal::CaptureStdout();
    int result =
        kvfs_bridge_main(static_cast<int>(argv.size()), argv.data(), &table, kFuseOperationSlots, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out.find("CORVIMOUNT_CLAIM_MOUNTPOINT"), std::string::npos);
    auto boxes = platform::recorded_message_boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_NE(boxes.back().text.find(u"No drive letter"), std::u16string::npos);
    EXPECT_FALSE(file_system().HasStorage());
    EXPECT_EQ(drv::StandInDriver::instance().storage_ids(), std::vector<uint32_t>{other});
}

// Z: is another drive's: the entry claims Y: with its mount point in each logon session of the user (two
// here), asks statfs once, and only then says which letter it holds.
TEST_F(BridgeTest, ATakenLetterFallsBackToTheNextFreeOne) {
    ASSERT_TRUE(kvfs::kvfs_initialize("Corvimount5"));
    uint32_t other = 0;
    ASSERT_TRUE(kvfs::kvfs_create_storage(0, 16, 512, nullptr, &other));
    const std::u16string computer = platform::computer_name();
    const std::string session =
        std::to_string(*platform::process_session_id(static_cast<uint32_t>(::getpid())));
    const std::u16string drive_id = u"d-" + platform::utf8_to_utf16(session);
    drv::StandInDriver::instance().add_mount_point_directly(
        other, {0x1, u"Z:;" + computer + u";Corvimount - vol", 0});
    drv::StandInDriver::instance().add_mount_point_directly(other, {0x1, u"Z:;Corvimount;" + drive_id, 0});
    const uint64_t own = platform::process_logon_id(), second = own + 1;
    platform::set_logon_sessions({{own, platform::current_user_name()},
                                  {second, platform::current_user_name()},
                                  {own + 2, u"someone else"}});
    std::vector<std::string> args{"orvo", "-f", "-id=d", "-volname=vol", "Z:"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    fuse_operations table = mem_table();
    testing::internal::CaptureStdout();
    auto result = std::async(std::launch::async, [&] {
        return kvfs_bridge_main(static_cast<int>(argv.size()), argv.data(), &table, kFuseOperationSlots,
                                nullptr);
    });
    std::vector<drv::StoredMountPoint> held;
    for (int i = 0; i < 1000 && held.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (file_system().HasStorage())
            if (auto st =
                    drv::StandInDriver::instance().state(static_cast<uint32_t>(file_system().StorageId())))
                held = st->mount_points;
    }
    while (calls("statfs") == 0 &&
           result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    request_unmount();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string out = testing::internal::GetCapturedStdout();
    platform::set_logon_sessions({});
    EXPECT_EQ(result.get(), 0);
    EXPECT_NE(out.find(":Y:\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(":Z:"), std::string::npos) << out;
    ASSERT_EQ(held.size(), 2u);
    std::set<uint64_t> sessions;
    for (const auto& mp : held) {
        EXPECT_EQ(mp.name, u"Y:;Corvimount;" + drive_id);
        sessions.insert(mp.logon_id);
    }
    EXPECT_EQ(sessions, (std::set<uint64_t>{own, second}));
    EXPECT_GE(calls("statfs"), 1);  // the fallback asks once (the kernel may ask too, through the mount)
}

// A network share is not published here: a drive saved with one asked for mounts as a local drive, with a
// warning that says so (new drives cannot ask for it: the web API refuses the options).
TEST_F(BridgeTest, AStoredNetworkShareMountsAsALocalDriveWithAWarning) {
    for (const char* option : {"networkRead=true", "networkWrite=true"}) {
        SCOPED_TRACE(option);
        platform::clear_recorded_message_boxes();
        std::vector<std::string> args{"orvo", "-f", "-id=d", option, "-volname=vol", "Q:"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        fuse_operations table = mem_table();
        request_unmount();  // ends the mount as soon as it is up
        testing::internal::CaptureStderr();
        const int result = kvfs_bridge_main(static_cast<int>(argv.size()), argv.data(), &table,
                                            kFuseOperationSlots, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        reset_unmount_request();
        EXPECT_EQ(result, 0);
        EXPECT_NE(err.find("mounted as a local drive"), std::string::npos) << err;
        EXPECT_TRUE(platform::recorded_message_boxes().empty());
        EXPECT_FALSE(bridge().mount_network_read || bridge().mount_network_write);
    }
}

// What a program sees of names and attributes: the attribute rules of file information and listings (a
// mode of exactly 0100555 lists as read-only only, a file without the owner's write bit is read-only in its
// information, a name beginning with '.' is hidden), a label cut at 32 characters, a plain-name mask
// answered with one lookup, and the one named stream every file offers.
TEST_F(BridgeTest, AttributesLabelsExactNamesAndTheNamedStream) {
    bridge().volume_name = u"A volume name that is longer than thirty-two characters";
    auto& v = mount();
    put("/d", true);
    struct Case {
        const char* name;
        bool dir;
        uint16_t perms;
        uint32_t info_attributes, listed_attributes;
    };
    const Case cases[] = {
        {"plain", false, 0644, 0x20, 0x20}, {"locked", false, 0555, 0x1, 0x1},  // 0100555 exactly
        {"ro", false, 0444, 0x1, 0x20},     {".hidden", false, 0644, 0x22, 0x22},
        {"sub", true, 0755, 0x10, 0x10},    {".dot", true, 0755, 0x12, 0x12},
    };
    for (const Case& c : cases) {
        std::lock_guard lock(g_mem_mutex);
        g_mem[std::string("/d/") + c.name] = MemNode{c.dir, "x", 1000, c.perms};
    }
    drv::KernelFile dir;
    ASSERT_EQ(v.open(u"\\d", drv::FILE_OPEN, 0x120089, 0x10, &dir), 0u);
    std::vector<uint8_t> out(4096);
    uint32_t written = 0;
    ASSERT_EQ(v.list_directory(dir, 1, 0x1, u"*", out.data(), 4096, &written), 0u);
    std::map<std::u16string, uint32_t> listed;
    for (uint32_t pos = 0; pos + 64 <= written;) {
        uint32_t next, bytes, attributes;
        std::memcpy(&next, out.data() + pos, 4);
        std::memcpy(&attributes, out.data() + pos + 56, 4);
        std::memcpy(&bytes, out.data() + pos + 60, 4);
        listed[std::u16string(reinterpret_cast<const char16_t*>(out.data() + pos + 64), bytes / 2)] =
            attributes;
        if (!next) break;
        pos += next;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string name = platform::utf8_to_utf16(c.name);
        drv::FileInfoRecord info{};
        ASSERT_EQ(v.query_info(u"\\d\\" + name, &info), 0u);
        EXPECT_EQ(info.attributes, c.info_attributes);
        EXPECT_EQ(listed[name], c.listed_attributes);
    }
    v.cleanup(dir);
    v.close(dir);

    // A mask without wildcards is one lookup of that name, never a listing; the scan then ends.
    ASSERT_EQ(v.open(u"\\d", drv::FILE_OPEN, 0x120089, 0x10, &dir), 0u);
    uint32_t st = 0;
    fail("readdir", EIO);
    EXPECT_EQ(listed_names(v, dir, 0x1, u"plain", 4096, &st), std::vector<std::u16string>{u"plain"});
    EXPECT_EQ(st, 0u);
    EXPECT_TRUE(listed_names(v, dir, 0, u"", 4096, &st).empty());
    EXPECT_EQ(st, orvo::win::ERROR_NO_MORE_FILES);
    v.cleanup(dir);
    v.close(dir);

    uint32_t id = 0;
    std::u16string label;
    EXPECT_EQ(v.volume_info(&id, &label), 0u);
    EXPECT_EQ(label, u"A volume name that is longer tha");

    // Every file offers one named stream, ":com.corvimount.objectID", of 100 bytes.
    drv::KernelFile f;
    ASSERT_EQ(v.open(u"\\d\\plain", drv::FILE_OPEN, 0x120089, 0, &f), 0u);
    drv::Request r{};
    r.common.type = drv::REQ_LIST_STREAMS;
    r.buffer.file_context = f.file_context;
    r.buffer.handle_context = f.handle_context;
    r.buffer.buffer_bytes = 256;
    std::vector<uint8_t> streams(256);
    r.buffer.buffer = reinterpret_cast<uint64_t>(streams.data());
    ASSERT_EQ(v.submit(r), 0u);
    const std::u16string stream = u":com.corvimount.objectID";
    EXPECT_EQ(r.buffer.buffer_bytes, (24 + stream.size() * 2 + 7) & ~7u);
    uint32_t next = 1, bytes = 0;
    int64_t size = 0;
    std::memcpy(&next, streams.data(), 4);
    std::memcpy(&bytes, streams.data() + 4, 4);
    std::memcpy(&size, streams.data() + 8, 8);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(streams.data() + 24), bytes / 2), stream);
    EXPECT_EQ(size, 100);
    v.cleanup(f);
    v.close(f);
}

// ---------------------------------------------------------------- pure rules

TEST(MountArguments, OnlyTheExactReadOnlyOptionCounts) {
    struct Case {
        std::vector<std::string> args;
        bool read_only;
        std::u16string volume, id;
    };
    const Case cases[] = {
        {{"/opt/my-repo/orvo", "-f", "/mnt/my-repo"}, false, u"Corvimount", u""},
        {{"orvo", "-volname=team-r", "-id=a-r", "/mnt/x"}, false, u"team-r", u"a-r"},
        {{"orvo", "-r", "/mnt/x"}, true, u"Corvimount", u""},
        {{"orvo", "volname=V", "orvo=-r", "/mnt/-r"}, false, u"V", u""},
        {{"-r", "/mnt/x"}, false, u"Corvimount", u""},  // the program path is not an option
    };
    for (const auto& c : cases) {
        std::vector<std::string> copy = c.args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        MountArguments m = parse_mount_arguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(m.read_only, c.read_only) << c.args[1];
        EXPECT_EQ(m.volume_name, c.volume) << c.args[1];
        EXPECT_EQ(m.drive_id, c.id) << c.args[1];
        EXPECT_EQ(m.mount_path, c.args.back());
    }
    std::vector<std::string> flags{"orvo", "mountType=removable", "networkRead=true", "networkWrite=true",
                                   "Y:"};
    std::vector<char*> argv;
    for (auto& a : flags) argv.push_back(a.data());
    MountArguments m = parse_mount_arguments(static_cast<int>(argv.size()), argv.data());
    EXPECT_TRUE(m.removable && m.network_read && m.network_write);
    EXPECT_EQ(mount_directory("Y:"), platform::drives_root() + "/Y");
    EXPECT_EQ(mount_directory("/mnt/y"), "/mnt/y");
}

TEST(ErrnoTable, MapsKnownAndUnknownErrors) {
    const std::pair<int, uint32_t> cases[] = {{0, 0},    {2, 2},   {5, 1117}, {13, 5},   {17, 183},
                                              {39, 145}, {44, 31}, {-1, 31},  {125, 31}, {124, 4303}};
    for (auto [e, w] : cases) EXPECT_EQ(errno_to_win32(e), w) << e;
}

TEST(Wildcards, MatchLikeTheShell) {
    const std::tuple<const char16_t*, const char16_t*, bool> cases[] = {
        {u"*", u"anything", true},  {u"*.txt", u"A.TXT", true}, {u"*.txt", u"a.txt.bak", false},
        {u"a?c", u"abc", true},     {u"a?c", u"ac", false},     {u"<.TXT", u"name.txt", true},
        {u"name\"", u"name", true}, {u"x*", u"", false},        {u"", u"", true},
    };
    for (auto [mask, name, want] : cases) EXPECT_EQ(wildcard_match(mask, name, true), want);
    EXPECT_EQ(wide_to_utf8_path(u"\\a\\b"), "/a/b");
    EXPECT_EQ(wide_to_utf8_path(u"\\"), "/");
    EXPECT_EQ(filetime_to_unix(unix_to_filetime(1577934245)).tv_sec, 1577934245);
}

}  // namespace
}  // namespace orvo::test
