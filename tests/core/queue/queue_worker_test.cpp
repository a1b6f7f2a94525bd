// Tests of the operation queue: the pick order, the worker's reports, uploads with temporary ids and
// parents, failures with back-off and held-back retries, permanent refusals, deletions, renames of folders
// with queued children, newer content during an upload, and offline downloads.
#include <gtest/gtest.h>

#include "core/queue/files_db_queue.h"
#include "core/queue/queue_fixture.h"
#include "platform/desktop/shell_notify.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

std::string queue_describe(int32_t code) {
    switch (code) {
        case ConnectionResult::TRANSPORT_ERROR:
            return "connection failed";
        case ConnectionResult::RATE_LIMITED:
            return "rate limited";
        default:
            return "server error";
    }
}

// The first bytes (at most max) of the cache file of a row.
std::string cached_bytes(FilesDB& db, const RepoObject& r, size_t max) {
    std::string out(max, '\0');
    const int fd = FilesDB::open_fd(db.full_cache_path(r.cache_file));
    if (fd < 0) return "<no cache file>";
    out.resize(static_cast<size_t>(std::max<ssize_t>(::pread(fd, out.data(), out.size(), 0), 0)));
    ::close(fd);
    return out;
}

// The same picks whatever else the table holds: among few rows, among many clean ones (the pick looks the
// rows with a change up) and among many waiting ones (the pick walks the table).
TEST_F(QueueTest, PickOrderFollowsDueRules) {
    struct Case {
        const char* name;
        int clean, waiting;
    };
    for (const Case& c :
         {Case{"few rows", 0, 0}, Case{"many clean", 2000, 0}, Case{"many waiting", 0, 300}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Features features;
        features.delete_quiet_s = 1;
        backend_.set_features(features);
        open();
        auto pending = [&](const std::string& path, const std::string& op, int64_t dirty, int32_t sync = 0,
                           int64_t cached = 0) {
            RepoObject r;
            r.name = path.substr(path.rfind('/') + 1);
            r.id = "id" + path;
            r.operation = op;
            r.dirty = dirty;
            r.sync_state = sync;
            r.cached_size = cached;
            r.deleted = op == "unlink";
            ASSERT_TRUE(db_->put(path, r, true).ok());
        };
        const int64_t t = now();
        for (int i = 0; i < c.clean; ++i) pending("/clean/" + std::to_string(i), "", 0);
        for (int i = 0; i < c.waiting; ++i) pending("/waiting/" + std::to_string(i), "rename_src", t - 10);
        pending("/a", "unlink", t - 2);  // deletions due 1 s after
        pending("/a/b", "unlink", t - 2);
        pending("/a/b/c", "unlink", t - 2);
        pending("/big", "write", t, 0, 200'000'000);  // at the cache limit: at once
        pending("/fresh", "write", t);                // not yet quiet
        pending("/offline", "", 0, 1);                // marked for download: at once
        pending("/old", "write", t - 3);
        pending("/s", "rename_src", t - 10);
        pending("/st", "write_streaming", t - 10);
        pending("/err", "write_error", -1);
        backend_.cache_size = 200'000'000;

        std::vector<std::string> order;
        for (;;) {
            auto [path, row] = db_->next_op();
            if (path.empty()) break;
            order.push_back(path);
        }
        EXPECT_EQ(order, (std::vector<std::string>{"/a/b/c", "/a/b", "/a", "/big", "/offline", "/old"}));
        // Rows in progress are not picked twice until processed.
        EXPECT_TRUE(db_->next_op().first.empty());
        db_->op_processed("/old");
        EXPECT_EQ(db_->next_op().first, "/old");
    }
}

TEST_F(QueueTest, RowsTheIndexMissedArePickedAfterAFewSweeps) {
    open();
    // More rows than one sweep looks at.
    for (int i = 0; i < 20'000; ++i) {
        RepoObject r;
        r.name = std::to_string(i);
        r.id = "id" + r.name;
        ASSERT_TRUE(db_->put("/clean/" + r.name, r, false).ok());
    }
    // A row after most of the table, then one before it (found once the sweeps start over).
    for (const std::string path : {"/z/lost", "/a/lost"}) {
        SCOPED_TRACE(path);
        RepoObject lost;
        lost.name = "lost";
        lost.id = "id" + path;
        lost.operation = "write";
        lost.dirty = now() - 10;
        ASSERT_TRUE(db_->put(path, lost, true).ok());
        db_->drop_from_queue_index(path);
        int turns = 1;
        while (db_->next_op().first != path) {
            ASSERT_LT(turns, 6) << "never picked";
            advance(1);  // a sweep at most once a second
            ++turns;
        }
        db_->op_processed(path);
        EXPECT_EQ(db_->queue_index_misses.exchange(0), 1);
    }
}

TEST_F(QueueTest, WithWorkersSideBySideAChangeThatRunsAloneHoldsBackEveryOther) {
    open();
    db_->queue_worker->concurrent = true;  // as for a backend that sends each request on its own connection
    const int64_t t = now();
    for (const auto& [path, op] : std::vector<std::pair<std::string, std::string>>{
             {"/a.txt", "write"}, {"/b.txt", "write"}, {"/gone", "unlink"}, {"/c.txt", "write"}}) {
        RepoObject r;
        r.name = path.substr(1);
        r.id = "id" + path;
        r.operation = op;
        r.dirty = t - 10;
        r.deleted = op == "unlink";
        ASSERT_TRUE(db_->put(path, r, true).ok());
    }
    EXPECT_EQ(db_->next_op().first, "/gone");  // deletions first, and alone
    EXPECT_TRUE(db_->next_op().first.empty());
    EXPECT_TRUE(db_->queue_worker->blocked.load());
    db_->remove("/gone");  // sent
    db_->op_processed("/gone");
    EXPECT_FALSE(db_->queue_worker->blocked.load());  // its release woke the workers
    // Uploads go side by side.
    EXPECT_EQ(db_->next_op().first, "/a.txt");
    EXPECT_EQ(db_->next_op().first, "/b.txt");
    EXPECT_EQ(db_->next_op().first, "/c.txt");
}

TEST_F(QueueTest, QuietTimeEndsTwoSecondsAfterTheLastWrite) {
    open();
    clock_ms_ += 300;  // within a second
    const int64_t second_start = clock_ms_ - 300;
    write_new("/noted", "a");
    db_->queue_worker->note_change("/noted", clock_ms_);
    write_new("/unnoted", "b");  // only the second of its change is known: quiet until that second ends + 2 s
    clock_ms_ += 2000;
    EXPECT_TRUE(db_->next_op().first.empty());
    EXPECT_EQ(db_->queue_worker->next_due_ms.load(), second_start + 2301);  // the worker sleeps until then
    clock_ms_ += 1;
    EXPECT_EQ(db_->next_op().first, "/noted");
    clock_ms_ = second_start + 2999;
    EXPECT_TRUE(db_->next_op().first.empty());
    clock_ms_ += 1;
    EXPECT_EQ(db_->next_op().first, "/unnoted");
}

TEST_F(QueueTest, NewFolderAndFileReachTheServerInOrder) {
    open();
    make_dir("/docs");
    write_new("/docs/a.txt", "hello");
    const std::string folder_temp = row("/docs").id;
    const int64_t file_changed = row("/docs/a.txt").dirty;
    advance(3);  // the file is due, its folder not yet
    db_->start_worker();
    // The file waits until its folder has the server's id, as it is: it is not taken and put back for
    // another quiet time, which would keep it from the server for seconds after its folder is made.
    ASSERT_TRUE(eventually([&] { return db_->queue_worker->next_due_ms.load() != INT64_MAX; }));
    EXPECT_EQ(row("/docs/a.txt").dirty, file_changed);
    EXPECT_EQ(backend_.calls(Op::upload), 0);
    advance(5);
    // The worker tells the UI it is idle after the rows have settled.
    ASSERT_TRUE(eventually([&] {
        const auto lines = ui();
        return settled() && !lines.empty() && lines.back() == "CORVIMOUNT_STATUS:Up to date";
    }));

    EXPECT_EQ(backend_.content("/docs/a.txt"), "hello");
    RepoObject folder = row("/docs"), file = row("/docs/a.txt");
    EXPECT_EQ(folder.id, backend_.id_of("/docs"));
    EXPECT_EQ(file.id, backend_.id_of("/docs/a.txt"));
    EXPECT_EQ(file.parent_id, folder.id);
    EXPECT_NE(folder.id, folder_temp);
    EXPECT_TRUE(file.operation.empty());
    EXPECT_EQ(backend_.calls(Op::upload), 1);
    EXPECT_TRUE(ui_has("CORVIMOUNT_ACTIVE"));
    EXPECT_TRUE(ui_has("CORVIMOUNT_STATUS:Uploading a.txt ("));
    EXPECT_TRUE(ui_has("CORVIMOUNT_INACTIVE"));
    EXPECT_EQ(ui().back(), "CORVIMOUNT_STATUS:Up to date");
    auto events = shell();
    EXPECT_NE(std::find(events.begin(), events.end(), R"(setFileIcons {"/mnt/docs/a.txt":1})"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), R"(progressProcessed {"path":"/docs/a.txt"})"),
              events.end());
}

