// Local changes that meet the operation queue's order or one of its remote calls: sequences made before the
// queue sends anything (files moved out of a folder that is then removed, a folder renamed and then removed
// with its contents, a new entry of the other kind over a pending deletion), and a table of changes made
// while the queue's remote call is held at the backend's gate, released with each answer a service gives.
// After the queue has drained, the service must hold what a local disk would, and the drive what the service
// holds; on backends that address entries by id and by path, with folder deletions recursive or refused
// while the folder holds entries.
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "core/service_rule_sets.h"
#include "core/working_copy/working_copy_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;
// Path -> content of every entry; a folder's content is kFolder.
using DiskTree = std::map<std::string, std::string>;
constexpr const char* kFolder = "<folder>";

// A drive beside the model of a local disk, with the file operations applied to both and the queue run turn
// by turn; each suite below sets the service's rules.
class InterleavingDrive : public WorkingCopyTest {
  public:
    // A fresh drive over a service that holds the tree (the model starts equal to it).
    void begin(const DiskTree& tree) {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(data_dir_, ec);
        for (const auto& p : backend_.paths())
            if (p.find('/', 1) == std::string::npos && !p.empty()) backend_.erase(p);
        backend_.clear_faults();
        backend_.reset_counts();
        start();
        for (const auto& [path, content] : tree) {
            if (content == kFolder)
                backend_.put_folder(path);
            else
                backend_.put_file(path, content);
        }
        list("/");
        for (const auto& [path, content] : tree)
            if (content == kFolder) list(path);
        model_ = tree;
    }
    // Runs the queue turn by turn, moving the clock past every quiet time, until nothing is pending.
    void drain() {
        for (int round = 0; round < 60; ++round) {
            advance_s(3);
            while (db_->process_next()) {
            }
            bool pending = false;
            for (const auto& [path, r] : db_->snapshot()) pending |= r.dirty > 0;
            if (!pending) return;
            advance_s(400);  // past any hold of a row whose handler gave up
        }
        std::string left;
        for (const auto& [path, r] : db_->snapshot())
            if (r.dirty > 0) left += " " + path + " (" + r.operation + ")";
        ADD_FAILURE() << "changes stay queued:" << left;
    }
    DiskTree server() {
        DiskTree out;
        for (const auto& p : backend_.paths()) {
            if (p.empty()) continue;
            std::vector<RepoObject> entries;
            out[p] = backend_.listdir(p, backend_.id_of(p), entries).ok() ? kFolder : backend_.content(p);
        }
        return out;
    }
    // What the drive shows: every live row, a file with the content read through the drive.
    DiskTree drive() {
        DiskTree out;
        for (const auto& [path, r] : db_->snapshot()) {
            if (path.empty() || path == "/" || r.deleted) continue;
            out[path] = r.isdir ? std::string(kFolder) : read_all(path);
        }
        return out;
    }

