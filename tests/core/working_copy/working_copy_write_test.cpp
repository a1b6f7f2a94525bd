// Tests of WorkingCopy create, write, truncate and utimens: the rows they leave for the queue, streamed
// writes (in order only, bounded queue, failed upload), truncation semantics, and two handles on one file.
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "working_copy_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

TEST_F(WorkingCopyTest, CreateRefusesWhatItCannotMake) {
    backend_.put_folder("/Docs");
    backend_.put_file("/plain", "x");
    list("/");
    uint64_t fh = create("/Docs/Book1.xlsx");
    EXPECT_GE(fh, static_cast<uint64_t>(FilesDB::kFirstHandle));
    RepoObject r = row("/Docs/Book1.xlsx");
    EXPECT_EQ(r.operation, "write");
    EXPECT_TRUE(is_temp_upload_name(r.id));
    fuse_file_info fi{};
    EXPECT_EQ(wc_->create_("/Docs/Book1.xlsx", 0644, fi), -EEXIST);
    EXPECT_EQ(wc_->create_("/plain/child", 0644, fi), -ENOTDIR);
    EXPECT_EQ(wc_->create_("/missing/child", 0644, fi), -ENOTDIR);
    EXPECT_EQ(wc_->create_("/Docs/link.url", 0644, fi), -EPERM);
    EXPECT_EQ(wc_->create_("/Docs/x:stream", 0644, fi), 0);
    EXPECT_EQ(fi.fh, WorkingCopy::kNoCacheHandle);
    release("/Docs/Book1.xlsx", fh);
}

TEST_F(WorkingCopyTest, WriteMarksTheRowForUpload) {
    uint64_t fh = create("/new");
    advance_s(5);
    ASSERT_EQ(write("/new", fh, std::string(10, 'x'), 100), 10);
    RepoObject r = row("/new");
    EXPECT_EQ(r.size, 110);
    EXPECT_EQ(r.cached_size, 110);
    EXPECT_EQ(r.dirty, now());
    EXPECT_EQ(r.mtime, now());
    EXPECT_EQ(r.operation, "write");
    release("/new", fh);
    EXPECT_EQ(read_all("/new"), std::string(100, '\0') + std::string(10, 'x'));
}

TEST_F(WorkingCopyTest, WriteIntoAPartlyCachedFileFetchesTheRestFirst) {
    std::string content = pattern(3000);
    backend_.put_file("/f", content);
    list("/");
    uint64_t fh = open("/f");
    ASSERT_EQ(write("/f", fh, "XY", 1000), 2);
    release("/f", fh);
    std::string expected = content;
    expected.replace(1000, 2, "XY");
    EXPECT_EQ(read_all("/f"), expected);
    upload("/f");
    EXPECT_EQ(backend_.content("/f"), expected);
    // Offline, the missing content cannot be had: the write fails and nothing changes.
    backend_.put_file("/g", content);
    list("/");
    online = 0;
    fh = open("/g");
    EXPECT_EQ(write("/g", fh, "XY", 10), -EIO);
    EXPECT_EQ(row("/g").operation, "");
    release("/g", fh);
}

TEST_F(WorkingCopyTest, ObjectIdStreamKeepsTheCacheFileTime) {
    backend_.put_file("/f", "abc");
    list("/");
    fuse_file_info fi{};
    EXPECT_EQ(wc_->write_("/f:com.corvimount.objectID", "ID12345", 7, 0, fi), 0);  // no cache file yet
    EXPECT_EQ(read_all("/f"), "abc");
    std::string cache = db_->full_cache_path(row("/f").cache_file);
    TimePair old{1'000'000, 1'000'000};
    set_file_times(cache, old);
    EXPECT_EQ(wc_->write_("/f:com.corvimount.objectID", "ID12345", 7, 0, fi), 7);
    fuse_stat st{};
    ASSERT_EQ(stat_path(cache, st), 0);
    EXPECT_EQ(st.mtime, 1'000'000);
    char buf[16] = {};
    EXPECT_EQ(read_alt_stream(cache, "com.corvimount.objectID", buf, sizeof buf), 7);
    EXPECT_EQ(wc_->write_("/f:other", "x", 1, 0, fi), -EIO);
}

