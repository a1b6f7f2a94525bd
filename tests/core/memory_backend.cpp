// MemoryBackend: the in-memory remote drive of the core tests (see memory_backend.h).
#include "memory_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/case_fold.h"
#include "common/helpers.h"

namespace orvo::test {

// Keeps a remote drive as one sorted map from path to entry, so a folder's contents are found by
// key prefix, with the root under the empty key. Simulated operations such as listing, uploading
// and renaming first pass through enter(), which counts the call, may hold it at a gate, delays it
// and picks an injected failure; then they take mutex_ and work on the map. Test helpers such as
// put_file() and erase() change the map directly, without being counted, held or failed. Whether
// an entry is found by id or by path depends on uses_ids, and the service rules decide case
// folding and what a rename onto a taken name does.
MemoryBackend::MemoryBackend(bool by_id) {
    uses_ids = by_id ? 1 : 0;
    authorized = 1;
    Entry root;
    root.meta.id = "root";
    root.meta.isdir = 1;
    root.meta.permissions = 0755;
    entries_[""] = root;
    follow_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = true});
}

// recursive_folder_remove is a separate switch that remove() reads, so a test that wants it to
// differ from the rules must set it after this call, which overwrites it.
void MemoryBackend::follow_rules(const ServiceRules& rules) {
    set_rules(rules);
    recursive_folder_remove = rules.recursive_folder_delete;
}

// Files already present get a version tag here; without one they would keep whatever tag they had,
// while later writes get fresh ones. Folders are left untagged, and check_version() does not
// compare them.
void MemoryBackend::play_conditional_changes() {
    Features f = features();
    f.conditional_replace = true;
    set_features(f);
    std::lock_guard lock(mutex_);
    conditional_ = true;
    for (auto& [path, e] : entries_)
        if (!e.meta.isdir) new_version(e);
}

// Looks up the exact key without case folding; a missing entry gives an empty string, the same
// answer as a file that has no tag.
std::string MemoryBackend::etag_of(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(path));
    return it == entries_.end() ? std::string() : it->second.meta.etag;
}

// The caller holds mutex_. Tags draw on the same counter as ids, so each is new: if the last id
// given was m7, the next tag is vm8. Until play_conditional_changes() ran, the tag stays as it is.
void MemoryBackend::new_version(Entry& e) {
    if (conditional_) e.meta.etag = "v" + new_id();
}

// An entry that is gone, or is a folder, passes the check; the upload or removal that follows then
// decides what a missing entry means. The lock is released on return because those operations take
// it themselves.
ConnectionResult MemoryBackend::check_version(const std::string& path, const RepoObject& base) {
    std::lock_guard lock(mutex_);
    auto it = find(path, base.id);
    if (it != entries_.end() && !it->second.meta.isdir && it->second.meta.etag != base.etag)
        return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER, path + " is another version");
    return ConnectionResultSuccess();
}

ConnectionResult MemoryBackend::upload_replacing(const std::string& path, const RepoObject& base,
                                                 const std::string& parent_id, std::shared_ptr<CacheFD> fd,
                                                 std::atomic<bool>* cancel) {
    // A mismatch returns before upload() is entered, so it is neither counted as an upload nor
    // subject to the gate and faults of that operation.
    if (ConnectionResult checked = check_version(path, base); !checked.ok()) return checked;
    return upload(path, base.id, parent_id, std::move(fd), cancel);
}

ConnectionResult MemoryBackend::remove_unchanged(const std::string& path, const RepoObject& base) {
    if (ConnectionResult checked = check_version(path, base); !checked.ok()) return checked;
    return remove(path, base.id, base.isdir != 0);
}

namespace {

// A second entry of a name is kept under the name's key followed by this mark and its id.
constexpr char kTwinMark = '\1';

}  // namespace

// The caller holds mutex_. The exact spelling wins; the scan over folded names runs only on a
// case-insensitive service when that fails, so with "/Docs" stored, "/docs" finds it there and
// nothing elsewhere. Keys with the twin mark are passed over, which also hides what lies below a
// folder that was set aside as a twin.
std::map<std::string, MemoryBackend::Entry>::iterator MemoryBackend::find_path(const std::string& path) {
    const std::string k = key(path);
    auto it = entries_.find(k);
    if (it != entries_.end() || !features().case_insensitive) return it;
    const std::string folded = fold_case(k);
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (e->first.find(kTwinMark) == std::string::npos && fold_case(e->first) == folded) return e;
    return entries_.end();
}

