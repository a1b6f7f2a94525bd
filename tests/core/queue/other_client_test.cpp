// Another client changes the drive's folder between the drive's own changes: on a service that offers
// conditional changes, an upload based on a version replaced since keeps both versions (this machine's under
// a conflict name) and a deletion of one is dropped; a folder's deletion takes only what it covered.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "core/queue/files_db_queue.h"
#include "core/queue/queue_fixture.h"
#include "support/killed_state.h"

namespace orvo::test {
namespace {

// The conflict copies of a file in the backend's folder.
std::vector<std::string> conflict_copies(const MemoryBackend& backend, const std::string& folder,
                                         const std::string& stem) {
    std::vector<std::string> out;
    for (const std::string& p : backend.paths())
        if (p.rfind(folder + "/" + stem + " (conflicted copy ", 0) == 0) out.push_back(p);
    return out;
}

TEST(ConflictName, SortsNextToTheOriginalAndKeepsTheExtension) {
    const char* old_tz = getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t when = 1'797'243'300;  // 2026-12-14 10:15:00 UTC
    EXPECT_EQ(queue::conflict_name("report.txt", when), "report (conflicted copy 2026-12-14 101500).txt");
    EXPECT_EQ(queue::conflict_name("report.txt", when, 2),
              "report (conflicted copy 2026-12-14 101500 2).txt");
    EXPECT_EQ(queue::conflict_name("Makefile", when), "Makefile (conflicted copy 2026-12-14 101500)");
    EXPECT_EQ(queue::conflict_name(".profile", when), ".profile (conflicted copy 2026-12-14 101500)");
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(QueueTest, AFileSavedElsewhereSinceItsVersionIsKeptTwice) {
    backend_.play_conditional_changes();
    open();
    known("/d", true);
    known("/d/report.txt", false, "first");
    overwrite("/d/report.txt", "mine");
    backend_.change_file("/d/report.txt", "theirs");  // another client saves before this change is sent
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] {
        advance(1);
        return settled() && conflict_copies(backend_, "/d", "report").size() == 1 &&
               backend_.content(conflict_copies(backend_, "/d", "report").front()) == "mine";
    }));
    EXPECT_EQ(backend_.content("/d/report.txt"), "theirs") << "the other version was replaced";
    // The name shows the server's version at once: it never answers "no such file" meanwhile.
    ASSERT_TRUE(has_row("/d/report.txt"));
    EXPECT_EQ(row("/d/report.txt").size, 6);
    EXPECT_EQ(row("/d/report.txt").etag, backend_.etag_of("/d/report.txt"));
    EXPECT_TRUE(row("/d/report.txt").operation.empty());
    EXPECT_TRUE(ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:Kept report.txt twice"));
}

TEST_F(QueueTest, ADeletionOfAFileSavedElsewhereSinceIsDropped) {
    backend_.play_conditional_changes();
    open();
    known("/d", true);
    known("/d/notes.txt", false, "first");
    ASSERT_EQ(db_->unlink("/d/notes.txt", row("/d/notes.txt")), 0);
    backend_.change_file("/d/notes.txt", "newer");
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] {
        advance(1);
        return settled() && ui_has("CORVIMOUNT_STATUS:Kept notes.txt");
    }));
    EXPECT_EQ(backend_.content("/d/notes.txt"), "newer");
    EXPECT_FALSE(has_row("/d/notes.txt")) << "the next listing brings the newer version";
}

TEST_F(QueueTest, ChangesOfTheVersionTheServerHoldsAreSent) {
    backend_.play_conditional_changes();
    open();
    known("/d", true);
    known("/d/a.txt", false, "first");
    known("/d/b.txt", false, "first");
    overwrite("/d/a.txt", "mine");
    ASSERT_EQ(db_->unlink("/d/b.txt", row("/d/b.txt")), 0);
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] {
        advance(1);
        return settled() && !backend_.exists("/d/b.txt");
    }));
    EXPECT_EQ(backend_.content("/d/a.txt"), "mine");
    EXPECT_TRUE(conflict_copies(backend_, "/d", "a").empty());
    EXPECT_EQ(row("/d/a.txt").etag, backend_.etag_of("/d/a.txt")) << "the next change is based on it";
}

