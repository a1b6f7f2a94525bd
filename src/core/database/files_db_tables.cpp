// FilesDB lookups and stores on the in-memory tables, kept in step with the database: get, get_with_parent,
// load_dir, put, remove, remove_subtree, the last-poll time and the SETTINGS accessors.
#include <sqlite3.h>

#include <cstdio>

#include "common/helpers.h"
#include "common/log.h"
#include "core/database/files_db.h"
#include "core/database/files_db_sql.h"

namespace orvo {

namespace {

// What the operation queue acts on; a change of it must reach the database at once.
bool same_pending_state(const StoredRow& a, const RepoObject& b) {
    // dirty is compared by kind, not value: zero, -1 and the rest. A change from 1 to 2 is no
    // difference, while 1 to -1 is. Size and mtime are not compared, so a change in those alone
    // does not make put write a row that is not to be persisted.
    return a.operation == b.operation && (a.dirty != 0) == (b.dirty != 0) &&
           (a.dirty == -1) == (b.dirty == -1) && a.deleted == b.deleted && a.id == b.id &&
           a.cache_file == b.cache_file && a.sync_state == b.sync_state;
}

std::string last_component(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Falls back to the files map for other names, as table_name does for the SQL, so memory and
// database pick the same table. Callers compare the result's address with files_map_ to see which
// table they have.
FilesDB::Rows& FilesDB::table_map(const std::string& table) {
    if (table == "LOCAL") return local_map_;
    if (table == "REMOTE") return remote_map_;
    return files_map_;
}

// For FILES this is files_mutex itself, which many callers already hold; that works only because
// the mutex is recursive.
RecursiveMutex& FilesDB::table_mutex(const std::string& table) {
    if (table == "LOCAL") return local_mutex;
    if (table == "REMOTE") return remote_mutex;
    return files_mutex;
}

// Answers from memory alone, without asking the database. The object is unpacked into a copy, so
// it stays valid after the lock is released.
FileLookup FilesDB::get(const std::string& path, const std::string& table) {
    std::lock_guard lock(table_mutex(table));
    auto& map = table_map(table);
    auto it = map.find(path);
    if (it == map.end()) return {};
    return {true, it->second.unpack(it->first)};
}

FileLookup FilesDB::get_with_parent(const std::string& path) {
    // Held over both lookups so that the row and its parent come from the same state; get locks it
    // again.
    std::lock_guard lock(files_mutex);
    auto slash = path.rfind('/');
    // "/a/b" splits into "/a" and "b". "/a" has the empty parent, which is one of the root's two
    // keys. A path without a slash is its own parent.
    std::string parent = slash == std::string::npos ? path : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    FileLookup self = get(path);
    if (!self.found) return {};
    FileLookup up = get(parent);
    const RepoObject& s = self.object;
    FileLookup out;
    out.found = true;
    // Fields that are not copied here, such as etag and deleted, keep their defaults in the
    // result.
    RepoObject& r = out.object;
    r.name = name;
    r.id = s.id;
    r.download_url = s.download_url;
    r.mtime = s.mtime;
    // The access time is filled from mtime.
    r.atime = s.mtime;
    r.size = s.size;
    r.isdir = s.isdir;
    r.sync_state = s.sync_state;
    r.permissions = s.permissions;
    r.operation = s.operation;
    r.dirty = s.dirty;
    r.last_poll = s.last_poll;
    r.cache_file = s.cache_file;
    r.cached_size = s.cached_size;
    // Taken from the parent's current row instead of the parent_id stored with the child, and left
    // empty when the parent is not in memory.
    r.parent_id = up.found ? up.object.id : std::string();
    return out;
}

std::pair<std::string, FileLookup> FilesDB::get_by_id(const std::string& id) {
    std::lock_guard lock(files_mutex);
    // A linear scan over the whole table, as the map is ordered by path. If several rows have the
    // id, the first path in key order is returned.
    for (const auto& [path, row] : files_map_)
        if (row.id == id) return {path, {true, row.unpack(path)}};
    return {};
}

// Reads a folder's direct children from the database, merges them into memory and returns the
// listing. The flag is true only if a row that is not deleted was found, so an empty folder gives
// false with just the two dot entries.
std::pair<bool, std::vector<RepoObject>> FilesDB::load_dir(const std::string& folder,
                                                           const std::string& table) {
    // files_mutex guards the SQLite connection and comes before the table's own mutex; every
    // function here that takes both keeps this order, which prevents a deadlock between them.
    std::lock_guard files_lock(files_mutex);
    std::lock_guard lock(table_mutex(table));
    auto& map = table_map(table);
    std::string prefix = folder_prefix(folder);
    std::pair<bool, std::vector<RepoObject>> out{false, {}};
    for (const char* dots : {".", ".."}) {
        RepoObject d;
        d.name = dots;
        d.mtime = now_seconds();
        d.size = 1;
        d.isdir = 1;
        d.permissions = 0755;
        out.second.push_back(std::move(d));
    }
    for_each_child(prefix, table, true, [&](std::string&& path, RepoObject&& row) {
        files_mutex.assert_held();  // taken above, for the whole walk
        // The database has the root under the empty path; this walk files it in memory under "/".
        std::string key = path.empty() ? "/" : path;
        auto it = map.find(key);
        // A row with a pending change is the authority in memory: keep its newer values.
        if (it != map.end() && has_pending_change(it->second)) {
            // The listing shows the pending version too, and the map is left untouched in this
            // branch.
            row = it->second.unpack(key);
        } else {
            // The bytes a fetch stores are counted in memory until it ends (the database hears of them then):
            // the count of the same version in the same cache file stays.
            if (it != map.end() && it->second.cache_file == row.cache_file && it->second.size == row.size &&
                it->second.mtime == row.mtime)
                row.cached_size = it->second.cached_size;
            // Only rows of the FILES table go into the queue's index.
            if (&map == &files_map_) index_for_queue(key, row);
            store_row(map, key, row);
        }
        // A row marked deleted is still merged into memory above, but it is left out of the
        // listing.
        if (row.deleted != 1) {
            out.first = true;
            out.second.push_back(std::move(row));
        }
    });
    return out;
}

size_t FilesDB::live_children(const std::string& folder, const std::string& table) {
    std::lock_guard files_lock(files_mutex);
    std::lock_guard lock(table_mutex(table));
    size_t count = 0;
    // Counts what memory holds, without loading from the database; the comparison adds 1 for each
    // row that is not deleted.
    for_each_direct_child(table_map(table), folder_prefix(folder),
                          [&](const std::string&, const StoredRow& row) { count += row.deleted != 1; });
    return count;
}

void FilesDB::for_each_direct_child(const Rows& map, const std::string& prefix,
                                    const std::function<void(const std::string&, const StoredRow&)>& fn) {
    auto it = map.lower_bound(prefix);
    while (it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
        const std::string& path = it->first;
        if (path.size() == prefix.size()) {  // the root's row under "/"
            ++it;
            continue;
        }
        // With the prefix "/a/" and the key "/a/b/x", the slash is at 4 and the walk jumps to
        // "/a/b0", past all of "/a/b/". A sibling such as "/a/b.txt" is not lost: '.' sorts before
        // '/', so it was visited already. A large subtree thus costs one lookup.
        const size_t slash = path.find('/', prefix.size());
        if (slash != std::string::npos) {
            // Below a child: every path under it sorts before its name followed by '0', the byte after '/'.
            it = map.lower_bound(path.substr(0, slash) + '0');
            continue;
        }
        // fn gets references into the map and the iterator moves on afterwards, so fn must not
        // erase this row.
        fn(path, it->second);
        ++it;
    }
}

bool StoreResult::ok_or_log(const std::string& path, const std::string& what) const {
    if (ok()) return true;
    LOG_INFO_(ERROR) << what << ": cannot store " << (path.empty() ? std::string("/") : path) << ": "
                     << (error.empty() ? std::string("the database refused the row") : error);
    return false;
}

StoreResult FilesDB::put(const std::string& path, RepoObject record, bool persist, const std::string& table) {
    using Outcome = StoreResult::Outcome;
    // Such files are turned away before any lock is taken and reach neither memory nor the
    // database.
    if (last_component(path) == ".DS_Store") return {Outcome::skipped, {}};
    std::lock_guard files_lock(files_mutex);
    std::lock_guard lock(table_mutex(table));
    auto& map = table_map(table);
    // The root is one row (path "") held under two keys, "" and "/": a store under either keeps both in step.
    bool root = path.empty() || path == "/";
    // The conditional yields a temporary string in both cases; binding it to a const reference
    // keeps it alive to the end of the function.
    const std::string& db_path = root ? std::string() : path;
    if (&map == &files_map_) {
        note_change(path);
        note_evictable(record);
        // The root's other key is indexed as well, to match the two rows that store writes.
        if (root) index_for_queue(path.empty() ? "/" : "", record);
        index_for_queue(path, record);
    }
    auto store = [&] {
        if (root) store_row(map, path.empty() ? "/" : "", record);
        store_row(map, path, record);
    };
    // Without persist, the record goes to memory, and the database is written only if the record
    // has a pending change that differs from the one in memory. Repeated stores of the same
    // pending state therefore cost one write.
    if (!persist) {
        auto it = map.find(path);
        bool needs_store =
            has_pending_change(record) && (it == map.end() || !same_pending_state(it->second, record));
        // The outcome stays in_memory even when the row was also written; only a refused write
        // changes it.
        StoreResult result{Outcome::in_memory, {}};
        int ignored = 0;
        if (needs_store && !write_row(db_path, record, table, ignored, result.error))
            result.outcome = Outcome::unsaved;  // memory still takes the record
        store();
        return result;
    }
    int inserted = 0;
    StoreResult refused{Outcome::failed, {}};
    // The database goes first here: if it refuses the row, the map keeps its old record and does
    // not run ahead of what is stored.
    if (!write_row(db_path, record, table, inserted, refused.error)) return refused;
    store();
    return {inserted ? Outcome::inserted : Outcome::updated, {}};
}

void FilesDB::store_row(Rows& map, const std::string& key, const RepoObject& record) {
    // Finds either the row itself or the place where the key belongs, so one search serves both
    // the replacement and the insert.
    auto it = map.lower_bound(key);
    const bool replaces = it != map.end() && it->first == key;
    // The row handed to pack is the old row under this key, else the one before it, else the one
    // after. With "/a" and "/c" stored, a new "/b" gets "/a". It is null only for an empty map.
    const StoredRow* sibling = nullptr;
    if (replaces)
        sibling = &it->second;
    else if (it != map.begin())
        sibling = &std::prev(it)->second;
    else if (it != map.end())
        sibling = &it->second;
    // Packed into a separate value first, because sibling may point at the very row that is
    // overwritten next.
    StoredRow packed = StoredRow::pack(key, record, sibling);
    if (replaces)
        it->second = std::move(packed);
    else
        map.emplace_hint(it, key, std::move(packed));
}

// Removes a single row; rows below a folder are left to remove_subtree, which calls this with both
// mutexes already held.
void FilesDB::remove(const std::string& path, const std::string& table) {
    std::lock_guard files_lock(files_mutex);
    std::lock_guard lock(table_mutex(table));
    SqlStmt st(*this, "delete from FILES where path = ?", table);
    if (!st.ok()) {
        report_failure();
    } else {
        st.bind(1, path);
        int rc = st.step();
        if (rc != SQLITE_DONE) std::fprintf(stderr, "Step-error #%i for: %s", rc, sqlite3_errmsg(db_));
    }
    auto& map = table_map(table);
    if (&map == &files_map_) note_change(path);
    map.erase(path);
}

void FilesDB::remove_subtree(const std::string& folder, const std::string& table, bool keep_pending) {
    std::lock_guard files_lock(files_mutex);
    std::lock_guard lock(table_mutex(table));
    auto& map = table_map(table);
    // The root's children are every path beginning with "/"; the root row itself is never removed here.
    std::string prefix = folder.empty() ? "/" : folder_prefix(folder);
    // Nothing needs sparing, so one range delete does the work: for "/a" it covers "/a/" up to but
    // not including "/a0". The folder's own row is outside the range. The prefix ends in '/' here,
    // so its upper bound is never empty.
    if (!keep_pending) {
        SqlStmt st(*this, "delete from FILES where path >= ? and path < ?", table);
        st.bind(1, prefix).bind(2, prefix_end(prefix));
        if (!st.ok()) {
            report_failure();
        } else {
            int rc = st.step();
            if (rc != SQLITE_DONE) std::fprintf(stderr, "Step-error #%i for: %s", rc, sqlite3_errmsg(db_));
        }
        erase_prefix(map, prefix);
        return;
    }
    // Groups the single deletes under one savepoint, so they are not each committed on their own.
    // It is released when the function returns.
    Transaction tx(*this);
    for (const auto& [path, row] : query_children(prefix, table, false)) {
        auto it = map.find(path);
        // Memory decides when it has the row, since its values can be newer; the database row is
        // asked only when memory has none.
        if (it != map.end() ? has_pending_change(it->second) : has_pending_change(row)) continue;
        // A file that is open for writing keeps its row even without a pending change.
        if (held_by_writer(path)) continue;
        remove(path, table);
    }
    // A second pass over memory, for rows that a store without persist never put in the database.
    // It spares the same rows as the loop above.
    for (auto it = map.lower_bound(prefix);
         it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = has_pending_change(it->second) || held_by_writer(it->first) ? std::next(it) : map.erase(it);
}

bool FilesDB::has_pending_below(const std::string& prefix) {
    std::lock_guard lock(files_mutex);
    // The prefix is used as given, so a folder needs its trailing slash; "/a" would also match
    // "/ab".
    for (auto it = files_map_.lower_bound(prefix);
         it != files_map_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (has_pending_change(it->second)) return true;
    return false;
}

bool FilesDB::held_by_writer(const std::string& path) {
    // Taken while files_mutex is held by the callers here, so code that needs both must lock
    // files_mutex first.
    std::lock_guard open_lock(open_files_mutex);
    auto it = open_by_path_.find(path);
    // An entry may hold a null pointer, which counts as not open.
    return it != open_by_path_.end() && it->second && it->second->writers() > 0;
}

bool FilesDB::kept_below(const std::string& prefix) {
    std::lock_guard lock(files_mutex);
    // Uses the same two tests by which remove_subtree spares rows, so true means that a pass with
    // keep_pending would leave something of FILES in memory.
    for (auto it = files_map_.lower_bound(prefix);
         it != files_map_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (has_pending_change(it->second) || held_by_writer(it->first)) return true;
    return false;
}

void FilesDB::set_last_poll(const std::string& path) {
    std::lock_guard lock(files_mutex);
    const int64_t now = now_seconds();
    SqlStmt st(*this, "UPDATE FILES set last_poll = ? where path = ?");
    if (!st.ok()) {
        report_failure();
        return;
    }
    bool root = path.empty() || path == "/";
    // The root's database row has the empty path whichever key the caller used.
    st.bind(1, now).bind(2, root ? std::string() : path);
    if (!st.run()) report_failure();
    // Both keys of the root are updated to keep them in step. A path that is not in memory is not
    // added.
    for (const std::string& key : root ? std::vector<std::string>{"", "/"} : std::vector<std::string>{path}) {
        auto it = files_map_.find(key);
        if (it != files_map_.end()) it->second.last_poll = now;
    }
}

std::string FilesDB::get_setting(const std::string& key) {
    std::lock_guard lock(files_mutex);
    SqlStmt st(*this, "select * from settings where key = ?;");
    st.bind(1, key);
    // A missing key reads as an empty string, which fits put_setting, where storing an empty value
    // deletes the key.
    if (st.step() != SQLITE_ROW) return {};
    return st.text(1);
}

bool FilesDB::put_setting(const std::string& key, const std::string& value) {
    std::lock_guard lock(files_mutex);
    if (value.empty()) {
        SqlStmt st(*this, "delete from SETTINGS where KEY = ?;");
        // Deleting a key that does not exist still runs to completion and returns true.
        return st.bind(1, key).run();
    }
    SqlStmt st(*this, "replace into SETTINGS(KEY, VALUE) VALUES(?, ?);");
    return st.bind(1, key).bind(2, value).run();
}

std::vector<std::pair<std::string, std::string>> FilesDB::settings_with_prefix(const std::string& prefix) {
    std::lock_guard lock(files_mutex);
    std::vector<std::pair<std::string, std::string>> out;
    // Comparing with substr keeps '%' and '_' in the prefix as plain characters, which LIKE would
    // treat as wildcards. An empty prefix selects every setting.
    SqlStmt st(*this, "select key, value from SETTINGS where substr(key, 1, ?) = ?;");
    st.bind(1, static_cast<int64_t>(prefix.size())).bind(2, prefix);
    while (st.step() == SQLITE_ROW) out.emplace_back(st.text(0), st.text(1));
    return out;
}

void FilesDB::set_quota(std::pair<int64_t, int64_t> quota) {
    std::lock_guard lock(files_mutex);
    SqlStmt total(*this, "replace into SETTINGS(KEY, VALUE) VALUES('quota', ?);");
    // The pair is (available, total), so second goes under 'quota' and first under 'quota_avail';
    // get_quota reads them back in the same order.
    total.bind(1, quota.second).run();
    SqlStmt avail(*this, "replace into SETTINGS(KEY, VALUE) VALUES('quota_avail', ?);");
    avail.bind(1, quota.first).run();
}

std::pair<int64_t, int64_t> FilesDB::get_quota() {
    std::lock_guard lock(files_mutex);
    // Each half stays -1 when its own setting is missing, so one can be known without the other.
    std::pair<int64_t, int64_t> out{-1, -1};
    SqlStmt total(*this, "select * from settings where key = 'quota';");
    if (total.step() == SQLITE_ROW) out.second = total.int64(1);
    SqlStmt avail(*this, "select * from settings where key = 'quota_avail';");
    if (avail.step() == SQLITE_ROW) out.first = avail.int64(1);
    return out;
}

FilesDB::Table FilesDB::snapshot() {
    std::lock_guard lock(files_mutex);
    Table out;
    // The map is walked in key order, so the end is the right hint for each insert. The result is
    // a full unpacked copy that callers can read without the lock; the root appears under each key
    // that memory holds.
    for (const auto& [path, row] : files_map_) out.emplace_hint(out.end(), path, row.unpack(path));
    return out;
}

}  // namespace orvo