class StreamedWriteTest : public WorkingCopyTest {
  protected:
    WorkingCopyOptions wc_options() override {
        WorkingCopyOptions o = WorkingCopyTest::wc_options();
        o.stream_queue_limit = 1000;
        // A writer waits 100 s of the drive's time for room, 2 s here (each wait is cut 50 times): long
        // enough for the test's upload thread to be scheduled on a loaded machine, short for a stalled one.
        o.stream_wait_ms = 100'000;
        o.sleep = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 50)); };
        return o;
    }
    // A file whose upload has started streaming after `written` bytes.
    std::shared_ptr<CacheFD> streaming(const std::string& path, uint64_t& fh, int64_t written) {
        fh = create(path);
        if (written) {
            EXPECT_EQ(write(path, fh, pattern(static_cast<size_t>(written)), 0), written);
        }
        auto fd = db_->get_fd(static_cast<int64_t>(fh));
        std::lock_guard lock(fd->mutex());
        fd->attach_transfer();
        fd->set_uploading(1);
        fd->set_size(written);
        return fd;
    }
};

TEST_F(StreamedWriteTest, WritesGoToTheQueueInOrderOnly) {
    uint64_t fh = 0;
    auto fd = streaming("/big", fh, 100);
    EXPECT_EQ(write("/big", fh, "abc", 100), 3);
    EXPECT_EQ(fd->buffered_bytes(), 3);
    EXPECT_EQ(row("/big").size, 103);
    EXPECT_EQ(write("/big", fh, "zzz", 50), -EINVAL);   // backwards
    EXPECT_EQ(write("/big", fh, "zzz", 200), -EINVAL);  // a gap
    EXPECT_EQ(fd->buffered_bytes(), 3);
    fd->set_upload_failed(1);
    EXPECT_EQ(write("/big", fh, "def", 103), -EPERM);
    EXPECT_EQ(row("/big").size, 103);
}

