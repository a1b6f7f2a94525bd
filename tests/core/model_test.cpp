// A model-based test of the drive: seeded random sequences of file operations (create, write at offsets,
// truncate, rename files and folders, delete, rmdir, mkdir, a handle held across a rename, folder listings,
// the queue run part of the way, a restart and a kill of the daemon, another client writing a file on the
// service) go through the file operations over the in-memory backend, and a plain map of paths says what a
// local disk would hold. Once the queue has drained, the service must hold exactly the model, and so must a
// fresh drive with an empty cache, byte for byte.
//
// Another client writes (a new file, or a new version of one) only where the drive has nothing left to send
// at, above or beside the file, so that the drive and the service agree there; the drive then lists the
// folder, as a user's `ls` would, and must show and read the other client's file from then on. Its own
// changes are sent on the condition that the service still holds the version they were based on. (Another
// client's write racing a change still to be sent is left to the queue's own fixtures: what comes of it is
// a conflict copy whose name carries the time.)
//
// A failing sequence is reported with its seed and the shortest prefix of it that still fails. The count of
// sequences is ORVO_MODEL_SEQUENCES (default 80 per combination of service rules); ORVO_MODEL_SEED runs one
// seed alone.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/case_fold.h"
#include "common/helpers.h"
#include "common/log.h"
#include "core/database/files_db.h"
#include "core/working_copy/case_names.h"
#include "core/working_copy/working_copy.h"
#include "memory_backend.h"
#include "support/scratch_dir.h"

namespace orvo::test::model {

// What a local disk holds: every path ("/a", "/d/b") with its kind and content.
struct Node {
    bool dir = false;
    std::string content;
};
using Model = std::map<std::string, Node>;

enum class Kind {
    create,
    write_at,
    truncate,
    rename,
    unlink,
    rmdir,
    mkdir,
    held_rename,
    list,
    queue,
    restart,
    kill,
    other_write
};

struct Step {
    Kind kind = Kind::list;
    std::string path{};  // the entry the step works on
    // rename: the new name; held_rename: the entry renamed (the file or a folder above it)
    std::string target{};
    std::string to{};      // held_rename: the new name of target
    std::string data{};    // create, write_at, held_rename: the bytes written
    uint64_t offset = 0;   // write_at: where; truncate: the new size
    int count = 0;         // queue: how many picks to run
    bool skipped = false;  // other_write: the drive had something to send there, so the client did not write
};

std::string describe(const Step& s) {
    std::ostringstream out;
    switch (s.kind) {
        case Kind::create:
            out << "write " << s.path << " (" << s.data.size() << " bytes)";
            break;
        case Kind::write_at:
            out << "write " << s.path << " at " << s.offset << " (" << s.data.size() << " bytes)";
            break;
        case Kind::truncate:
            out << "truncate " << s.path << " to " << s.offset;
            break;
        case Kind::rename:
            out << "mv " << s.path << " " << s.target;
            break;
        case Kind::unlink:
            out << "rm " << s.path;
            break;
        case Kind::rmdir:
            out << "rmdir " << s.path;
            break;
        case Kind::mkdir:
            out << "mkdir " << s.path;
            break;
        case Kind::held_rename:
            out << "hold " << s.path << ", mv " << s.target << " " << s.to << ", write through the handle";
            break;
        case Kind::list:
            out << "list " << s.path;
            break;
        case Kind::queue:
            out << "queue: " << s.count << " picks after the quiet time";
            break;
        case Kind::restart:
            out << "restart the daemon";
            break;
        case Kind::kill:
            out << "kill the daemon";
            break;
        case Kind::other_write:
            out << "another client writes " << s.path << " (" << s.data.size() << " bytes)"
                << (s.skipped ? ": not now, the drive has changes to send there" : ", the drive lists it");
            break;
    }
    return out.str();
}

std::string parent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

bool empty_folder(const Model& m, const std::string& folder) {
    auto it = m.upper_bound(folder);
    return it == m.end() || !below(it->first, folder);
}

// Moves an entry and everything below it.
void move_entry(Model& m, const std::string& from, const std::string& to) {
    Model moved;
    for (auto it = m.begin(); it != m.end();) {
        if (it->first == from || below(it->first, from)) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = m.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [p, n] : moved) m[p] = n;
}

void write_into(std::string& content, uint64_t offset, const std::string& data) {
    if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
    content.replace(offset, data.size(), data);
}

// The path as a local disk spells it: on one that ignores case (as the service does), each component that
// names an entry spelled otherwise takes that entry's spelling, as the drive's operation table does.
std::string held(const Model& m, const std::string& path, bool ignore_case) {
    if (!ignore_case || m.count(path)) return path;
    std::string out;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string next = out + "/" + path.substr(start, end - start);
        if (!m.count(next)) {
            const std::string folded = fold_case(next);
            for (const auto& [p, n] : m)
                if (parent(p) == (out.empty() ? "/" : out) && fold_case(p) == folded) next = p;
        }
        out = next;
        start = end + 1;
    }
    return out;
}

