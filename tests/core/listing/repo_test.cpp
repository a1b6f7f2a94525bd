// Tests of Repo: synchronous pulls of folders never listed, background refreshes of the most recently asked
// folder after a quiet second, the freshness windows, offline and unauthorised drives, the Explorer refresh
// (recorded by the shell stand-in), and pulls that never wait behind a busy shared pool.
#include "core/listing/repo.h"

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "common/thread_pool.h"
#include "core/working_copy/working_copy_fixture.h"
#include "platform/desktop/shell_notify.h"
#include "support/killed_state.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

class RepoTest : public WorkingCopyTest {
  protected:
    void SetUp() override {
        WorkingCopyTest::SetUp();
        platform::clear_recorded_shell_changes();
        make_repo();
    }
    void make_repo() {
        RepoOptions o;
        o.now = [this] { return now(); };
        o.sleep = [](int64_t) {};
        o.trigger_tick = std::chrono::milliseconds(2);
        o.notify_tick = std::chrono::milliseconds(2);
        repo_ = std::make_unique<Repo>(data_dir_, u"", "/mnt", db_.get(), o);
        repo_->set_connection(&backend_);
        repo_->set_working_copy(wc_.get());
    }
    void TearDown() override {
        repo_.reset();
        WorkingCopyTest::TearDown();
    }
    // Waits (in real time, bounded) until the condition holds.
    template <class F>
    bool eventually(F condition) {
        for (int i = 0; i < 4000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return condition();
    }
    std::vector<std::u16string> notified() {
        std::vector<std::u16string> out;
        for (const auto& c : platform::recorded_shell_changes()) {
            EXPECT_EQ(c.event, platform::SHCNE_UPDATEDIR);
            EXPECT_EQ(c.flags, platform::SHCNF_PATHW);
            out.push_back(c.path);
        }
        return out;
    }

    // The options of a drive whose listings may hold at most `entries` entries; UI lines go to tell.
    RepoOptions bounded(size_t entries, std::function<void(const std::string&)> tell) {
        RepoOptions o;
        o.now = [this] { return now(); };
        o.sleep = [](int64_t) {};
        o.tell_ui = std::move(tell);
        o.listing_limits.entries = entries;
        return o;
    }

    std::unique_ptr<Repo> repo_;
};

TEST_F(RepoTest, AFolderIsPulledAtOnceThenRefreshedInTheBackgroundAndAnnounced) {
    backend_.put_folder("/A");
    backend_.put_file("/A/one", "1");
    list("/");
    backend_.reset_counts();
    ASSERT_EQ(repo_->pull_if_stale("/A"), 0);
    EXPECT_TRUE(has_row("/A/one"));  // the caller waited for the listing
    EXPECT_EQ(backend_.calls(Op::listdir), 1);
    EXPECT_NE(row("/A").last_poll, 0);
    advance_s(2);
    ASSERT_EQ(repo_->pull_if_stale("/A"), 0);  // fresh: nothing happens
    EXPECT_EQ(repo_->pending_pull_path(), "");
    EXPECT_EQ(backend_.calls(Op::listdir), 1);

    backend_.put_file("/A/two", "2");
    advance_s(4);
    ASSERT_EQ(repo_->pull_if_stale("/A"), 0);  // stale: returns at once, the refresh waits for quiet
    EXPECT_FALSE(has_row("/A/two"));
    EXPECT_EQ(repo_->pending_pull_path(), "/A");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(backend_.calls(Op::listdir), 1);  // not quiet for more than a second yet
    advance_s(2);
    ASSERT_TRUE(eventually([&] { return has_row("/A/two") && !notified().empty(); }));
    EXPECT_EQ(notified(), std::vector<std::u16string>{u"\\mnt\\A"});
}

// A file changed on the service in place (same size and time, another version tag) loses its cached copy at
// the next listing, and the mount hears of the file, so that programs read the new bytes.
TEST_F(RepoTest, AFileOfAnotherVersionIsReadAnewAndAnnounced) {
    backend_.put_folder("/A");
    backend_.put_file("/A/f", "old!");
    backend_.retag_file("/A/f", "old!");
    list("/");
    ASSERT_EQ(repo_->pull_if_stale("/A"), 0);
    EXPECT_EQ(read_all("/A/f"), "old!");
    EXPECT_FALSE(row("/A/f").cache_file.empty());
    backend_.retag_file("/A/f", "new!");
    platform::clear_recorded_shell_changes();
    advance_s(6);
    ASSERT_EQ(repo_->pull_if_stale("/A"), 0);  // stale: refreshed once the folder is quiet
    advance_s(2);
    ASSERT_TRUE(eventually([&] {
        for (const auto& c : platform::recorded_shell_changes())
            if (c.event == platform::SHCNE_UPDATEITEM && c.path == u"\\mnt\\A\\f") return true;
        return false;
    }));
    EXPECT_EQ(read_all("/A/f"), "new!");
}

TEST_F(RepoTest, OnlyTheLastRequestedFolderIsRefreshed) {
    for (const char* f : {"/A", "/B"}) backend_.put_folder(f);
    list("/");
    repo_->pull_if_stale("/A");
    repo_->pull_if_stale("/B");
    advance_s(6);
    backend_.reset_counts();
    repo_->pull_if_stale("/A");
    repo_->pull_if_stale("/B");
    advance_s(2);
    ASSERT_TRUE(eventually([&] { return !notified().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(backend_.calls(Op::listdir), 1);
    EXPECT_EQ(notified(), std::vector<std::u16string>{u"\\mnt\\B"});
}

TEST_F(RepoTest, RootWindowsLocalFoldersUnauthorisedAndOffline) {
    backend_.put_folder("/A");
    ASSERT_EQ(repo_->pull_if_stale("/"), 0);
    EXPECT_TRUE(has_row("/A"));
    EXPECT_EQ(repo_->pull_time(""), now() + 10);
    advance_s(14);
    repo_->pull_if_stale("");
    EXPECT_EQ(repo_->pending_pull_path(), "");  // 15 s for the root
    advance_s(1);
    repo_->pull_if_stale("");
    EXPECT_EQ(repo_->pending_pull_path(), "/");

    // A folder made here that the service does not know yet is never pulled.
    ASSERT_EQ(wc_->mkdir_("/Local", 0755), 0);
    backend_.reset_counts();
    repo_->pull_if_stale("/Local");
    EXPECT_EQ(backend_.calls(Op::listdir), 0);

    backend_.authorized = 0;
    EXPECT_EQ(repo_->pull_if_stale("/A"), -1);
    EXPECT_FALSE(repo_->pull_time("/A").has_value());
    backend_.authorized = 1;

    online = 0;
    EXPECT_EQ(repo_->pull_if_stale("/A"), -EIO);  // never listed: nothing to show
    EXPECT_EQ(backend_.calls(Op::listdir), 0);
    EXPECT_EQ(repo_->pull_time("/A"), 0);
    EXPECT_EQ(repo_->real_pull("/A", true), -1);
}

// A listing past one of its bounds fails at once (another try would pass it again) and says which bound;
// a name too long for a local file is left out with the rest of its folder kept.
TEST_F(RepoTest, BoundsOfAListingAndNamesTooLong) {
    backend_.put_folder("/Many");
    for (const char* n : {"/Many/a", "/Many/b", "/Many/c", "/Many/d"}) backend_.put_file(n, "x");
    backend_.put_folder("/Long");
    const std::string longest(kMaxNameBytes, 'k');
    for (const std::string& n : {std::string("ok"), longest, longest + "x"})
        backend_.put_file("/Long/" + n, "x");
    std::vector<std::string> lines;
    Repo repo(data_dir_, u"", "/mnt", db_.get(),
              bounded(3, [&lines](const std::string& line) { lines.push_back(line); }));
    repo.set_connection(&backend_);
    backend_.reset_counts();
    EXPECT_EQ(repo.pull_if_stale("/Many"), -EIO);
    EXPECT_EQ(backend_.calls(Op::listdir), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "CORVIMOUNT_STATUS:Cannot list /Many: listing of /Many has more than 3 entries");
    EXPECT_FALSE(has_row("/Many/a"));

    EXPECT_EQ(repo.pull_if_stale("/Long"), 0);
    EXPECT_TRUE(has_row("/Long/ok"));
    EXPECT_TRUE(has_row("/Long/" + longest));
    EXPECT_FALSE(has_row("/Long/" + longest + "x"));
}

// A folder whose listing just failed by a bound is not waited for again: the next request is answered at
// once with the failure while the listing is tried again behind it, and once that try lists the folder,
// requests see it.
TEST_F(RepoTest, AFolderWhoseListingPassedABoundAnswersAtOnceWhileItIsTriedAgain) {
    backend_.put_folder("/Many");
    for (const char* n : {"/Many/a", "/Many/b", "/Many/c", "/Many/d"}) backend_.put_file(n, "x");
    Repo repo(data_dir_, u"", "/mnt", db_.get(), bounded(3, [](const std::string&) {}));
    repo.set_connection(&backend_);
    backend_.reset_counts();
    EXPECT_EQ(repo.pull_if_stale("/Many"), -EIO);
    EXPECT_EQ(backend_.calls(Op::listdir), 1);

    backend_.erase("/Many/d");  // the folder fits its bounds from now on
    backend_.close_gate(Op::listdir);
    auto answer = std::async(std::launch::async, [&] { return repo.pull_if_stale("/Many"); });
    const bool at_once = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "the request waited for the listing again";
    ASSERT_TRUE(eventually([&] { return backend_.waiting_at_gate(Op::listdir) == 1; }))
        << "no listing is tried behind the request";
    if (at_once) EXPECT_EQ(answer.get(), -EIO);
    // Requests while that try runs are answered at once too, and start no second one.
    EXPECT_EQ(repo.pull_if_stale("/Many"), -EIO);
    EXPECT_EQ(backend_.waiting_at_gate(Op::listdir), 1);
    backend_.open_gate(Op::listdir);
    ASSERT_TRUE(eventually([&] { return has_row("/Many/c"); }));
    ASSERT_TRUE(eventually([&] { return repo.pull_if_stale("/Many") == 0; }));
    EXPECT_EQ(backend_.calls(Op::listdir), 2);
}

// A listing is stored page by page as the service hands it over; the rows of entries it no longer shows go
// only once the whole listing came. A listing that fails after some pages keeps every row of before (the
// pages it stored are newer), and a local change still to be sent is never dropped.
TEST_F(RepoTest, AListingIsStoredPageByPageAndOnlyAWholeOneRemovesRows) {
    backend_.put_folder("/A");
    for (const char* n : {"a0", "a1", "a2", "a3", "a4", "a5", "a6"})
        backend_.put_file(std::string("/A/") + n, "x");
    list("/");
    list("/A");
    release("/A/local", create("/A/local"));  // not sent yet
    backend_.change_file("/A/a0", "newer");
    backend_.erase("/A/a1");
    backend_.erase("/A/a6");
    backend_.put_file("/A/a7", "x");
    // Pages of three: a0 a2 a3 | a4 a5 a7.
    backend_.listing_page = 3;
    backend_.close_gate(Op::listdir);
    backend_.pass_gate(Op::listdir, 1);
    auto pull = std::async(std::launch::async, [this] { return repo_->real_pull("/A", true); });
    ASSERT_TRUE(eventually([this] { return backend_.waiting_at_gate(Op::listdir) == 1; }));
    // The first page is stored while the second is still on its way; nothing is removed yet.
    EXPECT_EQ(row("/A/a0").size, 5);
    EXPECT_TRUE(has_row("/A/a1"));
    EXPECT_FALSE(has_row("/A/a7"));
    backend_.fail(Op::listdir, {ConnectionResult::SERVER_ERROR, 0, -1});
    backend_.open_gate(Op::listdir);
    EXPECT_EQ(pull.get(), -1);
    for (const char* kept : {"/A/a0", "/A/a1", "/A/a2", "/A/a5", "/A/a6", "/A/local"})
        EXPECT_TRUE(has_row(kept)) << kept;

    backend_.clear_faults();
    backend_.reset_counts();
    EXPECT_EQ(repo_->real_pull("/A", true), 0);
    EXPECT_EQ(backend_.calls(Op::listdir), 2);
    for (const char* listed : {"/A/a0", "/A/a2", "/A/a3", "/A/a4", "/A/a5", "/A/a7", "/A/local"})
        EXPECT_TRUE(has_row(listed)) << listed;
    EXPECT_FALSE(has_row("/A/a1"));
    EXPECT_FALSE(has_row("/A/a6"));
    EXPECT_FALSE(row("/A/local").operation.empty());
}

// What changes here while the pages of a listing come wins over the pages still to come: a file written, a
// file deleted, and the folder itself renamed (its later pages would bring back rows at its old path).
TEST_F(RepoTest, ChangesMadeBetweenPagesWinOverThePagesStillToCome) {
    backend_.put_folder("/A");
    for (const char* n : {"a0", "a1", "a2", "a3", "a4", "a5"}) backend_.put_file(std::string("/A/") + n, "x");
    list("/");
    list("/A");
    backend_.listing_page = 2;  // a0 a1 | a2 a3 | a4 a5
    for (bool rename_folder : {false, true}) {
        SCOPED_TRACE(rename_folder ? "folder renamed" : "files changed");
        backend_.close_gate(Op::listdir);
        backend_.pass_gate(Op::listdir, 1);
        auto pull = std::async(std::launch::async, [this] { return repo_->real_pull("/A", true); });
        ASSERT_TRUE(eventually([this] { return backend_.waiting_at_gate(Op::listdir) == 1; }));
        if (rename_folder) {
            ASSERT_EQ(wc_->rename_("/A", "/B"), 0);
        } else {
            const uint64_t fh = open("/A/a2");
            ASSERT_EQ(write("/A/a2", fh, "local", 0), 5);
            release("/A/a2", fh);
            ASSERT_EQ(wc_->unlink_("/A/a4"), 0);
        }
        backend_.open_gate(Op::listdir);
        EXPECT_EQ(pull.get(), 0);
        if (rename_folder) {
            for (const char* n : {"a2", "a3", "a4", "a5"}) {
                EXPECT_FALSE(has_row(std::string("/A/") + n)) << n;
                EXPECT_TRUE(has_row(std::string("/B/") + n)) << n;
            }
        } else {
            EXPECT_EQ(row("/A/a2").size, 5);
            EXPECT_FALSE(row("/A/a2").operation.empty());
            EXPECT_EQ(row("/A/a4").deleted, 1);
        }
    }
}

// A folder never listed whose first listing fails after some pages is an error, not the pages it got.
TEST_F(RepoTest, AFirstListingThatFailsPartWayIsAnError) {
    backend_.put_folder("/A");
    for (const char* n : {"a0", "a1", "a2", "a3"}) backend_.put_file(std::string("/A/") + n, "x");
    list("/");
    backend_.listing_page = 2;
    for (int request = 0; request < 2; ++request) {
        backend_.fail(Op::listdir, {ConnectionResult::SERVER_ERROR, 0, -1, 1});
        EXPECT_EQ(repo_->pull_if_stale("/A"), -EIO);
        EXPECT_EQ(row("/A").last_poll, 0);  // the next request lists it again
        EXPECT_FALSE(has_row("/A/a0"));
        advance_s(10);
    }
    backend_.clear_faults();
    advance_s(10);
    EXPECT_EQ(repo_->pull_if_stale("/A"), 0);
    EXPECT_TRUE(has_row("/A/a3"));
}

// A folder counts as listed once its whole listing is stored. A look at it while its first listing runs
// waits for that listing; a drive killed while the pages came lists it again, whole, at its next start,
// instead of showing the first pages as the folder.
TEST_F(RepoTest, AFolderCountsAsListedOnlyOnceItsWholeListingIsStored) {
    backend_.put_folder("/A");
    for (int i = 0; i < 6; ++i) backend_.put_file("/A/f" + std::to_string(i), "x");
    ASSERT_EQ(repo_->pull_if_stale("/"), 0);
    backend_.listing_page = 2;
    backend_.close_gate(Op::listdir);
    backend_.pass_gate(Op::listdir, 1);
    auto first = std::async(std::launch::async, [this] { return repo_->pull_if_stale("/A"); });
    ASSERT_TRUE(eventually([this] { return backend_.waiting_at_gate(Op::listdir) == 1; }));
    EXPECT_TRUE(has_row("/A/f1"));
    EXPECT_EQ(row("/A").last_poll, 0) << "two of six entries are no listing";
    const std::string killed = root_ + "/killed";
    ASSERT_TRUE(copy_killed_state(data_dir_, killed));
    auto second = std::async(std::launch::async, [this] { return repo_->pull_if_stale("/A"); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "a look at the folder took the first pages for it";
    backend_.open_gate(Op::listdir);
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(second.get(), 0);
    EXPECT_TRUE(has_row("/A/f5"));
    EXPECT_NE(row("/A").last_poll, 0);

    // Killed where the first page was stored: the next start lists the folder before it answers.
    repo_.reset();
    stop();
    std::filesystem::remove_all(data_dir_);
    std::filesystem::rename(killed, data_dir_);
    start();
    make_repo();
    ASSERT_EQ(repo_->pull_if_stale("/"), 0);
    EXPECT_TRUE(has_row("/A/f1"));
    EXPECT_FALSE(has_row("/A/f5"));
    EXPECT_EQ(row("/A").last_poll, 0);
    ASSERT_EQ(repo_->pull_if_stale("/A"), 0);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(has_row("/A/f" + std::to_string(i))) << i;
    EXPECT_NE(row("/A").last_poll, 0);
}

TEST_F(RepoTest, FailuresAndRateLimits) {
    backend_.put_folder("/A");
    backend_.fail(Op::listdir, {ConnectionResult::SERVER_ERROR, 0, 4});
    EXPECT_EQ(repo_->real_pull("", true), -1);
    EXPECT_EQ(backend_.calls(Op::listdir), 4);
    backend_.fail(Op::listdir, {ConnectionResult::RATE_LIMITED, 0, 1});
    EXPECT_EQ(repo_->real_pull("", false), 1);  // a background pull gives up at once
    EXPECT_FALSE(has_row("/A"));
    // ... and the folder is not stamped as freshly pulled: the next request lists it again.
    backend_.fail(Op::listdir, {ConnectionResult::RATE_LIMITED, 0, 1});
    EXPECT_EQ(repo_->pull_task("", false), 1);
    EXPECT_EQ(repo_->pull_time(""), 0);
    backend_.fail(Op::listdir, {ConnectionResult::RATE_LIMITED, 0, 2});
    EXPECT_EQ(repo_->real_pull("", true), 0);  // a synchronous one backs off and tries again
    EXPECT_TRUE(has_row("/A"));
}

TEST_F(RepoTest, LongPathsArePulledButNotAnnounced) {
    std::string name(258, 'n');
    backend_.put_folder("/" + name);
    list("/");
    backend_.reset_counts();
    repo_->pull_if_stale(("/" + name).c_str());
    advance_s(6);
    repo_->pull_if_stale(("/" + name).c_str());
    advance_s(2);
    ASSERT_TRUE(eventually([&] { return repo_->pending_pull_path().empty(); }));
    ASSERT_TRUE(eventually([&] { return backend_.calls(Op::listdir) == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(notified().empty());
    notify_dir_changed("/mnt/short");
    EXPECT_EQ(notified(), std::vector<std::u16string>{u"\\mnt\\short"});
}

TEST_F(RepoTest, ListingPullsNeverWaitBehindABusyPool) {
    backend_.put_folder("/A");
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::vector<std::future<void>> busy;
    for (size_t i = 0; i < global_pool().size() + 2; ++i)
        busy.push_back(global_pool().enqueue([gate] { gate.wait(); }));
    ASSERT_EQ(repo_->pull_if_stale("/"), 0);
    EXPECT_TRUE(has_row("/A"));
    release.set_value();
    for (auto& f : busy) f.wait();
}

// A folder renamed here whose rename is not sent yet is still at its old path on a service that names its
// entries by path: a folder below it, or the folder itself, never listed is listed there; one listed before
// keeps its rows, and its refresh asks the service nothing (the new path would be a "not found"), nor does
// the refresh of a folder deleted here since it was asked for.
TEST_F(RepoTest, AFolderWhoseRenameIsNotSentYetIsListedWhereTheServiceHasIt) {
    backend_.uses_ids = 0;  // by path, as on WebDAV or SFTP
    std::vector<std::string> told;
    std::mutex told_mutex;
    RepoOptions o;
    o.now = [this] { return now(); };
    o.sleep = [](int64_t) {};
    o.tell_ui = [&](const std::string& line) {
        std::lock_guard lock(told_mutex);
        told.push_back(line);
    };
    o.trigger_tick = std::chrono::milliseconds(2);
    repo_ = std::make_unique<Repo>(data_dir_, u"", "/mnt", db_.get(), o);
    repo_->set_connection(&backend_);
    backend_.put_folder("/A");
    backend_.put_folder("/A/sub");
    backend_.put_file("/A/a0", "x");
    backend_.put_file("/A/sub/s0", "y");
    backend_.put_folder("/C");
    backend_.put_file("/C/c0", "z");
    backend_.put_folder("/G");
    backend_.put_file("/G/g0", "g");
    ASSERT_EQ(repo_->pull_if_stale("/"), 0);
    ASSERT_EQ(repo_->pull_if_stale("/A"), 0);
    ASSERT_EQ(repo_->pull_if_stale("/G"), 0);
    ASSERT_EQ(wc_->rename_("/A", "/B"), 0);
    ASSERT_EQ(wc_->rename_("/C", "/D"), 0);
    // A folder made here and renamed before it was sent: nothing of it is on the service.
    ASSERT_EQ(wc_->mkdir_("/E", 0755), 0);
    ASSERT_EQ(wc_->rename_("/E", "/F"), 0);
    backend_.reset_counts();
    EXPECT_EQ(repo_->pull_if_stale("/F"), 0);

    EXPECT_EQ(repo_->pull_if_stale("/B/sub"), 0);
    EXPECT_TRUE(has_row("/B/sub/s0"));
    EXPECT_EQ(repo_->pull_if_stale("/D"), 0);
    EXPECT_TRUE(has_row("/D/c0"));
    EXPECT_EQ(backend_.calls(Op::listdir), 2);

    advance_s(6);
    ASSERT_EQ(repo_->pull_if_stale("/B"), 0);
    EXPECT_EQ(repo_->real_pull("/B", false), 0);
    advance_s(2);
    ASSERT_TRUE(eventually([&] { return repo_->pending_pull_path().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(backend_.calls(Op::listdir), 2);
    EXPECT_TRUE(has_row("/B/a0"));

    // Deleted here since its refresh was asked for: nothing to ask either.
    advance_s(6);
    ASSERT_EQ(repo_->pull_if_stale("/G"), 0);
    ASSERT_EQ(wc_->unlink_("/G/g0"), 0);
    ASSERT_EQ(wc_->rmdir_("/G"), 0);
    advance_s(2);
    ASSERT_TRUE(eventually([&] { return repo_->pending_pull_path().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(backend_.calls(Op::listdir), 2);
    std::lock_guard lock(told_mutex);
    EXPECT_TRUE(told.empty()) << told.front();
}

// Many threads ask for folders while the trigger thread takes the pending one: run under TSan.
TEST_F(RepoTest, ConcurrentRequestsAndTheTriggerThread) {
    for (int i = 0; i < 8; ++i) backend_.put_folder("/F" + std::to_string(i));
    ASSERT_EQ(repo_->pull_if_stale("/"), 0);
    for (int i = 0; i < 8; ++i) repo_->pull_if_stale(("/F" + std::to_string(i)).c_str());
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t) {
        askers.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                repo_->pull_if_stale(("/F" + std::to_string((t + round) % 8)).c_str());
                if (round % 10 == 0) advance_s(3);
                std::this_thread::yield();
            }
        });
    }
    for (auto& t : askers) t.join();
    advance_s(3);
    EXPECT_TRUE(eventually([&] { return repo_->pending_pull_path().empty(); }));
}

// A folder never listed whose rename is being sent to a service that renames entry by entry (a copy of each
// one, then the deletion of the old ones; the rename is held at the backend's gate meanwhile): its listing
// shows every entry, in the copy phase (the new path holds some) and in the delete phase (the old path holds
// what is left).
TEST_F(RepoTest, AFolderBeingRenamedEntryByEntryListsEveryEntry) {
    backend_.uses_ids = 0;
    struct Phase {
        const char* name;
        int copied;    // entries at the new path already
        int left_old;  // entries still at the old path
    };
    constexpr int kEntries = 6;
    auto file = [](const std::string& folder, int i) { return folder + "/f" + std::to_string(i); };
    for (const Phase& phase : {Phase{"copy", 3, kEntries}, Phase{"delete", kEntries, 2}}) {
        SCOPED_TRACE(phase.name);
        const std::string from = std::string("/big_") + phase.name,
                          to = std::string("/renamed_") + phase.name;
        backend_.put_folder(from);
        for (int i = 0; i < kEntries; ++i) backend_.put_file(file(from, i), "x");
        advance_s(10);
        ASSERT_EQ(repo_->real_pull("/", true), 0);
        ASSERT_EQ(wc_->rename_(from, to), 0);
        backend_.close_gate(Op::rename);
        advance_s(3);
        std::thread worker([&] { db_->process_next(); });
        ASSERT_TRUE(eventually([&] { return backend_.waiting_at_gate(Op::rename) == 1; }));
        // The service is half-way through the rename.
        backend_.put_folder(to);
        for (int i = 0; i < phase.copied; ++i) backend_.put_file(file(to, i), "x");
        for (int i = 0; i < kEntries - phase.left_old; ++i) backend_.erase(file(from, i));
        EXPECT_EQ(repo_->pull_if_stale(to.c_str()), 0);
        for (int i = 0; i < kEntries; ++i) EXPECT_TRUE(has_row(file(to, i))) << i;
        // Back as it was: the held rename then goes through on its own.
        backend_.erase(to);
        for (int i = 0; i < kEntries; ++i) backend_.put_file(file(from, i), "x");
        backend_.open_gate(Op::rename);
        worker.join();
    }
}

}  // namespace
}  // namespace orvo::test
