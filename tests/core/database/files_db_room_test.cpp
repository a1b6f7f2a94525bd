// FilesDB::make_room: room for new content on the disk (the reserve kept free for the database) and under the
// backend's cache limit, made by dropping clean cached copies oldest first and no more of them than needed;
// copies that hold pending changes, are open or are kept offline never go.
#include <filesystem>
#include <functional>
#include <thread>

#include "files_db_fixture.h"

namespace orvo::test {
namespace {

class CacheRoomTest : public FilesDBTest {
  protected:
    // The disk holds `capacity` bytes; the cache files take what they are long.
    FilesDB& open_with_disk() {
        FilesDBOptions o = options();
        o.disk_reserve = 100;
        o.free_disk = [this] {
            int64_t used = 0;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(data_dir_, ec))
                if (e.path().filename().string().rfind("CACHE", 0) == 0)
                    used += static_cast<int64_t>(e.file_size());
            return capacity_.load() - used;
        };
        db_ = std::make_unique<FilesDB>(data_dir_, data_dir_ + "/", "/mnt", &conn_,
                                        std::map<std::string, std::string>{}, o);
        return *db_;
    }
    void copy(const std::string& path, int32_t mtime, const std::string& operation = "", int sync = 0) {
        RepoObject r = entry(path.substr(1), 10, mtime);
        r.cache_file = "CACHE" + path.substr(1);
        r.cached_size = 10;
        r.operation = operation;
        r.dirty = operation.empty() ? 0 : now();
        r.sync_state = sync;
        put_clean(path, r);
        write_file(data_dir_ + "/" + r.cache_file, std::string(10, 'x'));
    }
    std::string dropped() {
        std::string out;
        for (const char* p : {"/old", "/mid", "/new", "/pending", "/offline", "/open"})
            if (db_->get(p).found && db_->get(p).object.cache_file.empty())
                out += std::string(out.empty() ? "" : " ") + (p + 1);
        return out;
    }
    std::atomic<int64_t> capacity_{1'000'000};
};

TEST_F(CacheRoomTest, RoomIsMadeByDroppingCleanCopiesOldestFirstAndOnlyAsManyAsNeeded) {
    struct Case {
        const char* name;
        int64_t capacity;  // the cache files take 60
        int64_t limit;
        int64_t bytes;
        bool counted;
        FilesDB::Room room;
        const char* dropped;
    };
    const Case cases[] = {
        {"room enough", 1000, 1000, 10, true, FilesDB::Room::ok, ""},
        {"disk low: one copy goes", 60 + 100 + 15, 1000, 20, true, FilesDB::Room::ok, "old"},
        {"disk low: two copies go", 60 + 100 + 5, 1000, 20, false, FilesDB::Room::ok, "old mid"},
        {"disk full", 60 + 100, 1000, 40, true, FilesDB::Room::disk_full, "old mid new"},
        {"cache at its limit: one copy goes", 1000, 60, 5, true, FilesDB::Room::ok, "old"},
        {"cache full of what must stay", 1000, 35, 10, true, FilesDB::Room::cache_full, "old mid new"},
        {"not counted against the limit", 1000, 35, 10, false, FilesDB::Room::ok, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(data_dir_, ec);
        open_with_disk();
        copy("/mid", 2000);
        copy("/old", 1000);
        copy("/new", 3000);
        copy("/pending", 500, "write");
        copy("/offline", 500, "", 2);
        copy("/open", 500);
        const int64_t handle = db_->open_cache_file("/open", false);
        ASSERT_GE(handle, FilesDB::kFirstHandle);
        capacity_ = c.capacity;
        conn_.cache_limit = c.limit;
        advance_ms(600);  // past the memo of the total
        EXPECT_EQ(db_->make_room(c.bytes, c.counted), c.room);
        EXPECT_EQ(dropped(), c.dropped);
        db_->release_fd(handle);
        db_.reset();
    }
}

// The copy of a file that streams to the server is kept until the server has it, past the limit by design:
// it takes disk, but the limit does not count it against other writes.
TEST_F(CacheRoomTest, TheCopyOfAStreamedFileDoesNotCountAgainstTheLimit) {
    open_with_disk();
    copy("/old", 1000);
    copy("/streamed", 500, "write_streaming");
    conn_.cache_limit = 15;
    advance_ms(600);
    EXPECT_EQ(db_->make_room(5, true), FilesDB::Room::ok);
    EXPECT_FALSE(db_->get("/old").object.cache_file.empty());
    EXPECT_EQ(db_->make_room(6, true), FilesDB::Room::ok);  // the clean copy goes
    EXPECT_TRUE(db_->get("/old").object.cache_file.empty());
    EXPECT_FALSE(db_->get("/streamed").object.cache_file.empty());
    capacity_ = 100 + 10 + 5;  // the disk counts it
    EXPECT_EQ(db_->make_room(10, false), FilesDB::Room::disk_full);
}

// Past the limit with nothing to drop (a big copy's unsent bytes): writes after the first one that found so
// cost no count of the table and no search for copies, until a copy may go again (a clean copy stored, a file
// closed), the limit changes or a few seconds passed; then room is made as before.
TEST_F(CacheRoomTest, PastTheLimitWithNothingToDropWritesDoNotScanTheTableAgain) {
    open_with_disk();
    copy("/pending", 500, "write");
    conn_.cache_limit = 5;
    advance_ms(600);
    struct Step {
        const char* name;
        std::function<void()> change;
        int64_t scans;             // slow ways taken by the 100 writes after the change
        FilesDB::Room room;        // what the last of them found
        const char* still_cached;  // "/old"'s copy after them: "yes" / "no" / "none"
    };
    const Step steps[] = {
        {"first writes past the limit", [] {}, 1, FilesDB::Room::cache_full, "none"},
        {"a clean copy stored", [&] { copy("/old", 100); }, 1, FilesDB::Room::cache_full, "no"},
        {"a pending change stored", [&] { copy("/more", 100, "write"); }, 0, FilesDB::Room::cache_full, "no"},
        {"the limit changed", [&] { conn_.cache_limit = 6; }, 1, FilesDB::Room::cache_full, "no"},
        {"a file closed", [&] { db_->release_fd(db_->open_cache_file("/pending", false)); }, 1,
         FilesDB::Room::cache_full, "no"},
        {"five seconds later", [&] { advance_ms(5000); }, 1, FilesDB::Room::cache_full, "no"},
        {"the limit raised past the total", [&] { conn_.cache_limit = 1000; }, 0, FilesDB::Room::ok, "no"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        advance_ms(600);  // past the memo of the total
        db_->room_scans = 0;
        FilesDB::Room room = FilesDB::Room::ok;
        for (int i = 0; i < 100; ++i) room = db_->make_room(1, true);
        EXPECT_EQ(db_->room_scans.load(), step.scans);
        EXPECT_EQ(room, step.room);
        const FileLookup old = db_->get("/old");
        EXPECT_EQ(!old.found                      ? "none"
                  : old.object.cache_file.empty() ? "no"
                                                  : "yes",
                  std::string(step.still_cached));
    }
}

TEST_F(CacheRoomTest, ARefusedChangeIsToldOnceInAWhileNamingFileAndCause) {
    open_with_disk();
    capacity_ = 150;
    EXPECT_EQ(db_->room_for_change("/a.txt", 60, false), -ENOSPC);
    ASSERT_EQ(ui_lines_.size(), 1u);
    EXPECT_EQ(
        ui_lines_[0].rfind("CORVIMOUNT_BACKGROUND_MESSAGE:/a.txt - not written: the disk of the drive's "
                           "cache is full (0 MiB free",
                           0),
        0u)
        << ui_lines_[0];
    EXPECT_EQ(db_->room_for_change("/a.txt", 60, false), -ENOSPC);
    EXPECT_EQ(db_->room_for_change("/b.txt", 60, false), -ENOSPC);
    EXPECT_EQ(ui_lines_.size(), 2u);
    advance_ms(31'000);
    EXPECT_EQ(db_->room_for_change("/a.txt", 60, false), -ENOSPC);
    EXPECT_EQ(ui_lines_.size(), 3u);
    EXPECT_EQ(db_->room_for_change("/a.txt", 10, false), 0);
}

// A disk filled while the drive was down: the start drops clean copies (oldest first) before it writes, and
// keeps the copies of pending changes.
TEST_F(CacheRoomTest, AStartOnAFullDiskDropsCleanCopiesFirst) {
    open_with_disk();
    copy("/old", 1000);
    copy("/mid", 2000);
    copy("/new", 3000);
    copy("/pending", 500, "write");
    db_.reset();
    capacity_ = 40 + 195;  // 195 free of the 200 to keep: one copy goes
    open_with_disk();
    EXPECT_EQ(dropped(), "old");
    EXPECT_FALSE(exists(data_dir_ + "/CACHEold"));
    EXPECT_TRUE(exists(data_dir_ + "/CACHEpending"));
    EXPECT_EQ(DbFile(db_file()).one("select cached_size from FILES where path = '/old'"), "0");
}

// The monitor keeps twice the reserve free, whatever the cache's limit.
TEST_F(CacheRoomTest, TheMonitorDropsCopiesWhenTheDiskRunsLow) {
    open_with_disk();
    copy("/old", 1000);
    copy("/new", 2000);
    db_.reset();
    FilesDBOptions o = options();
    o.disk_reserve = 100;
    o.start_monitor = true;
    o.monitor_interval = std::chrono::milliseconds(5);
    o.free_disk = [this] {
        return capacity_.load() - (exists(data_dir_ + "/CACHEold") ? 10 : 0) -
               (exists(data_dir_ + "/CACHEnew") ? 10 : 0);
    };
    capacity_ = 200 + 15;  // 195 free: one copy must go
    db_ = std::make_unique<FilesDB>(data_dir_, data_dir_ + "/", "/mnt", &conn_,
                                    std::map<std::string, std::string>{}, o);
    for (int i = 0; i < 500 && exists(data_dir_ + "/CACHEold"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(exists(data_dir_ + "/CACHEold"));
    db_.reset();
    EXPECT_TRUE(exists(data_dir_ + "/CACHEnew"));
}

}  // namespace
}  // namespace orvo::test