TEST_F(QueueTest, WorkerRunsEvenWithSyncMkdir) {
    open({{"syncMkdir", "true"}});
    write_new("/a.txt", "x");
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(backend_.content("/a.txt"), "x");
}

// "syncMkdir": a new folder is made on the server at once and its row is clean, with the server's id.
TEST_F(QueueTest, SynchronousFolderCreation) {
    open({{"syncMkdir", "true"}});
    db_->start_worker();
    make_dir("/now");
    EXPECT_TRUE(backend_.exists("/now"));
    EXPECT_EQ(row("/now").id, backend_.id_of("/now"));
    EXPECT_TRUE(row("/now").operation.empty());
    EXPECT_EQ(row("/now").dirty, 0);
    backend_.fail(Op::mkdir, {ConnectionResult::FORBIDDEN, 0, 1});
    EXPECT_EQ(db_->create_fd("/refused", true).outcome, CreateResult::Outcome::refused);
    EXPECT_FALSE(has_row("/refused"));
}

// A failed streamed upload keeps its row as a failed upload, refuses further writes and tells the UI.
TEST_F(QueueTest, FailedStreamedUploadIsKeptAndReported) {
    open();
    backend_.cache_filesize = 10;
    const int64_t writer = db_->create_fd("/big.bin", false).handle;
    overwrite("/big.bin", "more than ten bytes", writer);
    backend_.fail(Op::upload, {ConnectionResult::SERVER_ERROR, 0, 1});
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:/big.bin - upload failed"); }));
    EXPECT_EQ(db_->get_fd(writer)->upload_failed(), 1);
    db_->release_fd(writer);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_TRUE(has_row("/big.bin"));
    EXPECT_EQ(row("/big.bin").operation, "write_error");
    EXPECT_EQ(row("/big.bin").dirty, -1);
    EXPECT_EQ(backend_.calls(Op::upload), 1);
}

