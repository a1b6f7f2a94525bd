// FilesDB open-file table: new rows and cache files, refused creations, opens counted per handle, releases
// by handle (renames over open files, new files at open paths), streamed-upload clean-up, and the shared
// CacheFD / ChunkQueue record itself. One threaded test runs opens and releases from several threads.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/hashes.h"
#include "files_db_fixture.h"

namespace orvo::test {
namespace {

using OpenTest = FilesDBTest;

// Ten characters of "0123456789ABCDEF".
bool is_upper_hex10(const std::string& s) {
    return s.size() == 10 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Reads at most n bytes from offset 0. A failed read comes back as an empty string, so a
// comparison with non-empty text catches the failure too.
std::string read_fd(const std::shared_ptr<CacheFD>& fd, size_t n = 64) {
    std::string buf(n, '\0');
    int64_t got = fd->pread(buf.data(), n, 0);
    buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return buf;
}

// A new row is pending from the start: a temporary id, operation write, and dirty one second ahead
// of the clock while mtime is the clock itself. ROOT is the parent id of a top-level entry. The
// record's get_path() is the bare cache name, and the file sits directly in the data directory.
TEST_F(OpenTest, CreateMakesAPendingRowAndAnOpenCacheFile) {
    open();
    int64_t h = db_->create_fd("/Book1.xlsx", false).handle;
    ASSERT_GE(h, FilesDB::kFirstHandle);
    FileLookup row = db_->get("/Book1.xlsx");
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.object.id.substr(0, 10), "__cvtemp__");
    EXPECT_TRUE(is_upper_hex10(row.object.id.substr(10))) << row.object.id;
    EXPECT_TRUE(is_upper_hex10(row.object.cache_file)) << row.object.cache_file;
    EXPECT_EQ(row.object.operation, "write");
    EXPECT_EQ(row.object.permissions, 0755);
    EXPECT_EQ(row.object.dirty, now() + 1);
    EXPECT_EQ(row.object.mtime, now());
    EXPECT_EQ(row.object.parent_id, "ROOT");
    auto fd = db_->get_fd(h);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->get_path(), row.object.cache_file);
    EXPECT_EQ(fd->open_count(), 1);
    EXPECT_EQ(fd->pwrite("abc", 3, 0), 3);
    EXPECT_TRUE(exists(data_dir_ + "/" + row.object.cache_file));
    EXPECT_EQ(DbFile(db_file()).one("select operation, id from FILES where path='/Book1.xlsx'"),
              "write|" + row.object.id);
    EXPECT_EQ(db_->release_fd(h), 0);
    EXPECT_EQ(db_->get_fd(h), nullptr);