// Moves an entry and everything below it; the caller holds mutex_ and has already dealt with
// whatever holds the target name, since equal keys are overwritten.
void MemoryBackend::move_tree(const std::string& from, const std::string& to) {
    // Moved entries are gathered apart and inserted after the scan, so that the loop cannot meet a
    // key it has just written and move it a second time.
    std::map<std::string, Entry> moved;
    // The slash keeps a sibling out: moving "/A" takes "/A/x" but leaves "/AB".
    const std::string prefix = from + "/";
    for (auto e = entries_.begin(); e != entries_.end();) {
        if (e->first == from || starts_with(e->first, prefix)) {
            // Only the leading part of the key changes: from "/A" to "/B", the key "/A/x" leaves
            // "/x" after the cut and becomes "/B/x".
            moved[to + e->first.substr(from.size())] = std::move(e->second);
            e = entries_.erase(e);
        } else {
            ++e;
        }
    }
    for (auto& [k, e] : moved) {
        // A twin keeps the name it had, because the last part of its key carries the mark and id,
        // which must not show up in listings.
        if (k.find(kTwinMark) == std::string::npos) e.meta.name = basename(k);
        entries_[k] = std::move(e);
    }
}

// Counts by the name stored in the entry rather than by key, so twins count too: "/A/x" and its
// set-aside twin give 2 for "/A/x". The second condition leaves out entries in deeper folders, and
// the comparison respects case.
int MemoryBackend::count_named(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const std::string k = key(path);
    const std::string folder = k.substr(0, k.rfind('/') + 1);
    const std::string name = basename(k);
    int n = 0;
    for (const auto& [p, e] : entries_)
        if (starts_with(p, folder) && p.find('/', folder.size()) == std::string::npos && e.meta.name == name)
            ++n;
    return n;
}

// The root is stored under the empty key, so that joining a folder's key, a slash and a name gives
// "/x" at the top level instead of "//x".
std::string MemoryBackend::key(const std::string& path) { return path == "/" ? std::string() : path; }

// The caller holds mutex_; ids are not reused, even after an entry is erased.
std::string MemoryBackend::new_id() { return "m" + std::to_string(next_id_++); }

std::map<std::string, MemoryBackend::Entry>::iterator MemoryBackend::find(const std::string& path,
                                                                          const std::string& id) {
    // An empty id or the name of a temporary upload identifies no entry on the service, so those
    // fall through to the path.
    if (uses_ids.load() && !id.empty() && !is_temp_upload_name(id)) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.meta.id == id) return it;
        // An unknown id is a miss even if the path exists: an entry replaced by another at the
        // same path is not mistaken for the one asked for.
        return entries_.end();
    }
    return find_path(path);
}

// Creates the entry or overwrites it in place. Parents are not checked, so a test that puts a file
// without its folder gets an entry no listing can reach.
void MemoryBackend::put_entry(const std::string& path, bool isdir, const std::string& content,
                              int32_t mtime) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[key(path)];
    // An overwritten entry keeps its id, so clients see the same file with new content rather than
    // a different file.
    if (e.meta.id.empty()) e.meta.id = new_id();
    e.meta.name = basename(path);
    e.meta.isdir = isdir ? 1 : 0;
    e.meta.permissions = 0755;
    e.meta.mtime = mtime;
    e.meta.size = static_cast<int64_t>(content.size());
    e.content = content;
    if (!isdir) new_version(e);
}

void MemoryBackend::put_file(const std::string& path, const std::string& content, int32_t mtime) {
    put_entry(path, false, content, mtime);
}

void MemoryBackend::put_folder(const std::string& path, int32_t mtime) { put_entry(path, true, {}, mtime); }

void MemoryBackend::change_file(const std::string& path, const std::string& content) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[key(path)];
    if (e.meta.id.empty()) e.meta.id = new_id();
    e.meta.name = basename(path);
    // The time moves on by a minute, so the change shows even when the new content has the old
    // length.
    e.meta.mtime += 60;
    e.meta.size = static_cast<int64_t>(content.size());
    e.content = content;
    new_version(e);
}