// A file too large for the cache that was closed before its upload began (or was left by an earlier run)
// goes up from the cache: no writer is left to stream the rest, so nothing may wait for one.
TEST_F(QueueTest, AClosedFileTooLargeForTheCacheGoesUpFromIt) {
    open();
    backend_.cache_filesize = 10;
    write_new("/big.bin", "more than ten bytes");
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(backend_.content("/big.bin"), "more than ten bytes");
    EXPECT_TRUE(row("/big.bin").operation.empty());
    EXPECT_EQ(backend_.calls(Op::upload), 1);
}

// Transient failures are retried with back-off and said on the status line; the row keeps its operation.
TEST_F(QueueTest, TransientFailuresAreRetried) {
    for (int32_t code : {ConnectionResult::TRANSPORT_ERROR, ConnectionResult::RATE_LIMITED,
                         ConnectionResult::SERVER_ERROR}) {
        SCOPED_TRACE(code);
        reopen_clean();
        write_new("/f.txt", "content " + std::to_string(code));
        backend_.fail(Op::upload, {code, 0, 3});
        advance(3);
        db_->start_worker();
        ASSERT_TRUE(eventually([&] { return settled(); }));
        EXPECT_EQ(backend_.content("/f.txt"), "content " + std::to_string(code));
        EXPECT_EQ(backend_.calls(Op::upload), 4);
        EXPECT_TRUE(ui_has("CORVIMOUNT_STATUS:Uploading f.txt " + queue_describe(code)));
    }
}