    // The "~$" prefix alone gives the row 0444, the mode by which a later listing recognises an
    // owner file created here.
    ASSERT_TRUE(db_->create_fd("/~$Book1.xlsx", false).opened());
    EXPECT_EQ(db_->get("/~$Book1.xlsx").object.permissions, 0444);
    RepoObject parent = entry("off", 0, 1, true);
    // A new entry takes over the sync_state of its folder's row, and that row's id becomes its
    // parent_id.
    parent.sync_state = 1;
    put_clean("/off", parent);
    ASSERT_TRUE(db_->create_fd("/off/in", true).opened());
    EXPECT_EQ(db_->get("/off/in").object.sync_state, 1);
    EXPECT_EQ(db_->get("/off/in").object.isdir, 1);
    EXPECT_EQ(db_->get("/off/in").object.parent_id, "id-off");
}

TEST_F(OpenTest, RefusedCreations) {
    using Outcome = CreateResult::Outcome;
    struct Case {
        const char* what;
        bool bucket_based;
        const char* path;
        Outcome outcome;
        int err;
    };
    // An error number comes only with the outcome failed; ignored and bucket_name carry 0, so a
    // caller has to look at the outcome and not just at the error. On a bucket-based backend the
    // default folder names get an outcome of their own, while /Photos fails with EPERM.
    std::vector<Case> cases = {
        {"alternate stream", false, "/a.txt:Zone.Identifier", Outcome::failed, EINVAL},
        {"no parent", false, "/missing/x", Outcome::failed, ENOENT},
        {"shared with me", false, "/shared/x", Outcome::failed, EPERM},
        {"live row", false, "/exists", Outcome::failed, EEXIST},
        {"dot blank", false, "/. ", Outcome::ignored, 0},
        {"bucket default name", true, "/untitled folder 2", Outcome::bucket_name, 0},
        {"bucket New Folder", true, "/New Folder", Outcome::bucket_name, 0},
        {"bucket other name", true, "/Photos", Outcome::failed, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Features features;
        features.bucket_based = c.bucket_based;
        conn_.set_features(features);
        conn_.set_settings({});
        open();
        put_clean("/shared", entry("shared", 0, 1, true, "sharedWithMe"));
        put_clean("/exists", entry("exists"));
        // Taken after the two rows are stored, so the comparison shows that a creation turned down
        // adds no row and alters none.
        auto before = db_->snapshot();
        CreateResult made = db_->create_fd(c.path, true);
        EXPECT_EQ(made.outcome, c.outcome);
        EXPECT_EQ(made.error, c.err);
        EXPECT_EQ(db_->snapshot(), before);
    }
    // With a remote path, names at the top are ordinary folders.
    conn_.set_settings({{"remotePath", "/bucket"}});
    open();
    // bucket_based is still on from the last case, so the remote path is what makes the two names
    // turned down above acceptable.
    EXPECT_TRUE(db_->create_fd("/Photos", true).opened());
    EXPECT_TRUE(db_->create_fd("/untitled folder 2", true).opened());
}

TEST_F(OpenTest, CreateOverAPendingDeletionReusesTheId) {
    open();
    put_clean("/f.txt", entry("f.txt", 3, 100, false, "SRV"));
    // The deletion only marks the row, and a marked row does not count as existing, so creation
    // does not fail with EEXIST. Keeping SRV ties the new content to the item the service already
    // knows. The deletion mark has to be cleared, or the new file would still count as deleted.
    db_->unlink("/f.txt", db_->get("/f.txt").object);
    int64_t h = db_->create_fd("/f.txt", false).handle;
    ASSERT_GE(h, FilesDB::kFirstHandle);
    FileLookup row = db_->get("/f.txt");
    EXPECT_EQ(row.object.id, "SRV");
    EXPECT_EQ(row.object.operation, "write");
    EXPECT_EQ(row.object.deleted, 0);
    db_->release_fd(h);
}

TEST_F(OpenTest, SyncMkdirUsesTheHandlerAndHonoursRefusal) {
    open({{"syncMkdir", "true"}});
    int calls = 0;
    RemoteMkdir answer = RemoteMkdir::done;
    // On done the handler stores the row itself, with the service's id and nothing pending, and
    // create_fd() must not put its own pending version over that. The handler sees answer by
    // reference, so assigning refused further down changes its next reply, and that creation must
    // leave no row behind.
    db_->set_sync_handlers({[&](RepoObject& row, const std::string& path) {
                                ++calls;
                                if (answer == RemoteMkdir::done) {
                                    row.id = "SRVDIR";
                                    row.operation.clear();
                                    row.dirty = 0;
                                    EXPECT_TRUE(db_->put(path, row, true).ok());
                                }
                                return answer;
                            },
                            nullptr});
    int64_t h = db_->create_fd("/made", true).handle;
    ASSERT_GE(h, FilesDB::kFirstHandle);
    EXPECT_EQ(db_->get("/made").object.id, "SRVDIR");
    EXPECT_EQ(db_->get("/made").object.operation, "");
    answer = RemoteMkdir::refused;
    EXPECT_EQ(db_->create_fd("/refused", true).outcome, CreateResult::Outcome::refused);
    EXPECT_FALSE(db_->get("/refused").found);
    EXPECT_EQ(calls, 2);
}

TEST_F(OpenTest, OpensAreCountedAndTheLastReleaseCloses) {
    open();
    RepoObject f = entry("f.txt", 4);
    f.cache_file = "FFFFFFFFFF";
    put_clean("/f.txt", f);
    write_file(data_dir_ + "/FFFFFFFFFF", "data");
    int64_t a = db_->open_cache_file("/f.txt", false);
    int64_t b = db_->open_cache_file("/f.txt", false);
    ASSERT_GE(a, FilesDB::kFirstHandle);
    ASSERT_GE(b, FilesDB::kFirstHandle);
    EXPECT_NE(a, b);
    // Two opens of one path share a record that counts them. The test's own pointer keeps the
    // record alive after the last release, which is how kNoFd can still be read from it.
    auto rec = db_->get_fd(a);
    EXPECT_EQ(rec, db_->get_fd(b));
    EXPECT_EQ(rec->open_count(), 2);
    int raw = static_cast<int>(rec->get_fd());
    EXPECT_EQ(db_->release_fd(a), 0);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // still open
    EXPECT_EQ(read_fd(rec), "data");
    EXPECT_EQ(db_->release_fd(b), 0);
    EXPECT_EQ(rec->get_fd(), CacheFD::kNoFd);
    EXPECT_EQ(db_->get_fd_by_path("/f.txt"), nullptr);
    errno = 0;
    // A handle is spent once released, so using it again gives EBADF.
    EXPECT_EQ(db_->release_fd(b), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OpenTest, OpeningAMissingPathNeverInventsARow) {
    open();
    // Even with create set, the call only supplies a cache file to a row that exists; new rows
    // come from create_fd().
    for (bool create : {false, true}) {
        errno = 0;
        EXPECT_EQ(db_->open_cache_file("/ghost", create), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_FALSE(db_->get("/ghost").found);
    EXPECT_EQ(DbFile(db_file()).one("select count(*) from FILES where path = '/ghost'"), "0");
    // A row without a cache file gets one when asked to create it.
    put_clean("/plain", entry("plain"));
    // The row exists but names no cache file, which is a failure without create. With create, a
    // ten-character name is chosen and kept in the row.
    EXPECT_EQ(db_->open_cache_file("/plain", false), -1);
    int64_t h = db_->open_cache_file("/plain", true);
    ASSERT_GE(h, FilesDB::kFirstHandle);
    EXPECT_EQ(db_->get("/plain").object.cache_file.size(), 10u);
    EXPECT_EQ(db_->cache_path("/plain"), data_dir_ + "/" + db_->get("/plain").object.cache_file);
    db_->release_fd(h);
}

TEST_F(OpenTest, RenameOverAnOpenFileReleasesEachItsOwnDescriptor) {
    open();
    int64_t src = db_->create_fd("/src.txt", false).handle;
    int64_t dst = db_->create_fd("/dst.txt", false).handle;
    auto src_fd = db_->get_fd(src);
    auto dst_fd = db_->get_fd(dst);
    // The raw numbers are noted now so that fcntl(F_GETFD) can later tell open from closed without
    // asking the records.
    int src_raw = static_cast<int>(src_fd->get_fd());
    int dst_raw = static_cast<int>(dst_fd->get_fd());
    EXPECT_EQ(db_->rename_fd("/src.txt", "/dst.txt"), 0);
    EXPECT_EQ(db_->get_fd_by_path("/dst.txt"), src_fd);
    EXPECT_EQ(db_->get_fd_by_path("/src.txt"), nullptr);
    EXPECT_EQ(db_->get_fd(src)->get_fd(), src_raw);  // the handle keeps its descriptor
    // The replaced file's last release closes its own descriptor, not the moved one's.
    EXPECT_EQ(db_->release_fd(dst), 0);
    EXPECT_EQ(::fcntl(dst_raw, F_GETFD), -1);
    EXPECT_NE(::fcntl(src_raw, F_GETFD), -1);
    // The path now belongs to the moved record, so the last release of the replaced one must not
    // clear the path's entry.
    EXPECT_EQ(db_->get_fd_by_path("/dst.txt"), src_fd);
    EXPECT_EQ(db_->release_fd(src), 0);
    EXPECT_EQ(db_->get_fd_by_path("/dst.txt"), nullptr);
}

// The moved file was closed before the rename (a temporary file written, closed, renamed over the old one):
// the replaced file, still open, no longer answers for the path, so the next open gets the moved file.
TEST_F(OpenTest, RenameOfAClosedFileOverAnOpenOneTakesThePath) {
    open();
    int64_t dst = db_->create_fd("/dst.txt", false).handle;
    auto dst_fd = db_->get_fd(dst);
    dst_fd->pwrite("old", 3, 0);
    int64_t src = db_->create_fd("/src.txt", false).handle;
    db_->get_fd(src)->pwrite("new!", 4, 0);
    EXPECT_EQ(db_->release_fd(src), 0);
    // The row is moved by hand, cache file name included, before the open-file table is told.
    // Reading "new!" later also needs remove() to leave the cache file on disk.
    RepoObject moved = db_->get("/src.txt").object;
    moved.path = "/dst.txt";
    moved.name = "dst.txt";
    db_->remove("/src.txt");
    ASSERT_TRUE(db_->put("/dst.txt", moved, true).ok());
    // /src.txt has no open record any more, so there is nothing to move, yet the call must still
    // detach the replaced record from /dst.txt. Left attached, it would be shared by the next
    // open, which would then read "old".
    EXPECT_EQ(db_->rename_fd("/src.txt", "/dst.txt"), 0);
    EXPECT_EQ(db_->get_fd_by_path("/dst.txt"), nullptr);
    int64_t again = db_->open_cache_file("/dst.txt", false);
    ASSERT_GE(again, FilesDB::kFirstHandle);
    EXPECT_NE(db_->get_fd(again), dst_fd);
    EXPECT_EQ(read_fd(db_->get_fd(again)), "new!");
    EXPECT_EQ(db_->release_fd(dst), 0);  // the replaced file's last release leaves the moved one open
    EXPECT_EQ(db_->get_fd_by_path("/dst.txt"), db_->get_fd(again));
    EXPECT_EQ(db_->release_fd(again), 0);
}

TEST_F(OpenTest, NewFileAtAPathStillOpenGetsItsOwnRecord) {
    open();
    int64_t old_h = db_->create_fd("/f.txt", false).handle;
    auto old_fd = db_->get_fd(old_h);
    old_fd->pwrite("old", 3, 0);
    // The deletion marks the row while the old record stays open. The creation that follows must
    // not join that record although the path is the same, or the new bytes would land in the
    // deleted file.
    db_->unlink("/f.txt", db_->get("/f.txt").object);
    int64_t new_h = db_->create_fd("/f.txt", false).handle;
    ASSERT_GE(new_h, FilesDB::kFirstHandle);
    auto new_fd = db_->get_fd(new_h);
    EXPECT_NE(old_fd, new_fd);
    EXPECT_EQ(db_->get_fd_by_path("/f.txt"), new_fd);
    new_fd->pwrite("new!", 4, 0);
    EXPECT_EQ(read_fd(old_fd), "old");  // the old handle still writes its own file
    EXPECT_EQ(db_->release_fd(old_h), 0);
    EXPECT_EQ(db_->get_fd_by_path("/f.txt"), new_fd);
    EXPECT_EQ(read_fd(new_fd), "new!");
    EXPECT_EQ(db_->release_fd(new_h), 0);
}

TEST_F(OpenTest, LastReleaseAfterAStreamedUploadDropsTheCacheFile) {
    open();
    int64_t h = db_->create_fd("/big.bin", false).handle;
    // Asked for now, because the release clears the name from the row and the path could not be
    // had afterwards.
    std::string cache = db_->cache_path("/big.bin");
    ASSERT_FALSE(cache.empty());
    RepoObject row = db_->get("/big.bin").object;
    row.cached_size = 123;
    ASSERT_TRUE(db_->put("/big.bin", row, true).ok());
    // The attached transfer is what marks the upload as streamed. Without one, the last release
    // keeps the cache file, as a file closed and opened again depends on. The 123 stored above
    // makes the reset to 0 visible.
    db_->get_fd(h)->attach_transfer();
    EXPECT_EQ(db_->release_fd(h), 0);
    EXPECT_EQ(db_->get("/big.bin").object.cache_file, "");
    EXPECT_EQ(db_->get("/big.bin").object.cached_size, 0);
    // The text before the bar is empty and not NULL, which rows() would print as the word NULL.
    EXPECT_EQ(DbFile(db_file()).one("select cache_file, cached_size from FILES where path='/big.bin'"), "|0");
    EXPECT_FALSE(exists(cache));
}

TEST_F(OpenTest, ListEvictableHoldsCleanCachedRowsOnly) {
    open();
    auto cached = [&](const char* path, int sync, int64_t dirty, const char* cache) {
        RepoObject r = entry("n");
        r.sync_state = sync;
        r.dirty = dirty;
        r.cache_file = cache;
        r.cached_size = 1;
        if (dirty) r.operation = "write";
        put_clean(path, r);
    };
    // Each of the other three rows misses one condition: /offline has sync_state 2, /pending is
    // dirty with a write waiting, and /nocache has no cache file to give back.
    cached("/clean", 0, 0, "C1");
    cached("/offline", 2, 0, "C2");
    cached("/pending", 0, 5, "C3");
    cached("/nocache", 0, 0, "");
    auto list = db_->list_evictable();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, "/clean");
}

// Opens, reads and releases from several threads at once (run under TSan in CI).
TEST_F(OpenTest, ConcurrentOpensAndReleases) {
    open();
    for (int i = 0; i < 8; ++i) {
        RepoObject r = entry("f");
        r.cache_file = "F00000000" + std::to_string(i);
        put_clean("/f" + std::to_string(i), r);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The threads start one file apart and go round the same eight paths, so first
                // opens, shared opens and last releases of one file can run against each other.
                std::string path = "/f" + std::to_string((t + i) % 8);
                int64_t h = db_->open_cache_file(path, false);
                if (h < FilesDB::kFirstHandle) {
                    ++failures;
                    continue;
                }
                auto fd = db_->get_fd(h);
                char c = 'x';
                // Each thread writes at its own offset, t. A result other than 1 would mean that
                // the descriptor was closed while this handle still held it.
                if (!fd || fd->pwrite(&c, 1, t) != 1) ++failures;
                // As long as this thread holds its handle the path must have a record, whatever
                // the other threads release meanwhile.
                if (db_->get_fd_by_path(path) == nullptr) ++failures;
                if (i % 50 == 0) db_->cached_bytes();
                if (db_->release_fd(h) != 0) ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        // Renaming a path onto itself must leave its record in place; if the record were dropped
        // as replaced, the path check in the threads using /f0 would count failures.
        for (int i = 0; i < 50; ++i) db_->rename_fd("/f0", "/f0");
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // After the joins no handle is left, so a path that still answers would mean a miscounted
    // open.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(db_->get_fd_by_path("/f" + std::to_string(i)), nullptr);
}

// ---- the shared record

TEST(CacheFDTest, ChunkQueueEdgeCases) {
    ChunkQueue q;
    char buf[16];
    EXPECT_EQ(q.read(buf, sizeof buf), 0);
    // Five bytes wait after these three pushes: reading 2 gives "ab", 1 gives "c", and 10 gives
    // the remaining "de". The empty chunk must not pass for the end of the data, since 0 is also
    // what an empty queue returns.
    q.push({'a', 'b', 'c'});
    q.push({});
    q.push({'d', 'e'});
    EXPECT_EQ(q.buffered(), 5);
    EXPECT_EQ(q.read(buf, 2), 2);  // ends inside the first chunk
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(q.read(buf, 1), 1);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(q.read(buf, 10), 2);  // the empty chunk moves nothing
    EXPECT_EQ(std::string(buf, 2), "de");
    EXPECT_EQ(q.buffered(), 0);
    q.push({'x', 'y'});
    EXPECT_EQ(q.read(buf, 1), 1);
    EXPECT_EQ(q.read(buf + 1, 1), 1);  // continues in the chunk in progress with nothing else waiting
    EXPECT_EQ(std::string(buf, 2), "xy");
}

TEST(CacheFDTest, TransferFlagsAndDigest) {
    auto fd = CacheFD::create();
    EXPECT_FALSE(fd->has_transfer());
    EXPECT_EQ(fd->buffered_bytes(), 0);
    EXPECT_EQ(fd->sha1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");  // no bytes
    auto q = fd->attach_transfer();
    EXPECT_TRUE(fd->has_transfer());
    q->push({'1', '2', '3'});
    EXPECT_EQ(fd->buffered_bytes(), 3);
    char buf[8];
    // Asking for 8 returns the 3 bytes at hand instead of waiting for more.
    EXPECT_EQ(fd->read_stream(buf, 8), 3);

    // An array and not a pointer to a literal, because mkstemp() writes the chosen name over the
    // X's. The name is unlinked at once, and the file lives on until its descriptor is closed.
    char name[] = "/tmp/cachefd.XXXXXX";
    int raw = ::mkstemp(name);
    ASSERT_GE(raw, 0);
    ::unlink(name);
    fd->set_fd(raw);
    std::string big(300'000, 'q');
    EXPECT_EQ(fd->pwrite(big.data(), big.size(), 0), static_cast<int64_t>(big.size()));
    EXPECT_EQ(fd->get_size(), 300'000);
    SHA1 h;
    h.update(big);
    EXPECT_EQ(fd->sha1(), h.hex_digest());
    fd->set_size(400'000);  // longer than the file: the digest covers what exists
    EXPECT_EQ(fd->sha1(), h.hex_digest());
    ::close(raw);
}

}  // namespace
}  // namespace orvo::test