// Size and time stay as they were, so the content passed in should have the old length, as "old!"
// and "new!" have; otherwise listings report a size that downloads do not match. The tag is set
// even when conditional changes are off.
void MemoryBackend::retag_file(const std::string& path, const std::string& content) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[key(path)];
    e.meta.etag = "v" + new_id();
    e.content = content;
}

void MemoryBackend::erase(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::string k = key(path);
    entries_.erase(k);
    // Whatever lies below goes too, while the slash spares siblings that merely begin with the
    // same letters.
    std::string prefix = k + "/";
    std::erase_if(entries_, [&](const auto& e) { return starts_with(e.first, prefix); });
}

// Like content() and id_of(), this asks for the exact key even on a case-insensitive service, so
// tests can check the spelling that was stored.
bool MemoryBackend::exists(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return entries_.count(key(path)) != 0;
}

std::string MemoryBackend::content(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(path));
    return it == entries_.end() ? std::string() : it->second.content;
}

std::string MemoryBackend::id_of(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(path));
    return it == entries_.end() ? std::string() : it->second.meta.id;
}

// Gives raw keys in sorted order: the root appears as an empty string, and twins appear with their
// mark and id.
std::vector<std::string> MemoryBackend::paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, e] : entries_) out.push_back(path);
    return out;
}

// Replaces an earlier fault of the same operation, including its remaining counts; one fault per
// operation is held at a time.
void MemoryBackend::fail(Op op, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[op] = fault;
}

void MemoryBackend::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

void MemoryBackend::set_delay(Op op, int ms) {
    std::lock_guard lock(mutex_);
    delays_[op] = ms;
}

void MemoryBackend::close_gate(Op op) {
    std::lock_guard lock(mutex_);
    gates_[op].closed = true;
}

// Unused passes are not cleared, so they still let calls through if the gate is closed again.
void MemoryBackend::open_gate(Op op) {
    {
        std::lock_guard lock(mutex_);
        gates_[op].closed = false;
    }
    gate_cv_.notify_all();
}

// Lets n calls through a gate that stays closed. Passes can be given before the calls arrive:
// closing the gate and passing 1 lets the first page of a listing go and holds the second.
void MemoryBackend::pass_gate(Op op, int n) {
    {
        std::lock_guard lock(mutex_);
        gates_[op].passes += n;
    }
    gate_cv_.notify_all();
}

int MemoryBackend::waiting_at_gate(Op op) const {
    std::lock_guard lock(mutex_);
    auto it = gates_.find(op);
    return it == gates_.end() ? 0 : it->second.waiting;
}

int MemoryBackend::calls(Op op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::vector<std::pair<uint64_t, uint64_t>> MemoryBackend::download_log() const {
    std::lock_guard lock(mutex_);
    return download_log_;
}

// Clears what was recorded but leaves faults, delays and gates in force, so a test can start
// counting in the middle of a scenario.
void MemoryBackend::reset_counts() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    closes_.clear();
    download_log_.clear();
}

int MemoryBackend::closes(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = closes_.find(path);
    return it == closes_.end() ? 0 : it->second;
}

// Must be called without mutex_, which it takes twice itself. The returned fault has code SUCCESS
// when the call should proceed; its delivered field may still ask for a shortened transfer.
MemoryBackend::Fault MemoryBackend::enter(Op op) {
    int delay = 0;
    {
        std::unique_lock lock(mutex_);
        // Counted before the gate, so calls() includes calls that are still held there.
        ++calls_[op];
        delay = delays_[op];
        Gate& gate = gates_[op];
        if (gate.closed && gate.passes == 0) {
            ++gate.waiting;
            // Waiting releases the lock, so other operations and the test itself can change the
            // drive meanwhile. The condition is checked again under the lock on each wake-up: with
            // one pass and two waiters, one goes through and the other sleeps on.
            gate_cv_.wait(lock, [&] { return !gates_[op].closed || gates_[op].passes > 0; });
            --gates_[op].waiting;
        }
        // A call that got through a closed gate uses up one pass; an open gate costs none.
        if (gates_[op].closed) --gates_[op].passes;
    }
    // The delay is slept without the lock, so that slow calls can overlap as they would on a
    // network.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // The fault is looked up after the gate, so one that is set while a call is held there still
    // strikes that call.
    std::lock_guard lock(mutex_);
    auto it = faults_.find(op);
    if (it == faults_.end() || it->second.times == 0) return Fault{ConnectionResult::SUCCESS, kRealCount, 0};
    // Calls to let through before the fault starts: with after = 1 and times = -1, the first page
    // of a listing succeeds and the following ones fail until the fault is cleared.
    if (it->second.after > 0) {
        --it->second.after;
        return Fault{ConnectionResult::SUCCESS, kRealCount, 0};
    }
    Fault hit = it->second;
    // A positive count runs down to 0, where the fault is spent; a negative one is not reduced, so
    // the fault lasts until it is replaced or cleared.
    if (it->second.times > 0) --it->second.times;
    return hit;
}

