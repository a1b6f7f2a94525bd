// Tests of the request dispatcher through the driver stand-in: every request type the system serves,
// the contexts it keeps, and the refusal of bad requests.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <thread>

#include "kvfs/filesystem/kvfs_listing.h"
#include "test_app.h"

namespace kvfs_test {
namespace {

using namespace orvo::win;

// Mounts a RawMount over a small application that holds one file and one directory, and lets tests
// send requests from the driver side. Requests go in through kv, either by its helpers or as raw
// records given to submit, and the callbacks they cause are read from app's call log. Because kv
// points into m.kernel, a test that unmounts and mounts again must fetch it anew. TearDown
// unmounts before the base fixture is torn down.
class DispatchTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        app.add_file(u"\\a.txt", "hello world");
        app.add_dir(u"\\dir");
        m.mount(&app, TestApp::callbacks());
        kv = m.kernel.get();
    }
    void TearDown() override {
        m.unmount();
        DriverTest::TearDown();
    }
    // The request starts zeroed, and the caller fills in the view that fits the type, such as
    // create or read. submit writes its reply into the same record, so results are read from it
    // afterwards.
    Request raw(RequestType type, uint16_t sub = 0) {
        Request r{};
        r.common.type = type;
        r.common.sub_type = sub;
        return r;
    }
    TestApp app;
    RawMount m;
    // Borrowed from m.kernel and not owned; it must not be used after m.unmount().
    KernelVolume* kv = nullptr;
};

TEST_F(DispatchTest, DispositionsResolveToCreateOrOpen) {
    // call is the first callback expected in the log. A null call means that the open must be
    // refused without any logged callback, so existence is settled before open or create is tried.
    struct Case {
        const char16_t* path;
        uint16_t disposition;
        uint32_t status;
        const char* call;
    } cases[] = {
        {u"\\a.txt", FILE_OPEN, 0, "open 0 1"},
        {u"\\a.txt", FILE_OPEN_IF, 0, "open 0 3"},
        {u"\\a.txt", FILE_CREATE, ERROR_FILE_EXISTS, nullptr},
        {u"\\new1", FILE_OPEN, ERROR_FILE_NOT_FOUND, nullptr},
        {u"\\new2", FILE_OVERWRITE, ERROR_FILE_NOT_FOUND, nullptr},
        {u"\\new3", FILE_OPEN_IF, 0, "create"},
        {u"\\new4", FILE_OVERWRITE_IF, 0, "create"},
        {u"\\new5", FILE_SUPERSEDE, 0, "create"},
        {u"\\new6", FILE_CREATE, 0, "create"},
    };
    for (auto& c : cases) {
        // Narrows each UTF-16 unit to a char, which is enough for these ASCII paths.
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        // Drops the cleanup and close entries of the previous case, which would otherwise come
        // first in the log.
        app.take_calls();
        KernelFile f;
        EXPECT_EQ(kv->open(c.path, c.disposition, 0x120089, 0, &f), c.status);
        auto calls = app.take_calls();
        if (c.call) {
            ASSERT_FALSE(calls.empty());
            // In "open 0 3" the first number is the count of handles already open on the file and
            // the second the disposition, where FILE_OPEN_IF is 3.
            EXPECT_EQ(calls.front(), c.call);
            EXPECT_EQ(kv->close(f), 0u);
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
    // Refused opens must leave no handle behind, and the others were closed in the loop.
    EXPECT_EQ(kv->open_handle_count(), 0);
}

// An overwrite reaches the application as three calls in order: open, truncate, then times and
// attributes. The driver's known size must follow the truncation.
TEST_F(DispatchTest, OverwriteTruncatesAndStampsTimes) {
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OVERWRITE, 0x40000000, 0, &f), 0u);
    auto calls = app.take_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "open 0 4");
    // The first number is the allocation size and the second the end of file; -1 in either place
    // means that it stays as it is.
    EXPECT_EQ(calls[1], "size 0 0");
    // The four marks stand for the times being set, here last access and last write, and 128 is
    // the normal attribute 0x80.
    EXPECT_EQ(calls[2], "attrs -aw- 128");
    EXPECT_EQ(kv->known_size(u"\\a.txt"), 0);
    kv->close(f);
    // app.nodes is guarded by app.mutex, so a test takes the lock before it looks at the nodes.
    std::lock_guard l(app.mutex);
    EXPECT_TRUE(app.nodes[u"\\a.txt"].data.empty());
    EXPECT_NE(app.nodes[u"\\a.txt"].last_write, 0);
}

TEST_F(DispatchTest, SecondOpenSharesTheFileContextAndCloseRunsPerHandle) {
    KernelFile a, b;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &a), 0u);
    // The different case must still find the file context of the first open. Each open gets a
    // handle context of its own.
    ASSERT_EQ(kv->open(u"\\A.TXT", FILE_OPEN, 1, 0, &b), 0u);
    EXPECT_EQ(a.file_context, b.file_context);
    EXPECT_NE(a.handle_context, b.handle_context);
    auto calls = app.take_calls();
    // The second open reports one handle already open, hence "open 1 1".
    EXPECT_EQ(calls, (std::vector<std::string>{"open 0 1", "open 1 1"}));
    EXPECT_EQ(kv->close(a), 0u);
    EXPECT_EQ(kv->close(b), 0u);
    calls = app.take_calls();
    // The count includes the handle being closed, so it falls from 2 to 1, and cleanup comes
    // before close for each handle. A count of 1 marks the last handle.
    EXPECT_EQ(calls, (std::vector<std::string>{"cleanup 2", "close 2", "cleanup 1", "close 1"}));
}

TEST_F(DispatchTest, RootIsMarked) {
    KernelFile root;
    ASSERT_EQ(kv->open(u"\\", FILE_OPEN, 1, 0, &root), 0u);
    // Turns the opaque number given to the driver back into the library's object. It is checked
    // for null before the flags are read.
    auto* f = kvfs_lookup_file(m.volume, root.file_context);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->flags & FILE_CTX_ROOT);
    kv->close(root);
}

// When a later step of a create fails, the new file must not remain: the library undoes the create
// by a close that deletes, and returns the error of the failing step.
TEST_F(DispatchTest, CreateWithFailingTruncateIsClosedWithDelete) {
    std::u16string name = u"\\fresh";
    Request r = raw(REQ_CREATE, SUB_FILE);
    r.create.disposition = FILE_CREATE;
    // A non-zero allocation size is what makes the library call the size callback after the
    // create.
    r.create.allocation_size = 4096;
    // The length is in bytes and includes the terminator: six characters give 6 * 2 + 2 = 14. The
    // string must live until submit returns, since the request holds just its address.
    r.create.name_bytes = static_cast<uint32_t>(name.size() * 2 + 2);
    r.create.name = reinterpret_cast<uint64_t>(name.c_str());
    // The size callback still logs its call and then fails with this code, which is why the log
    // below holds the "size" entry.
    app.fail_truncate = ERROR_NOT_SUPPORTED;
    EXPECT_EQ(kv->submit(r), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(app.take_calls(), (std::vector<std::string>{"create", "size 4096 -1", "close 1 delete"}));
    std::lock_guard l(app.mutex);
    EXPECT_FALSE(app.nodes.count(u"\\fresh"));
}

// The driver asks for no byte past the end of a file, so fewer bytes than asked mean that the data is
// missing: the request fails (and reports what it moved) rather than handing a program a short file.
TEST_F(DispatchTest, ShortReadFailsWithWhatItMoved) {
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &f), 0u);
    char buf[100] = {};
    // The request is built by hand because kv->read cuts the length to the known size, so it would
    // not ask for too much.
    Request r = raw(REQ_READ);
    r.read.file_context = f.file_context;
    r.read.handle_context = f.handle_context;
    // From position 6 of the 11 bytes "hello world", 5 bytes remain, against the 100 asked for.
    r.read.position = 6;
    r.read.length = sizeof buf;
    r.read.buffer = reinterpret_cast<uint64_t>(buf);
    EXPECT_EQ(kv->submit(r), ERROR_GEN_FAILURE);
    EXPECT_EQ(r.read.bytes_read, 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    kv->close(f);
}