// A failure of one row's own (not of the connection or the server as a whole) holds back that row only: the
// rows after it go at once, the connection keeps its pace, and the row is tried again after its hold.
TEST_F(QueueTest, ARowsOwnFailureHoldsBackOnlyThatRow) {
    struct Case {
        Op op;
        const char* folder;  // where the rows are: /u (files) or /m (folders)
        const char* line;
    };
    for (const Case& c : {Case{Op::upload, "/u", "CORVIMOUNT_STATUS:Uploading a failed, next try in"},
                          Case{Op::mkdir, "/m", "CORVIMOUNT_STATUS:Creating a failed, next try in"}}) {
        SCOPED_TRACE(c.line);
        reopen_clean();
        known(c.folder, true);
        const std::string at = c.folder;
        for (const char* name : {"/a", "/b", "/c"}) {
            if (c.op == Op::mkdir)
                make_dir(at + name);
            else
                write_new(at + name, std::string("content of ") + name);
        }
        backend_.fail(c.op, {ConnectionResult::FAILED, 0, 1});  // the first call: a, picked first
        advance(10);                                            // past the quiet time of a new folder
        db_->start_worker();
        ASSERT_TRUE(eventually([&] { return backend_.exists(at + "/b") && backend_.exists(at + "/c"); }));
        EXPECT_FALSE(backend_.exists(at + "/a")) << "held back, not tried again at once";
        EXPECT_EQ(backend_.calls(c.op), 3);
        EXPECT_EQ(backend_.delay_ms.load(), 0) << "the connection keeps its pace";
        EXPECT_TRUE(ui_has(c.line));
        ASSERT_TRUE(eventually([&] {
            advance(1);
            return settled();
        }));
        EXPECT_TRUE(backend_.exists(at + "/a"));
    }
}

// The queue's back-off never shortens a wait the transport took from the server's answer (Retry-After).
TEST(QueueBackOff, KeepsTheServersRetryTime) {
    MemoryBackend conn;
    conn.delay_ms = 30'000;
    queue::back_off(conn, 0);
    EXPECT_EQ(conn.delay_ms.load(), 30'000);
    conn.delay_ms = 0;
    queue::back_off(conn, 1);
    EXPECT_GE(conn.delay_ms.load(), 2'000);
    EXPECT_LE(conn.delay_ms.load(), 4'000);
}

// An upload that keeps failing gives up for a while (growing delay), keeps its row, and goes through later.
TEST_F(QueueTest, ExhaustedUploadWaitsWithGrowingDelay) {
    open();
    write_new("/f.txt", "late");
    backend_.fail(Op::upload, {ConnectionResult::SERVER_ERROR, 0, 20});
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] {
        return backend_.calls(Op::upload) == 10 &&
               ui_has("CORVIMOUNT_STATUS:Uploading f.txt server error, next try in 10 s");
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(backend_.calls(Op::upload), 10);  // held back, not due at once
    EXPECT_EQ(row("/f.txt").operation, "write");
    EXPECT_GT(row("/f.txt").dirty, 0);
    advance(11);
    ASSERT_TRUE(eventually(
        [&] { return ui_has("CORVIMOUNT_STATUS:Uploading f.txt server error, next try in 20 s"); }));
    EXPECT_EQ(backend_.calls(Op::upload), 20);
    advance(21);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(backend_.content("/f.txt"), "late");
    EXPECT_EQ(backend_.calls(Op::upload), 21);
}

TEST_F(QueueTest, RefusedUploadIsReportedAndKept) {
    struct Case {
        int32_t code;
        std::string message;
    };
    for (const Case& c : {Case{ConnectionResult::LOCKED, "CORVIMOUNT_BACKGROUND_MESSAGE:/f.txt - locked"},
                          Case{ConnectionResult::FORBIDDEN, "CORVIMOUNT_BACKGROUND_MESSAGE:/f.txt"}}) {
        TearDown();
        SetUp();
        ui_.clear();
        backend_.clear_faults();
        open();
        write_new("/f.txt", "x");
        backend_.fail(Op::upload, {c.code, 0, -1});
        advance(3);
        db_->start_worker();
        ASSERT_TRUE(eventually([&] { return ui_has(c.message); }));
        ASSERT_TRUE(eventually([&] { return settled(); }));
        EXPECT_EQ(row("/f.txt").operation, "write_error");
        EXPECT_EQ(row("/f.txt").dirty, -1);
        auto lines = ui();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.message), 1);
    }
}

// A conflict on a new file adopts the id of the remote file of that name and replaces it: one file only.
TEST_F(QueueTest, ConflictAdoptsTheRemoteFile) {
    open();
    backend_.put_file("/same.txt", "old");
    write_new("/same.txt", "new");
    backend_.fail(Op::upload, {ConnectionResult::CONFLICT, 0, 1});
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(backend_.content("/same.txt"), "new");
    EXPECT_EQ(row("/same.txt").id, backend_.id_of("/same.txt"));
}

// On a service that ignores case, a folder made elsewhere under another case ("Docs", "ÜBER") is the folder a
// local mkdir meets: it is adopted, shown under the service's spelling, and the files put inside go into it.
TEST_F(QueueTest, FolderMadeElsewhereInAnotherCaseIsAdopted) {
    backend_.follow_rules(
        {.case_insensitive = true, .rename_over = RenameOver::replaces, .recursive_folder_delete = true});
    open();
    for (const auto& [mine, theirs] : std::vector<std::pair<std::string, std::string>>{{"/docs", "/Docs"},
                                                                                       {"/\xc3\xbc"
                                                                                        "ber",
                                                                                        "/\xc3\x9c"
                                                                                        "BER"}}) {
        SCOPED_TRACE(mine);
        backend_.put_folder(theirs);
        make_dir(mine);
        write_new(mine + "/a.txt", "inside");
        advance(3);
        db_->start_worker();
        ASSERT_TRUE(eventually([&] {
            advance(1);  // the file waits for its folder
            return settled();
        }));
        EXPECT_EQ(backend_.content(theirs + "/a.txt"), "inside");
        EXPECT_EQ(backend_.calls(Op::mkdir), 1);  // one try, adopted at its conflict
        EXPECT_FALSE(has_row(mine));
        EXPECT_EQ(row(theirs).id, backend_.id_of(theirs));
        EXPECT_TRUE(row(theirs).operation.empty());
        EXPECT_EQ(row(theirs + "/a.txt").id, backend_.id_of(theirs + "/a.txt"));
        EXPECT_FALSE(ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:"));
        backend_.reset_counts();
    }
}

// A file written again while its upload runs, in the same second, is uploaded again: the newer content wins.
TEST_F(QueueTest, ChangeDuringUploadIsUploadedAgain) {
    open();
    write_new("/doc.txt", "first");
    advance(3);
    backend_.close_gate(Op::upload);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return backend_.waiting_at_gate(Op::upload) == 1; }));
    overwrite("/doc.txt", "second version");  // same second as the pick
    backend_.open_gate(Op::upload);
    ASSERT_TRUE(
        eventually([&] { return backend_.calls(Op::upload) == 1 && row("/doc.txt").dirty == now(); }));
    EXPECT_EQ(row("/doc.txt").operation, "write");
    advance(3);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(backend_.calls(Op::upload), 2);
    EXPECT_EQ(backend_.content("/doc.txt"), "second version");
}