// What a step leaves on a local disk (one that ignores case when ignore_case is set).
void apply(Model& m, const Step& s, bool ignore_case) {
    const std::string path = held(m, s.path, ignore_case);
    switch (s.kind) {
        case Kind::create:
            m[path] = Node{false, s.data};
            break;
        case Kind::write_at:
            write_into(m[path].content, s.offset, s.data);
            break;
        case Kind::truncate:
            m[path].content.resize(s.offset, '\0');
            break;
        case Kind::rename: {
            const std::string to = held(m, s.target, ignore_case);
            m.erase(to);
            move_entry(m, path, to);
            break;
        }
        case Kind::unlink:
        case Kind::rmdir:
            m.erase(path);
            break;
        case Kind::mkdir:
            m[path] = Node{true, ""};
            break;
        case Kind::held_rename:
            move_entry(m, s.target, s.to);
            write_into(m[s.to + s.path.substr(s.target.size())].content, s.offset, s.data);
            break;
        case Kind::other_write:
            if (!s.skipped) m[s.path] = Node{false, s.data};
            break;
        default:
            break;
    }
}

// The random steps of a seed, drawn one at a time: each is valid on a local disk in the state the steps
// before it left (the model, which another client's writes change as the run goes). On a service that
// ignores case the names differ in case only, in several scripts; another client's new files are named
// "o1", "o2", ... and so never meet a name of the drive's.
class Sequence {
  public:
    Sequence(uint32_t seed, bool ignore_case) : rng_(seed), ignore_case_(ignore_case) {}
    Step next(const Model& model);

  private:
    std::mt19937 rng_;
    bool ignore_case_;
    int other_files_ = 0;
};