TEST_F(DispatchTest, ReadsAreClampedToTheKnownSize) {
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &f), 0u);
    char buf[64];
    uint32_t done = 0;
    EXPECT_EQ(kv->read(f, 0, buf, sizeof buf, &done), 0u);
    // A read of 64 bytes at 0 is cut to the 11 bytes that the file holds and succeeds; one that
    // starts at 11 has nothing left and reports the end of the file.
    EXPECT_EQ(done, 11u);
    EXPECT_EQ(kv->read(f, 11, buf, sizeof buf, &done), ERROR_HANDLE_EOF);
    kv->close(f);
}

TEST_F(DispatchTest, ChunkedWriteSendsKeepAlivesBetweenChunks) {
    app.add_file(u"\\big", "");
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\big", FILE_OPEN, 2, 0, &f), 0u);
    // With 1 MiB per chunk, the 3 MiB written below are split into three callback calls.
    uint32_t chunk = 1 << 20, returned = 0;
    ASSERT_EQ(kv->fs_control(FSCTL_SET_WRITE_CHUNK, &chunk, 4, nullptr, 0, &returned), 0u);
    std::vector<uint8_t> data(3 << 20, 0x5a);
    // The channel's counter runs on from earlier requests, so the test compares the difference.
    int before = kv->channel().keep_alives();
    uint32_t done = 0;
    EXPECT_EQ(kv->write(f, 0, data.data(), static_cast<uint32_t>(data.size()), &done), 0u);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(app.write_calls, 3);
    // Three chunks have two gaps between them, and a keep-alive is sent in each gap but not after
    // the last chunk.
    EXPECT_EQ(kv->channel().keep_alives() - before, 2);
    EXPECT_EQ(kv->known_size(u"\\big"), 3 << 20);
    kv->close(f, CLOSE_MODIFIED);
}

TEST_F(DispatchTest, ReadChunkLimitAndItsRemoval) {
    std::string content(5000, 'x');
    app.add_file(u"\\r", content);
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\r", FILE_OPEN, 1, 0, &f), 0u);
    // 5000 bytes at 1000 per call take five read callbacks.
    uint32_t limit = 1000, done = 0;
    ASSERT_EQ(kv->fs_control(FSCTL_SET_READ_CHUNK, &limit, 4, nullptr, 0, nullptr), 0u);
    std::vector<char> buf(5000);
    ASSERT_EQ(kv->read(f, 0, buf.data(), 5000, &done), 0u);
    EXPECT_EQ(app.read_calls, 5);
    limit = 0;  // no limit
    ASSERT_EQ(kv->fs_control(FSCTL_SET_READ_CHUNK, &limit, 4, nullptr, 0, nullptr), 0u);
    // A limit of 0 is stored as -1, so code that uses read_chunk must take -1 as unlimited and not
    // as a length.
    EXPECT_EQ(m.volume->read_chunk.load(), -1);
    ASSERT_EQ(kv->read(f, 0, buf.data(), 5000, &done), 0u);
    // The counter is cumulative: the five limited reads plus one undivided read make 6.
    EXPECT_EQ(app.read_calls, 6);
    EXPECT_EQ(done, 5000u);
    kv->close(f);
}

// The query answers by status code: ERROR_FILE_NOT_FOUND means that the directory is empty and
// ERROR_DIR_NOT_EMPTY that it is not. Neither answer is 0, so a caller must not treat every
// non-zero status as a failure.
TEST_F(DispatchTest, DirectoryEmptyQuery) {
    app.add_dir(u"\\empty");
    KernelFile d;
    ASSERT_EQ(kv->open(u"\\empty", FILE_OPEN, 1, 0x10, &d), 0u);
    EXPECT_EQ(kv->is_directory_empty(d), ERROR_FILE_NOT_FOUND);
    kv->close(d);
    // The entry is added to the application behind the driver's back, and the second query sees it
    // because the answer comes from the callback.
    app.add_file(u"\\dir\\x", "1");
    ASSERT_EQ(kv->open(u"\\dir", FILE_OPEN, 1, 0x10, &d), 0u);
    EXPECT_EQ(kv->is_directory_empty(d), ERROR_DIR_NOT_EMPTY);
    kv->close(d);
}

TEST_F(DispatchTest, QueryInfoFillsTheRecordAndLongName) {
    FileInfoRecord info{};
    std::u16string name;
    ASSERT_EQ(kv->query_info(u"\\a.txt", &info, &name), 0u);
    EXPECT_EQ(info.end_of_file, 11);
    EXPECT_EQ(info.attributes, 0x80u);
    EXPECT_EQ(info.link_count, 1u);
    // The name returned is the last component, without the leading backslash.
    EXPECT_EQ(name, u"a.txt");
    EXPECT_EQ(kv->query_info(u"\\missing", &info), ERROR_FILE_NOT_FOUND);
    // The callback's claimed length must be checked before that many bytes are taken from the name
    // buffer; the request then fails with ERROR_INVALID_DATA.
    app.claimed_long_name_bytes = 4000;  // more than the mount's maximum name length
    EXPECT_EQ(kv->query_info(u"\\a.txt", &info, &name), ERROR_INVALID_DATA);
}

TEST_F(DispatchTest, CloseOfModifiedFileSetsArchiveAndClearsNormal) {
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 2, 0, &f), 0u);
    app.take_calls();
    // The flag tells the library that data was changed through this handle.
    EXPECT_EQ(kv->close(f, CLOSE_MODIFIED), 0u);
    auto calls = app.take_calls();
    // The attribute goes from 0x80 to 0x20, which is 32: normal is valid only when it stands
    // alone, so it goes when archive is set. No time is passed. The change falls between cleanup
    // and close, while the handle context still exists.
    EXPECT_EQ(calls, (std::vector<std::string>{"cleanup 1", "attrs ---- 32", "close 1"}));
}