ConnectionResult MemoryBackend::listdir(std::string path, std::string id, std::vector<RepoObject>& out) {
    Fault f = enter(Op::listdir);
    if (f.code != ConnectionResult::SUCCESS)
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(f.code));
    std::lock_guard lock(mutex_);
    auto folder = find(path, id);
    if (folder == entries_.end() || !folder->second.meta.isdir) return ConnectionResult::NOT_FOUND;
    // Built from the key that was found, not from the path asked for, because an id or a folded
    // name may lead to an entry stored elsewhere.
    std::string prefix = folder->first + "/";
    for (const auto& [p, e] : entries_) {
        // Keeps direct children only: below "/A/", the key "/A/x" stays, while "/A/sub/s0" has a
        // further slash and is skipped.
        if (!starts_with(p, prefix) || p.find('/', prefix.size()) != std::string::npos) continue;
        RepoObject r = e.meta;
        r.parent_id = folder->second.meta.id;
        r.path = p;
        // Models a service that addresses entries by path and reports no ids, unless lists_ids
        // asks for them to be shown.
        if (!lists_ids.load() && !uses_ids.load()) r.id.clear();
        out.push_back(r);
    }
    return ConnectionResult::SUCCESS;
}

ConnectionResult MemoryBackend::listdir_pages(const std::string& path, const std::string& id,
                                              const ListingSink& sink) {
    const auto per_page = static_cast<size_t>(listing_page.load());
    // With no page size set, the base class does the listing; the loop below is for tests that
    // need to act between pages.
    if (per_page == 0) return Connection::listdir_pages(path, id, sink);
    std::string last;  // key of the last entry handed over
    for (bool first = true;; first = false) {
        // Each page is a call of its own, so gates, faults and counts apply page by page.
        Fault f = enter(Op::listdir);
        if (f.code != ConnectionResult::SUCCESS)
            return ConnectionResult(static_cast<ConnectionResult::ResultCode>(f.code));
        std::vector<RepoObject> page;
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            // The lock was released since the last page, so the folder is looked up again; one
            // erased in between ends the listing with NOT_FOUND.
            auto folder = find(path, id);
            if (folder == entries_.end() || !folder->second.meta.isdir) return ConnectionResult::NOT_FOUND;
            const std::string prefix = folder->first + "/";
            const std::string folder_id = folder->second.meta.id;
            // Resumes after the last key handed over rather than at a position, so entries erased
            // between pages do not cause others to be skipped.
            for (auto it = first ? entries_.lower_bound(prefix) : entries_.upper_bound(last);
                 it != entries_.end() && starts_with(it->first, prefix); ++it) {
                if (it->first.find('/', prefix.size()) != std::string::npos) continue;
                // A full page is closed only when one more child turns up, so no empty page
                // trails: six entries at three per page take two calls, not three.
                if (page.size() == per_page) {
                    more = true;
                    break;
                }
                RepoObject r = it->second.meta;
                r.parent_id = folder_id;
                r.path = it->first;
                if (!lists_ids.load() && !uses_ids.load()) r.id.clear();
                page.push_back(std::move(r));
                last = it->first;
            }
        }
        // The sink runs without the lock, since it is the caller's code and may take long. Its
        // refusal ends the listing as cancelled; an empty folder still reaches it once, with an
        // empty page.
        if (!sink(page)) return ConnectionResult(ConnectionResult::CANCELLED);
        if (!more) return ConnectionResultSuccess();
    }
}

