// FilesDB after a killed process: a child process writes and is killed with SIGKILL, the test reopens the
// database. A file written but not uploaded keeps its row, cache file, content length and pending operation;
// a process killed in the middle of multi-row changes leaves a database that opens and is consistent.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/helpers.h"
#include "core/memory_backend.h"
#include "core/working_copy/working_copy.h"
#include "files_db_fixture.h"

namespace orvo::test {
namespace {

using CrashTest = FilesDBTest;

// Runs body in a child process, waits until it writes one byte to the pipe (or ends), then kills it.
void run_and_kill(const std::function<void(int ready_fd)>& body, std::chrono::milliseconds extra = {}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(p[0]);
        body(p[1]);
        for (;;) ::pause();
    }
    ::close(p[1]);
    char c;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    std::this_thread::sleep_for(extra);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(CrashTest, WrittenFileSurvivesAKillBeforeItsUpload) {
    open();  // the database exists before the child starts
    db_.reset();
    std::string cache_file;
    run_and_kill([&](int ready) {
        FilesDB& db = open();
        int64_t h = db.create_fd("/report.txt", false).handle;
        auto fd = db.get_fd(h);
        fd->pwrite("hello world", 11, 0);
        RepoObject row = db.get("/report.txt").object;  // the write path keeps sizes in memory
        row.size = row.cached_size = 11;
        row.dirty = now() + 1;
        ASSERT_TRUE(db.put("/report.txt", row, false).ok());
        (void)!::write(ready, "x", 1);
    });
    FilesDB& db = open();
    FileLookup row = db.get("/report.txt");
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.object.operation, "write");
    EXPECT_TRUE(is_temp_upload_name(row.object.id));
    EXPECT_EQ(row.object.size, 11);
    EXPECT_EQ(row.object.cached_size, 11);
    std::string path = db.cache_path("/report.txt");
    ASSERT_FALSE(path.empty());
    int64_t h = db.open_cache_file("/report.txt", false);
    ASSERT_GE(h, FilesDB::kFirstHandle);
    char buf[32] = {};
    EXPECT_EQ(db.get_fd(h)->pread(buf, sizeof buf, 0), 11);
    EXPECT_EQ(std::string(buf), "hello world");
    db.release_fd(h);
    // Nothing pending may be evicted.
    EXPECT_EQ(db.free_cache(), 0);
    EXPECT_TRUE(exists(path));
}

TEST_F(CrashTest, KilledDuringBatchesLeavesAConsistentDatabase) {
    open();
    constexpr int kRows = 400;
    for (int i = 0; i < kRows; ++i) put_clean("/a/f" + std::to_string(i), entry("f"));
    db_.reset();
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        run_and_kill(
            [&](int ready) {
                FilesDB& db = open();
                bool signalled = false;
                for (int64_t n = 0;; ++n) {
                    bool at_a = db.get("/a/f0").found;
                    db.rename_dir(at_a ? "/a" : "/b", at_a ? "/b" : "/a");
                    std::vector<RepoObject> listing;
                    for (int i = 0; i < kRows; ++i) {
                        RepoObject r = entry("g" + std::to_string(i), n);
                        listing.push_back(r);
                    }
                    db.put_listing("/list", listing);
                    db.update_temp_id(n % 2 ? "X1" : "X2", n % 2 ? "X2" : "X1");
                    if (!signalled) {
                        (void)!::write(ready, "x", 1);
                        signalled = true;
                    }
                }
            },
            std::chrono::milliseconds(20 + 37 * round));
        open();  // opens: the file is sound
        db_.reset();
        DbFile f(db_file());
        EXPECT_EQ(f.one("pragma integrity_check"), "ok");
        std::string at_a = f.one("select count(*) from FILES where path >= '/a/' and path < '/a0'");
        std::string at_b = f.one("select count(*) from FILES where path >= '/b/' and path < '/b0'");
        EXPECT_TRUE((at_a == "400" && at_b == "0") || (at_a == "0" && at_b == "400")) << at_a << " " << at_b;
        EXPECT_EQ(f.one("select count(*) from FILES where path >= '/list/' and path < '/list0'"), "400");
        EXPECT_EQ(f.one("select count(distinct size) from FILES where path >= '/list/' and path < '/list0'"),
                  "1");
    }
}

// A file of the service with new content not sent yet, renamed back and forth: each rename changes two or
// three rows (the old name's deletion, the new name's upload). Killed at any moment, the database holds the
// file under exactly one of its names, with its new content still to be sent.
TEST_F(CrashTest, ARenameIsCommittedWhole) {
    MemoryBackend service(false);
    service.put_file("/a", "old");
    open();
    {
        RepoObject a = entry("a", 3, 1000, false, "/a");
        a.cache_file = FilesDB::new_cache_name();
        a.operation = "write";
        a.dirty = now();
        a.size = a.cached_size = 8;
        write_file(db_->full_cache_path(a.cache_file), "modified");
        put_clean("/a", a);
    }
    db_.reset();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        run_and_kill(
            [&](int ready) {
                FilesDB& db = open();
                WorkingCopyOptions o;
                o.now = [this] { return now(); };
                WorkingCopy wc(data_dir_, u"", &db, {}, o);
                wc.set_connection(&service);
                for (int64_t n = 0;; ++n) {
                    const bool at_a = db.get("/a").found && !db.get("/a").object.deleted;
                    if (wc.rename_(at_a ? "/a" : "/b", at_a ? "/b" : "/a") != 0) ::_exit(3);
                    if (n == 0) (void)!::write(ready, "x", 1);
                }
            },
            std::chrono::milliseconds(5 + 13 * round));
        open();
        DbFile f(db_file());
        auto live = f.rows(
            "select path, operation, cache_file from FILES where path in ('/a', '/b') and deleted = 0");
        ASSERT_EQ(live.size(), 1u) << ::testing::PrintToString(
            f.rows("select path, operation, deleted, id from FILES where path != ''"));
        EXPECT_EQ(live.front().substr(2, 7), "|write|") << live.front();
        const std::string cache = live.front().substr(live.front().rfind('|') + 1);
        std::ifstream in(db_->full_cache_path(cache), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "modified");
        db_.reset();
    }
}

}  // namespace
}  // namespace orvo::test