// Marking the file through one handle must not remove it while another is open. The mark stays
// with the file, and the close that brings the count to its end carries out the delete.
TEST_F(DispatchTest, DeletePendingIsAppliedAtTheLastClose) {
    KernelFile a, b;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &a), 0u);
    // 0x10000 is the DELETE access right.
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 0x10000, 0, &b), 0u);
    ASSERT_EQ(kv->set_delete_pending(b), 0u);
    kv->close(b);
    {
        // The inner block releases the mutex before the next close, which changes app.nodes.
        std::lock_guard l(app.mutex);
        EXPECT_TRUE(app.nodes.count(u"\\a.txt"));
    }
    kv->close(a);
    std::lock_guard l(app.mutex);
    EXPECT_FALSE(app.nodes.count(u"\\a.txt"));
    // The delete arrives as part of the close callback of handle a, although it was asked for
    // through b.
    EXPECT_EQ(app.calls.back(), "close 1 delete");
}

// A rename is not a single callback: the source is opened, renamed and closed, and the order in
// the log shows that the handle stays open throughout the rename.
TEST_F(DispatchTest, RenameIsOpenRenameClose) {
    app.take_calls();
    EXPECT_EQ(kv->rename(u"\\a.txt", u"\\dir\\b.txt"), 0u);
    EXPECT_EQ(app.take_calls(), (std::vector<std::string>{"open 0 1", "rename", "cleanup 1", "close 1"}));
    FileInfoRecord info{};
    EXPECT_EQ(kv->query_info(u"\\dir\\b.txt", &info), 0u);
    EXPECT_EQ(kv->query_info(u"\\a.txt", &info), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(kv->remove(u"\\dir\\b.txt"), 0u);
    EXPECT_EQ(kv->query_info(u"\\dir\\b.txt", &info), ERROR_FILE_NOT_FOUND);
}

TEST_F(DispatchTest, VolumeQueries) {
    // The total is raised to a minimum of 16 sectors, so 3 becomes 16. The free count may not
    // exceed the total, so 40 is cut to 16.
    app.total_sectors = 3;
    app.free_sectors = 40;
    int64_t total = 0, free = 0;
    ASSERT_EQ(kv->volume_size(&total, &free), 0u);
    EXPECT_EQ(total, 16);
    EXPECT_EQ(free, 16);
    uint32_t id = 0;
    std::u16string label;
    ASSERT_EQ(kv->volume_info(&id, &label), 0u);
    EXPECT_EQ(id, 0xC0FFEEu);
    EXPECT_EQ(label, u"TESTVOL");
    // 40 characters need 80 bytes. The label is shortened to 64 / 2 = 32 characters, and the query
    // still succeeds.
    app.label = std::u16string(40, u'L');
    ASSERT_EQ(kv->volume_info(&id, &label), 0u);
    EXPECT_EQ(label.size(), 32u);  // the driver's buffer holds 64 bytes
    ASSERT_EQ(kv->set_label(u"NEW"), 0u);
    EXPECT_EQ(app.label, u"NEW");
}

TEST_F(DispatchTest, SetAttributesPassesOnlyWhatChanged) {
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 2, 0, &f), 0u);
    app.take_calls();
    // A time of 0 or -1 means that it is not to be changed, and 0x80 is the attribute the file
    // already has. With nothing left to change, the callback must not be called.
    BasicInfo same{0, -1, 0, -1, 0x80, 0};
    EXPECT_EQ(kv->set_basic_info(f, same), 0u);
    EXPECT_TRUE(app.take_calls().empty());
    // Only the third time is a real value, so "w" alone is marked. 0x21 is read-only plus archive,
    // which the log shows as 33.
    BasicInfo change{0, 0, 12345, 0, 0x21, 0};
    EXPECT_EQ(kv->set_basic_info(f, change), 0u);
    EXPECT_EQ(app.take_calls(), (std::vector<std::string>{"attrs --w- 33"}));
    // The context keeps the new attributes, so a later request is compared with 0x21 and not with
    // the old 0x80.
    EXPECT_EQ(kvfs_lookup_file(m.volume, f.file_context)->attributes, 0x21u);
    // The allocation size of -1 reaches the callback unchanged, and only the end of file is set to
    // 4.
    EXPECT_EQ(kv->set_size(f, -1, 4), 0u);
    EXPECT_EQ(app.take_calls(), (std::vector<std::string>{"size -1 4"}));
    kv->close(f);
}

// ---- refusals

TEST_F(DispatchTest, UnknownRequestTypesAreRefused) {
    // One number below the request types and three above them: each must be refused without
    // reaching a handler.
    for (uint16_t type : {0, 28, 99, 0xFFFF}) {
        Request r = raw(static_cast<RequestType>(type));
        EXPECT_EQ(kv->submit(r), ERROR_INVALID_FUNCTION) << type;
    }
    // Listing requests without a registered listing handler, and empty optional slots.
    for (uint16_t type :
         {REQ_OPTIONAL_17, REQ_OPTIONAL_18, REQ_OPTIONAL_22, REQ_GET_SECURITY, REQ_SET_SECURITY}) {
        Request r = raw(static_cast<RequestType>(type));
        EXPECT_EQ(kv->submit(r), ERROR_INVALID_FUNCTION) << type;
    }
    // A create is served for SUB_FILE; the same request type with the volume sub-type has no
    // handler here.
    Request r = raw(REQ_CREATE, SUB_VOLUME);
    EXPECT_EQ(kv->submit(r), ERROR_INVALID_FUNCTION);
}

TEST_F(DispatchTest, ContextsTheLibraryDidNotGiveOutAreRefused) {
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &f), 0u);
    KernelFile other;
    ASSERT_EQ(kv->open(u"\\dir", FILE_OPEN, 1, 0, &other), 0u);
    // The first value lies 8 bytes beyond a real context, so contexts must be found by exact
    // match; being close to one that exists is not enough. Neither value may be dereferenced to
    // find that out.
    uint64_t bogus_file = f.file_context + 8, bogus_handle = 0x1000;
    char buf[8];
    // A file context of 0 gives ERROR_FILE_INVALID, whereas a non-zero value that is not known
    // gives ERROR_INVALID_HANDLE. A handle is accepted only with the file it was opened on.
    struct Case {
        RequestType type;
        uint64_t file, handle;
        uint32_t status;
    } cases[] = {
        {REQ_READ, 0, f.handle_context, ERROR_FILE_INVALID},
        {REQ_READ, bogus_file, f.handle_context, ERROR_INVALID_HANDLE},
        {REQ_READ, f.file_context, bogus_handle, ERROR_INVALID_HANDLE},
        {REQ_READ, f.file_context, other.handle_context, ERROR_INVALID_HANDLE},  // another file's handle
        {REQ_WRITE, 0, 0, ERROR_FILE_INVALID},
        {REQ_CLOSE, bogus_file, bogus_handle, ERROR_INVALID_HANDLE},
        {REQ_CLEANUP, f.file_context, bogus_handle, ERROR_INVALID_HANDLE},
        {REQ_CAN_DELETE, bogus_file, 0, ERROR_INVALID_HANDLE},
        {REQ_SET_SIZE, f.file_context, 0, ERROR_INVALID_HANDLE},
    };
    for (auto& c : cases) {
        Request r = raw(c.type, SUB_FILE);
        r.common.file_context = c.file;
        r.common.handle_context = c.handle;
        // Length and buffer are in order, which leaves the contexts as the fault in the read
        // cases.
        r.read.length = sizeof buf;
        r.read.buffer = reinterpret_cast<uint64_t>(buf);
        EXPECT_EQ(kv->submit(r), c.status) << c.type;
    }
    Request open = raw(REQ_CREATE, SUB_FILE);
    std::u16string name = u"\\a.txt";
    // An open may name the file context of an earlier open, so this field needs the same check as
    // the others, even though path and disposition are good.
    open.create.file_context = bogus_file;
    open.create.disposition = FILE_OPEN;
    open.create.name_bytes = static_cast<uint32_t>(name.size() * 2 + 2);
    open.create.name = reinterpret_cast<uint64_t>(name.c_str());
    EXPECT_EQ(kv->submit(open), ERROR_INVALID_HANDLE);
    // The genuine contexts are still valid after all the refusals and close normally.
    kv->close(f);
    kv->close(other);
}