    // The file operations, each applied to the drive and to the model of a local disk.
    void write_file(const std::string& path, const std::string& content) {
        const bool exists = model_.count(path) > 0;
        uint64_t fh = exists ? open(path) : create(path);
        if (exists) {
            ASSERT_EQ(truncate_size(path, 0), 0) << path;
        }
        ASSERT_EQ(write(path, fh, content, 0), static_cast<int>(content.size())) << path;
        ASSERT_EQ(release(path, fh), 0);
        model_[path] = content;
    }
    void mkdir(const std::string& path) {
        ASSERT_EQ(wc_->mkdir_(path, 0755), 0) << path;
        model_[path] = kFolder;
    }
    void mv(const std::string& from, const std::string& to) {
        ASSERT_EQ(wc_->rename_(from, to), 0) << from << " -> " << to;
        model_.erase(to);  // a file moved over another replaces it
        DiskTree moved;
        for (auto it = model_.begin(); it != model_.end();) {
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = model_.erase(it);
            } else {
                ++it;
            }
        }
        model_.merge(moved);
    }
    // rm -r: the files and folders below first, deepest first, as rm does it.
    void rm(const std::string& path) {
        std::vector<std::string> below;
        for (const auto& [p, c] : model_)
            if (p.rfind(path + "/", 0) == 0) below.push_back(p);
        for (auto it = below.rbegin(); it != below.rend(); ++it) remove_one(*it);
        remove_one(path);
    }
    void remove_one(const std::string& path) {
        if (model_[path] == kFolder)
            ASSERT_EQ(wc_->rmdir_(path), 0) << path;
        else
            ASSERT_EQ(wc_->unlink_(path), 0) << path;
        model_.erase(path);
    }

    // After the queue drained: the service holds the model, the drive the same, also once listed again.
    // shown_at_once false: the drive may show it only once listed again (a folder whose deletion was dropped
    // because the service still holds entries in it comes back with them at its next listing).
    void expect_model(const DiskTree& want, bool shown_at_once = true) {
        EXPECT_EQ(server(), want);
        if (shown_at_once) {
            EXPECT_EQ(drive(), want);
        }
        list("/");
        for (const auto& [path, content] : server())
            if (content == kFolder) list(path);
        EXPECT_EQ(drive(), want) << "listed again";
    }

    // Starts the queue on a thread of its own (worker) and waits until its call of op waits at the closed
    // gate: false when the queue ran out of work first, or never got there. The caller opens the gate and
    // joins the thread.
    bool queue_held_at(Op op, std::thread& worker) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        worker = std::thread([this, done] {
            while (db_->process_next()) {
            }
            *done = true;
        });
        for (int i = 0; i < 20'000; ++i) {
            if (backend_.waiting_at_gate(op) == 1) return true;
            if (*done) return backend_.waiting_at_gate(op) == 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    using WorkingCopyTest::advance_s;
    using WorkingCopyTest::backend_;
    using WorkingCopyTest::db_;
    using WorkingCopyTest::list;
    DiskTree model_;
};

// On backends that address entries by id and by path, with folder deletions recursive or refused.
class InterleavingTest : public InterleavingDrive,
                         public ::testing::WithParamInterface<std::tuple<bool, bool>> {
  public:
    void SetUp() override {
        backend_.uses_ids = std::get<0>(GetParam()) ? 1 : 0;
        backend_.recursive_folder_remove = std::get<1>(GetParam());
        backend_.renames_replace_full_folders = false;
        InterleavingDrive::SetUp();
    }

    // On a fresh drive over `before`: the upload `start` makes is stored by the service, and its answer is
    // held while `change` is made here (a real server's order: the file is there before the drive hears
    // so). Then the answer goes, the queue drains, and both must hold what a local disk would.
    void change_while_upload_is_answered(const DiskTree& before,
                                         const std::function<void(InterleavingTest&)>& start,
                                         const std::function<void(InterleavingTest&)>& change) {
        begin(before);
        start(*this);
        backend_.close_gate(Op::upload_reply);
        advance_s(5);
        std::thread worker;
        const bool held = queue_held_at(Op::upload_reply, worker);
        EXPECT_TRUE(held) << "the upload was never answered";
        if (held) change(*this);
        backend_.open_gate(Op::upload_reply);
        worker.join();
        if (::testing::Test::HasFatalFailure()) return;
        drain();
        expect_model(model_);
    }
};

// On every combination of rules a real backend declares.
class InterleavingRulesTest : public InterleavingDrive, public ::testing::WithParamInterface<RuleSet> {
  public:
    void SetUp() override {
        GetParam().apply(backend_);
        InterleavingDrive::SetUp();
    }
};

DiskTree many_files(const std::string& folder, int n) {
    DiskTree t{{folder, kFolder}, {folder + "/sub", kFolder}, {folder + "/sub/deep", "deep"}};
    for (int i = 0; i < n; ++i) t[folder + "/f" + std::to_string(i)] = "content " + std::to_string(i);
    return t;
}

struct LocalSequence {
    const char* name;
    DiskTree before;
    std::function<void(InterleavingTest&)> steps;
};