// A file changed or deleted here while the server was answering its upload: the next upload or the deletion
// is of the version this drive just stored, not the one before it, so it is no conflict with anyone. Also
// when the deletion's cancel reached the upload after the server stored it (the answer says cancelled): a
// renamed file's old name goes the same way.
TEST_F(QueueTest, AChangeMadeWhileAnUploadWasAnsweredIsOfWhatThatUploadStored) {
    struct Case {
        bool deleted;
        bool answer_cancelled;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        const bool deleted = c.deleted;
        SCOPED_TRACE(deleted ? (c.answer_cancelled ? "deleted, cancelled" : "deleted") : "changed again");
        TearDown();
        SetUp();
        hold_upload_answer("second");
        if (HasFatalFailure()) return;
        if (c.answer_cancelled)
            backend_.fail(MemoryBackend::Op::upload_reply, {.code = ConnectionResult::CANCELLED});
        if (deleted) {
            std::lock_guard lock(db_->files_mutex);
            RepoObject r = row("/d/a.txt");
            db_->cancel_op(r.cache_file);  // what the file operations do: the running upload is told first
            ASSERT_EQ(db_->unlink("/d/a.txt", r), 0);
        } else {
            overwrite("/d/a.txt", "third");
        }
        backend_.open_gate(MemoryBackend::Op::upload_reply);
        ASSERT_TRUE(eventually([&] {
            advance(1);
            return settled() &&
                   (deleted ? !backend_.exists("/d/a.txt") : backend_.content("/d/a.txt") == "third");
        }));
        EXPECT_TRUE(conflict_copies(backend_, "/d", "a").empty());
        if (deleted) {
            EXPECT_FALSE(ui_has("CORVIMOUNT_STATUS:Kept a.txt"));
        } else {
            EXPECT_EQ(row("/d/a.txt").etag, backend_.etag_of("/d/a.txt"));
        }
    }
}

// An upload whose answer was lost after the server stored it: before the server's version counts as another
// client's, it is compared with what was sent. Lost on the way (the next try finds it) or with the process (a
// start on the database as a kill at that moment left it): no conflict copy, the server holds this file once,
// and the name stays.
TEST_F(QueueTest, AnUploadWhoseAnswerWasLostIsNoConflict) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed after the server stored it" : "answer lost on the way");
        TearDown();
        SetUp();
        hold_upload_answer("second, longer");
        if (HasFatalFailure()) return;
        ASSERT_EQ(backend_.content("/d/a.txt"), "second, longer");
        const std::string state = root_ + "/killed";
        if (killed) ASSERT_TRUE(copy_killed_state(data_dir_, state));
        if (!killed) backend_.fail(MemoryBackend::Op::upload_reply, {.code = ConnectionResult::FAILED});
        backend_.open_gate(MemoryBackend::Op::upload_reply);
        if (killed) {
            start_from_killed_state(state);
            EXPECT_TRUE(has_row("/d/a.txt"));
            advance(3);
            db_->start_worker();
        }
        ASSERT_TRUE(eventually([&] {
            advance(1);
            return settled();
        }));
        EXPECT_TRUE(conflict_copies(backend_, "/d", "a").empty());
        EXPECT_EQ(backend_.content("/d/a.txt"), "second, longer");
        EXPECT_EQ(backend_.count_named("/d/a.txt"), 1);
        ASSERT_TRUE(has_row("/d/a.txt"));
        EXPECT_EQ(row("/d/a.txt").etag, backend_.etag_of("/d/a.txt")) << "the next change is based on it";
        EXPECT_FALSE(ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:Kept a.txt twice"));
    }
}