TEST_F(DispatchTest, BadNamesAreRefused) {
    // The trailing X stands where the terminator would be: "\a.txt" is 6 characters or 12 bytes,
    // so a length of 12 ends just before it.
    std::u16string unterminated = u"\\a.txtX";
    // 40000 characters with the terminator make 80002 bytes. The name is well formed and is
    // refused for its length alone.
    std::u16string longname(40000, u'n');
    longname[0] = u'\\';
    struct Case {
        const char16_t* name;
        uint32_t bytes;
        uint16_t disposition;
        uint32_t status;
    } cases[] = {
        {unterminated.c_str(), 12, FILE_OPEN, ERROR_INVALID_PARAMETER},  // no terminator inside the length
        {unterminated.c_str(), 3, FILE_OPEN, ERROR_INVALID_PARAMETER},   // odd length
        {nullptr, 10, FILE_OPEN, ERROR_INVALID_PARAMETER},
        {longname.c_str(), static_cast<uint32_t>(longname.size() * 2 + 2), FILE_OPEN,
         ERROR_FILENAME_EXCED_RANGE},
        {u"\\a.txt", 14, 9, 9},  // an unknown disposition is its own error
    };
    for (auto& c : cases) {
        // In the case of disposition 9 the length 14 is right for "\a.txt" with its terminator, so
        // the name passes and the disposition decides.
        Request r = raw(REQ_CREATE, SUB_FILE);
        r.create.disposition = c.disposition;
        r.create.name_bytes = c.bytes;
        r.create.name = reinterpret_cast<uint64_t>(c.name);
        EXPECT_EQ(kv->submit(r), c.status);
    }
    EXPECT_EQ(kv->open_handle_count(), 0);
    // The volume's maps are guarded by its own mutex. Both must be empty, since a refused create
    // may not leave a half-made context behind.
    std::lock_guard l(m.volume->mutex);
    EXPECT_TRUE(m.volume->files.empty());
    EXPECT_TRUE(m.volume->handles.empty());
}

TEST_F(DispatchTest, QueryInfoPathsLongerThanTheMountAllowsAreRefused) {
    // Each part fits its 16-bit length field, with 60000 and 10000 bytes, but together they make
    // 70000. The sum needs a wider type: in 16 bits it would wrap to 4464 and look short enough.
    std::u16string dir(30000, u'd'), name(5000, u'n');
    dir[0] = u'\\';
    FileInfoRecord info{};
    Request r = raw(REQ_QUERY_INFO);
    // The lengths of this request leave out the terminator, unlike name_bytes of a create.
    r.info.name_bytes = static_cast<uint16_t>(name.size() * 2);
    r.info.name = reinterpret_cast<uint64_t>(name.c_str());
    r.info.directory_bytes = static_cast<uint16_t>(dir.size() * 2);
    r.info.directory = reinterpret_cast<uint64_t>(dir.c_str());
    r.info.output = reinterpret_cast<uint64_t>(&info);
    EXPECT_EQ(kv->submit(r), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(DispatchTest, FsControlOfOtherCodesNeedsItsCallback) {
    uint32_t returned = 0;
    char out[4];
    EXPECT_EQ(kv->fs_control(0x90000, nullptr, 0, out, 4, &returned), ERROR_INVALID_FUNCTION);
    // The chunk limit is a 32-bit value, so an input of 2 bytes is refused before it is read as
    // one.
    uint16_t too_short = 1;
    EXPECT_EQ(kv->fs_control(FSCTL_SET_READ_CHUNK, &too_short, 2, nullptr, 0, &returned),
              ERROR_INVALID_PARAMETER);
}

// Many sources opening, reading and closing the same files at once: the per-file counts stay exact.
TEST_F(DispatchTest, ConcurrentOpensAndClosesOfOneFile) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, which is valid since the threads are joined before the
        // locals go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Request r{};
                // Even threads use the directory and odd ones the file, so both paths are under
                // load from four threads each.
                std::u16string name = (t % 2) ? u"\\a.txt" : u"\\dir";
                r.create.type = REQ_CREATE;
                r.create.sub_type = SUB_FILE;
                r.create.disposition = FILE_OPEN;
                r.create.name_bytes = static_cast<uint32_t>(name.size() * 2 + 2);
                r.create.name = reinterpret_cast<uint64_t>(name.c_str());
                // Raw opens without a file context: each makes its own file context.
                if (uint32_t st = kv->submit(r); st != 0) {
                    ADD_FAILURE() << "raw open " << st;
                    ++failures;
                    // A failed open gave out no contexts, so there is nothing to close.
                    continue;
                }
                Request c{};
                c.close.type = REQ_CLOSE;
                c.close.sub_type = SUB_FILE;
                c.close.file_context = r.create_reply.file_context;
                c.close.handle_context = r.create_reply.handle_context;
                // -1 leaves the allocation size alone; the zeroed field would otherwise read as a
                // size of 0.
                c.close.allocation_size = -1;
                if (uint32_t st = kv->submit(c); st != 0) {
                    ADD_FAILURE() << "raw close " << st;
                    ++failures;
                }
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        // These threads go through kv->open while the raw opens are running, so shared and
        // separate contexts of the same file come and go together.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                KernelFile f;
                if (uint32_t st = kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &f); st != 0) {
                    ADD_FAILURE() << "open " << st;
                    ++failures;
                    continue;
                }
                char buf[4];
                uint32_t done;
                kv->read(f, 0, buf, 4, &done);
                kv->close(f);
            }
        });
    }
    // The joins must come before the counts and maps are examined, because these have to show the
    // state after the last close.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    std::lock_guard l(m.volume->mutex);
    // Empty maps mean that each context was released: a lost decrement would leave an entry here,
    // and an extra one would have released a context too early.
    EXPECT_TRUE(m.volume->files.empty());
    EXPECT_TRUE(m.volume->handles.empty());
}

}  // namespace
}  // namespace kvfs_test

