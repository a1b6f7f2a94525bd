// Room in the cache for writes: a disk that runs low, or a cache at its limit, makes room by dropping clean
// cached copies, or refuses the write at once (ENOSPC) with a UI line naming the file and the cause. Nothing
// waits for room that only an upload could make.
#include <gtest/gtest.h>

#include <filesystem>

#include "working_copy_fixture.h"

namespace orvo::test {
namespace {

// The disk of the data folder holds `capacity` bytes: what the cache files take is not free (the database
// files are left out, they are small and change size on their own).
class WriteRoomTest : public WorkingCopyTest {
  protected:
    void db_options(FilesDBOptions& o) override {
        o.disk_reserve = 1000;
        o.free_disk = [this] {
            int64_t used = 0;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(data_dir_, ec))
                if (e.is_regular_file() && e.path().filename().string().rfind("orvo_files.db", 0) != 0)
                    used += static_cast<int64_t>(e.file_size());
            return capacity_.load() - used;
        };
        o.tell_ui = [this](const std::string& line) { db_ui_.push_back(line); };
    }
    // A clean file the service has, read whole into the cache.
    void cached_copy(const std::string& path, size_t n) {
        std::string content = listed_file(path, n);
        ASSERT_EQ(read_all(path), content);
        ASSERT_EQ(row(path).cached_size, static_cast<int64_t>(n));
    }
    bool told(const std::string& text) {
        for (const auto& l : db_ui_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::atomic<int64_t> capacity_{1'000'000};
    std::vector<std::string> db_ui_;
};

TEST_F(WriteRoomTest, ALowDiskDropsCleanCopiesFirstThenRefusesTheWrite) {
    cached_copy("/clean.bin", 3000);
    capacity_ = 3000 + 1000 + 2500;  // 2,500 bytes above the reserve
    uint64_t fh = create("/new.bin");
    EXPECT_EQ(write("/new.bin", fh, std::string(2000, 'a'), 0), 2000);
    EXPECT_FALSE(row("/clean.bin").cache_file.empty());  // room enough: nothing dropped
    // 1,000 more would leave less than the reserve: the clean copy goes, the write is made.
    EXPECT_EQ(write("/new.bin", fh, std::string(1000, 'b'), 2000), 1000);
    EXPECT_TRUE(row("/clean.bin").cache_file.empty());
    EXPECT_EQ(row("/clean.bin").cached_size, 0);
    // Nothing left to drop: refused at once, the row as it was, the UI told.
    slept_ms_ = 0;
    EXPECT_EQ(write("/new.bin", fh, std::string(3000, 'c'), 3000), -ENOSPC);
    EXPECT_EQ(slept_ms_.load(), 0);
    EXPECT_EQ(row("/new.bin").size, 3000);
    EXPECT_TRUE(
        told("CORVIMOUNT_BACKGROUND_MESSAGE:/new.bin - not written: the disk of the drive's cache is full"));
    // Overwriting takes no room; a new file finds none left for its row.
    EXPECT_EQ(write("/new.bin", fh, std::string(100, 'd'), 0), 100);
    EXPECT_EQ(release("/new.bin", fh), 0);
    capacity_ = 3000 + 900;
    fuse_file_info fi{};
    EXPECT_EQ(wc_->create_("/other.bin", 0644, fi), -ENOSPC);
    EXPECT_FALSE(has_row("/other.bin"));
    // The UI hears of a file once in a while, not at every refused write.
    const size_t lines = db_ui_.size();
    fh = open("/new.bin");
    EXPECT_EQ(write("/new.bin", fh, std::string(10, 'e'), 3000), -ENOSPC);
    EXPECT_EQ(db_ui_.size(), lines);
    advance_s(31);
    EXPECT_EQ(write("/new.bin", fh, std::string(10, 'e'), 3000), -ENOSPC);
    EXPECT_EQ(db_ui_.size(), lines + 1);
    release("/new.bin", fh);
}

// A cache at its limit: a clean copy is dropped to make room first, and changes not sent yet then take the
// cache past its limit (the limit governs copies that can be fetched again), at once, without a wait for a
// stream and without a refusal while the disk keeps its reserve. A file past the streaming size is not held
// to the limit.
TEST_F(WriteRoomTest, AFullCacheDropsCleanCopiesThenTakesChangesPastItsLimit) {
    cached_copy("/clean.bin", 400);
    backend_.cache_size = 1000;
    uint64_t fh = create("/a.bin");
    EXPECT_EQ(write("/a.bin", fh, std::string(600, 'a'), 0), 600);
    EXPECT_EQ(wc_->flush_("/a.bin"), 0);
    advance_s(1);  // past the memo of the total
    EXPECT_EQ(write("/a.bin", fh, std::string(300, 'b'), 600), 300);
    EXPECT_TRUE(row("/clean.bin").cache_file.empty());
    EXPECT_EQ(wc_->flush_("/a.bin"), 0);
    advance_s(1);
    slept_ms_ = 0;
    EXPECT_EQ(write("/a.bin", fh, std::string(200, 'c'), 900), 200);
    EXPECT_EQ(slept_ms_.load(), 0);
    EXPECT_FALSE(told("CORVIMOUNT_BACKGROUND_MESSAGE:/a.bin - not written"));
    EXPECT_EQ(row("/a.bin").size, 1100);
    EXPECT_EQ(release("/a.bin", fh), 0);
}

// A file written past the cache limit is not sent to make room while a program still writes it (each upload
// would carry the whole file written so far); its last writer's close makes it due at once, a reader that
// still holds it open or not. A file past the streaming size goes at once: its upload is the stream.
TEST_F(WriteRoomTest, AFileStillOpenForWritingIsNotSentToMakeRoom) {
    backend_.cache_size = 1000;
    struct Case {
        const char* name;
        bool writer_closes, reader_holds;
        int64_t streaming_size;
        bool due;
    };
    const Case cases[] = {
        {"the writer holds it", false, false, 1'000'000, false},
        {"the writer closed it", true, false, 1'000'000, true},
        {"a reader holds it after the writer closed it", true, true, 1'000'000, true},
        {"past the streaming size: it goes as the stream of every write", false, false, 2000, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.cache_filesize = c.streaming_size;
        const std::string path = "/copy" + std::to_string(n++) + ".bin";
        const uint64_t fh = create(path);
        for (uint64_t at = 0; at < 3000; at += 500)
            ASSERT_EQ(write(path, fh, std::string(500, 'x'), at), 500);
        const uint64_t reader = c.reader_holds ? open(path) : 0;
        if (c.writer_closes) EXPECT_EQ(release(path, fh), 0);
        // Written this second: only the full cache can make it due.
        EXPECT_EQ(db_->next_op().first, c.due ? path : std::string());
        db_->op_processed(path);
        if (c.reader_holds) release(path, reader);
        if (!c.writer_closes) release(path, fh);
        RepoObject done = row(path);
        done.operation.clear();
        done.dirty = 0;
        ASSERT_TRUE(db_->put(path, done, true).ok());
    }
}

// A read of a file the cache has no room for is served range by range, and only what fits is kept.
TEST_F(WriteRoomTest, AReadWithoutRoomIsServedWithoutFillingTheDisk) {
    std::string content = listed_file("/big.bin", 5000);
    capacity_ = 1000 + 3000;
    EXPECT_EQ(read_all("/big.bin", 1000), content);
    EXPECT_EQ(row("/big.bin").cached_size, 3000);
}

}  // namespace
}  // namespace orvo::test
