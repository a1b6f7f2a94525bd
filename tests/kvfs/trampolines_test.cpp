// Tests of the trampolines between the request layer and the events of KvfsFileSystem, with recording event
// handlers mounted on the driver stand-in: what a second open shares, the order of events around a rename of
// an open file and a deletion at the last close, and the status of a handler that throws.
#include <algorithm>
#include <stdexcept>

#include "kvfs/filesystem/kvfs_filesystem.h"
#include "test_app.h"

namespace kvfs_test {
namespace {

using namespace orvo::win;

// What the handlers saw, in order; each entry names the event and the file it was given.
std::mutex g_events_mutex;  // guards g_events, g_open_counts and g_throw
std::vector<std::string> g_events;
std::vector<int32_t> g_open_counts;  // the file info's open count at each close
enum class Throw { none, kvfs_error, runtime_error, integer };
Throw g_throw = Throw::none;
std::string g_fail_in;  // the one event ("rename", "open", "delete") that throws ERROR_ACCESS_DENIED

void fail_if(const std::string& event) {
    std::lock_guard lock(g_events_mutex);
    if (g_fail_in == event) throw EKVFSError(ERROR_ACCESS_DENIED);
}

std::string utf8(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out += static_cast<char>(*s == u'\\' ? '/' : *s);
    return out;
}

void note(const std::string& e) {
    std::lock_guard lock(g_events_mutex);
    g_events.push_back(e);
}

void maybe_throw() {
    Throw t;
    {
        std::lock_guard lock(g_events_mutex);
        t = g_throw;
    }
    switch (t) {
        case Throw::kvfs_error:
            throw EKVFSError(ERROR_ACCESS_DENIED);
        case Throw::runtime_error:
            throw std::runtime_error("out of luck");
        case Throw::integer:
            throw 7;
        case Throw::none:
            break;
    }
}

void on_file_info(KvfsFileSystem*, const char16_t* name, KvFsFileDetails* out) {
    maybe_throw();
    std::string n = utf8(name);
    const bool folder = n == "/" || n == "/d" || n == "/d2";
    out->exists = folder || n == "/f" || n == "/g" || n == "/d/log" || n == "/d2/log";
    out->attributes = folder ? 0x10 : 0x20;
    out->end_of_file = 10;
}
void on_open(KvfsFileSystem*, const char16_t* name, uint32_t, uint32_t, uint32_t, KvFsFileInfo*,
             KvFsHandleInfo*) {
    maybe_throw();
    note("open " + utf8(name));
    fail_if("open");
}
void on_close(KvfsFileSystem*, KvFsFileInfo* fi, KvFsHandleInfo*) {
    note("close " + utf8(fi->GetFileName()));
    std::lock_guard lock(g_events_mutex);
    g_open_counts.push_back(static_cast<KvFsFileInfoImpl*>(fi)->open_count);
}
void on_delete(KvfsFileSystem*, KvFsFileInfo* fi) {
    note("delete " + utf8(fi->GetFileName()));
    fail_if("delete");
}
void on_rename(KvfsFileSystem*, KvFsFileInfo* fi, const char16_t* to) {
    note("rename " + utf8(fi->GetFileName()) + " " + utf8(to));
    fail_if("rename");
}
void on_read(KvfsFileSystem*, KvFsFileInfo*, int64_t, void*, uint32_t length, uint32_t* done) {
    maybe_throw();
    *done = length;
}

class TrampolineTest : public InstalledDriverTest {
  protected:
    void SetUp() override {
        InstalledDriverTest::SetUp();
        {
            std::lock_guard lock(g_events_mutex);
            g_events.clear();
            g_open_counts.clear();
            g_throw = Throw::none;
            g_fail_in.clear();
        }
        fs.SetOnGetVolumeSize([](KvfsFileSystem*, int64_t* t, int64_t* f) { *t = *f = 1000; });
        fs.SetOnGetVolumeLabel([](KvfsFileSystem*, char16_t* l) { l[0] = 0; });
        fs.SetOnSetVolumeLabel([](KvfsFileSystem*, const char16_t*) {});
        fs.SetOnGetVolumeId([](KvfsFileSystem*, uint32_t* id) { *id = 1; });
        fs.SetOnCreateFile([](KvfsFileSystem*, const char16_t* n, uint32_t, uint32_t, uint32_t, KvFsFileInfo*,
                              KvFsHandleInfo*) { note("create " + utf8(n)); });
        fs.SetOnOpenFile(on_open);
        fs.SetOnCloseFile(on_close);
        fs.SetOnGetFileInfo(on_file_info);
        fs.SetOnEnumerateDirectory([](KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*,
                                      KvFsDirectoryEnumerationInfo*, const char16_t*, uint32_t, bool,
                                      KvFsDirEntry* out) { out->found = false; });
        fs.SetOnCloseDirectoryEnumeration(
            [](KvfsFileSystem*, KvFsFileInfo*, KvFsDirectoryEnumerationInfo*) {});
        fs.SetOnSetAllocationSize([](KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, int64_t) {});
        fs.SetOnSetEndOfFile([](KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, int64_t) {});
        fs.SetOnSetFileAttributes([](KvfsFileSystem*, KvFsFileInfo*, KvFsHandleInfo*, const int64_t*,
                                     const int64_t*, const int64_t*, const int64_t*, uint32_t) {});
        fs.SetOnCanFileBeDeleted([](KvfsFileSystem*, KvFsFileInfo* fi, KvFsHandleInfo*, bool* can) {
            note("can-delete " + utf8(fi->GetFileName()));
            *can = true;
        });
        fs.SetOnDeleteFile(on_delete);
        fs.SetOnRenameOrMoveFile(on_rename);
        fs.SetOnReadFile(on_read);
        fs.SetOnWriteFile(
            [](KvfsFileSystem*, KvFsFileInfo* fi, int64_t, const void*, uint32_t length, uint32_t* done) {
                note("write " + utf8(fi->GetFileName()));
                *done = length;
            });
        fs.SetOnDirectoryEmptyCheck([](KvfsFileSystem*, KvFsFileInfo*, bool* empty) { *empty = true; });
        KvfsFileSystem::Initialize("Corvimount5");
        fs.CreateStorage();
        fs.Mount(50000);
        volume = StandInDriver::instance().volume(static_cast<uint32_t>(fs.StorageId()));
        ASSERT_TRUE(volume);
    }
    void TearDown() override {
        volume.reset();
        fs.DeleteStorage(1);
        InstalledDriverTest::TearDown();
    }
    static std::vector<std::string> events() {
        std::lock_guard lock(g_events_mutex);
        return std::exchange(g_events, {});
    }
    static std::vector<int32_t> open_counts() {
        std::lock_guard lock(g_events_mutex);
        return g_open_counts;
    }