namespace kvfs_test {
namespace {

// Buffers inside the worker's data page must end inside it: a length that runs past the page is refused
// and nothing is read or written beyond it.
TEST_F(DispatchTest, BuffersInTheDataPageMustFitIt) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::u16string name = u"\\a.txt";
    // bytes is the content of the worker's page, and pointer_offsets names the request fields that
    // hold an offset into it instead of an address.
    VolumeChannel::PagePlacement placement;
    placement.bytes.resize(page);
    // Just 8 of the name's 14 bytes fit, so the stated length runs 6 bytes over the end. The copy
    // below is cut to 8 for the same reason.
    size_t at = page - 8;  // the name starts 8 bytes before the page's end
    std::memcpy(placement.bytes.data() + at, name.c_str(), 8);
    placement.pointer_offsets = {offsetof(CreateRequest, name)};
    Request r = raw(REQ_CREATE, SUB_FILE);
    r.create.disposition = FILE_OPEN;
    r.create.name_bytes = static_cast<uint32_t>(name.size() * 2 + 2);
    r.create.name = at;
    EXPECT_EQ(kv->submit_in_page(r, placement), ERROR_INVALID_PARAMETER);
    // The same name placed where it fits is served.
    std::memcpy(placement.bytes.data() + 64, name.c_str(), name.size() * 2 + 2);
    // The request is built afresh, since the refused one has already been through submit_in_page.
    r = raw(REQ_CREATE, SUB_FILE);
    r.create.disposition = FILE_OPEN;
    r.create.name_bytes = static_cast<uint32_t>(name.size() * 2 + 2);
    r.create.name = 64;
    ASSERT_EQ(kv->submit_in_page(r, placement), 0u);
    uint64_t file = r.create_reply.file_context, handle = r.create_reply.handle_context;
    // A read whose buffer is in the page but longer than the rest of it.
    Request rd = raw(REQ_READ);
    rd.read.file_context = file;
    rd.read.handle_context = handle;
    rd.read.length = 64;
    // 16 bytes remain in the page and 64 are asked for, which is 48 too many.
    rd.read.buffer = page - 16;
    // The field to translate is now the read's buffer; with the create's offset left in place, the
    // wrong bytes of the request would be treated as a page offset.
    placement.pointer_offsets = {offsetof(ReadRequest, buffer)};
    EXPECT_EQ(kv->submit_in_page(rd, placement), ERROR_INVALID_PARAMETER);
    // The refusal must come before the callback is reached, since the callback would write to the
    // buffer.
    EXPECT_EQ(app.read_calls, 0);
    rd.read.buffer =
        page - 64;  // exactly to the end: served (the file holds 11 bytes, so it comes back short)
    EXPECT_EQ(kv->submit_in_page(rd, placement), ERROR_GEN_FAILURE);
    // The range ends exactly at the page's end, so the callback runs this time and the failure
    // comes from the short count alone.
    EXPECT_EQ(app.read_calls, 1);
    EXPECT_EQ(rd.read.bytes_read, 11u);
    Request c = raw(REQ_CLOSE, SUB_FILE);
    c.close.file_context = file;
    c.close.handle_context = handle;
    c.close.allocation_size = -1;
    EXPECT_EQ(kv->submit(c), 0u);
}

// Smallest possible handler: it looks the handle up before anything else, reports that no bytes
// were written and ends the listing.
uint32_t test_listing(kvfs_volume_context* v, const kvfs_request_frame& fr) {
    ListingRequest& l = fr.request->listing;
    if (!kvfs_lookup_handle(v, l.handle_context)) return ERROR_FILE_INVALID;
    l.buffer_bytes = 0;
    return ERROR_NO_MORE_FILES;
}

TEST_F(DispatchTest, ListingRequestsGoToTheRegisteredHandler) {
    KernelFile d;
    ASSERT_EQ(kv->open(u"\\dir", FILE_OPEN, 1, 0x10, &d), 0u);
    char buf[256];
    // The preset 7 shows that the 0 expected after the second listing was really stored.
    uint32_t written = 7;
    EXPECT_EQ(kv->list_directory(d, 1, 1, u"*", buf, sizeof buf, &written), ERROR_INVALID_FUNCTION);
    // Handlers can be registered for listing requests but not for a type the dispatcher serves
    // itself, such as a read.
    EXPECT_FALSE(kvfs_set_listing_handler(REQ_READ, test_listing));
    ASSERT_TRUE(kvfs_set_listing_handler(REQ_LIST_DIRECTORY, test_listing));
    EXPECT_EQ(kv->list_directory(d, 1, 1, u"*", buf, sizeof buf, &written), ERROR_NO_MORE_FILES);
    EXPECT_EQ(written, 0u);
    // The registration takes no volume, so it is not tied to this mount. It is removed because
    // UnknownRequestTypesAreRefused expects listing requests to have no handler.
    kvfs_set_listing_handler(REQ_LIST_DIRECTORY, nullptr);
    kv->close(d);
}

}  // namespace
}  // namespace kvfs_test