TEST_P(InterleavingTest, SequencesMadeBeforeTheQueueSendsThem) {
    const std::vector<LocalSequence> sequences = {
        {"mv dir/* . && rmdir dir",
         {{"/dir", kFolder}, {"/dir/a", "A"}, {"/dir/b", "B"}, {"/dir/sub", kFolder}, {"/dir/sub/c", "C"}},
         [](InterleavingTest& t) {
             t.mv("/dir/a", "/a");
             t.mv("/dir/b", "/b");
             t.mv("/dir/sub", "/sub");
             t.rm("/dir");
         }},
        {"mv d d2; rm -rf d2", many_files("/d", 40),
         [](InterleavingTest& t) {
             t.mv("/d", "/d2");
             t.rm("/d2");
         }},
        {"mv t/u/a t/b; rm -rf t while t/b and t/u are open: each takes a hidden name, gone at its last "
         "close",
         {{"/t", kFolder}, {"/t/u", kFolder}, {"/t/u/a", kFolder}, {"/t/u/a/f", "F"}},
         [](InterleavingTest& t) {
             t.mv("/t/u/a", "/t/b");
             t.rm("/t/b/f");
             t.mv("/t/b", "/t/.orvo_deleted_1");
             t.mv("/t/u", "/t/.orvo_deleted_2");  // the rename's placeholder moves with it
             t.rm("/t/.orvo_deleted_2");
             t.rm("/t/.orvo_deleted_1");
             t.rm("/t");
         }},
        {"mv d d2; rm -rf d2, the rename sent between the deletions and the rmdir", many_files("/d", 5),
         [](InterleavingTest& t) {
             t.mv("/d", "/d2");
             t.advance_s(3);
             t.rm("/d2/f0");
             t.rm("/d2/sub");
             EXPECT_TRUE(t.db_->process_next());  // only the rename is due
             t.rm("/d2");
         }},
        {"mv d e/d2 into a folder renamed too; rm -rf e",
         {{"/d", kFolder}, {"/d/x", "x"}, {"/e", kFolder}, {"/e/y", "y"}},
         [](InterleavingTest& t) {
             t.mv("/e", "/e2");
             t.mv("/d", "/e2/d2");
             t.rm("/e2");
         }},
        {"a folder over the pending deletion of a file",
         {{"/f", "file"}},
         [](InterleavingTest& t) {
             t.rm("/f");
             t.mkdir("/f");
             t.write_file("/f/in", "in");
         }},
        {"a file over the pending deletion of a folder",
         {{"/d", kFolder}, {"/d/x", "x"}},
         [](InterleavingTest& t) {
             t.rm("/d");
             t.write_file("/d", "now a file");
         }},
        {"mv c e; mkdir c; mv e c/b: the file moves into the folder made where it was",
         {{"/c", "C"}},
         [](InterleavingTest& t) {
             t.mv("/c", "/e");
             t.mkdir("/c");
             t.mv("/e", "/c/b");
         }},
        {"mv c e; mkdir c; mv e c/b, then c/b written",
         {{"/c", "C"}},
         [](InterleavingTest& t) {
             t.mv("/c", "/e");
             t.mkdir("/c");
             t.mv("/e", "/c/b");
             t.write_file("/c/b", "new");
         }},
        {"mv e c2; mv c c2/e; mv c2 c: a folder renamed onto the path of the folder moved into it",
         {{"/c", kFolder}, {"/c/x", "X"}, {"/e", kFolder}},
         [](InterleavingTest& t) {
             t.mv("/e", "/c2");
             t.mv("/c", "/c2/e");
             t.mv("/c2", "/c");
         }},
        {"mv e c2; mv c c2/e; mv c2 c; rm -r c/e: the folder that was to move inside is removed",
         {{"/c", kFolder}, {"/c/x", "X"}, {"/e", kFolder}},
         [](InterleavingTest& t) {
             t.mv("/e", "/c2");
             t.mv("/c", "/c2/e");
             t.mv("/c2", "/c");
             t.rm("/c/e");
         }},
        {"mv a/c b/c; mkdir a/c; a listing of a/c before the queue runs",
         {{"/a", kFolder}, {"/a/c", kFolder}, {"/a/c/d", "D"}, {"/b", kFolder}},
         [](InterleavingTest& t) {
             t.mv("/a/c", "/b/c");
             t.mkdir("/a/c");
             t.list("/a/c");
         }},
        {"mv b a over a file, then mv a e/b",
         {{"/a", "A"}, {"/b", "B"}, {"/e", kFolder}},
         [](InterleavingTest& t) {
             t.mv("/b", "/a");
             t.mv("/a", "/e/b");
         }},
        {"rm a; mv b a; rm a",
         {{"/a", "A"}, {"/b", "B"}},
         [](InterleavingTest& t) {
             t.rm("/a");
             t.mv("/b", "/a");
             t.rm("/a");
         }},
        {"rm b; mv d b; mv b e/b; a listing of / before the queue runs",
         {{"/b", "B"}, {"/e", kFolder}},
         [](InterleavingTest& t) {
             t.rm("/b");
             t.write_file("/d", "D");
             t.mv("/d", "/b");
             t.mv("/b", "/e/b");
             t.list("/");
         }},
        {"mv b a; a new b; rm b; a written: the old path, taken and left again, is deleted",
         {{"/b", "B"}},
         [](InterleavingTest& t) {
             t.mv("/b", "/a");
             t.write_file("/b", "new b");
             t.rm("/b");
             t.write_file("/a", "new a");
         }},
        {"mv b d; mkdir b; rmdir b; rmdir d",
         {{"/b", kFolder}},
         [](InterleavingTest& t) {
             t.mv("/b", "/d");
             t.mkdir("/b");
             t.rm("/b");
             t.rm("/d");
         }},
        {"rm a/e; mv a e: a deletion moved with its folder",
         {{"/a", kFolder}, {"/a/e", "E"}, {"/a/f", "F"}},
         [](InterleavingTest& t) {
             t.rm("/a/e");
             t.mv("/a", "/e");
         }},
        {"mv d z; mv z/x a: a file moved out of a folder whose rename is pending",
         {{"/d", kFolder}, {"/d/x", "X"}},
         [](InterleavingTest& t) {
             t.mv("/d", "/z");
             t.mv("/z/x", "/a");
         }},
        {"mv d/x b/x; mv d z: a rename's source moved with its folder",
         {{"/d", kFolder}, {"/d/x", "X"}, {"/b", kFolder}},
         [](InterleavingTest& t) {
             t.mv("/d/x", "/b/x");
             t.mv("/d", "/z");
         }},
        {"rm -r c; mkdir d; write d/e; mv d c: a new folder over the pending deletion of a folder",
         {{"/c", kFolder}, {"/c/x", "X"}},
         [](InterleavingTest& t) {
             t.rm("/c");
             t.mkdir("/d");
             t.write_file("/d/e", "E");
             t.mv("/d", "/c");
         }},
        {"rm -r b; mv a b: a folder renamed onto the name of a folder removed with its files",
         {{"/a", kFolder}, {"/a/x", "new"}, {"/b", kFolder}, {"/b/x", "old"}, {"/b/y", "gone"}},
         [](InterleavingTest& t) {
             t.rm("/b");
             t.mv("/a", "/b");
         }},
        {"mv d/a c; mv d e; rmdir e: a folder's dropped rename held the source of another",
         {{"/d", kFolder}, {"/d/a", "A"}},
         [](InterleavingTest& t) {
             t.mv("/d/a", "/c");
             t.mv("/d", "/e");
             t.rm("/e");
         }},
        {"d/sub/x written; mv d e: the file is due before the folder's rename",
         {{"/d", kFolder}, {"/d/sub", kFolder}, {"/d/sub/x", "X"}},
         [](InterleavingTest& t) {
             t.write_file("/d/sub/x", "new");
             t.write_file("/d/sub/y", "Y");
             t.advance_s(2);
             t.mv("/d", "/e");
             t.advance_s(1);
             while (t.db_->process_next()) {
             }
         }},
        {"mv p/a p/b/a; mv p q: a folder moved into its sibling, then their parent renamed",
         {{"/p", kFolder}, {"/p/a", kFolder}, {"/p/a/f", "F"}, {"/p/b", kFolder}},
         [](InterleavingTest& t) {
             t.mv("/p/a", "/p/b/a");
             t.advance_s(2);
             t.mv("/p", "/q");
             t.advance_s(1);
             while (t.db_->process_next()) {
             }
             t.write_file("/q/b/a/g", "G");
         }},
        {"rm b/c; mv b d; mkdir d/c: a folder over a deletion moved with its folder",
         {{"/b", kFolder}, {"/b/c", "C"}},
         [](InterleavingTest& t) {
             t.rm("/b/c");
             t.mv("/b", "/d");
             t.mkdir("/d/c");
         }},
    };
    for (const auto& seq : sequences) {
        SCOPED_TRACE(seq.name);
        begin(seq.before);
        seq.steps(*this);
        drain();
        expect_model(model_);
    }
}