    KvfsFileSystem fs;
    std::shared_ptr<KernelVolume> volume;
};

constexpr uint32_t kRead = 0x120089;

// A second open shares the file info without a second OnOpenFile; OnCloseFile runs once, at the last close.
TEST_F(TrampolineTest, SecondOpenSharesTheFileInfo) {
    KernelFile a, b;
    ASSERT_EQ(volume->open(u"\\f", orvo::driver::FILE_OPEN, kRead, 0, &a), 0u);
    ASSERT_EQ(volume->open(u"\\f", orvo::driver::FILE_OPEN, kRead, 0, &b), 0u);
    EXPECT_EQ(a.file_context, b.file_context);
    EXPECT_EQ(events(), std::vector<std::string>{"open /f"});
    EXPECT_EQ(volume->close(a), 0u);
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_EQ(volume->close(b), 0u);
    EXPECT_EQ(events(), std::vector<std::string>{"close /f"});
    EXPECT_EQ(open_counts(), std::vector<int32_t>{0});
}

// Renaming an open file: the application sees its file closed, renamed and opened under the new name.
TEST_F(TrampolineTest, RenameOfAnOpenFileClosesRenamesAndOpens) {
    KernelFile a;
    ASSERT_EQ(volume->open(u"\\f", orvo::driver::FILE_OPEN, kRead, 0, &a), 0u);
    events();
    EXPECT_EQ(volume->rename(u"\\f", u"\\g"), 0u);
    EXPECT_EQ(events(), (std::vector<std::string>{"close /f", "rename /f /g", "open /g"}));
    uint32_t done = 0;
    char buf[4];
    EXPECT_EQ(volume->read(a, 0, buf, 4, &done), 0u);  // the handle still reads
    EXPECT_EQ(volume->close(a), 0u);
    EXPECT_EQ(events(), std::vector<std::string>{"close /g"});
}

// A folder renamed while a file below it is open: the open file moves with it, so a program that holds it
// writes under the new name, and a new open of the new name shares the file.
TEST_F(TrampolineTest, RenameOfAFolderCarriesItsOpenFiles) {
    constexpr uint32_t kWrite = 0x120116;
    KernelFile log, again;
    ASSERT_EQ(volume->open(u"\\d\\log", orvo::driver::FILE_OPEN, kWrite, 0, &log), 0u);
    events();
    ASSERT_EQ(volume->rename(u"\\d", u"\\d2"), 0u);
    events();
    uint32_t done = 0;
    EXPECT_EQ(volume->write(log, 0, "x", 1, &done), 0u);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(events(), std::vector<std::string>{"write /d2/log"});
    ASSERT_EQ(volume->open(u"\\d2\\log", orvo::driver::FILE_OPEN, kRead, 0, &again), 0u);
    EXPECT_EQ(again.file_context, log.file_context);
    EXPECT_EQ(volume->close(again), 0u);
    EXPECT_EQ(volume->close(log), 0u);
    EXPECT_EQ(events(), std::vector<std::string>{"close /d2/log"});
}

// A file marked for deletion is closed and then deleted, at its last close.
TEST_F(TrampolineTest, DeletionComesAfterTheLastClose) {
    KernelFile a;
    ASSERT_EQ(volume->open(u"\\f", orvo::driver::FILE_OPEN, kRead, 0, &a), 0u);
    EXPECT_EQ(volume->remove(u"\\f"), 0u);
    EXPECT_EQ(events(), (std::vector<std::string>{"open /f", "can-delete /f"}));
    EXPECT_EQ(volume->close(a), 0u);
    EXPECT_EQ(events(), (std::vector<std::string>{"close /f", "delete /f"}));
}

// A handler's EKVFSError gives its code; any other exception ERROR_INTERNAL_ERROR, and nothing crosses into
// the request layer.
TEST_F(TrampolineTest, ThrowingHandlersGiveTheirCodeOrInternalError) {
    struct Case {
        Throw what;
        uint32_t status;
    };
    const Case cases[] = {{Throw::kvfs_error, ERROR_ACCESS_DENIED},
                          {Throw::runtime_error, ERROR_INTERNAL_ERROR},
                          {Throw::integer, ERROR_INTERNAL_ERROR}};
    KernelFile open_one;
    ASSERT_EQ(volume->open(u"\\g", orvo::driver::FILE_OPEN, kRead, 0, &open_one), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.what));
        {
            std::lock_guard lock(g_events_mutex);
            g_throw = c.what;
        }
        orvo::driver::FileInfoRecord info{};
        EXPECT_EQ(volume->query_info(u"\\f", &info), c.status);
        char buf[4];
        uint32_t done = 0;
        EXPECT_EQ(volume->read(open_one, 0, buf, 4, &done), c.status);
        {
            std::lock_guard lock(g_events_mutex);
            g_throw = Throw::none;
        }
    }
    EXPECT_EQ(volume->close(open_one), 0u);
}