namespace kvfs_test {
namespace {

// The optional requests, with their slots filled (the system leaves them empty; the library serves them).
class OptionalRequestTest : public DriverTest {
  protected:
    // The callbacks are plain function pointers and can capture nothing, so the log is static. It
    // outlives a single test, which is why SetUp clears it.
    static inline std::vector<std::string> seen;
    void SetUp() override {
        DriverTest::SetUp();
        seen.clear();
        app.add_file(u"\\f", "x");
        auto cb = TestApp::callbacks();
        cb.set_security = [](void*, kvfs_file_context*, kvfs_handle_context*, uint32_t info, const void*,
                             uint32_t length) -> uint32_t {
            seen.push_back("set_security " + std::to_string(info) + " " + std::to_string(length));
            return 0;
        };
        cb.get_security = [](void*, kvfs_file_context*, kvfs_handle_context*, uint32_t, void* buf,
                             uint32_t length, uint32_t* needed) -> uint32_t {
            *needed = 40;
            // The size needed is stored before this check, so the caller learns it from a refused
            // call too.
            if (length < 40) return ERROR_INSUFFICIENT_BUFFER;
            std::memset(buf, 0xAB, 40);
            return 0;
        };
        cb.optional_17 = [](void*, kvfs_file_context* f, kvfs_handle_context*, Request* r,
                            uint32_t*) -> uint32_t {
            seen.push_back("optional " + std::to_string(r->common.type) + (f ? " file" : ""));
            return 0;
        };
        // The result size depends on the control code: code 1 reports 8 bytes, another code 64,
        // which is more than the 16 bytes of room in the test.
        cb.fs_control = [](void*, kvfs_file_context*, kvfs_handle_context*, Request* r,
                           uint32_t* result) -> uint32_t {
            *result = r->fs_control.control_code == 1 ? 8 : 64;
            return 0;
        };
        m.mount(&app, cb);
        kv = m.kernel.get();
    }
    void TearDown() override {
        m.unmount();
        DriverTest::TearDown();
    }
    TestApp app;
    RawMount m;
    KernelVolume* kv = nullptr;
};

TEST_F(OptionalRequestTest, SecurityOptionalAndControlRequests) {
    // A create with a security descriptor (version 2): owner and a DACL present.
    uint8_t sd[20] = {1, 0, 0x04, 0x80, 20, 0, 0, 0};
    std::u16string name = u"\\secured";
    Request r{};
    r.create.type = REQ_CREATE;
    r.create.sub_type = SUB_FILE;
    // The security fields below belong to version 2 of the create request.
    r.create.version = 2;
    r.create.disposition = FILE_CREATE;
    r.create.name_bytes = static_cast<uint32_t>(name.size() * 2 + 2);
    r.create.name = reinterpret_cast<uint64_t>(name.c_str());
    r.create.security_bytes = sizeof sd;
    r.create.security = reinterpret_cast<uint64_t>(sd);
    ASSERT_EQ(kv->submit(r), 0u);
    // 5 is owner (1) plus DACL (4). The descriptor has a non-zero owner offset of 20, and its
    // control word 0x8004 holds the DACL-present bit, while the group offset is 0 and adds
    // nothing. 20 is the descriptor's length.
    EXPECT_EQ(seen, std::vector<std::string>{"set_security 5 20"});
    uint64_t file = r.create_reply.file_context, handle = r.create_reply.handle_context;
    // Get security: a short buffer answers 234 with the size needed at offset 20.
    uint8_t buf[64];
    Request g{};
    g.common.type = REQ_GET_SECURITY;
    g.common.file_context = file;
    // This request carries its handle context at byte 24, so it is copied there instead of being
    // set through common.
    std::memcpy(g.bytes + 24, &handle, 8);
    g.buffer.buffer_bytes = 16;
    g.buffer.buffer = reinterpret_cast<uint64_t>(buf);
    // The callback's ERROR_INSUFFICIENT_BUFFER reaches the driver as ERROR_MORE_DATA.
    EXPECT_EQ(kv->submit(g), ERROR_MORE_DATA);
    uint32_t needed;
    std::memcpy(&needed, g.bytes + 20, 4);
    EXPECT_EQ(needed, 40u);
    // The field takes the room in and gives the size used back, so it must be set again before the
    // record is sent a second time.
    g.buffer.buffer_bytes = sizeof buf;
    EXPECT_EQ(kv->submit(g), 0u);
    EXPECT_EQ(g.buffer.buffer_bytes, 40u);
    // Byte 39 is the last of the 40 that the callback fills.
    EXPECT_EQ(buf[39], 0xAB);
    // An optional event gets the raw request.
    Request o{};
    o.common.type = REQ_OPTIONAL_17;
    o.common.file_context = file;
    o.common.handle_context = handle;
    EXPECT_EQ(kv->submit(o), 0u);
    EXPECT_EQ(seen.back(), "optional 17 file");
    // A control callback's result larger than the output room is a failure.
    char out[16];
    uint32_t returned = 0;
    EXPECT_EQ(kv->fs_control(1, nullptr, 0, out, sizeof out, &returned), 0u);
    EXPECT_EQ(returned, 8u);
    // Code 2 claims 64 bytes against 16 of room. Passing that count on would tell the caller of
    // data that its buffer cannot hold.
    EXPECT_EQ(kv->fs_control(2, nullptr, 0, out, sizeof out, &returned), ERROR_GEN_FAILURE);
    Request c{};
    c.close.type = REQ_CLOSE;
    c.close.sub_type = SUB_FILE;
    c.close.file_context = file;
    c.close.handle_context = handle;
    c.close.allocation_size = -1;
    EXPECT_EQ(kv->submit(c), 0u);
}

// A source registered with the driver hears of each mounted and dismounted volume.
struct RecordingSource : RequestSource {
    // Mounts and dismounts go into one list, so their order can be compared as well as their
    // number.
    std::vector<std::string> events;
    void volume_mounted(std::shared_ptr<KernelVolume> v) override {
        events.push_back("mounted " + std::to_string(v->storage_id()));
    }
    void volume_dismounted(uint32_t id) override { events.push_back("dismounted " + std::to_string(id)); }
};

TEST_F(DriverTest, RequestSourcesHearOfMountsAndDismounts) {
    RecordingSource source;
    // The driver is given the address of a local object, so the source must be removed before it
    // goes out of scope.
    StandInDriver::instance().add_source(&source);
    {
        TestApp app;
        RawMount m;
        m.mount(&app, TestApp::callbacks());
        // The unmount takes place while the source is still registered; otherwise the dismount
        // would not be heard.
        m.unmount();
    }
    StandInDriver::instance().remove_source(&source);
    EXPECT_EQ(source.events, (std::vector<std::string>{"mounted 0", "dismounted 0"}));
}

// A stream listing whose buffer has no room for the next record's 24-byte header fails as a whole (122)
// and writes nothing past the buffer, whatever the callback answers.
TEST_F(DispatchTest, AStreamListingNeverWritesPastItsBuffer) {
    // The callback table is fixed at mount time, so the fixture's volume is unmounted and mounted
    // again with the changed table. TearDown later unmounts this second mount.
    m.unmount();
    kvfs_callback_table cb = TestApp::callbacks();
    // This callback answers success without end, so the lack of room must stop the listing, not
    // the callback.
    cb.enumerate_streams = [](void*, kvfs_file_context*, kvfs_handle_context*, char16_t*, uint32_t,
                              uint32_t* name_bytes, int64_t* size, int64_t* allocation) -> uint32_t {
        *name_bytes = 0;  // a stream without a name still needs its header
        *size = *allocation = 5;
        return 0;
    };
    m.mount(&app, cb);
    kv = m.kernel.get();
    install_listing_handlers();
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &f), 0u);
    // The request states 16 bytes while 64 are allocated. The other 48 keep the pattern 0xEE, so a
    // write past the stated end would show.
    std::vector<uint8_t> memory(64, 0xEE);
    Request r = raw(REQ_LIST_STREAMS);
    r.buffer.file_context = f.file_context;
    r.buffer.handle_context = f.handle_context;
    r.buffer.buffer_bytes = 16;
    r.buffer.buffer = reinterpret_cast<uint64_t>(memory.data());
    EXPECT_EQ(kv->submit(r), ERROR_INSUFFICIENT_BUFFER);
    // A failed listing reports no bytes, so a caller cannot take part of a record for a result.
    EXPECT_EQ(r.buffer.buffer_bytes, 0u);
    EXPECT_TRUE(std::all_of(memory.begin() + 16, memory.end(), [](uint8_t b) { return b == 0xEE; }));
    kv->close(f);
}

