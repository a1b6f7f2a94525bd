// FilesDB cache accounting and eviction: the 500 ms memo of the total, what eviction keeps and drops, the
// re-check of each candidate under the locks, and the monitor thread with a short injected interval.
#include <chrono>
#include <thread>

#include "files_db_fixture.h"

namespace orvo::test {
namespace {

using CacheTest = FilesDBTest;

// Reads the row first and puts it back whole, so only cached_size changes. The write does not
// refresh the memo of the total, which the next test depends on.
void set_cached(FilesDB& db, const std::string& path, int64_t bytes) {
    RepoObject r = db.get(path).object;
    r.cached_size = bytes;
    ASSERT_TRUE(db.put(path, r, true).ok());
}

// Follows one memo by the injected clock: 0 from the start-up, 10 counted at 500 ms, still 10 at
// 600 ms although the row now says 25, and 25 at 1100 ms.
TEST_F(CacheTest, TotalIsMemoisedForHalfASecond) {
    open();
    RepoObject r = entry("a", 10);
    r.cache_file = "C1";
    r.cached_size = 10;
    put_clean("/a", r);
    EXPECT_EQ(db_->cached_bytes(), 0);  // the memo of the start-up
    // Exactly 500 ms is enough for the memo to expire; an age of 100 ms, as further down, is not.
    advance_ms(500);
    EXPECT_EQ(db_->cached_bytes(), 10);
    set_cached(*db_, "/a", 25);
    advance_ms(100);
    EXPECT_EQ(db_->cached_bytes(), 10);
    advance_ms(500);
    EXPECT_EQ(db_->cached_bytes(), 25);
    clock_ms_ -= 10'000;  // the clock set back: the memo stays until it catches up
    set_cached(*db_, "/a", 30);
    EXPECT_EQ(db_->cached_bytes(), 25);
}

// An empty path stands for both a row without a copy and a path with no row. An absolute
// cache_file comes back as it is, without the data folder in front.
TEST_F(CacheTest, CachePathOfRowsWithAndWithoutCopies) {
    open();
    put_clean("/none", entry("none"));
    EXPECT_EQ(db_->cache_path("/none"), "");
    EXPECT_EQ(db_->cache_path("/missing"), "");
    RepoObject abs = entry("abs");
    abs.cache_file = "/elsewhere/file";
    put_clean("/abs", abs);
    EXPECT_EQ(db_->cache_path("/abs"), "/elsewhere/file");
}

TEST_F(CacheTest, EvictionDropsOnlyWhatCanBeFetchedAgain) {
    open();
    struct File {
        const char* path;
        int sync;
        const char* operation;
        bool open;
        bool dropped;
    };
    // Each row after the first two differs from a clean one in a single point (an open handle, a
    // sync state of 2 or 1, an operation), so a wrongly dropped file shows which condition failed.
    std::vector<File> files = {
        {"/clean1", 0, "", false, true},
        {"/clean2", 0, "", false, true},
        {"/open", 0, "", true, false},
        {"/offline", 2, "", false, false},
        {"/marked", 1, "", false, false},
        {"/pending", 0, "write", false, false},
        {"/failed", 0, "write_error", false, false},
    };
    std::vector<int64_t> handles;
    int n = 0;
    for (const auto& f : files) {
        RepoObject r = entry(f.path + 1, 4, 1000 + n);
        // The number follows the order of the list, so files[i] owns "CACHE0000" + i; the last
        // loop finds the copies by that index.
        r.cache_file = "CACHE0000" + std::to_string(n++);
        r.cached_size = 4;
        r.sync_state = f.sync;
        r.operation = f.operation;
        // Dirty goes with the operation: 0 when there is none, -1 after a failed write, the
        // current time for a pending one.
        r.dirty = r.operation.empty() ? 0 : (r.operation == "write_error" ? -1 : now());
        put_clean(f.path, r);
        write_file(data_dir_ + "/" + r.cache_file, "data");
        // The copy must be on disk before it is opened, and the handle stays held across
        // free_cache(), since being open is all that protects this row.
        if (f.open) handles.push_back(db_->open_cache_file(f.path, false));
    }
    // The result is the number of rows that lost their copy, here /clean1 and /clean2.
    EXPECT_EQ(db_->free_cache(), 2);
    DbFile file(db_file());
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        FileLookup row = db_->get(f.path);
        EXPECT_EQ(row.object.cache_file.empty(), f.dropped);
        EXPECT_EQ(row.object.cached_size, f.dropped ? 0 : 4);
        // Looks into the database file as well, so a change made only to the row in memory would
        // not pass.
        EXPECT_EQ(file.one(std::string("select cached_size from FILES where path='") + f.path + "'"),
                  f.dropped ? "0" : "4");
    }
    for (int i = 0; i < n; ++i) {
        std::string cf = data_dir_ + "/CACHE0000" + std::to_string(i);
        EXPECT_EQ(exists(cf), !files[static_cast<size_t>(i)].dropped) << cf;
    }
    for (auto h : handles) db_->release_fd(h);
}

TEST_F(CacheTest, EvictionRechecksEachRowAndForgetsMissingCopies) {
    open();
    RepoObject r = entry("busy", 4);
    r.cache_file = "BUSY000000";
    r.cached_size = 4;
    r.operation = "write";
    r.dirty = now();
    put_clean("/busy", r);
    write_file(data_dir_ + "/BUSY000000", "data");
    // The database says clean (as it would just before a writer marks the row): the row as it is now wins.
    DbFile(db_file()).exec("update FILES set dirty = 0, operation = '' where path = '/busy'");
    RepoObject gone = entry("gone", 4);
    gone.cache_file = "GONE000000";
    gone.cached_size = 4;
    put_clean("/gone", gone);  // its cache file does not exist
    // Only /gone counts: its row is cleared even though there was no file to delete, while /busy
    // is left out.
    EXPECT_EQ(db_->free_cache(), 1);
    EXPECT_TRUE(exists(data_dir_ + "/BUSY000000"));
    EXPECT_EQ(db_->get("/busy").object.cache_file, "BUSY000000");
    EXPECT_EQ(db_->get("/gone").object.cache_file, "");
    EXPECT_EQ(db_->get("/gone").object.cached_size, 0);
}

TEST_F(CacheTest, MonitorEvictsOnceTheLimitIsReached) {
    FilesDBOptions o = options();
    o.start_monitor = true;
    o.monitor_interval = std::chrono::milliseconds(5);
    db_ = std::make_unique<FilesDB>(data_dir_, data_dir_ + "/", "/mnt", nullptr,
                                    std::map<std::string, std::string>{}, o);
    RepoObject r = entry("f", 100);
    r.cache_file = "MONITOR000";
    r.cached_size = 100;
    put_clean("/f", r);
    write_file(data_dir_ + "/MONITOR000", std::string(100, 'm'));
    conn_.cache_limit = 101;
    db_->set_connection(&conn_);  // below the limit: nothing happens
    // Moves past the 500 ms memo, so that the monitor compares a fresh total of 100 with the limit
    // of 101 and not the 0 of the start-up.
    advance_ms(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(db_->get("/f").object.cache_file, "MONITOR000");
    conn_.cache_limit = 100;  // exactly at the limit: evict
    advance_ms(1000);
    // Waits up to about 5 s of real time; each turn also moves the injected clock 600 ms, so an
    // old total cannot hold the eviction back.
    for (int i = 0; i < 500 && exists(data_dir_ + "/MONITOR000"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        advance_ms(600);
    }
    EXPECT_FALSE(exists(data_dir_ + "/MONITOR000"));
    EXPECT_EQ(db_->get("/f").object.cache_file, "");
    db_.reset();  // the monitor stops with the object
}

}  // namespace
}  // namespace orvo::test