// What a failing handler leaves: a refused rename keeps the old name (the handle is opened again under
// it); a refused reopen after a rename leaves the handle closed, so its reads get 995 and its size changes
// 1235; a refused deletion at the last close is reported and still closes the file.
TEST_F(TrampolineTest, FailuresAroundRenamesAndClosesLeaveAConsistentFile) {
    const auto fail_in = [](const std::string& event) {
        std::lock_guard lock(g_events_mutex);
        g_fail_in = event;
    };
    char buf[4];
    uint32_t done = 0;
    KernelFile a;
    ASSERT_EQ(volume->open(u"\\f", orvo::driver::FILE_OPEN, kRead, 0, &a), 0u);
    events();

    fail_in("rename");
    EXPECT_EQ(volume->rename(u"\\f", u"\\g"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(events(), (std::vector<std::string>{"close /f", "rename /f /g", "open /f"}));
    EXPECT_EQ(volume->read(a, 0, buf, 4, &done), 0u);

    fail_in("open");
    EXPECT_EQ(volume->rename(u"\\f", u"\\g"), 0u);
    EXPECT_EQ(events(), (std::vector<std::string>{"close /f", "rename /f /g", "open /g"}));
    EXPECT_EQ(volume->read(a, 0, buf, 4, &done), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(volume->set_size(a, -1, 0), ERROR_REQUEST_ABORTED);
    fail_in("");
    EXPECT_EQ(volume->close(a), 0u);
    EXPECT_EQ(events(), std::vector<std::string>{});  // closed already: no second close

    KernelFile b;
    ASSERT_EQ(volume->open(u"\\g", orvo::driver::FILE_OPEN, kRead, 0, &b), 0u);
    ASSERT_EQ(volume->set_delete_pending(b), 0u);
    fail_in("delete");
    EXPECT_EQ(volume->close(b),
              ERROR_ACCESS_DENIED);  // the refusal is reported; the file is closed all the same
    EXPECT_EQ(events(), (std::vector<std::string>{"open /g", "can-delete /g", "close /g", "delete /g"}));
    fail_in("");
    KernelFile c;
    ASSERT_EQ(volume->open(u"\\g", orvo::driver::FILE_OPEN, kRead, 0, &c), 0u);
    EXPECT_EQ(events(), std::vector<std::string>{"open /g"});  // a fresh file info
    EXPECT_EQ(volume->close(c), 0u);
}

}  // namespace
}  // namespace kvfs_test