// A stream listing that fills its buffer exactly still asks for one more stream: only when there is none does
// it succeed; another stream that cannot fit fails the request (122) instead of being left out.
TEST_F(DispatchTest, AStreamListingThatFillsItsBufferExactlyLeavesNoStreamOut) {
    m.unmount();
    kvfs_callback_table cb = TestApp::callbacks();
    static int streams_left = 0;
    cb.enumerate_streams = [](void*, kvfs_file_context*, kvfs_handle_context*, char16_t* name, uint32_t room,
                              uint32_t* name_bytes, int64_t* size, int64_t* allocation) -> uint32_t {
        if (streams_left == 0) return ERROR_NO_MORE_FILES;
        // Refuses before the count goes down, so a stream that did not fit is still due and is not
        // taken for listed.
        if (room < 4) return ERROR_INSUFFICIENT_BUFFER;
        --streams_left;
        std::memcpy(name, u"ab", 4);
        *name_bytes = 4;  // a record of (4 + 31) & ~7 = 32 bytes
        *size = *allocation = 1;
        return 0;
    };
    m.mount(&app, cb);
    kv = m.kernel.get();
    install_listing_handlers();
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &f), 0u);
    struct Case {
        int streams;
        uint32_t room;
        uint32_t status;
        uint32_t written;
    };
    // One stream fills 32 bytes, and the next question finds none: success. With two streams and
    // 32 bytes, the second has no room, and the whole request fails with 0 bytes. With 64 bytes
    // both fit.
    for (const Case c : {Case{1, 32, 0, 32}, Case{2, 32, ERROR_INSUFFICIENT_BUFFER, 0}, Case{2, 64, 0, 64}}) {
        SCOPED_TRACE(std::to_string(c.streams) + " streams in " + std::to_string(c.room) + " bytes");
        streams_left = c.streams;
        std::vector<uint8_t> memory(c.room, 0);
        Request r = raw(REQ_LIST_STREAMS);
        r.buffer.file_context = f.file_context;
        r.buffer.handle_context = f.handle_context;
        r.buffer.buffer_bytes = c.room;
        r.buffer.buffer = reinterpret_cast<uint64_t>(memory.data());
        // submit replaces the room in buffer_bytes with the number of bytes written, which the
        // next check reads.
        EXPECT_EQ(kv->submit(r), c.status);
        EXPECT_EQ(r.buffer.buffer_bytes, c.written);
    }
    kv->close(f);
}

// A hard-link listing: the callback is asked with 4096 bytes, then once more with the size it needs; the
// links become FILE_LINKS_INFORMATION, BytesNeeded counting every link and EntriesReturned those that fit.
TEST_F(DispatchTest, HardLinkListingsPackWhatFits) {
    m.unmount();
    kvfs_callback_table cb = TestApp::callbacks();
    // Records the room offered in each callback call, so the test can see how often the library
    // asked and with what size.
    static std::vector<uint32_t> sizes_asked;
    // 0 makes the callback deliver at once. Another value is reported as the size needed, together
    // with ERROR_MORE_DATA, as long as less than 5000 bytes are offered.
    static uint32_t needed_answer = 0;
    sizes_asked.clear();
    cb.enumerate_hard_links = [](void*, kvfs_file_context*, kvfs_handle_context*, void* buffer, uint32_t size,
                                 uint32_t* needed) -> uint32_t {
        sizes_asked.push_back(size);
        // Two links: parent 5 "a.txt", parent 9 "copy".
        std::vector<uint8_t> items;
        // An item is an 8-byte parent id followed by the terminated name, and the next item starts
        // right after it without padding: "a.txt" takes 20 bytes and "copy" 18.
        auto add = [&](int64_t parent, const std::u16string& name) {
            const size_t at = items.size();
            items.resize(at + 8 + (name.size() + 1) * 2);
            std::memcpy(items.data() + at, &parent, 8);
            std::memcpy(items.data() + at + 8, name.c_str(), (name.size() + 1) * 2);
        };
        add(5, u"a.txt");
        add(9, u"copy");
        *needed = needed_answer ? needed_answer : static_cast<uint32_t>(items.size());
        // An offer of 4096 is turned down when needed_answer is set, but the 6000 asked for in the
        // later case passes this test.
        if (size < 5000 && needed_answer) return ERROR_MORE_DATA;
        std::memcpy(buffer, items.data(), items.size());
        *needed = static_cast<uint32_t>(items.size());
        return 0;
    };
    // The driver takes hard-link listings only beside the optional request 17.
    cb.optional_17 = [](void*, kvfs_file_context*, kvfs_handle_context*, Request*, uint32_t*) -> uint32_t {
        return ERROR_INVALID_FUNCTION;
    };
    m.mount(&app, cb);
    kv = m.kernel.get();
    install_listing_handlers();
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\a.txt", FILE_OPEN, 1, 0, &f), 0u);
    // Sends one listing with the given room and cuts out to the bytes reported as written, so
    // out.size() is the length of the result.
    auto list = [&](uint32_t room, std::vector<uint8_t>* out) {
        out->assign(room, 0);
        Request r = raw(REQ_LIST_HARD_LINKS);
        r.buffer.file_context = f.file_context;
        r.buffer.handle_context = f.handle_context;
        r.buffer.buffer_bytes = room;
        r.buffer.buffer = reinterpret_cast<uint64_t>(out->data());
        const uint32_t st = kv->submit(r);
        out->resize(r.buffer.buffer_bytes);
        return st;
    };
    // Copies the bytes instead of casting, because a field may lie at an offset that is not
    // aligned for a 32-bit value.
    auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    // A record has 20 bytes before the name and 2 for the terminator: 22 + 10 = 32 for "a.txt" and
    // 22 + 8 = 30 for "copy". With the 8-byte header the whole result is 70 bytes.
    const uint32_t first = 22 + 2 * 5, second = 22 + 2 * 4;
    std::vector<uint8_t> out;
    ASSERT_EQ(list(256, &out), 0u);
    ASSERT_EQ(out.size(), 8 + first + second);
    EXPECT_EQ(u32(out, 0), 8 + first + second);  // BytesNeeded
    EXPECT_EQ(u32(out, 4), 2u);                  // EntriesReturned
    EXPECT_EQ(u32(out, 8), first);               // the first record's next-entry offset
    int64_t parent = 0;
    std::memcpy(&parent, out.data() + 8 + 8, 8);
    EXPECT_EQ(parent, 5);
    // The name length at offset 16 of the record counts characters without the terminator, not
    // bytes.
    EXPECT_EQ(u32(out, 8 + 16), 5u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 8 + 20)), u"a.txt");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 8 + first + 20)), u"copy");

    // Room for the first link only: both are counted, one is written.
    ASSERT_EQ(list(8 + first + 4, &out), 0u);
    EXPECT_EQ(out.size(), 8 + first);
    EXPECT_EQ(u32(out, 0), 8 + first + second);
    EXPECT_EQ(u32(out, 4), 1u);
    // The first record is now the last one written, so its next-entry offset is 0 although another
    // link exists.
    EXPECT_EQ(u32(out, 8), 0u);

    // A callback that needs more room is asked again with it; one that asks for no more is refused.
    needed_answer = 6000;
    sizes_asked.clear();
    EXPECT_EQ(list(256, &out), 0u);
    EXPECT_EQ(sizes_asked, (std::vector<uint32_t>{4096, 6000}));
    // 100 is less than the 4096 bytes already offered, so asking again with it could not help, and
    // the answer is treated as bad data.
    needed_answer = 100;
    EXPECT_EQ(list(256, &out), ERROR_INVALID_DATA);
    needed_answer = 0;
    // Four bytes cannot hold the 8-byte header with its two counts, so not even an empty result
    // can be given.
    EXPECT_EQ(list(4, &out), ERROR_INSUFFICIENT_BUFFER);
    kv->close(f);
}

