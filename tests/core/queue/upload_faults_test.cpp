// Uploads whose outcome is not what the status says: a large file held by readers only, a server that keeps
// fewer bytes than it was sent, a change made here while the server was already answering, and a file the
// server deleted before its new content arrived.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/queue/queue_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

std::string dump(FilesDB& db) {
    std::string out;
    for (const auto& [path, row] : db.snapshot())
        out += path + " id=" + row.id + " op=" + row.operation + " dirty=" + std::to_string(row.dirty) +
               " del=" + std::to_string(row.deleted) + "\n";
    return out;
}

// A large file that a player or an indexer holds open only to read while its upload begins is no stream:
// no more bytes come from a reader, so the upload sends the cache file and the cached copy stays.
TEST_F(QueueTest, AReaderOfALargeFileDoesNotMakeItsUploadAStream) {
    open();
    backend_.cache_filesize = 10;
    write_new("/big.bin", "more than ten bytes");
    const int64_t reader = db_->open_cache_file("/big.bin", false);
    ASSERT_GE(reader, FilesDB::kFirstHandle);
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(backend_.content("/big.bin"), "more than ten bytes");
    EXPECT_TRUE(row("/big.bin").operation.empty());
    EXPECT_FALSE(db_->get_fd(reader)->has_transfer());
    db_->release_fd(reader);
    ASSERT_FALSE(row("/big.bin").cache_file.empty());
    EXPECT_TRUE(std::filesystem::exists(db_->full_cache_path(row("/big.bin").cache_file)));
}

// A server that answers success but keeps fewer bytes than it was sent has not stored the file: the row stays
// pending with its cached copy, and the next attempt replaces the short file (no second file).
TEST_F(QueueTest, AShortStoredUploadIsNotTakenAsStored) {
    open();
    write_new("/f.txt", "0123456789");
    backend_.fail(Op::upload, {ConnectionResult::SUCCESS, 4, 1});
    backend_.close_gate(Op::upload);
    backend_.pass_gate(Op::upload, 1);
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return backend_.waiting_at_gate(Op::upload) == 1; }));
    EXPECT_EQ(backend_.content("/f.txt"), "0123");
    EXPECT_EQ(row("/f.txt").operation, "write");
    EXPECT_TRUE(std::filesystem::exists(db_->full_cache_path(row("/f.txt").cache_file)));
    backend_.open_gate(Op::upload);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(backend_.content("/f.txt"), "0123456789");
    EXPECT_EQ(backend_.paths(), (std::vector<std::string>{"", "/f.txt"}));
    EXPECT_EQ(row("/f.txt").id, backend_.id_of("/f.txt"));
}

// A new file deleted or renamed here while the server was already answering its upload: the server has it,
// so the deletion or the rename is carried out on what it stored; nothing comes back at the next listing.
// So also when the cancel beat the answer (the server had taken the last byte: the upload reports only that
// it was cancelled).
TEST_F(QueueTest, AChangeMadeWhileTheServerAnsweredAnUploadReachesTheStoredFile) {
    struct Case {
        const char* name;
        bool rename;
        std::vector<std::string> remote;  // the server's paths at the end
        bool answer_cancelled = false;
    };
    for (const Case& c : {Case{"deleted", false, {""}}, Case{"renamed", true, {"", "/b.txt"}},
                          Case{"deleted, the answer cancelled", false, {""}, true},
                          Case{"renamed, the answer cancelled", true, {"", "/b.txt"}, true}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        backend_.clear_faults();
        backend_.erase("/a.txt");
        backend_.erase("/b.txt");
        open();
        write_new("/a.txt", "abc");
        backend_.close_gate(Op::upload_reply);
        advance(3);
        db_->start_worker();
        ASSERT_TRUE(eventually([&] { return backend_.waiting_at_gate(Op::upload_reply) == 1; }));
        {
            // What the file operations do: the running upload is told to stop, then the row changes.
            std::lock_guard lock(db_->files_mutex);
            RepoObject r = row("/a.txt");
            db_->cancel_op(r.cache_file);
            if (c.rename) {
                db_->remove("/a.txt");
                r.name = "b.txt";
                r.path = "/b.txt";
                r.dirty = now();
                ASSERT_TRUE(db_->put("/b.txt", r, true).ok());
            } else {
                ASSERT_EQ(db_->unlink("/a.txt", r), 0);
            }
        }
        if (c.answer_cancelled) backend_.fail(Op::upload_reply, {.code = ConnectionResult::CANCELLED});
        backend_.open_gate(Op::upload_reply);
        // The queued changes are due once their quiet time has passed on the test's clock.
        ASSERT_TRUE(eventually([&] {
            advance(1);
            return settled();
        })) << dump(*db_);
        EXPECT_EQ(backend_.paths(), c.remote);
        if (c.rename) {
            EXPECT_EQ(backend_.content("/b.txt"), "abc");
        }
        EXPECT_FALSE(has_row("/a.txt"));
    }
}

// New content for a file the server deleted meanwhile (a replacing upload answered "not found") goes up as a
// new file in its folder; the folder is made again only when a listing shows it is gone too.
TEST_F(QueueTest, AReplacedFileDeletedOnTheServerGoesUpAsANewFile) {
    struct Case {
        const char* name;
        const char* erased;  // what the server lost
        int mkdirs;
    };
    for (const Case& c : {Case{"file gone", "/d/f.txt", 0}, Case{"folder gone", "/d", 1}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        backend_.erase("/d");
        backend_.reset_counts();
        open();
        known("/d", true);
        known("/d/f.txt", false, "old");
        const std::string folder_id = row("/d").id;
        overwrite("/d/f.txt", "new content");
        backend_.erase(c.erased);
        advance(3);
        db_->start_worker();
        ASSERT_TRUE(eventually([&] {
            advance(1);
            return settled();
        })) << dump(*db_);
        EXPECT_EQ(backend_.content("/d/f.txt"), "new content");
        EXPECT_EQ(backend_.calls(Op::mkdir), c.mkdirs);
        EXPECT_EQ(row("/d/f.txt").id, backend_.id_of("/d/f.txt"));
        EXPECT_EQ(row("/d").id, backend_.id_of("/d"));
        if (c.mkdirs == 0) {
            EXPECT_EQ(row("/d").id, folder_id);
        }
    }
}

}  // namespace
}  // namespace orvo::test
