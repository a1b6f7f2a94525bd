// Uploads that must not happen as asked: a pending write whose cache file is gone or shorter than its row
// records (never sent over the server's copy; the user hears which file), and a file the server refuses
// for its size (told once, kept here, tried again only after the longest back-off or once it changed), and
// uploads whose row the database refuses to store (a full disk): never sent unmarked, never sent in a loop.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "core/queue/queue_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

TEST_F(QueueTest, AWriteWhoseCachedContentIsGoneIsNeverSent) {
    struct Case {
        const char* name;
        bool on_server;  // the file was there before the change
        bool deleted;    // the cache file deleted (else cut short)
    };
    const Case cases[] = {
        {"replaced, cache file deleted", true, true},
        {"replaced, cache file cut short", true, false},
        {"new, cache file deleted", false, true},
        {"new, cache file cut short", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend_.reset_counts();
        open();
        const std::string path = std::string("/f") + (c.on_server ? "1" : "2") + (c.deleted ? "a" : "b");
        if (c.on_server) {
            known(path, false, "the server's whole copy");
            overwrite(path, "a newer local version of it");
        } else {
            write_new(path, "a new file of some length");
        }
        const std::string cache = db_->full_cache_path(row(path).cache_file);
        ASSERT_TRUE(std::filesystem::exists(cache));
        if (c.deleted)
            ASSERT_EQ(::unlink(cache.c_str()), 0);
        else
            ASSERT_EQ(::truncate(cache.c_str(), 3), 0);
        advance(3);
        ASSERT_TRUE(db_->process_next());
        EXPECT_EQ(backend_.calls(Op::upload), 0);
        EXPECT_EQ(backend_.content(path), c.on_server ? "the server's whole copy" : "");
        EXPECT_FALSE(has_row(path));  // a listing brings the server's copy back
        EXPECT_FALSE(std::filesystem::exists(cache));
        EXPECT_TRUE(ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - not uploaded: its content in the " +
                           "drive's cache is gone"));
        EXPECT_FALSE(db_->process_next());
    }
}

// The same after a restart: the rows the database kept are checked against the cache files as they are now.
TEST_F(QueueTest, ACacheFileDeletedWhileTheDriveWasDownIsNotSent) {
    open();
    known("/big.bin", false, std::string(1000, 's'));
    overwrite("/big.bin", std::string(2000, 'l'));
    ASSERT_TRUE(db_->put("/big.bin", row("/big.bin"), true).ok());
    const std::string cache = db_->full_cache_path(row("/big.bin").cache_file);
    open();  // the drive starts again
    ASSERT_EQ(::unlink(cache.c_str()), 0);
    advance(3);
    ASSERT_TRUE(db_->process_next());
    EXPECT_EQ(backend_.content("/big.bin"), std::string(1000, 's'));
    EXPECT_TRUE(ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:/big.bin - not uploaded"));
}

TEST_F(QueueTest, AFileTheServerRefusesForItsSizeIsToldOnceKeptAndHeldBack) {
    open();
    backend_.fail(Op::upload, {ConnectionResult::TOO_LARGE, 0, -1});
    write_new("/huge.iso", "too large for the server");
    advance(3);
    ASSERT_TRUE(db_->process_next());
    EXPECT_EQ(backend_.calls(Op::upload), 1);  // no second attempt at once
    EXPECT_TRUE(ui_has(
        "CORVIMOUNT_BACKGROUND_MESSAGE:/huge.iso - not uploaded: too large for the server; it stays on "
        "this drive and is tried again in 2 min or once it changes"));
    EXPECT_EQ(row("/huge.iso").operation, "write");
    EXPECT_GT(row("/huge.iso").dirty, 0);
    EXPECT_TRUE(std::filesystem::exists(db_->full_cache_path(row("/huge.iso").cache_file)));
    // Held back the longest delay (80 s here), not the first one (10 s).
    advance(60);
    EXPECT_FALSE(db_->process_next());
    advance(30);
    ASSERT_TRUE(db_->process_next());
    EXPECT_EQ(backend_.calls(Op::upload), 2);
    int told = 0;
    for (const auto& l : ui()) told += l.find("/huge.iso - not uploaded") != std::string::npos;
    EXPECT_EQ(told, 1);
    // A changed file is tried again after its quiet time, without waiting for the hold.
    backend_.clear_faults();
    overwrite("/huge.iso", "smaller");
    advance(3);
    ASSERT_TRUE(db_->process_next());
    EXPECT_EQ(backend_.content("/huge.iso"), "smaller");
    EXPECT_TRUE(row("/huge.iso").operation.empty());
}

// The database refuses the row's updates that match `when` (SQL on the new row), as a full disk would.
void refuse_updates(const std::string& db_path, const std::string& when) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
    const std::string sql =
        "drop trigger if exists refuse; create trigger refuse before update on FILES when " + when +
        " begin select raise(abort, 'database or disk is full'); end";
    EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
}

TEST_F(QueueTest, AnUploadWhoseRowCannotBeStoredIsHeldBackAndTold) {
    open();
    write_new("/a.txt", "content");
    refuse_updates(db_->db_path(), "new.path = '/a.txt'");
    advance(3);
    ASSERT_TRUE(db_->process_next());
    EXPECT_EQ(backend_.calls(Op::upload), 0);
    EXPECT_TRUE(
        ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:/a.txt - not uploaded yet: the drive's database cannot be "
               "written (database or disk is full)"));
    EXPECT_FALSE(db_->process_next());  // held back, not picked again and again
    refuse_updates(db_->db_path(), "0");
    advance(11);
    ASSERT_TRUE(db_->process_next());
    EXPECT_EQ(backend_.content("/a.txt"), "content");
    EXPECT_TRUE(row("/a.txt").operation.empty());
}

TEST_F(QueueTest, AnUploadWhoseSuccessCannotBeStoredIsToldAndNotSentAgain) {
    open();
    write_new("/a.txt", "content");
    refuse_updates(db_->db_path(), "new.path = '/a.txt' and new.dirty = 0");
    advance(3);
    ASSERT_TRUE(db_->process_next());
    EXPECT_EQ(backend_.content("/a.txt"), "content");
    EXPECT_TRUE(ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:/a.txt - uploaded, but not recorded"));
    EXPECT_TRUE(row("/a.txt").operation.empty());  // memory knows it is on the server
    EXPECT_EQ(row("/a.txt").dirty, 0);
    advance(3);
    EXPECT_FALSE(db_->process_next());
    EXPECT_EQ(backend_.calls(Op::upload), 1);
}

}  // namespace
}  // namespace orvo::test