// Quota requests: a query lists the entries by position (a restart starts again, a record that does not fit
// comes first in the next request) or those of the SIDs it names; a callback's invalid SID is refused (87); a
// set hands each record on, and the callback's refusal (1169, nothing to remove) is the request's status.
TEST_F(DispatchTest, QuotaQueriesAndSets) {
    m.unmount();
    static std::vector<kvfs_quota_entry> table, set_calls;
    static bool bad_sid = false;
    // Makes an entry whose SID and usage both follow from one number: sid_of(3) has used 300. A
    // result can therefore be recognised by its usage alone.
    auto sid_of = [](uint8_t last) {
        kvfs_quota_entry e{};
        const uint8_t sid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, last, 0, 0, 0};  // S-1-5-21-<last>
        std::memcpy(e.sid, sid, sizeof sid);
        e.sid_bytes = sizeof sid;
        e.used = last * 100;
        e.limit = -1;
        return e;
    };
    table = {sid_of(1), sid_of(2), sid_of(3)};
    set_calls.clear();
    kvfs_callback_table cb = TestApp::callbacks();
    // The callback serves two kinds of question: with a SID it looks for that entry, without one
    // it returns the entry at the index. ERROR_NO_MORE_FILES means not found in the first case and
    // end of table in the second.
    cb.quota_query = [](void*, kvfs_file_context*, kvfs_handle_context*, const void* sid, uint32_t sid_bytes,
                        uint32_t index, kvfs_quota_entry* out) -> uint32_t {
        if (sid) {
            for (const auto& e : table)
                if (e.sid_bytes == sid_bytes && std::memcmp(e.sid, sid, sid_bytes) == 0) {
                    *out = e;
                    return 0;
                }
            return ERROR_NO_MORE_FILES;
        }
        if (index >= table.size()) return ERROR_NO_MORE_FILES;
        *out = table[index];
        // Spoils the revision byte, which is 1 in a valid SID. The copy is changed and the table
        // stays intact.
        if (bad_sid) out->sid[0] = 2;
        return 0;
    };
    cb.quota_set = [](void*, kvfs_file_context*, kvfs_handle_context*,
                      const kvfs_quota_entry* e) -> uint32_t {
        set_calls.push_back(*e);
        return e->limit == -2 ? ERROR_NO_MATCH : 0;
    };
    m.mount(&app, cb);
    kv = m.kernel.get();
    install_listing_handlers();
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\", FILE_OPEN, 1, 0x10, &f), 0u);
    // 40 bytes of fixed fields and a 16-byte SID make 56, which is already a multiple of 8, so the
    // rounding adds nothing here.
    const uint32_t record = (40 + 16 + 7) & ~7u;
    // Sends one query and gathers the usage of each record returned. Flag 0x1 restarts the scan,
    // and a non-empty sids asks for named entries instead.
    auto query = [&](uint32_t flags, uint32_t room, std::vector<uint8_t> sids, std::vector<int64_t>* used) {
        std::vector<uint8_t> out(room);
        Request r = raw(REQ_QUOTA_QUERY);
        r.quota.file_context = f.file_context;
        r.quota.handle_context = f.handle_context;
        r.quota.flags = flags;
        r.quota.sid_list_bytes = static_cast<uint32_t>(sids.size());
        r.quota.sid_list = sids.empty() ? 0 : reinterpret_cast<uint64_t>(sids.data());
        r.quota.buffer_bytes = room;
        r.quota.buffer = reinterpret_cast<uint64_t>(out.data());
        const uint32_t st = kv->submit(r);
        used->clear();
        // Follows the next-entry offsets, and a 0 there ends the walk. The bound keeps the loop
        // from reading a record's fixed part beyond the bytes written, and leaves used empty when
        // nothing was.
        for (uint32_t pos = 0; pos + 40 <= r.quota.buffer_bytes;) {
            int64_t u = 0;
            std::memcpy(&u, out.data() + pos + 16, 8);
            used->push_back(u);
            uint32_t next = 0;
            std::memcpy(&next, out.data() + pos, 4);
            if (!next) break;
            pos += next;
        }
        return st;
    };
    std::vector<int64_t> used;
    EXPECT_EQ(query(0x1, 4 * record, {}, &used), 0u);
    EXPECT_EQ(used, (std::vector<int64_t>{100, 200, 300}));
    // There is room for one record of 56 bytes. The second entry is found not to fit, and the scan
    // position must stay on it.
    EXPECT_EQ(query(0x1, record, {}, &used), 0u);
    EXPECT_EQ(used, std::vector<int64_t>{100});
    EXPECT_EQ(query(0, 4 * record, {}, &used), 0u);  // the scan goes on
    // Without the restart flag the scan resumes at the entry that was held back, so 200 is neither
    // skipped nor repeated.
    EXPECT_EQ(used, (std::vector<int64_t>{200, 300}));
    EXPECT_EQ(query(0x1, 16, {}, &used), ERROR_NO_MORE_FILES);  // not even one fits

    std::vector<uint8_t> asked(8 + 16, 0);  // one FILE_GET_QUOTA_INFORMATION naming S-1-5-21-3
    // The item is a 4-byte next offset, left 0 for a single item, then a 4-byte SID length and the
    // SID at byte 8. Setting the lowest byte gives 16 in little-endian order.
    asked[4] = 16;
    std::memcpy(asked.data() + 8, table[2].sid, 16);
    EXPECT_EQ(query(0, 4 * record, asked, &used), 0u);
    EXPECT_EQ(used, std::vector<int64_t>{300});
    bad_sid = true;
    // An invalid SID fails the whole query, even though the callback itself reported success.
    EXPECT_EQ(query(0x1, 4 * record, {}, &used), ERROR_INVALID_PARAMETER);
    bad_sid = false;

    // Set: two records, the second a removal that finds nothing.
    std::vector<uint8_t> records(2 * record, 0);
    for (int i = 0; i < 2; ++i) {
        uint8_t* rec = records.data() + i * record;
        // The first record points to the second at 56, and the 0 in the second ends the list.
        const uint32_t next = i == 0 ? record : 0, sid_bytes = 16;
        const int64_t limit = i == 0 ? 5000 : -2;
        std::memcpy(rec, &next, 4);
        std::memcpy(rec + 4, &sid_bytes, 4);
        // The limit lies at byte 32 and the SID at byte 40 of the record, after the usage at 16
        // that the query reads.
        std::memcpy(rec + 32, &limit, 8);
        std::memcpy(rec + 40, table[static_cast<size_t>(i)].sid, 16);
    }
    Request s = raw(REQ_QUOTA_SET);
    s.quota.file_context = f.file_context;
    s.quota.handle_context = f.handle_context;
    s.quota.buffer_bytes = static_cast<uint32_t>(records.size());
    s.quota.buffer = reinterpret_cast<uint64_t>(records.data());
    // The first record is accepted and the second refused, and that later refusal becomes the
    // status. The first change is not taken back: both calls are in set_calls.
    EXPECT_EQ(kv->submit(s), ERROR_NO_MATCH);
    ASSERT_EQ(set_calls.size(), 2u);
    EXPECT_EQ(set_calls[0].limit, 5000);
    EXPECT_EQ(std::memcmp(set_calls[0].sid, table[0].sid, 16), 0);
    EXPECT_EQ(set_calls[1].limit, -2);
    kv->close(f);
}

}  // namespace
}  // namespace kvfs_test