TEST_F(StreamedWriteTest, TheQueueStaysBoundedWhileTheUploadTakesIt) {
    uint64_t fh = 0;
    auto fd = streaming("/big", fh, 0);
    std::atomic<bool> done{false};
    std::atomic<int64_t> peak{0};
    std::string received;
    std::thread upload([&] {
        std::vector<char> buf(300);
        while (!done || fd->buffered_bytes() > 0) {
            peak = std::max(peak.load(), fd->buffered_bytes());
            int64_t n = fd->read_stream(buf.data(), buf.size());
            received.append(buf.data(), static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string data = pattern(20'000);
    for (size_t off = 0; off < data.size(); off += 400)
        ASSERT_EQ(write("/big", fh, data.substr(off, 400), off), 400);
    done = true;
    upload.join();
    EXPECT_EQ(received, data);
    EXPECT_LE(peak.load(), 1000);
}

// A file past the streaming size goes up while it is written: what was in the cache file when the stream
// started, then every later write through the queue, each byte once and in one upload.
TEST_F(StreamedWriteTest, AStreamedFileGoesUpOnceWhole) {
    using Op = MemoryBackend::Op;
    backend_.cache_filesize = 10;
    backend_.cache_size = 1'000'000;
    const std::string data = pattern(30'000);
    uint64_t fh = create("/big");
    ASSERT_EQ(write("/big", fh, data.substr(0, 20), 0), 20);
    backend_.close_gate(Op::upload);
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop)
            if (!db_->process_next()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 20'000 && backend_.waiting_at_gate(Op::upload) == 0; ++i) {
        advance_s(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(db_->get_fd(static_cast<int64_t>(fh))->has_transfer());
    EXPECT_EQ(row("/big").operation, "write_streaming");
    backend_.open_gate(Op::upload);
    for (size_t off = 20; off < data.size(); off += 400)
        ASSERT_EQ(write("/big", fh, data.substr(off, 400), off),
                  static_cast<int>(data.substr(off, 400).size()));
    EXPECT_EQ(release("/big", fh), 0);
    for (int i = 0; i < 20'000 && row("/big").operation != ""; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    worker.join();
    EXPECT_EQ(backend_.content("/big").size(), data.size());
    EXPECT_TRUE(backend_.content("/big") == data);
    EXPECT_EQ(backend_.calls(Op::upload), 1);
    EXPECT_EQ(row("/big").operation, "");
}

// A file larger than the cache limit streams to the server while it is written. When that upload fails
// after the last writer closed the file (here the server keeps only part of it), the bytes are still in
// the cache file: the file goes up again from there, whole, and close() had nothing to report.
TEST_F(StreamedWriteTest, AStreamedFileWhoseUploadFailsAfterTheLastCloseIsSentAgain) {
    using Op = MemoryBackend::Op;
    backend_.cache_filesize = 10;
    backend_.cache_size = 10;
    std::string data;
    for (int i = 0; data.size() < 6000; ++i) data += "line " + std::to_string(i) + "\n";
    uint64_t fh = create("/big");
    ASSERT_EQ(write("/big", fh, data.substr(0, 20), 0), 20);
    backend_.close_gate(Op::upload);
    backend_.fail(Op::upload, {ConnectionResult::SUCCESS, 4, 1});
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop)
            if (!db_->process_next()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 20'000 && backend_.waiting_at_gate(Op::upload) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(db_->get_fd(static_cast<int64_t>(fh))->has_transfer());
    backend_.open_gate(Op::upload);
    for (size_t off = 20; off < data.size(); off += 400)
        ASSERT_EQ(write("/big", fh, data.substr(off, 400), off),
                  static_cast<int>(data.substr(off, 400).size()));
    EXPECT_EQ(release("/big", fh), 0);
    for (int i = 0; i < 20'000 && backend_.content("/big") != data; ++i) {
        advance_s(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    worker.join();
    EXPECT_EQ(backend_.content("/big").size(), data.size());
    EXPECT_TRUE(backend_.content("/big") == data);
    EXPECT_GE(backend_.calls(Op::upload), 2);
    EXPECT_EQ(row("/big").operation, "");
    EXPECT_TRUE(read_all("/big") == data);
}

TEST_F(StreamedWriteTest, AStalledUploadFailsTheWriteInsteadOfGrowingTheQueue) {
    uint64_t fh = 0;
    auto fd = streaming("/big", fh, 0);
    ASSERT_EQ(write("/big", fh, std::string(800, 'a'), 0), 800);
    EXPECT_EQ(write("/big", fh, std::string(800, 'b'), 800), -EIO);
    EXPECT_EQ(fd->buffered_bytes(), 800);
}

// A sanitizer's allocator stops the program on an allocation this large instead of failing it (GCC names
// its sanitizers by macros, clang by features).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVO_SANITIZED_ALLOCATOR 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(ORVO_SANITIZED_ALLOCATOR)
TEST_F(StreamedWriteTest, NoMemoryForAChunkIsReportedAsSuch) {
    uint64_t fh = 0;
    auto fd = streaming("/big", fh, 0);
    char byte = 'x';
    fuse_file_info fi{};
    fi.fh = fh;
    EXPECT_EQ(wc_->write_("/big", &byte, uint64_t{1} << 62, 0, fi), -ENOMEM);
    EXPECT_EQ(fd->buffered_bytes(), 0);
}
#endif

TEST_F(WorkingCopyTest, TruncateChangesTheRowOnlyOnSuccessAndZeroAlwaysEmpties) {
    backend_.put_file("/cached", pattern(500));
    backend_.put_file("/uncached", pattern(500));
    backend_.put_file("/partial", pattern(5000));
    list("/");
    EXPECT_EQ(read_all("/cached"), pattern(500));
    std::atomic<bool> cancelled{false};
    db_->register_op(row("/cached").cache_file, &cancelled);
    ASSERT_EQ(truncate_size("/cached", 0), 0);
    RepoObject r = row("/cached");
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.cached_size, 0);
    EXPECT_EQ(r.operation, "write");
    EXPECT_TRUE(cancelled.load());
    // An uncached file is emptied too, without fetching it.
    ASSERT_EQ(truncate_size("/uncached", 0), 0);
    EXPECT_EQ(row("/uncached").size, 0);
    EXPECT_EQ(read_all("/uncached"), "");
    EXPECT_EQ(backend_.calls(Op::download), 1);
    upload("/uncached");
    EXPECT_EQ(backend_.content("/uncached"), "");
    // Growing a file whose content is not here fetches it first: the content stays, zeros follow.
    EXPECT_EQ(truncate_size("/partial", 6000), 0);
    EXPECT_EQ(row("/partial").size, 6000);
    EXPECT_EQ(read_all("/partial"), pattern(5000) + std::string(1000, '\0'));
    // A truncation that fails on disk leaves the row as it was.
    RepoObject p = row("/partial");
    p.cache_file = "ADIRECTORY";
    ASSERT_TRUE(db_->put("/partial", p, true).ok());
    ASSERT_EQ(orvo::mkdir(db_->full_cache_path("ADIRECTORY")), 0);
    EXPECT_LT(truncate_size("/partial", 0), 0);
    EXPECT_EQ(row("/partial"), p);
    EXPECT_EQ(truncate_size("/missing", 0), -ENOENT);
    EXPECT_EQ(truncate_size("/x:stream", 0), 0);
}

// A file the cache may not hold whole, never read, shrunk to a length that is not zero: what is kept is
// fetched (and only that), as a whole file is for a truncation.
TEST_F(WorkingCopyTest, ShrinkingALargeFileNeverReadKeepsItsStart) {
    backend_.put_file("/large", pattern(50'000));
    list("/");
    backend_.cache_size = 20'000;  // the whole file would not fit
    ASSERT_EQ(truncate_size("/large", 30'000), 0);
    EXPECT_EQ(row("/large").size, 30'000);
    EXPECT_EQ(row("/large").operation, "write");
    int64_t fetched = 0;
    for (const auto& [offset, length] : backend_.download_log()) fetched += static_cast<int64_t>(length);
    EXPECT_EQ(fetched, 30'000) << "only what is kept is fetched";
    EXPECT_EQ(read_all("/large"), pattern(50'000).substr(0, 30'000));
    upload("/large");
    EXPECT_EQ(backend_.content("/large"), pattern(50'000).substr(0, 30'000));
}

TEST_F(WorkingCopyTest, UtimensOnACleanFileQueuesNothing) {
    backend_.put_file("/f", "abc");
    list("/");
    fuse_timespec times[2] = {{5, 0}, {1'234'567, 0}};
    ASSERT_EQ(wc_->utimens_("/f", times), 0);
    RepoObject r = row("/f");
    EXPECT_EQ(r.mtime, 1'234'567);
    EXPECT_EQ(r.operation, "");
    EXPECT_EQ(r.dirty, 0);
    uint64_t fh = create("/new");
    RepoObject n = row("/new");
    n.dirty = 0;
    ASSERT_TRUE(db_->put("/new", n, true).ok());
    ASSERT_EQ(wc_->utimens_("/new", times), 0);
    EXPECT_EQ(row("/new").dirty, now());
    EXPECT_EQ(db_->get_fd(static_cast<int64_t>(fh))->get_mtime(), 1'234'567);
    release("/new", fh);
}

// From now on the database refuses every update of the path's row (as a full disk or a broken file would).
void refuse_updates_of(const std::string& db_path, const std::string& path) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
    const std::string sql = "create trigger refuse before update on FILES when new.path = '" + path +
                            "' begin select raise(abort, 'refused'); end";
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
}

// A store the database refuses fails the file operation (its cause is logged), never a silent success.
TEST_F(WorkingCopyTest, RefusedStoresFailTheOperation) {
    uint64_t fh = create("/doc");
    ASSERT_EQ(write("/doc", fh, "abc", 0), 3);
    refuse_updates_of(db_->db_path(), "/doc");
    EXPECT_EQ(wc_->flush_("/doc"), -EIO);
    fuse_timespec times[2] = {{5, 0}, {7, 0}};
    EXPECT_EQ(wc_->utimens_("/doc", times), -EIO);
    EXPECT_EQ(truncate_size("/doc", 1), -EIO);
    EXPECT_EQ(row("/doc").size, 3);
    release("/doc", fh);
}

// A write that makes a clean file pending fails when the database refuses that mark: a restart would lose
// the change.
TEST_F(WorkingCopyTest, RefusedPendingMarkFailsTheWrite) {
    uint64_t fh = create("/doc");
    ASSERT_EQ(write("/doc", fh, "abc", 0), 3);
    release("/doc", fh);
    upload("/doc");
    ASSERT_TRUE(row("/doc").operation.empty());
    refuse_updates_of(db_->db_path(), "/doc");
    fh = open("/doc");
    EXPECT_EQ(write("/doc", fh, "xyz", 0), -EIO);
    release("/doc", fh);
}

// The edge cases of open files: two handles, truncation and deletion while open.
TEST_F(WorkingCopyTest, OpenFileEdgeCases) {
    uint64_t a = create("/two");
    uint64_t b = open("/two");
    ASSERT_EQ(write("/two", a, "AAAA", 0), 4);
    ASSERT_EQ(write("/two", b, "BB", 6), 2);
    ASSERT_EQ(write("/two", a, "C", 5), 1);
    release("/two", a);
    char buf[16];
    ASSERT_EQ(read("/two", b, buf, sizeof buf, 0), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("AAAA\0CBB", 8));
    // Truncated while open: the handle sees the new length and writes on from there.
    ASSERT_EQ(truncate_size("/two", 2), 0);
    ASSERT_EQ(read("/two", b, buf, sizeof buf, 0), 2);
    ASSERT_EQ(write("/two", b, "Z", 2), 1);
    EXPECT_EQ(row("/two").size, 3);
    // Deleted while open: the open handle still reads and writes its own bytes; the row stays deleted.
    upload("/two");
    ASSERT_EQ(wc_->unlink_("/two"), 0);
    ASSERT_EQ(read("/two", b, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "AAZ");
    EXPECT_EQ(write("/two", b, "Q", 3), 1);
    EXPECT_EQ(row("/two").operation, "unlink");
    EXPECT_EQ(row("/two").deleted, 1);
    EXPECT_EQ(release("/two", b), 0);
    fuse_stat st{};
    EXPECT_EQ(wc_->getattr_("/two", st), -ENOENT);
}

}  // namespace
}  // namespace orvo::test