// Splits the range into calls of download(), each logged, gated and failed on its own: 10 bytes
// with a chunk of 4 are asked for as 4, 4 and 2. On failure, delivered holds the bytes the sink
// had accepted by then.
ConnectionResult MemoryBackend::download_to(const std::string& path, const std::string& id, uint64_t offset,
                                            uint64_t length, uint64_t filesize, const DownloadSink& sink,
                                            int64_t* delivered) {
    *delivered = 0;
    const auto chunk = static_cast<uint64_t>(stream_chunk.load());
    if (chunk == 0) return Connection::download_to(path, id, offset, length, filesize, sink, delivered);
    std::string buf;
    for (uint64_t done = 0; done < length;) {
        buf.resize(std::min(chunk, length - done));
        int32_t got = 0;
        ConnectionResult r = download(path, id, buf.data(), offset + done, buf.size(), filesize, &got);
        if (!r.ok()) return r;
        // Reading past the end gives 0 bytes with success; without this check the loop would never
        // advance.
        if (got <= 0) return ConnectionResult(ConnectionResult::FAILED);
        if (!sink(buf.data(), static_cast<size_t>(got))) return ConnectionResult(ConnectionResult::FAILED);
        // Advances by what came, not by what was asked, so after a short read the next call
        // continues at the right offset.
        done += static_cast<uint64_t>(got);
        *delivered = static_cast<int64_t>(done);
    }
    return ConnectionResultSuccess();
}

ConnectionResult MemoryBackend::download(std::string path, std::string id, char* buf, uint64_t offset,
                                         uint64_t length, uint64_t filesize, int32_t* delivered) {
    (void)filesize;
    {
        std::lock_guard lock(mutex_);
        // Logged before the gate and the faults, so ranges that were held or failed appear in the
        // log as well.
        download_log_.emplace_back(offset, length);
    }
    Fault f = enter(Op::download);
    if (f.code != ConnectionResult::SUCCESS) {
        *delivered = f.delivered;
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(f.code));
    }
    std::lock_guard lock(mutex_);
    auto it = find(path, id);
    if (it == entries_.end() || it->second.meta.isdir) {
        *delivered = -1;
        return ConnectionResult::NOT_FOUND;
    }
    const std::string& c = it->second.content;
    // An offset at or past the end gives 0 bytes, which also keeps the subtraction from wrapping
    // round. With 10 bytes stored, offset 8 and length 4 give 2.
    uint64_t n = offset >= c.size() ? 0 : std::min<uint64_t>(length, c.size() - offset);
    if (n) std::memcpy(buf, c.data() + offset, n);
    *delivered = f.delivered != kRealCount ? std::min<int32_t>(f.delivered, static_cast<int32_t>(n))
                                           : static_cast<int32_t>(n);
    return ConnectionResult::SUCCESS;
}

void MemoryBackend::close(std::string path) {
    std::lock_guard lock(mutex_);
    // Recorded under the path exactly as given, without key(), so closes() must be asked with the
    // same spelling.
    ++closes_[path];
}

ConnectionResult MemoryBackend::mkdir(std::string name, std::string parent, int32_t mtime) {
    Fault f = enter(Op::mkdir);
    if (f.code != ConnectionResult::SUCCESS)
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(f.code));
    std::lock_guard lock(mutex_);
    // The parent is an id on a drive that uses ids and a path otherwise. An empty id falls back to
    // the empty path, which is the root.
    auto up = uses_ids.load() ? find("", parent) : find_path(parent);
    if (up == entries_.end() || !up->second.meta.isdir) return ConnectionResult::NOT_FOUND;
    std::string path = up->first + "/" + name;
    // Any entry of that name is a conflict, file or folder, and on a case-insensitive service a
    // name differing only in case is too.
    if (find_path(path) != entries_.end()) return ConnectionResult::CONFLICT;
    Entry& e = entries_[path];
    e.meta.id = new_id();
    e.meta.name = name;
    e.meta.isdir = 1;
    e.meta.permissions = 0755;
    e.meta.mtime = mtime;
    e.meta.parent_id = up->second.meta.id;
    return ConnectionResult(e.meta);
}