Step Sequence::next(const Model& model) {
    const bool ignore_case = ignore_case_;
    auto pick = [&](int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); };
    auto bytes = [&](int n) {
        std::string s(static_cast<size_t>(n), '\0');
        for (auto& c : s) c = static_cast<char>('a' + pick(26));
        return s;
    };
    Model m = model;
    const std::vector<std::string> names =
        ignore_case ? std::vector<std::string>{"a", "A", "\xc3\xa4", "\xc3\x84", "\xce\xa3", "\xcf\x83", "b"}
                    : std::vector<std::string>{"a", "b", "c", "d", "e"};
    const int name_count = static_cast<int>(names.size());
    for (;;) {
        std::vector<std::string> files, folders{"/"};
        for (const auto& [p, n] : m) (n.dir ? folders : files).push_back(p);
        auto child = [&](const std::string& folder) {
            return (folder == "/" ? std::string() : folder) + "/" +
                   names[static_cast<size_t>(pick(name_count))];
        };
        auto drawn = [&] {
            std::string p = child(folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))]);
            return std::count(p.begin(), p.end(), '/') > 3 ? std::string() : p;
        };
        // A free name in an existing folder (free in any case where case is ignored), or "" when the one
        // drawn is taken.
        auto fresh = [&] {
            std::string p = drawn();
            return p.empty() || m.count(held(m, p, ignore_case)) ? std::string() : p;
        };
        Step s{};
        switch (pick(22)) {
            case 0:
            case 1:
            case 2: {  // a new file, or an existing one written anew (maybe under another spelling)
                std::string p = files.empty() || pick(3)
                                    ? drawn()
                                    : files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
                if (p.empty()) continue;
                if (auto it = m.find(held(m, p, ignore_case)); it != m.end() && it->second.dir) continue;
                s = {.kind = Kind::create, .path = p, .data = bytes(1 + pick(40))};
                break;
            }
            case 3:
            case 4: {
                if (files.empty()) continue;
                std::string p = files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
                uint64_t size = m[p].content.size();
                s = {.kind = Kind::write_at, .path = p, .data = bytes(1 + pick(20))};
                s.offset = static_cast<uint64_t>(pick(static_cast<int>(size) + 5));
                break;
            }
            case 5: {
                if (files.empty()) continue;
                std::string p = files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
                s = {.kind = Kind::truncate, .path = p};
                s.offset = static_cast<uint64_t>(pick(static_cast<int>(m[p].content.size()) + 8));
                break;
            }
            case 6:
            case 7:
            case 8: {  // a file or a folder moved to a free name, or a file over another file
                std::vector<std::string> all = files;
                all.insert(all.end(), folders.begin() + 1, folders.end());
                if (all.empty()) continue;
                std::string from = all[static_cast<size_t>(pick(static_cast<int>(all.size())))];
                std::string to;
                if (!m[from].dir && files.size() > 1 && pick(3) == 0)
                    to = files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
                else
                    to = fresh();
                if (to.empty() || to == from || below(to, from)) continue;
                s = {.kind = Kind::rename, .path = from, .target = to};
                break;
            }
            case 9:
            case 10: {
                if (files.empty()) continue;
                std::string p = files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
                s = {.kind = Kind::unlink, .path = p};
                break;
            }
            case 11: {
                std::vector<std::string> empty;
                for (size_t i = 1; i < folders.size(); ++i)
                    if (empty_folder(m, folders[i])) empty.push_back(folders[i]);
                if (empty.empty()) continue;
                s = {.kind = Kind::rmdir,
                     .path = empty[static_cast<size_t>(pick(static_cast<int>(empty.size())))]};
                break;
            }
            case 12:
            case 13: {
                std::string p = fresh();
                if (p.empty()) continue;
                s = {.kind = Kind::mkdir, .path = p};
                break;
            }
            case 14: {  // a handle held while the file, or a folder above it, is renamed
                if (files.empty()) continue;
                std::string p = files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
                std::string moved = p;
                if (parent(p) != "/" && pick(2)) moved = parent(p);
                std::string to = fresh();
                if (to.empty() || below(to, moved)) continue;
                s = {.kind = Kind::held_rename,
                     .path = p,
                     .target = moved,
                     .to = to,
                     .data = bytes(1 + pick(10))};
                s.offset = m[p].content.size();
                break;
            }
            case 15:
                s = {.kind = Kind::list,
                     .path = folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))]};
                break;
            case 16:
            case 17:
                s = {.kind = Kind::queue};
                s.count = 1 + pick(4);
                break;
            case 18:
                s = {.kind = Kind::restart};
                break;
            case 19:
                s = {.kind = Kind::kill};
                break;
            default: {  // another client: a new file in a folder, or a new version of a file
                std::string p;
                if (files.empty() || pick(2)) {
                    const std::string& folder =
                        folders[static_cast<size_t>(pick(static_cast<int>(folders.size())))];
                    p = (folder == "/" ? std::string() : folder) + "/o" + std::to_string(++other_files_);
                } else {
                    p = files[static_cast<size_t>(pick(static_cast<int>(files.size())))];
                }
                s = {.kind = Kind::other_write, .path = p, .data = bytes(1 + pick(30))};
                break;
            }
        }
        return s;
    }
}

// The service's rules the core is run against.
// The service's rules the core is run against, as a real backend declares them.
struct Backend {
    const char* name;  // the backends that declare them
    bool by_id;
    ServiceRules rules;
    bool keeps_times = true;
};

// One drive over one in-memory service, from nothing.
class Drive {
  public:
    Drive(const Backend& rules, const std::string& root) : root_(root), data_dir_(root + "/drive") {
        backend_.uses_ids = rules.by_id ? 1 : 0;
        backend_.follow_rules(rules.rules);
        backend_.preserves_mtime = rules.keeps_times ? 1 : 0;
        backend_.renames_replace_full_folders = false;
        backend_.play_conditional_changes();
        start();
    }
    ~Drive() { stop(); }