TEST_F(QueueTest, DeletionsRetryRateLimitsAndReportRefusals) {
    open();
    known("/r.txt", false, "r");
    known("/p.txt", false, "p");
    ASSERT_EQ(db_->unlink("/r.txt", row("/r.txt")), 0);
    backend_.fail(Op::remove, {ConnectionResult::RATE_LIMITED, 0, 2});
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_FALSE(backend_.exists("/r.txt"));
    EXPECT_FALSE(has_row("/r.txt"));
    EXPECT_EQ(backend_.calls(Op::remove), 3);

    backend_.fail(Op::remove, {ConnectionResult::FORBIDDEN, 0, -1});
    ASSERT_EQ(db_->unlink("/p.txt", row("/p.txt")), 0);
    advance(3);
    ASSERT_TRUE(eventually([&] { return ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:/p.txt - delete refused"); }));
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_TRUE(backend_.exists("/p.txt"));
    EXPECT_TRUE(has_row("/p.txt"));
    EXPECT_EQ(row("/p.txt").dirty, -1);
}

// Deleting a folder whose new children were never sent: the children go without a remote call, the folder
// after them.
TEST_F(QueueTest, DeleteFolderWithQueuedChildren) {
    open();
    known("/s", true);
    write_new("/s/new.txt", "never sent");
    make_dir("/s/sub");
    for (const char* p : {"/s/sub", "/s/new.txt", "/s"}) ASSERT_EQ(db_->unlink(p, row(p)), 0);
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_FALSE(backend_.exists("/s"));
    EXPECT_EQ(backend_.calls(Op::upload), 0);
    EXPECT_EQ(backend_.calls(Op::mkdir), 0);
    EXPECT_EQ(backend_.calls(Op::remove), 1);
    EXPECT_FALSE(has_row("/s"));
    EXPECT_FALSE(has_row("/s/new.txt"));
}

// A placeholder whose rename is gone (as a database of an earlier run may hold it) holds nothing back: the
// service's entry at its path goes with the folder above it, and the queue then has nothing left.
TEST_F(QueueTest, APlaceholderWhoseRenameIsGoneHoldsNothingBack) {
    open();
    known("/s", true);
    known("/s/old", true);
    RepoObject lost = row("/s/old");
    lost.operation = "rename_src";
    lost.deleted = 1;
    lost.dirty = now();
    ASSERT_TRUE(db_->put("/s/old", lost, true).ok());
    ASSERT_EQ(db_->unlink("/s", row("/s")), 0);
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_FALSE(backend_.exists("/s"));
    EXPECT_EQ(db_->queued_count(), 0);
    EXPECT_EQ(ui().back(), "CORVIMOUNT_STATUS:Up to date");
}

// The queue says it is up to date only once no row is left, also one still in its quiet time.
TEST_F(QueueTest, UpToDateOnlyOnceNoRowIsLeft) {
    open();
    write_new("/a", "sent first");
    advance(3);
    ASSERT_TRUE(db_->process_next());
    write_new("/b", "still quiet");
    EXPECT_FALSE(db_->process_next());
    EXPECT_FALSE(ui_has("CORVIMOUNT_STATUS:Up to date")) << "/b is left";
    advance(3);
    ASSERT_TRUE(db_->process_next());
    EXPECT_FALSE(db_->process_next());
    EXPECT_EQ(ui().back(), "CORVIMOUNT_STATUS:Up to date");
    EXPECT_EQ(backend_.content("/b"), "still quiet");
}

// A folder renamed while a new file inside it still waits: the rename goes first, the file follows to the
// new place.
TEST_F(QueueTest, RenameFolderWithQueuedChild) {
    open();
    known("/s", true);
    write_new("/s/new.txt", "moved along");
    rename_folder("/s", "/t");
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_TRUE(backend_.exists("/t"));
    EXPECT_FALSE(backend_.exists("/s"));
    EXPECT_EQ(backend_.content("/t/new.txt"), "moved along");
    EXPECT_FALSE(has_row("/s"));
    EXPECT_TRUE(row("/t").operation.empty());
}

// A rename the server refuses as gone is undone with everything below the folder.
TEST_F(QueueTest, UndoneRenameMovesTheWholeSubtreeBack) {
    open();
    known("/s", true);
    known("/s/x.txt", false, "x");
    rename_folder("/s", "/t");
    backend_.fail(Op::rename, {ConnectionResult::NOT_FOUND, 0, 1});
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled() && has_row("/s/x.txt"); }));
    EXPECT_FALSE(has_row("/t"));
    EXPECT_FALSE(has_row("/t/x.txt"));
    EXPECT_TRUE(row("/s").operation.empty());
    EXPECT_TRUE(ui_has("CORVIMOUNT_BACKGROUND_MESSAGE:/t - rename undone"));
}