// Collects the whole content first and stores it in one step at the end, so a cancelled or failed
// read leaves the drive unchanged.
ConnectionResult MemoryBackend::upload(std::string path, std::string id, std::string parent_id,
                                       std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) {
    (void)parent_id;
    Fault f = enter(Op::upload);
    if (f.code != ConnectionResult::SUCCESS)
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(f.code));
    std::string content;
    if (fd->has_transfer()) {
        // A streamed upload: the cache file up to where the queue starts, then the queue until the writer is
        // done and it is empty (as the real backends send it).
        content.resize(static_cast<size_t>(fd->file_part_end()));
        const int64_t head = fd->pread(content.data(), content.size(), 0);
        if (head != static_cast<int64_t>(content.size())) return ConnectionResult::FAILED;
        std::vector<char> buf(1 << 16);
        for (;;) {
            if (cancel && cancel->load()) return ConnectionResult::CANCELLED;
            int64_t n = fd->read_stream(buf.data(), buf.size());
            if (n > 0) {
                content.append(buf.data(), static_cast<size_t>(n));
                continue;
            }
            // The empty read alone proves nothing, as the writer may have queued its last bytes
            // and finished just after it; the stream ends only when writing is done and the queue
            // is empty.
            if (fd->done_writing() && fd->buffered_bytes() == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        content.resize(static_cast<size_t>(fd->get_size()));
        int64_t n = fd->pread(content.data(), content.size(), 0);
        if (n < 0) return ConnectionResult::FAILED;
        content.resize(static_cast<size_t>(n));
    }
    if (cancel && cancel->load()) return ConnectionResult::CANCELLED;
    // A fault with a success code and a byte count truncates silently: the upload reports success,
    // and only the size in the returned entry shows the loss.
    if (f.delivered != kRealCount && f.delivered >= 0 && static_cast<size_t>(f.delivered) < content.size())
        content.resize(static_cast<size_t>(f.delivered));  // the server keeps only part of it
    ConnectionResult stored = store_upload(path, id, std::move(content), fd->get_mtime());
    if (!stored.ok()) return stored;
    // Comes after the content is stored, so a fault here plays a lost reply: the caller sees a
    // failure although the file is on the service.
    Fault reply = enter(Op::upload_reply);
    if (reply.code != ConnectionResult::SUCCESS)
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(reply.code));
    return stored;
}

ConnectionResult MemoryBackend::store_upload(const std::string& path, const std::string& id,
                                             std::string content, int64_t mtime) {
    std::lock_guard lock(mutex_);
    const bool replaces = !id.empty() && !is_temp_upload_name(id);
    auto existing = replaces ? find(path, id) : find_path(path);
    // On a drive with ids, a replaced file that is gone is an error; by path, the upload creates
    // the file again.
    if (replaces && uses_ids.load() && existing == entries_.end()) return ConnectionResult::NOT_FOUND;
    // An existing entry keeps its key, so uploading "/a.txt" over "/A.txt" on a case-insensitive
    // service keeps the stored spelling, and an upload by id lands wherever that file is now.
    std::string k = existing != entries_.end() ? existing->first : key(path);
    if (existing == entries_.end()) {
        auto up = find_path(dirname(path) == "/" ? std::string() : dirname(path));
        if (up == entries_.end()) return ConnectionResult::NOT_FOUND;
    }
    Entry& e = entries_[k];
    // A replaced file keeps its id, even when the upload came without one and matched by path.
    if (e.meta.id.empty()) e.meta.id = new_id();
    e.meta.name = basename(k);
    e.meta.isdir = 0;
    e.meta.permissions = 0755;
    e.meta.size = static_cast<int64_t>(content.size());
    // A service that keeps no time of ours stamps what it receives with its own clock.
    e.meta.mtime = preserves_mtime.load() ? static_cast<int32_t>(mtime) : static_cast<int32_t>(now_seconds());
    e.content = std::move(content);
    new_version(e);
    return ConnectionResult(e.meta);
}