    // Runs length steps of the sequence, keeping the model and the steps taken; the first failure a local
    // disk would not give, or "" when there was none.
    std::string run(Sequence& sequence, int length, bool ignore_case, Model& model,
                    std::vector<Step>& steps) {
        for (int i = 0; i < length; ++i) {
            Step s = sequence.next(model);
            std::string error = s.kind == Kind::other_write ? other_write(s) : step(s);
            steps.push_back(s);
            if (!error.empty()) return "step " + std::to_string(i + 1) + " (" + describe(s) + "): " + error;
            apply(model, s, ignore_case);
        }
        return {};
    }

    // Runs steps given in full (none of another client), keeping the model.
    std::string run(const std::vector<Step>& steps, bool ignore_case, Model& model) {
        for (size_t i = 0; i < steps.size(); ++i) {
            if (std::string error = step(steps[i]); !error.empty())
                return "step " + std::to_string(i + 1) + " (" + describe(steps[i]) + "): " + error;
            apply(model, steps[i], ignore_case);
        }
        return {};
    }

    // Drains the queue, then compares the service and a fresh drive with an empty cache with the model.
    std::string check(const Model& model) {
        if (!drain()) {
            std::string left;
            for (const auto& [path, r] : db_->snapshot())
                if (r.dirty > 0)
                    left += " " + path + " (" + (r.operation.empty() ? "download" : r.operation) + ")";
            return "the queue never drained:" + left;
        }
        Model server;
        for (const auto& p : backend_.paths()) {
            if (p.empty() || p == "/") continue;
            std::vector<RepoObject> ignored;
            if (backend_.listdir(p, backend_.id_of(p), ignored).ok())
                server[p] = Node{true, ""};
            else
                server[p] = Node{false, backend_.content(p)};
        }
        if (std::string diff = compare("the service", model, server); !diff.empty()) return diff;

        stop();
        std::error_code ec;
        std::filesystem::remove_all(data_dir_, ec);
        start();
        Model shown;
        std::vector<std::string> folders{"/"};
        while (!folders.empty()) {
            std::string folder = folders.back();
            folders.pop_back();
            list(folder);
            for (const auto& [path, row] : db_->snapshot()) {
                if (row.deleted || path == "/" || path.empty() || parent(path) != folder) continue;
                if (row.isdir == 1) {
                    shown[path] = Node{true, ""};
                    folders.push_back(path);
                } else {
                    shown[path] = Node{false, read_all(path)};
                }
            }
        }
        return compare("a fresh drive", model, shown);
    }

  private:
    static std::string compare(const std::string& what, const Model& want, const Model& got) {
        std::ostringstream out;
        for (const auto& [p, n] : want) {
            auto it = got.find(p);
            if (it == got.end())
                out << " missing " << p << ";";
            else if (it->second.dir != n.dir)
                out << " " << p << " is a " << (it->second.dir ? "folder" : "file") << ";";
            else if (it->second.content != n.content)
                out << " " << p << " holds '" << it->second.content << "' instead of '" << n.content << "';";
        }
        for (const auto& [p, n] : got)
            if (!want.count(p)) out << " extra " << p << ";";
        return out.str().empty() ? std::string() : what + ":" + out.str();
    }