// ---- a remote call held at the gate while the drive changes

enum class Answer { success, conflict, not_found, failure };

std::string answer_name(Answer a) {
    switch (a) {
        case Answer::success:
            return "success";
        case Answer::conflict:
            return "conflict";
        case Answer::not_found:
            return "404";
        default:
            return "failure";
    }
}

// A handler in flight: the service's tree, the change that makes the queue call the held operation, and the
// path of the entry it works on.
struct InFlight {
    const char* name;
    Op op;
    DiskTree before;
    std::function<void(InterleavingTest&)> start;
    std::string entry;
    // What must hold on the service while the call waits at the gate.
    std::function<void(InterleavingTest&)> while_held = nullptr;
};

// A local change made while the call is held, to the entry at its path (in the folder /d).
struct Change {
    const char* name;
    std::function<void(InterleavingTest&, const std::string& entry)> make;
};

TEST_P(InterleavingTest, ChangesWhileARemoteCallIsHeld) {
    const DiskTree base = {{"/d", kFolder}, {"/d/f", "v1"}, {"/d/other", "o"}};
    const std::vector<InFlight> handlers = {
        {"upload",
         Op::upload,
         {{"/d", kFolder}, {"/d/other", "o"}},
         [](InterleavingTest& t) { t.write_file("/d/f", "v1"); },
         "/d/f"},
        {"mkdir",
         Op::mkdir,
         {{"/d", kFolder}, {"/d/other", "o"}},
         [](InterleavingTest& t) { t.mkdir("/d/f"); },
         "/d/f"},
        {"rename", Op::rename, base, [](InterleavingTest& t) { t.mv("/d/f", "/d/g"); }, "/d/g"},
        {"delete", Op::remove, base, [](InterleavingTest& t) { t.rm("/d/f"); }, "/d/f"},
        // save tmp; mv tmp f: the service's rename replaces f, so f stays there until the rename is sent.
        {"rename onto a taken name",
         Op::rename,
         {{"/d", kFolder}, {"/d/f", "v1"}, {"/d/other", "o"}, {"/d/tmp", "saved"}},
         [](InterleavingTest& t) { t.mv("/d/tmp", "/d/f"); },
         "/d/f",
         [](InterleavingTest& t) {
             EXPECT_EQ(t.backend_.content("/d/f"), "v1") << "the target was deleted before the rename";
             EXPECT_EQ(t.backend_.calls(Op::remove), 0);
         }},
    };
    const std::vector<Change> changes = {
        {"write",
         [](InterleavingTest& t, const std::string& e) {
             if (t.model_.count(e) && t.model_[e] == kFolder)
                 t.write_file(e + "/new", "new");
             else
                 t.write_file(e, "v2");
         }},
        {"rename", [](InterleavingTest& t, const std::string& e) { t.mv(e, "/d/h"); }},
        {"delete", [](InterleavingTest& t, const std::string& e) { t.rm(e); }},
        {"second rename",
         [](InterleavingTest& t, const std::string& e) {
             t.mv(e, "/d/h");
             t.mv("/d/h", "/d/i");
         }},
        {"rename back", [](InterleavingTest& t, const std::string& e) { t.mv(e, "/d/f"); }},
        // An editor's save over the entry, then its deletion: what the held call stored must go too.
        {"saved over, then deleted",
         [](InterleavingTest& t, const std::string& e) {
             if (t.model_.count(e) && t.model_[e] == kFolder) return;
             t.write_file("/d/saved", "v3");
             t.mv("/d/saved", e);
             t.rm(e);
         }},
        // Another file moved onto the entry (a save by rename): that rename is its own, sent after the call.
        {"another file moved onto it",
         [](InterleavingTest& t, const std::string& e) {
             if (t.model_.count(e) && t.model_[e] == kFolder) return;
             t.mv("/d/other", e);
         }},
        {"rmdir of the parent",
         [](InterleavingTest& t, const std::string&) {
             t.rm("/d/other");
             for (const std::string p : {"/d/f", "/d/g"})
                 if (t.model_.count(p)) t.rm(p);
             t.rm("/d");
         }},
    };
    for (const auto& handler : handlers) {
        for (const auto& change : changes) {
            for (Answer answer : {Answer::success, Answer::conflict, Answer::not_found, Answer::failure}) {
                // A rename back only means something while the entry is away from its first path.
                if (std::string(change.name) == "rename back" && handler.entry == "/d/f") continue;
                // Deleted before the call: only a new entry at the name, or the folder's removal, remain.
                if (handler.op == Op::remove && std::string(change.name) != "write" &&
                    std::string(change.name) != "rmdir of the parent")
                    continue;
                SCOPED_TRACE(std::string(handler.name) + " held, then " + change.name + ", answered " +
                             answer_name(answer));
                begin(handler.before);
                handler.start(*this);
                backend_.close_gate(handler.op);
                advance_s(5);
                std::thread worker;
                const bool held = queue_held_at(handler.op, worker);
                EXPECT_TRUE(held) << "the queue never called the held operation";
                if (held && handler.while_held) handler.while_held(*this);
                if (held) change.make(*this, handler.entry);
                switch (answer) {
                    case Answer::success:
                        break;
                    case Answer::conflict:
                        backend_.fail(handler.op, {ConnectionResult::CONFLICT, 0, 1});
                        break;
                    case Answer::not_found:
                        backend_.fail(handler.op, {ConnectionResult::NOT_FOUND, 0, 1});
                        break;
                    case Answer::failure:
                        backend_.fail(handler.op, {ConnectionResult::SERVER_ERROR, 0, 1});
                        break;
                }
                backend_.open_gate(handler.op);
                worker.join();
                if (::testing::Test::HasFatalFailure()) return;
                drain();
                if (answer == Answer::success || answer == Answer::failure) {
                    expect_model(model_);
                } else {
                    // A refusal the service gave: the drive agrees with the service afterwards.
                    const DiskTree now = server();
                    expect_model(now, std::string(change.name) != "rmdir of the parent");
                }
            }
        }
    }
}