ConnectionResult MemoryBackend::rename(std::string from, std::string id, std::string from_parent_id,
                                       std::string to, std::string to_parent_id, bool isdir) {
    (void)from_parent_id;
    (void)to_parent_id;
    (void)isdir;
    Fault f = enter(Op::rename);
    if (f.code != ConnectionResult::SUCCESS)
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(f.code));
    std::lock_guard lock(mutex_);
    auto it = find(from, id);
    if (it == entries_.end()) return ConnectionResult::NOT_FOUND;
    // Like every service: the folder it moves into must be there.
    if (find_path(dirname(to) == "/" ? std::string() : dirname(to)) == entries_.end())
        return ConnectionResult::NOT_FOUND;
    // Copied because the steps below erase map entries, after which the iterator must not be used.
    const std::string old_key = it->first;
    const std::string new_key = key(to);
    // The entry that has the new name already; on a case-insensitive service a rename that changes only the
    // case of a name finds the source itself there.
    auto there = find_path(to);
    // The source found under its own new name is not in the way; treating it as taken would
    // refuse, set aside or erase the very entry being renamed.
    if (there == it) there = entries_.end();
    if (there != entries_.end()) {
        // A copy is needed here too: the erase below would destroy the key while it is still being
        // compared with.
        const std::string taken = there->first;
        switch (features().rename_over) {
            case RenameOver::refused:
                return ConnectionResult::CONFLICT;
            case RenameOver::duplicates:
                // Sets the old holder aside, so both entries live on under one name: "/b" with id
                // m5 moves to "/b", the mark and "m5", which frees the plain key for the newcomer.
                move_tree(taken, taken + kTwinMark + there->second.meta.id);
                break;
            case RenameOver::replaces: {
                // The first key not less than the prefix is below the folder if anything is, so
                // this one lookup tells whether the folder has contents.
                auto below = entries_.lower_bound(taken + "/");
                if (!renames_replace_full_folders.load() && below != entries_.end() &&
                    starts_with(below->first, taken + "/"))
                    return ConnectionResult::CONFLICT;
                std::erase_if(entries_, [&](const auto& e) {
                    return e.first == taken || starts_with(e.first, taken + "/");
                });
                break;
            }
        }
    }
    // The target key uses the spelling asked for, so a rename that changes only case takes effect.
    // Entries keep their ids, and move_tree() updates the name returned below.
    move_tree(old_key, new_key);
    return ConnectionResult(entries_[new_key].meta);
}

ConnectionResult MemoryBackend::remove(std::string path, std::string id, bool isdir) {
    (void)isdir;
    Fault f = enter(Op::remove);
    if (f.code != ConnectionResult::SUCCESS)
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(f.code));
    std::lock_guard lock(mutex_);
    auto it = find(path, id);
    if (it == entries_.end()) return ConnectionResult::NOT_FOUND;
    // Taken before the entry is erased, since its key goes with it and the prefix is still needed
    // to remove what lay below.
    std::string prefix = it->first + "/";
    auto below = entries_.lower_bound(prefix);
    // A service that does not delete recursively refuses a folder with contents, so the client has
    // to empty it first.
    if (!recursive_folder_remove.load() && below != entries_.end() && starts_with(below->first, prefix))
        return ConnectionResult::CONFLICT;
    entries_.erase(it);
    std::erase_if(entries_, [&](const auto& e) { return starts_with(e.first, prefix); });
    return ConnectionResult::SUCCESS;
}

std::pair<int64_t, int64_t> MemoryBackend::quota() {
    Fault f = enter(Op::quota);
    // A failed query is reported as -1 for both numbers, as the return type has no room for an
    // error code.
    if (f.code != ConnectionResult::SUCCESS) return {-1, -1};
    std::lock_guard lock(mutex_);
    return quota_answer_;
}

void MemoryBackend::set_quota(std::pair<int64_t, int64_t> q) {
    std::lock_guard lock(mutex_);
    quota_answer_ = q;
}

bool MemoryBackend::can_rename_dir(uint64_t entries) {
    int64_t limit = max_dir_entries_for_rename.load();
    // A negative limit means no limit, and the limit itself is still allowed: with 5, a folder of
    // 5 entries can be renamed and one of 6 cannot.
    return limit < 0 || entries <= static_cast<uint64_t>(limit);
}

}  // namespace orvo::test