TEST_F(QueueTest, SkippedNamesAndUnhandledRowsAreReleased) {
    open();
    write_new("/Thumbs.db", "thumb");
    RepoObject odd;
    odd.name = "odd";
    odd.id = "x1";
    odd.operation = "unlink";  // but not marked deleted: no handler carries it out
    odd.dirty = now();
    ASSERT_TRUE(db_->put("/odd", odd, true).ok());
    advance(3);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] {
        // The rows first, then the operations in progress: the queue's own lock order.
        if (row("/Thumbs.db").dirty != 0 || !ui_has("CORVIMOUNT_STATUS:Deleting odd failed")) return false;
        std::lock_guard lock(db_->ops_in_progress_mutex);
        return db_->ops_in_progress.empty();
    }));
    EXPECT_EQ(backend_.calls(Op::upload), 0);
    EXPECT_EQ(backend_.calls(Op::remove), 0);
    EXPECT_EQ(row("/odd").operation, "unlink");
    // The row is left (held back, not sent): the queue is not up to date.
    EXPECT_FALSE(ui_has("CORVIMOUNT_STATUS:Up to date"));
}

TEST_F(QueueTest, OfflineFolderIsDownloadedInPieces) {
    open();
    known("/off", true);
    std::string big(1'500'000, 'b');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    backend_.put_file("/off/big.bin", big);
    backend_.put_file("/off/empty", "");
    platform::clear_recorded_shell_changes();
    db_->set_sync_state("/off", 1);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return settled() && row("/off/big.bin").sync_state == 2; }));
    RepoObject r = row("/off/big.bin");
    EXPECT_EQ(r.cached_size, static_cast<int64_t>(big.size()));
    std::string cached(big.size(), '\0');
    auto fd = FilesDB::open_fd(db_->full_cache_path(r.cache_file));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, cached.data(), cached.size(), 0), static_cast<ssize_t>(big.size()));
    ::close(fd);
    EXPECT_EQ(cached, big);
    auto log = backend_.download_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], (std::pair<uint64_t, uint64_t>{640'000, 640'000}));
    EXPECT_EQ(row("/off/empty").sync_state, 2);
    EXPECT_EQ(row("/off").sync_state, 2);
    // The file browsers are told of each entry: the folder once listed, a file as its download begins and
    // once it is complete.
    std::map<std::u16string, int> told;
    for (const auto& c : platform::recorded_shell_changes())
        if (c.event == platform::SHCNE_UPDATEITEM &&
            c.flags == (platform::SHCNF_PATHW | platform::SHCNF_FLUSH))
            ++told[c.path];
    EXPECT_EQ(told, (std::map<std::u16string, int>{
                        {u"\\mnt\\off", 1}, {u"\\mnt\\off\\big.bin", 2}, {u"\\mnt\\off\\empty", 1}}));
}