// The server has stored an upload and its answer is still on the way (a real server's order: the file is
// there before the drive hears so) while the file is deleted, renamed or written again here. On a service
// that checks the version of each change, what follows is a change of the version that upload stored: never
// refused as another client's, never dropped.
TEST_P(InterleavingTest, ChangesWhileAnUploadsAnswerIsOnItsWay) {
    backend_.play_conditional_changes();
    const std::vector<InFlight> uploads = {
        {"a new file",
         Op::upload_reply,
         {{"/d", kFolder}},
         [](InterleavingTest& t) { t.write_file("/d/f", "v1"); },
         "/d/f"},
        {"a replacement",
         Op::upload_reply,
         {{"/d", kFolder}, {"/d/f", "v1"}},
         [](InterleavingTest& t) { t.write_file("/d/f", "v2"); },
         "/d/f"},
    };
    const std::vector<Change> changes = {
        {"delete", [](InterleavingTest& t, const std::string& e) { t.rm(e); }},
        {"rename", [](InterleavingTest& t, const std::string& e) { t.mv(e, "/d/h"); }},
        {"rename, then delete",
         [](InterleavingTest& t, const std::string& e) {
             t.mv(e, "/d/h");
             t.rm("/d/h");
         }},
        {"write again", [](InterleavingTest& t, const std::string& e) { t.write_file(e, "v3"); }},
        {"saved over, then deleted",
         [](InterleavingTest& t, const std::string& e) {
             t.write_file("/d/saved", "v3");
             t.mv("/d/saved", e);
             t.rm(e);
         }},
        {"rename, then written",
         [](InterleavingTest& t, const std::string& e) {
             t.mv(e, "/d/h");
             t.write_file("/d/h", "v3");
         }},
    };
    for (const auto& upload : uploads) {
        for (const auto& change : changes) {
            SCOPED_TRACE(std::string(upload.name) + ", its answer held, then " + change.name);
            change_while_upload_is_answered(upload.before, upload.start,
                                            [&](InterleavingTest& t) { change.make(t, upload.entry); });
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

// rm -r d; mv a d while the answer to an upload of d/f is on its way, a/f changed too: the row at d/f now
// stands for a/f, and the answer of the file it replaced must not become its version (its next upload
// would be refused as another client's save and kept twice).
TEST_P(InterleavingTest, AFolderRenamedOntoARemovedOneWhileAnUploadInItIsAnswered) {
    backend_.play_conditional_changes();
    const std::vector<Change> changes = {
        {"a/f written, then rm -r d; mv a d",
         [](InterleavingTest& t, const std::string&) {
             t.write_file("/a/f", "A2");
             t.rm("/d");
             t.mv("/a", "/d");
         }},
        {"rm -r d; mv a d, then d/f written",
         [](InterleavingTest& t, const std::string&) {
             t.rm("/d");
             t.mv("/a", "/d");
             t.write_file("/d/f", "A2");
         }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        change_while_upload_is_answered(
            {{"/d", kFolder}, {"/d/f", "v1"}, {"/a", kFolder}, {"/a/f", "A1"}},
            [](InterleavingTest& t) { t.write_file("/d/f", "v2"); },
            [&](InterleavingTest& t) { change.make(t, "/d/f"); });
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// save tmp; mv tmp f, where the service refuses the rename every time: the file it was to replace stays
// there, never deleted for a rename that did not happen.
TEST_P(InterleavingTest, ARenameOntoATakenNameThatIsAlwaysRefusedKeepsTheOldEntry) {
    for (int32_t code : {ConnectionResult::FORBIDDEN, ConnectionResult::SERVER_ERROR}) {
        SCOPED_TRACE(code);
        begin({{"/d", kFolder}, {"/d/f", "v1"}, {"/d/tmp", "saved"}});
        mv("/d/tmp", "/d/f");
        backend_.fail(Op::rename, {code, 0, -1});
        for (int turn = 0; turn < 20; ++turn) {  // without a worker nothing holds the failing rename back
            advance_s(400);
            db_->process_next();
        }
        EXPECT_GT(backend_.calls(Op::rename), 0);
        EXPECT_EQ(backend_.content("/d/f"), "v1");
        EXPECT_EQ(backend_.content("/d/tmp"), "saved");
        EXPECT_EQ(backend_.calls(Op::remove), 0);
        backend_.clear_faults();  // once the service takes it, the rename alone replaces the old file
        drain();
        expect_model(model_);
    }
}

// A program holds a file open; the file is deleted (its name goes at once) and a new one of that name is
// written; the old handle's last close comes while the queue's first call for that name is held (the
// deletion, or the upload that takes its place). The new file keeps the name on the service and on the
// drive, nothing is left under another name, and the old handle reads the old content to its close.
TEST_P(InterleavingRulesTest, AFileDeletedWhileOpenAndMadeAgainKeepsItsName) {
    for (Op op : {Op::remove, Op::upload}) {
        SCOPED_TRACE(op == Op::remove ? "deletion held" : "upload held");
        begin({{"/d", kFolder}, {"/d/held", "old"}, {"/d/other", "o"}});
        const uint64_t old = open("/d/held");
        rm("/d/held");
        write_file("/d/held", "new");
        backend_.close_gate(op);
        advance_s(5);
        // The first call for the name may be either, by the service's rules: the other is not held.
        std::thread worker;
        queue_held_at(op, worker);
        char buf[8] = {};
        EXPECT_EQ(read("/d/held", old, buf, sizeof buf, 0), 3);
        EXPECT_EQ(std::string(buf, 3), "old");
        EXPECT_EQ(release("/d/held", old), 0);  // the last close, while the call waits
        backend_.open_gate(op);
        worker.join();
        drain();
        expect_model(model_);
    }
    // The same where the old file first moved to another name and its deletion comes at the last close,
    // while the queue sends that rename.
    SCOPED_TRACE("rename held");
    begin({{"/d", kFolder}, {"/d/held", "old"}, {"/d/other", "o"}});
    mv("/d/held", "/d/.held-old");
    write_file("/d/held", "new");
    backend_.close_gate(Op::rename);
    advance_s(5);
    std::thread worker;
    EXPECT_TRUE(queue_held_at(Op::rename, worker)) << "the queue never sent the rename";
    rm("/d/.held-old");
    backend_.open_gate(Op::rename);
    worker.join();
    drain();
    expect_model(model_);
}

// rm -r beside programs that hold files of the folder (a reader, a writer) while a listing of the folder
// comes from the service before the deletions were sent, or was asked for before them and some were sent
// before it came: the folder is empty at once for the rmdir that follows, to a listing of it as to the
// rmdir itself, and the service then holds what a local disk would.
TEST_P(InterleavingRulesTest, AFolderWhoseEntriesWereRemovedIsEmptyWhileHeldAndListed) {
    struct Case {
        const char* name;
        bool asked_before;  // the listing was asked for before the deletions, and comes after some were sent
    };
    for (const Case& c : {Case{"listed after the deletions", false}, Case{"asked for before them", true}}) {
        SCOPED_TRACE(c.name);
        begin({{"/d", kFolder}, {"/d/read", "r"}, {"/d/written", "w"}, {"/d/plain", "p"}});
        const uint64_t reader = open("/d/read");
        fuse_file_info wfi{};
        wfi.flags = O_RDWR;
        ASSERT_EQ(wc_->open_("/d/written", wfi), 0);
        std::optional<FilesDB::ListingStamp> stamp;
        std::vector<RepoObject> shown;
        if (c.asked_before) {
            stamp.emplace(*db_);
            ASSERT_TRUE(backend_.listdir("/d", backend_.id_of("/d"), shown).ok());
        }
        for (const std::string p : {"/d/read", "/d/written", "/d/plain"}) rm(p);
        if (c.asked_before) {
            advance_s(5);
            while (db_->process_next()) {
            }
            db_->put_listing("/d", shown, stamp->value());
        } else {
            list("/d");
        }
        fuse_file_info dfi{};
        ASSERT_EQ(wc_->opendir_("/d", dfi), 0);
        std::vector<std::string> names;
        wc_->readdir_(
            "/d", &names,
            [](void* buf, const char* name, const fuse_stat*, int64_t) {
                if (std::string(name) != "." && std::string(name) != "..")
                    static_cast<std::vector<std::string>*>(buf)->push_back(name);
                return 0;
            },
            0, dfi);
        wc_->releasedir_("/d", dfi);
        EXPECT_TRUE(names.empty()) << "listed: " << names.front();
        rm("/d");
        EXPECT_EQ(release("/d/read", reader), 0);
        EXPECT_EQ(release("/d/written", wfi.fh), 0);
        stamp.reset();
        drain();
        expect_model(model_);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, InterleavingTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "ById" : "ByPath") +
                                    (std::get<1>(info.param) ? "RecursiveDelete" : "RefusedDelete");
                         });

INSTANTIATE_TEST_SUITE_P(Backends, InterleavingRulesTest, ::testing::ValuesIn(every_rule_set()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvo::test