// A kill after the server stored an upload and before its answer was recorded. The upload recorded what it
// sent before it went, so after the start that version is the drive's own: a deletion of the file deletes
// it (never "changed elsewhere", never back), and without one the upload is not sent again. On a service
// that keeps the time it is sent (told by size and time) and on one that stamps its own (by a hash).
TEST_F(QueueTest, AnUploadWhoseAnswerDiedWithTheProcessIsTheDrivesOwnVersion) {
    for (const bool keeps_times : {true, false}) {
        for (const bool deleted : {true, false}) {
            SCOPED_TRACE(std::string(keeps_times ? "times kept" : "times stamped") +
                         (deleted ? ", then deleted" : ", then left"));
            TearDown();
            SetUp();
            backend_.preserves_mtime = keeps_times ? 1 : 0;
            hold_upload_answer("second, longer");
            if (HasFatalFailure()) return;
            const std::string state = root_ + "/killed";
            ASSERT_TRUE(copy_killed_state(data_dir_, state));
            backend_.open_gate(MemoryBackend::Op::upload_reply);
            start_from_killed_state(state);
            backend_.reset_counts();
            if (deleted) {  // as the file operation does it: the running upload told, the cached copy gone
                RepoObject r = row("/d/a.txt");
                std::lock_guard lock(db_->files_mutex);
                db_->cancel_op(r.cache_file);
                std::filesystem::remove(db_->full_cache_path(r.cache_file));
                ASSERT_EQ(db_->unlink("/d/a.txt", r), 0);
            }
            advance(3);
            db_->start_worker();
            ASSERT_TRUE(eventually([&] {
                advance(1);
                return settled() && (!deleted || !has_row("/d/a.txt"));
            }));
            EXPECT_FALSE(ui_has("CORVIMOUNT_STATUS:Kept a.txt"));
            EXPECT_EQ(backend_.calls(MemoryBackend::Op::upload), 0) << "sent again";
            if (deleted) {
                EXPECT_FALSE(backend_.exists("/d/a.txt"));
            } else {
                EXPECT_EQ(backend_.content("/d/a.txt"), "second, longer");
                ASSERT_TRUE(has_row("/d/a.txt"));
                EXPECT_EQ(row("/d/a.txt").etag, backend_.etag_of("/d/a.txt"));
                EXPECT_TRUE(row("/d/a.txt").operation.empty());
            }
        }
    }
}

// Machine B holds c5/held.txt open; machine A renames c5 to c5r; B appends a line, closes, and writes a new
// file into c5. The appended line must reach the server (under its path, its folder made again, or as a
// conflict copy), whether B listed the root between A's rename and its own save or not. On a service that
// addresses entries by path (WebDAV), where the moved file is no longer found under its old path.
TEST_F(QueueTest, NewContentOfAFileWhoseFolderMovedAwayReachesTheServer) {
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "root listed" : "not listed");
        TearDown();
        SetUp();
        backend_.uses_ids = 0;
        backend_.lists_ids = false;
        backend_.play_conditional_changes();
        open();
        known("/c5", true);
        known("/c5/held.txt", false, "line 1\n");
        {
            RepoObject listed = row("/c5/held.txt");
            listed.id.clear();  // as a listing that names no ids leaves it
            ASSERT_TRUE(db_->put("/c5/held.txt", listed, true).ok());
        }
        const int64_t held = db_->open_cache_file("/c5/held.txt", true);
        ASSERT_GE(held, FilesDB::kFirstHandle);
        db_->mark_writer(held);  // opened for appending
        ASSERT_TRUE(backend_.rename("/c5", backend_.id_of("/c5"), "root", "/c5r", "root", true).ok());
        if (listed) {
            std::vector<RepoObject> entries;
            ASSERT_TRUE(backend_.listdir("/", "root", entries).ok());
            db_->put_listing("", entries);
        }
        overwrite("/c5/held.txt", "line 1\nline 2\n", held);
        db_->release_fd(held);
        write_new("/c5/new.txt", "new");
        advance(3);
        db_->start_worker();
        auto appended_somewhere = [&] {
            for (const std::string& p : backend_.paths())
                if (backend_.content(p) == "line 1\nline 2\n") return true;
            return false;
        };
        ASSERT_TRUE(eventually([&] {
            advance(1);
            return settled() && appended_somewhere();
        })) << ::testing::PrintToString(backend_.paths());
        EXPECT_EQ(backend_.content("/c5/new.txt"), "new");
        EXPECT_EQ(backend_.content("/c5r/held.txt"), "line 1\n") << "machine A's copy";
    }
}

// rm -r of a folder, and a listing of it that lands before the deletion is sent brings a file another client
// put there: that row was never deleted here, so the folder and the file stay.
TEST_F(QueueTest, AFolderDeletionTakesOnlyWhatItCovered) {
    open();
    known("/d", true);
    known("/d/mine.txt", false, "mine");
    ASSERT_EQ(db_->unlink("/d/mine.txt", row("/d/mine.txt")), 0);
    ASSERT_EQ(db_->unlink("/d", row("/d")), 0);
    known("/d/theirs.txt", false, "theirs");  // the listing that landed in between
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] {
        advance(1);
        return settled() && ui_has("CORVIMOUNT_STATUS:Kept d");
    }));
    EXPECT_FALSE(backend_.exists("/d/mine.txt"));
    EXPECT_EQ(backend_.content("/d/theirs.txt"), "theirs");
    EXPECT_TRUE(backend_.exists("/d"));
}

}  // namespace
}  // namespace orvo::test