// On a service that names entries by path, a folder kept offline below a folder whose rename is not sent
// yet is listed, and its files fetched, where the service still has them.
TEST_F(QueueTest, OfflineFolderBelowAPendingRenameIsFetchedFromTheOldPath) {
    backend_.uses_ids = 0;
    open();
    known("/A", true);
    known("/A/off", true);
    known("/A/off/f.txt", false, "content");
    rename_folder("/A", "/B");
    db_->set_sync_state("/B/off", 1);
    db_->start_worker();
    ASSERT_TRUE(
        eventually([&] { return row("/B/off").sync_state == 2 && row("/B/off/f.txt").sync_state == 2; }));
    EXPECT_EQ(cached_bytes(*db_, row("/B/off/f.txt"), 16), "content");
    EXPECT_EQ(backend_.calls(Op::rename), 0);  // still to be sent
}

// A local write made while an offline download runs wins: the download stops, the new content goes up.
TEST_F(QueueTest, DownloadStopsWhenTheFileIsWrittenMeanwhile) {
    open();
    known("/f.bin", false, "remote content");
    db_->set_sync_state("/f.bin", 1);
    backend_.close_gate(Op::download);
    db_->start_worker();
    ASSERT_TRUE(eventually([&] { return backend_.waiting_at_gate(Op::download) == 1; }));
    overwrite("/f.bin", "local!");
    backend_.open_gate(Op::download);
    advance(3);
    ASSERT_TRUE(eventually([&] { return settled() && row("/f.bin").sync_state == 2; }));
    EXPECT_EQ(backend_.content("/f.bin"), "local!");
    EXPECT_EQ(cached_bytes(*db_, row("/f.bin"), 16), "local!");
}

// A piece that keeps failing is tried a bounded number of times, paced, and the row waits for a later try.
TEST_F(QueueTest, FailingDownloadIsBounded) {
    open();
    known("/f.bin", false, "0123456789");
    db_->set_sync_state("/f.bin", 1);
    backend_.fail(Op::download, {ConnectionResult::SERVER_ERROR, 0, -1});
    db_->start_worker();
    ASSERT_TRUE(
        eventually([&] { return ui_has("CORVIMOUNT_STATUS:Downloading f.bin server error, next try in"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(backend_.calls(Op::download), 8);
    EXPECT_EQ(row("/f.bin").sync_state, 1);
}

TEST_F(QueueTest, PersistPendingWritesMemoryRows) {
    open();
    write_new("/m.txt", "abc");
    overwrite("/m.txt", "abcdef");  // kept in memory only
    EXPECT_GE(db_->persist_pending(), 1);
    db_.reset();
    open();
    EXPECT_EQ(row("/m.txt").size, 6);
    EXPECT_EQ(row("/m.txt").operation, "write");
}

}  // namespace
}  // namespace orvo::test
