// Tests of the sequences with which real programs save files (a backup rename and a new file, a temporary
// file renamed over the old one, an append followed by a rename, a delete and a new file of the same
// name...), each driven through the file operations and then through the operation queue turn by turn, on
// every combination of service rules that a real backend declares (entries addressed by id or by path, names
// with or without regard to case, a rename onto a taken name replacing, refused or keeping both, a folder's
// deletion taking its content or not, uploaded times kept or stamped). What must hold: the service
// ends with exactly what the user last wrote under the names the user last gave, and a listing afterwards
// shows the same names. Also: listings that race with finished uploads, the cached copy of an uploaded file,
// and writes through a handle whose row vanished.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/listing/repo.h"
#include "core/service_rule_sets.h"
#include "core/working_copy/working_copy_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;
using Tree = std::map<std::string, std::string>;  // path -> content of every file on the service

// One combination of service rules, as a real backend declares them.
using Rules = RuleSet;

class SavePatternTest : public WorkingCopyTest, public ::testing::WithParamInterface<Rules> {
  public:
    void SetUp() override {
        GetParam().apply(backend_);
        WorkingCopyTest::SetUp();
        hear_queue();
    }
    // The queue's UI lines are kept for queue_said (again after every start of the drive).
    void hear_queue() {
        QueueOptions q;
        q.tell_ui = [this](const std::string& line) {
            std::lock_guard lock(queue_lines_mutex_);
            queue_lines_.push_back(line);
        };
        db_->set_queue_options(std::move(q));
    }
    bool queue_said(const std::string& line) {
        std::lock_guard lock(queue_lines_mutex_);
        return std::find(queue_lines_.begin(), queue_lines_.end(), line) != queue_lines_.end();
    }
    // How many of the queue's UI lines begin with prefix.
    size_t queue_lines_with(const std::string& prefix) {
        std::lock_guard lock(queue_lines_mutex_);
        return static_cast<size_t>(
            std::count_if(queue_lines_.begin(), queue_lines_.end(),
                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

    // A fresh drive over an empty service (each sequence starts from nothing).
    void restart_empty() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(data_dir_, ec);
        for (const auto& p : backend_.paths())
            if (p.find('/', 1) == std::string::npos && p != "/" && !p.empty()) backend_.erase(p);
        start();
        hear_queue();
        backend_.clear_faults();
        backend_.reset_counts();
    }
    // Runs the queue turn by turn, moving the clock past every quiet time, until nothing is pending.
    void sync() {
        for (int round = 0; round < 50; ++round) {
            advance_s(3);
            while (db_->process_next()) {
            }
            bool pending = false;
            for (const auto& [path, r] : db_->snapshot()) pending |= r.dirty > 0;
            if (!pending) return;
        }
        ADD_FAILURE() << "the queue never settled";
    }
    Tree server() {
        Tree out;
        for (const auto& p : backend_.paths()) {
            std::vector<RepoObject> ignored;
            if (backend_.listdir(p, backend_.id_of(p), ignored).ok()) continue;  // a folder
            out[p] = backend_.content(p);
        }
        return out;
    }
    // The names the drive shows in the root after a fresh listing.
    std::vector<std::string> shown() {
        list("/");
        std::vector<std::string> names;
        for (const auto& [path, r] : db_->snapshot())
            if (path.size() > 1 && path.find('/', 1) == std::string::npos && !r.deleted)
                names.push_back(path);
        return names;
    }
    void write_file(const std::string& path, const std::string& content) {
        uint64_t fh = create(path);
        ASSERT_EQ(write(path, fh, content, 0), static_cast<int>(content.size())) << path;
        ASSERT_EQ(release(path, fh), 0);
    }
    void append(const std::string& path, const std::string& content) {
        uint64_t fh = open(path);
        ASSERT_EQ(write(path, fh, content, row(path).size), static_cast<int>(content.size())) << path;
        ASSERT_EQ(release(path, fh), 0);
    }
    // An open of the file's content that the test releases itself (a reader, or an upload under way).
    uint64_t hold(const std::string& path) { return open(path); }
    void let_go(const std::string& path, uint64_t fh) { ASSERT_EQ(release(path, fh), 0); }
    std::string content(const std::string& path) { return read_all(path); }
    void mv(const std::string& from, const std::string& to) { ASSERT_EQ(wc_->rename_(from, to), 0); }
    void rm(const std::string& path) { ASSERT_EQ(wc_->unlink_(path), 0); }
    void rmdir(const std::string& path) { ASSERT_EQ(wc_->rmdir_(path), 0); }
    void mk(const std::string& path) { ASSERT_EQ(wc_->mkdir_(path, 0755), 0); }

  private:
    std::mutex queue_lines_mutex_;
    std::vector<std::string> queue_lines_;  // UI lines of the operation queue
};

struct Sequence {
    const char* name;
    Tree before;
    std::function<void(SavePatternTest&)> steps;
    Tree after;
    std::vector<std::string> folders = {};  // on the service before the steps, besides the files' folders
};

TEST_P(SavePatternTest, TheServiceEndsWithWhatTheUserLastWrote) {
    const std::vector<Sequence> sequences = {
        {"backup rename, then the new file at once",
         {{"/doc", "v1"}},
         [](SavePatternTest& t) {
             t.mv("/doc", "/doc~");
             t.write_file("/doc", "v2");
         },
         {{"/doc", "v2"}, {"/doc~", "v1"}}},
        {"backup rename, new file, backup deleted",
         {{"/doc", "v1"}},
         [](SavePatternTest& t) {
             t.mv("/doc", "/doc~");
             t.write_file("/doc", "v2");
             t.rm("/doc~");
         },
         {{"/doc", "v2"}}},
        {"temporary file renamed over the old one",
         {{"/doc", "v1"}},
         [](SavePatternTest& t) {
             t.write_file("/doc.tmp", "v2");
             t.mv("/doc.tmp", "/doc");
         },
         {{"/doc", "v2"}}},
        {"temporary file renamed over the old one while that one is still open",
         {{"/doc", "v1"}},
         [](SavePatternTest& t) {
             const uint64_t held = t.hold("/doc");
             t.write_file("/doc.tmp", "v2");
             t.mv("/doc.tmp", "/doc");
             EXPECT_EQ(t.content("/doc"), "v2");
             t.sync();  // the upload of the new file, too, takes the new content
             t.let_go("/doc", held);
         },
         {{"/doc", "v2"}}},
        {"backup rename, then a temporary file renamed into place",
         {{"/doc", "v1"}},
         [](SavePatternTest& t) {
             t.write_file("/doc.tmp", "v2");
             t.mv("/doc", "/doc~");
             t.mv("/doc.tmp", "/doc");
         },
         {{"/doc", "v2"}, {"/doc~", "v1"}}},
        {"append, then rename within the quiet time (log rotation)",
         {{"/log", "a"}},
         [](SavePatternTest& t) {
             t.append("/log", "b");
             t.mv("/log", "/log.1");
         },
         {{"/log.1", "ab"}}},
        {"rename, then append before the rename is sent",
         {{"/f", "a"}},
         [](SavePatternTest& t) {
             t.mv("/f", "/g");
             t.append("/g", "b");
         },
         {{"/g", "ab"}}},
        {"rename over the old name of a pending rename",
         {{"/a", "A"}, {"/c", "C"}},
         [](SavePatternTest& t) {
             t.mv("/a", "/b");
             t.mv("/c", "/a");
         },
         {{"/a", "C"}, {"/b", "A"}}},
        {"rename and back",
         {{"/a", "A"}},
         [](SavePatternTest& t) {
             t.mv("/a", "/b");
             t.mv("/b", "/a");
         },
         {{"/a", "A"}}},
        {"two renames in a row",
         {{"/a", "A"}},
         [](SavePatternTest& t) {
             t.mv("/a", "/b");
             t.mv("/b", "/c");
         },
         {{"/c", "A"}}},
        {"delete, then a new file of the same name",
         {{"/f", "1"}},
         [](SavePatternTest& t) {
             t.rm("/f");
             t.write_file("/f", "2");
         },
         {{"/f", "2"}}},
        {"backup rename sent first, then the new file",
         {{"/doc", "v1"}},
         [](SavePatternTest& t) {
             t.mv("/doc", "/doc~");
             t.sync();
             t.write_file("/doc", "v2");
         },
         {{"/doc", "v2"}, {"/doc~", "v1"}}},
        {"an uploaded file renamed over another one",
         {{"/a", "A"}, {"/b", "B"}},
         [](SavePatternTest& t) { t.mv("/a", "/b"); },
         {{"/b", "A"}}},
        {"a file renamed over another one, written, saved over and deleted before anything was sent",
         {{"/a", "A"}, {"/b", "B"}},
         [](SavePatternTest& t) {
             t.mv("/a", "/b");
             t.append("/b", "x");
             t.write_file("/b.tmp", "new");
             t.mv("/b.tmp", "/b");
             t.rm("/b");
         },
         {}},
        {"a file saved over and changed, renamed, then a folder made at its old name and filled",
         {{"/c", "C"}},
         [](SavePatternTest& t) {
             t.write_file("/c.tmp", "C");
             t.mv("/c.tmp", "/c");
             t.append("/c", "x");
             t.mv("/c", "/d");
             t.mk("/c");
             t.mk("/a");
             t.mv("/a", "/c/a");
             t.write_file("/c/d", "new");
         },
         {{"/c/d", "new"}, {"/d", "Cx"}}},
        {"a changed file renamed and sent, then a folder made at its old name and filled",
         {{"/c", "C"}},
         [](SavePatternTest& t) {
             t.append("/c", "x");
             t.mv("/c", "/d");
             t.sync();
             t.mk("/c");
             t.mk("/a");
             t.mv("/a", "/c/a");
             t.write_file("/c/d", "new");
         },
         {{"/c/d", "new"}, {"/d", "Cx"}}},
        {"a file renamed over another one, then deleted",
         {{"/a", "A"}, {"/b", "B"}, {"/c", "C"}},
         [](SavePatternTest& t) {
             t.mv("/a", "/b");
             t.rm("/b");
         },
         {{"/c", "C"}}},
        {"two files swapped through a temporary name",
         {{"/a", "A"}, {"/b", "B"}},
         [](SavePatternTest& t) {
             t.mv("/a", "/t");
             t.mv("/b", "/a");
             t.mv("/t", "/b");
         },
         {{"/a", "B"}, {"/b", "A"}}},
        {"three files rotated through a temporary name",
         {{"/a", "A"}, {"/b", "B"}, {"/c", "C"}},
         [](SavePatternTest& t) {
             t.mv("/a", "/t");
             t.mv("/c", "/a");
             t.mv("/b", "/c");
             t.mv("/t", "/b");
         },
         {{"/a", "C"}, {"/b", "A"}, {"/c", "B"}}},
        {"two folders swapped through a temporary name",
         {{"/a/x", "A"}, {"/b/x", "B"}},
         [](SavePatternTest& t) {
             t.mv("/a", "/t");
             t.mv("/b", "/a");
             t.mv("/t", "/b");
         },
         {{"/a/x", "B"}, {"/b/x", "A"}},
         {"/a", "/b"}},
        {"folder removed, then another folder renamed to its name (rm -r b; mv a b)",
         {{"/a/x", "new"}, {"/b/x", "old"}, {"/b/y", "gone"}},
         [](SavePatternTest& t) {
             t.rm("/b/x");
             t.rm("/b/y");
             t.rmdir("/b");
             t.mv("/a", "/b");
         },
         {{"/b/x", "new"}},
         {"/a", "/b"}},
    };
    for (const auto& seq : sequences) {
        SCOPED_TRACE(seq.name);
        restart_empty();
        for (const auto& folder : seq.folders) backend_.put_folder(folder);
        for (const auto& [path, content] : seq.before) backend_.put_file(path, content);
        list("/");
        for (const auto& folder : seq.folders) list(folder);
        seq.steps(*this);
        sync();
        EXPECT_EQ(server(), seq.after);
        std::vector<std::string> names;  // the root's entries: the first name of every path, once
        for (const auto& [path, content] : seq.after) {
            std::string top = path.substr(0, path.find('/', 1));
            if (names.empty() || names.back() != top) names.push_back(top);
        }
        EXPECT_EQ(shown(), names);
        for (const auto& [path, content] : seq.after) EXPECT_EQ(read_all(path), content) << path;
    }
}

// A listing asked for before uploads and deletions ended answers what the service had then: it neither
// removes the uploaded file nor brings the deleted one back; a write through a handle still open reaches the
// service.
TEST_P(SavePatternTest, AListingOlderThanTheLastChangesLosesNothing) {
    backend_.put_file("/old", "o");
    list("/");
    write_file("/new", "n");
    rm("/old");
    std::vector<RepoObject> entries;
    {
        FilesDB::ListingStamp stamp(*db_);
        ASSERT_TRUE(backend_.listdir("", backend_.id_of("/"), entries).ok());  // no /new, still /old
        sync();
        db_->put_listing("", entries, stamp.value());
    }
    EXPECT_TRUE(has_row("/new"));
    EXPECT_FALSE(has_row("/old"));
    EXPECT_EQ(shown(), std::vector<std::string>{"/new"});

    // The service loses the file while it is open here: what is written still goes up.
    uint64_t fh = open("/new");
    backend_.erase("/new");
    list("/");
    EXPECT_EQ(write("/new", fh, "m", 1), 1);
    ASSERT_EQ(release("/new", fh), 0);
    sync();
    EXPECT_EQ(server(), (Tree{{"/new", "nm"}}));
}

// A program holds a file open while another deletes it (and maybe makes a new file of that name): as on a
// local disk, the handle keeps the deleted file. It reads the deleted file's bytes, whole, until it lets go;
// what it writes or truncates stays with it: neither the new file nor the service ever sees it.
TEST_P(SavePatternTest, AHandleKeepsTheFileItOpenedAfterItsDeletion) {
    const std::string old_big = pattern(100'000, 3);
    struct Case {
        const char* name;
        std::string old_content;
        bool make_new;      // `echo new > f` after the deletion
        bool sent_between;  // the queue sent the deletion (and the new file) before the handle acts
        std::function<void(uint64_t handle)> act;  // through the old handle
        Tree after;
        bool wrote_before = false;  // the handle wrote before the deletion
        int64_t piece = 0;          // fetched in pieces of this size (0: the drive's): the rest comes behind
    };
    auto write_through = [this](uint64_t h) { EXPECT_EQ(write("/f", h, "XYZ", 0), 3); };
    auto read_through = [&](uint64_t h) {
        std::string got(old_big.size() + 10, '\0');
        int n = read("/f", h, got.data(), got.size(), 0);
        ASSERT_EQ(n, static_cast<int>(old_big.size()));
        got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(got == old_big) << "the old handle read other bytes";
    };
    auto truncate_through = [this](uint64_t h) {
        fuse_file_info fi{};
        fi.fh = h;
        EXPECT_EQ(wc_->ftruncate_("/f", 0, fi), 0);
    };
    const std::vector<Case> cases = {
        {"held writer, new file made", "old-old-old", true, false, write_through, {{"/f", "new"}}},
        {"held writer, new file sent", "old-old-old", true, true, write_through, {{"/f", "new"}}},
        {"held writer after the deletion was sent", "old-old-old", false, true, write_through, {}},
        {"held writer that wrote before, after the deletion was sent",
         "old-old-old",
         false,
         true,
         write_through,
         {},
         true},
        {"held reader, new file made", old_big, true, false, read_through, {{"/f", "new"}}},
        {"held reader, new file sent", old_big, true, true, read_through, {{"/f", "new"}}},
        {"held reader after the deletion was sent", old_big, false, true, read_through, {}},
        {"held reader of a file whose rest comes behind it, new file sent",
         old_big,
         true,
         true,
         read_through,
         {{"/f", "new"}},
         false,
         16384},
        {"truncated through the old handle, new file sent",
         "old-old-old",
         true,
         true,
         truncate_through,
         {{"/f", "new"}}},
        {"truncated through the old handle after the deletion was sent",
         "old-old-old",
         false,
         true,
         truncate_through,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart_empty();
        if (c.piece > 0) fetch_in_pieces_of(c.piece);
        backend_.put_file("/f", c.old_content);
        list("/");
        const uint64_t h = hold("/f");
        if (c.wrote_before) EXPECT_EQ(write("/f", h, "o", 0), 1);
        rm("/f");
        if (c.make_new) write_file("/f", "new");
        if (c.sent_between) {
            // The rest of the deleted file is fetched behind its handle; the queue waits for that.
            while (wc_->background_fetches() > 0) std::this_thread::yield();
            sync();
        }
        c.act(h);
        if (c.sent_between) sync();  // what the queue does while the handle is still open
        let_go("/f", h);
        while (wc_->background_fetches() > 0) std::this_thread::yield();  // the fetch behind it ends
        sync();
        EXPECT_EQ(server(), c.after);
        if (c.make_new)
            EXPECT_EQ(read_all("/f"), "new");
        else
            EXPECT_FALSE(has_row("/f"));
    }
}

// A file uploaded from here keeps its cached copy through the next listing, even on a service that stamps
// files with its own time, so that a restarted drive reads it without the service.
TEST_P(SavePatternTest, AnUploadedFileStaysCachedAndReadsOffline) {
    backend_.preserves_mtime = 0;
    list("/");
    write_file("/mine", "written here");
    advance_s(600);  // sent long after it was written
    sync();
    list("/");
    EXPECT_EQ(row("/mine").cached_size, 12);
    restart();
    online = 0;
    EXPECT_EQ(read_all("/mine"), "written here");
}

// A new time given to a clean cached file reaches a service that keeps times, so the next listing keeps it.
TEST_P(SavePatternTest, ATouchedFileKeepsItsTime) {
    if (!GetParam().keeps_times) GTEST_SKIP() << "the service stamps what it stores with its own time";
    list("/");
    write_file("/t", "content");
    sync();
    fuse_timespec times[2] = {{5, 0}, {1'234'567, 0}};
    ASSERT_EQ(wc_->utimens_("/t", times), 0);
    sync();
    list("/");
    EXPECT_EQ(row("/t").mtime, 1'234'567);
    EXPECT_EQ(row("/t").cached_size, 7);
    EXPECT_EQ(server(), (Tree{{"/t", "content"}}));
}

// A listing the service refuses is an error for a folder never listed (not an empty folder), the UI hears
// about it, and the next request lists the folder again.
TEST_P(SavePatternTest, ARefusedListingIsAnError) {
    backend_.put_folder("/Dir");
    backend_.put_file("/Dir/x", "x");
    list("/");
    std::vector<std::string> lines;
    std::mutex lines_mutex;
    RepoOptions o;
    o.now = [this] { return now(); };
    o.sleep = [](int64_t) {};
    o.tell_ui = [&](const std::string& line) {
        std::lock_guard lock(lines_mutex);
        lines.push_back(line);
    };
    Repo repo(data_dir_, u"", "/mnt", db_.get(), o);
    repo.set_connection(&backend_);
    backend_.fail(Op::listdir, {ConnectionResult::FORBIDDEN, 0, -1});
    EXPECT_EQ(repo.pull_if_stale("/Dir"), -EIO);
    EXPECT_EQ(row("/Dir").last_poll, 0);
    {
        std::lock_guard lock(lines_mutex);
        EXPECT_EQ(lines, std::vector<std::string>{"CORVIMOUNT_STATUS:Cannot list /Dir: forbidden"});
    }
    backend_.clear_faults();
    advance_s(6);
    EXPECT_EQ(repo.pull_if_stale("/Dir"), 0);
    EXPECT_TRUE(has_row("/Dir/x"));
}

// A folder that looks empty here but holds a file another client put there since the drive's listing: its
// deletion never takes that file. A service whose deletion is recursive is not asked to delete it (the
// folder comes back with the file at the next listing, and the UI hears why); another refuses by itself.
TEST_P(SavePatternTest, AFolderWithAnotherClientsFileIsNotDeleted) {
    backend_.put_folder("/d");
    backend_.put_file("/d/mine", "m");
    list("/");
    list("/d");
    backend_.put_file("/d/theirs", "t");  // another client, after the listing
    rm("/d/mine");
    rmdir("/d");
    sync();
    EXPECT_EQ(server(), (Tree{{"/d/theirs", "t"}}));
    if (!GetParam().rules.recursive_folder_delete) return;
    EXPECT_TRUE(queue_said("CORVIMOUNT_STATUS:Kept d: it holds files added elsewhere"));
    EXPECT_EQ(shown(), std::vector<std::string>{"/d"});
    list("/d");
    EXPECT_EQ(read_all("/d/theirs"), "t");
}

// A service that deletes only empty folders refuses the folder's deletion: the drive deletes what its check
// found in the folder, and nothing else. A file another client puts there between the check and the
// deletions stays, and so does the folder.
TEST_P(SavePatternTest, AFolderEmptiedForItsDeletionLosesOnlyWhatTheCheckSaw) {
    if (GetParam().rules.recursive_folder_delete) GTEST_SKIP() << "the service's deletion is recursive";
    backend_.put_folder("/d");
    list("/");
    list("/d");
    rmdir("/d");
    backend_.fail(Op::remove, {ConnectionResult::CONFLICT, 0, 1});  // refused once: not empty, it says
    backend_.close_gate(Op::listdir);
    backend_.close_gate(Op::remove);
    backend_.pass_gate(Op::remove, 1);
    backend_.pass_gate(Op::listdir, 1);  // the check's listing
    advance_s(3);
    std::thread worker([&] {
        while (db_->process_next()) {
        }
    });
    bool held = false;
    for (int i = 0; i < 20'000 && !held; ++i) {
        held = backend_.waiting_at_gate(Op::listdir) + backend_.waiting_at_gate(Op::remove) == 1;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(held);
    backend_.put_file("/d/theirs", "t");  // another client, after the check
    backend_.open_gate(Op::listdir);
    backend_.open_gate(Op::remove);
    worker.join();
    sync();
    EXPECT_EQ(server(), (Tree{{"/d/theirs", "t"}}));
}

// A rename onto a name another client took on the service since the drive listed it, that fails on a
// service that does not replace: the entry that had the name is back under it, and nothing is left aside;
// the rename then goes through once the service answers. (A name the drive knows is taken is cleared
// before the rename, by a deletion of its own.)
TEST_P(SavePatternTest, AFailedRenameOntoATakenNameKeepsTheTarget) {
    backend_.put_file("/a", "A");
    list("/");
    backend_.put_file("/b", "B");
    mv("/a", "/b");
    // Every attempt of the rename fails. Let through before: the move aside where the service keeps both
    // entries; the first attempt (refused) and the move aside where it refuses.
    MemoryBackend::Fault fault{ConnectionResult::FAILED, 0, 3, 0};
    if (GetParam().rules.rename_over == RenameOver::duplicates) fault.after = 1;
    if (GetParam().rules.rename_over == RenameOver::refused) {
        fault.after = 2;
        fault.times = 2;
    }
    backend_.fail(Op::rename, fault);
    advance_s(3);
    while (db_->process_next()) {
    }
    EXPECT_EQ(server(), (Tree{{"/a", "A"}, {"/b", "B"}}));
    backend_.clear_faults();
    advance_s(600);
    sync();
    EXPECT_EQ(server(), (Tree{{"/b", "A"}}));
}

// A save by rename over a file in a folder where the service refuses one of the two steps every time: a
// deletion (the user may write there but not delete), or a rename. A refused deletion never holds the save
// up: it ends with the new content under the name, the old one kept aside at most. While renames are
// refused, the old file stays where it was, never deleted for a rename that did not happen; one that cannot
// even be moved aside (a service that keeps both names) ends the rename, undone, and the UI hears of it.
TEST_P(SavePatternTest, ASaveByRenameWhereTheServiceRefusesAStepForGood) {
    for (const Op refused : {Op::remove, Op::rename}) {
        SCOPED_TRACE(refused == Op::remove ? "deletions refused" : "renames refused");
        restart_empty();
        backend_.put_file("/report.docx", "old");
        list("/");
        write_file("/report.tmp", "new");
        sync();
        backend_.fail(refused, {ConnectionResult::FORBIDDEN, 0, -1});
        mv("/report.tmp", "/report.docx");
        if (refused == Op::remove) {
            sync();
            Tree tree = server();
            EXPECT_EQ(tree["/report.docx"], "new");
            EXPECT_FALSE(tree.count("/report.tmp"));
            for (const auto& [p, bytes] : tree)  // the old one kept aside, at most
                if (p != "/report.docx") EXPECT_EQ(bytes, "old") << p;
            continue;
        }
        for (int turn = 0; turn < 20; ++turn) {  // without a worker nothing holds the failing rename back
            advance_s(400);
            db_->process_next();
        }
        EXPECT_EQ(server(), (Tree{{"/report.docx", "old"}, {"/report.tmp", "new"}}));
        EXPECT_EQ(backend_.calls(Op::remove), 0);
        const bool undone = queue_said("CORVIMOUNT_BACKGROUND_MESSAGE:/report.docx - rename undone");
        EXPECT_EQ(undone, GetParam().rules.rename_over == RenameOver::duplicates);
        backend_.clear_faults();
        advance_s(400);  // past the hold of the rename the queue gave up on
        sync();
        if (undone) {
            EXPECT_EQ(server(), (Tree{{"/report.docx", "old"}, {"/report.tmp", "new"}}));
            EXPECT_EQ(shown(), (std::vector<std::string>{"/report.docx", "/report.tmp"}));
        } else {
            EXPECT_EQ(server(), (Tree{{"/report.docx", "new"}}));
        }
    }
}

// A save by rename whose replaced version (moved aside first, where the service does not replace) the
// service will not delete: the UI hears it once, naming the user's file, and the deletion is tried again at
// the next start, which takes it once the service lets it go.
TEST_P(SavePatternTest, AReplacedVersionLeftOnTheServiceIsToldOnceAndDeletedLater) {
    if (GetParam().rules.rename_over == RenameOver::replaces) GTEST_SKIP() << "nothing is moved aside";
    restart_empty();
    backend_.put_file("/report.docx", "old");
    list("/");
    write_file("/report.tmp", "new");
    sync();
    backend_.fail(Op::remove, {ConnectionResult::FORBIDDEN, 0, -1});
    mv("/report.tmp", "/report.docx");
    sync();
    for (int turn = 0; turn < 5; ++turn) {
        advance_s(400);
        db_->process_next();
    }
    Tree tree = server();
    EXPECT_EQ(tree["/report.docx"], "new");
    EXPECT_EQ(tree.size(), 2u) << "the old version is kept aside while the service refuses its deletion";
    EXPECT_EQ(queue_lines_with("CORVIMOUNT_BACKGROUND_MESSAGE:/report.docx - the replaced version stays"),
              1u);
    backend_.clear_faults();
    stop();
    start();
    hear_queue();
    sync();
    EXPECT_EQ(server(), (Tree{{"/report.docx", "new"}}));
}

// With "syncRename" the service renames at once, onto a taken name too, as the queue does it: where the
// service refuses or keeps both, the entry there goes aside, the rename takes its name and the entry aside
// is deleted; a rename that fails puts it back and leaves everything as it was.
class SyncRenameOverTest : public SavePatternTest {
  protected:
    std::map<std::string, std::string> settings() override { return {{"syncRename", "true"}}; }
};

TEST_P(SyncRenameOverTest, RenameOntoATakenName) {
    backend_.put_file("/a", "A");
    backend_.put_file("/b", "B");
    backend_.put_file("/c", "C");
    list("/");
    mv("/a", "/b");
    EXPECT_EQ(server(), (Tree{{"/b", "A"}, {"/c", "C"}}));
    EXPECT_EQ(content("/b"), "A");
    sync();
    EXPECT_EQ(server(), (Tree{{"/b", "A"}, {"/c", "C"}}));
    EXPECT_EQ(shown(), (std::vector<std::string>{"/b", "/c"}));
    // The rename itself fails once the name is cleared: the entry there is put back.
    const bool refused = GetParam().rules.rename_over == RenameOver::refused;
    backend_.fail(Op::rename, {ConnectionResult::FORBIDDEN, 0, 1, refused ? 2 : 1});
    EXPECT_EQ(wc_->rename_("/c", "/b"), -EACCES);
    EXPECT_EQ(server(), (Tree{{"/b", "A"}, {"/c", "C"}}));
    EXPECT_EQ(content("/b"), "A");
    EXPECT_EQ(content("/c"), "C");
}

// A rename onto a taken name at once whose moved-aside entry the service refuses to delete: the UI hears, and
// the deletion is sent again as the queue sends any, until nothing is left beside the new file.
TEST_P(SyncRenameOverTest, ARefusedDeletionOfTheReplacedEntryIsSentAgain) {
    backend_.put_file("/a", "A");
    backend_.put_file("/b", "B");
    list("/");
    backend_.fail(Op::remove, {ConnectionResult::FORBIDDEN, 0, 1});
    mv("/a", "/b");
    EXPECT_EQ(queue_lines_with("CORVIMOUNT_BACKGROUND_MESSAGE:/b - the replaced version stays on the server"),
              1u);
    sync();
    EXPECT_EQ(server(), (Tree{{"/b", "A"}}));
    EXPECT_EQ(shown(), (std::vector<std::string>{"/b"}));
}

// The services whose rename does not replace what has the new name (Box, Dropbox, Google Drive).
std::vector<RuleSet> rename_not_replacing() {
    std::vector<RuleSet> out;
    for (const RuleSet& r : every_rule_set())
        if (r.rules.rename_over != RenameOver::replaces) out.push_back(r);
    return out;
}
INSTANTIATE_TEST_SUITE_P(Backends, SyncRenameOverTest, ::testing::ValuesIn(rename_not_replacing()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Backends, SavePatternTest, ::testing::ValuesIn(every_rule_set()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvo::test