    void start() {
        FilesDBOptions o;
        o.now_ms = [this] { return clock_ms_; };
        o.start_monitor = false;
        o.pragmas = "pragma synchronous=OFF";
        db_ = std::make_unique<FilesDB>(data_dir_, data_dir_ + "/", "/mnt", &backend_, Settings{}, o);
        QueueOptions q;
        q.tell_ui = [](const std::string&) {};
        q.send_to_shell = [](const std::string&, const nlohmann::json&) {};
        db_->set_queue_options(std::move(q));
        WorkingCopyOptions w;
        w.now = [this] { return clock_ms_ / 1000; };
        w.sleep = [](int64_t) {};
        w.release_wait = std::chrono::milliseconds(200);
        w.tell_ui = [](const std::string&) {};
        wc_ = std::make_unique<WorkingCopy>(data_dir_, u"", db_.get(), Settings{}, w);
        wc_->set_connection(&backend_);
        list("/");
    }
    void stop() {
        wc_.reset();
        db_.reset();
    }
    void list(const std::string& folder) {
        std::vector<RepoObject> entries;
        const std::string key = folder == "/" ? std::string() : folder;
        if (!backend_.listdir(key, backend_.id_of(folder), entries).ok()) return;
        db_->put_listing(key, entries);
    }
    bool drain() {
        for (int round = 0; round < 100; ++round) {
            clock_ms_ += 3000;
            while (db_->process_next()) {
            }
            bool pending = false;
            for (const auto& [path, r] : db_->snapshot()) pending |= r.dirty > 0;
            if (!pending) return true;
            clock_ms_ += 90'000;  // past any retry hold
        }
        return false;
    }
    static std::string failed(const char* what, int r) {
        return std::string(what) + " returned " + std::to_string(r);
    }
    std::string write_through(const std::string& path, uint64_t fh, const std::string& data,
                              uint64_t offset) {
        fuse_file_info fi{};
        fi.fh = fh;
        fi.flags = O_RDWR;
        int r = wc_->write_(path, data.data(), data.size(), offset, fi);
        return r == static_cast<int>(data.size()) ? std::string() : failed("write", r);
    }
    std::string release(const std::string& path, uint64_t fh) {
        fuse_file_info fi{};
        fi.fh = fh;
        fi.flags = O_RDWR;
        int r = wc_->release_(path, fi);
        return r == 0 ? std::string() : failed("release", r);
    }
    std::string open_for_write(const std::string& path, uint64_t& fh) {
        fuse_file_info fi{};
        fi.flags = O_RDWR;
        int r = wc_->open_(path, fi);
        fh = fi.fh;
        return r == 0 ? std::string() : failed("open", r);
    }
    std::string read_all(const std::string& path) {
        fuse_file_info fi{};
        fi.flags = O_RDONLY;
        if (int r = wc_->open_(path, fi); r != 0) return "<open " + std::to_string(r) + ">";
        std::string out;
        char buf[4096];
        for (;;) {
            int n = wc_->read_(path, buf, sizeof buf, out.size(), fi);
            if (n < 0) {
                out = "<read " + std::to_string(n) + ">";
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        wc_->release_(path, fi);
        return out;
    }

    // Another client writes the file on the service, unless the drive still has something to send at the
    // file, at or above its folder, or beside it in the folder (then the service does not hold what the drive
    // shows there yet, and the step is skipped). The drive then lists the folder and must show the file, and
    // read what the other client wrote.
    std::string other_write(Step& s) {
        const std::string folder = parent(s.path);
        auto touches = [&](const std::string& p) {
            return p == s.path || p == folder || below(folder, p) || below(p, folder);
        };
        for (const auto& [key, row] : db_->snapshot()) {
            if (!FilesDB::has_pending_change(row)) continue;
            const std::string p = key.empty() ? "/" : key;
            const size_t named = row.operation.find('/');  // a pending rename's or deletion's path there
            if (touches(p) || (named != std::string::npos && touches(row.operation.substr(named)))) {
                s.skipped = true;
                return {};
            }
        }
        const std::vector<std::string> on_service = backend_.paths();
        auto held_there = [&](const std::string& p) {
            return p == "/" || std::binary_search(on_service.begin(), on_service.end(), p);
        };
        FileLookup row = db_->get(s.path);
        const bool known = row.found && !row.object.deleted;
        if (!held_there(folder) || (known && (row.object.isdir || !held_there(s.path))) ||
            (!known && held_there(s.path))) {
            s.skipped = true;
            return {};
        }
        if (known)
            backend_.change_file(s.path, s.data);
        else
            backend_.put_file(s.path, s.data, static_cast<int32_t>(clock_ms_ / 1000));
        list(folder);
        FileLookup shown = db_->get(s.path);
        if (!shown.found || shown.object.deleted) return "the listing does not show the file";
        if (std::string now = read_all(s.path); now != s.data) return "reads '" + now + "'";
        return {};
    }

    // The path as the drive spells it, as the operation table takes it (see case_names.h).
    std::string spelled(const std::string& path) { return stored_spelling(*db_, path); }

    std::string step(const Step& given) {
        clock_ms_ += 137;  // steps come a little apart, as a user's commands do
        Step s = given;
        s.path = spelled(s.path);
        if (s.kind == Kind::rename) s.target = spelled(s.target);
        switch (s.kind) {
            case Kind::create: {
                fuse_file_info fi{};
                fi.flags = O_RDWR | O_CREAT;
                int r = 0;
                FileLookup row = db_->get(s.path);
                if (row.found && !row.object.deleted) {
                    if ((r = wc_->open_(s.path, fi)) != 0) return failed("open", r);
                    if ((r = wc_->truncate_(s.path, 0)) != 0) return failed("truncate", r);
                } else if ((r = wc_->create_(s.path, 0644, fi)) != 0) {
                    return failed("create", r);
                }
                if (auto e = write_through(s.path, fi.fh, s.data, 0); !e.empty()) return e;
                return release(s.path, fi.fh);
            }
            case Kind::write_at: {
                uint64_t fh = 0;
                if (auto e = open_for_write(s.path, fh); !e.empty()) return e;
                if (auto e = write_through(s.path, fh, s.data, s.offset); !e.empty()) return e;
                return release(s.path, fh);
            }
            case Kind::truncate: {
                int r = wc_->truncate_(s.path, s.offset);
                return r == 0 ? std::string() : failed("truncate", r);
            }
            case Kind::rename: {
                int r = wc_->rename_(s.path, s.target);
                return r == 0 ? std::string() : failed("rename", r);
            }
            case Kind::unlink: {
                int r = wc_->unlink_(s.path);
                return r == 0 ? std::string() : failed("unlink", r);
            }
            case Kind::rmdir: {
                int r = wc_->rmdir_(s.path);
                return r == 0 ? std::string() : failed("rmdir", r);
            }
            case Kind::mkdir: {
                int r = wc_->mkdir_(s.path, 0755);
                return r == 0 ? std::string() : failed("mkdir", r);
            }
            case Kind::held_rename: {
                uint64_t fh = 0;
                if (auto e = open_for_write(s.path, fh); !e.empty()) return e;
                if (int r = wc_->rename_(s.target, s.to); r != 0) return failed("rename", r);
                // The driver hands the handle's requests on under the file's new name.
                const std::string now = s.to + s.path.substr(s.target.size());
                if (auto e = write_through(now, fh, s.data, s.offset); !e.empty()) return e;
                return release(now, fh);
            }
            case Kind::list:
                list(s.path);
                return {};
            case Kind::queue:
                clock_ms_ += 3000;
                for (int i = 0; i < s.count && db_->process_next(); ++i) {
                }
                return {};
            case Kind::restart:
                db_->persist_pending();
                stop();
                start();
                return {};
            case Kind::kill:
                stop();
                start();
                return {};
            case Kind::other_write:
                break;
        }
        return {};
    }

    std::string root_;
    std::string data_dir_;
    int64_t clock_ms_ = 1'700'000'000'000;
    MemoryBackend backend_;
    std::unique_ptr<FilesDB> db_;
    std::unique_ptr<WorkingCopy> wc_;
};

class ModelTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        static const bool logging = (init_logging(LogOutput::warnings_only), true);
        (void)logging;
        root_ = test::make_scratch_dir("model");
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // "" when the first length steps of the seed leave the service and a fresh drive equal to the model.
    std::string outcome(uint32_t seed, int length, std::vector<Step>& steps) {
        std::error_code ec;
        std::filesystem::remove_all(root_ + "/run", ec);
        std::filesystem::create_directories(root_ + "/run", ec);
        const bool ignore_case = GetParam().rules.case_insensitive;
        Drive drive(GetParam(), root_ + "/run");
        Sequence sequence(seed, ignore_case);
        Model model;
        steps.clear();
        std::string error = drive.run(sequence, length, ignore_case, model, steps);
        return error.empty() ? drive.check(model) : error;
    }

    std::string root_;
};

TEST_P(ModelTest, EverySequenceEndsAsOnALocalDisk) {
    constexpr int kLength = 40;
    const char* count_env = std::getenv("ORVO_MODEL_SEQUENCES");
    const char* seed_env = std::getenv("ORVO_MODEL_SEED");
    const int count = count_env ? std::atoi(count_env) : 80;
    const uint32_t first = seed_env ? static_cast<uint32_t>(std::strtoul(seed_env, nullptr, 10)) : 1;
    const int runs = seed_env ? 1 : count;
    int failures = 0;
    for (int i = 0; i < runs && failures < 3; ++i) {
        const uint32_t seed = first + static_cast<uint32_t>(i);
        std::vector<Step> steps;
        std::string error = outcome(seed, kLength, steps);
        if (error.empty()) continue;
        ++failures;
        // The shortest prefix that still fails (the steps of a seed are the same however many are run).
        size_t shortest = steps.size();
        for (int n = 1; n < kLength; ++n) {
            std::vector<Step> prefix;
            if (std::string e = outcome(seed, n, prefix); !e.empty()) {
                shortest = prefix.size();
                error = e;
                steps = prefix;
                break;
            }
        }
        std::ostringstream out;
        out << GetParam().name << ": seed " << seed << " fails after " << shortest << " steps: " << error
            << "\n";
        for (size_t n = 0; n < shortest; ++n) out << "  " << n + 1 << ". " << describe(steps[n]) << "\n";
        ADD_FAILURE() << out.str();
    }
}

// Sequences a user runs that the random ones seldom draw.
TEST_P(ModelTest, KnownSequencesEndAsOnALocalDisk) {
    auto mkdir = [](const char* p) { return Step{.kind = Kind::mkdir, .path = p}; };
    auto write = [](const char* p, const char* data) {
        return Step{.kind = Kind::create, .path = p, .data = data};
    };
    auto mv = [](const char* from, const char* to) {
        return Step{.kind = Kind::rename, .path = from, .target = to};
    };
    auto rmdir = [](const char* p) { return Step{.kind = Kind::rmdir, .path = p}; };
    const Step sent{.kind = Kind::queue, .count = 20};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A folder whose only entry is a folder of its own takes that folder's place ("proj/proj" after
    // unpacking an archive): the inner folder moves out, the outer one goes, the inner one takes its name.
    const std::vector<Case> cases = {
        {"a folder's only folder takes its place",
         {mkdir("/c"), mkdir("/c/e"), write("/c/e/f", "kept"), sent, mv("/c/e", "/d"), rmdir("/c"),
          mv("/d", "/c")}},
        {"the same, by one more name",
         {mkdir("/c"), mkdir("/c/e"), write("/c/e/f", "kept"), sent, mv("/c/e", "/d"), mv("/d", "/b"),
          rmdir("/c"), mv("/b", "/c")}},
    };
    const bool ignore_case = GetParam().rules.case_insensitive;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        std::filesystem::remove_all(root_ + "/run", ec);
        std::filesystem::create_directories(root_ + "/run", ec);
        Drive drive(GetParam(), root_ + "/run");
        Model model;
        std::string error = drive.run(c.steps, ignore_case, model);
        if (error.empty()) error = drive.check(model);
        EXPECT_EQ(error, "");
    }
}

// Every combination of rules a backend declares (see each backend's constructor): addressed by id, names
// without regard to case, a rename onto a taken name, a folder's deletion recursive, uploaded times kept.
constexpr RenameOver kReplaces = RenameOver::replaces, kRefused = RenameOver::refused,
                     kDuplicates = RenameOver::duplicates;
INSTANTIATE_TEST_SUITE_P(Backends, ModelTest,
                         ::testing::Values(Backend{"ById", true, {false, kReplaces, true}},
                                           Backend{"ByPath", false, {false, kReplaces, true}},
                                           Backend{
                                               "ByPathTimesNotKept", false, {false, kReplaces, true}, false},
                                           Backend{"SFTP", false, {false, kReplaces, false}},
                                           Backend{"S3_Swift_B2", false, {false, kReplaces, false}, false},
                                           Backend{"Box", true, {true, kRefused, true}},
                                           Backend{"Dropbox", false, {true, kRefused, true}},
                                           Backend{"GoogleDrive", true, {false, kDuplicates, true}},
                                           Backend{"OneDrive_CloudDrive", true, {true, kReplaces, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace orvo::test::model
