// FilesDB after a killed process: a child process writes and is killed with SIGKILL, the test reopens the
// database. A file written but not uploaded keeps its row, cache file, content length and pending operation;
// a process killed in the middle of multi-row changes leaves a database that opens and is consistent.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/helpers.h"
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

}  // namespace
}  // namespace orvo::test
