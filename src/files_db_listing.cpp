// FilesDB changes that touch many rows at once: applying a remote folder listing, moving a folder's subtree,
// marking deletions, replacing a temporary id, and offline marks. Each multi-row change is one transaction,
// and none of them loses a row that still has a local change to send.
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/connection.h"
#include "files_db.h"
#include "files_db_sql.h"

namespace orvo {

namespace {

bool is_owner_name(const std::string& name) { return name.size() >= 2 && name.compare(0, 2, "~$") == 0; }

// Whether the owner file named owner locks the entry named name ("~$" + name, or equal after two characters).
bool owner_locks(const std::string& owner, const std::string& name) {
    std::string x = owner.substr(2);
    return name == x || (name.size() >= 3 && name.substr(2) == x);
}

// Drops entries that could not be stored as children of the folder: bad names and repeated names.
void drop_unsafe_entries(const std::string& folder, std::vector<RepoObject>& listing) {
    std::set<std::string> seen;
    std::erase_if(listing, [&](const RepoObject& e) {
        bool root_itself = e.name.empty() && folder.empty();
        if (!root_itself && !is_valid_name(e.name)) {
            LOG_HTTP(WARNING) << "Listing of '" << folder << "' skips an entry with an unusable name: '"
                              << replace_all(e.name, std::string(1, '\0'), "\\0") << "'";
            return true;
        }
        if (!seen.insert(e.name).second) {
            LOG_HTTP(WARNING) << "Listing of '" << folder << "' names '" << e.name
                              << "' twice; the repeat is skipped";
            return true;
        }
        return false;
    });
}

}  // namespace

FilesDB::ListingStamp::ListingStamp(FilesDB& db) : db_(db) {
    std::lock_guard lock(db_.files_mutex);
    ++db_.listings_in_flight_;
    value_ = db_.change_seq_;
}

FilesDB::ListingStamp::~ListingStamp() {
    std::lock_guard lock(db_.files_mutex);
    if (--db_.listings_in_flight_ == 0) db_.changed_at_.clear();
}

void FilesDB::note_change(const std::string& path) {
    if (applying_listing_ || listings_in_flight_ == 0) return;
    changed_at_[path] = ++change_seq_;
}

bool FilesDB::changed_since(const std::string& path, uint64_t stamp) const {
    if (stamp == kNoStamp) return false;
    auto it = changed_at_.find(path);
    return it != changed_at_.end() && it->second > stamp;
}

namespace {

// Whether two version tags may name the same version: unknown on either side, or equal once a weak mark is
// set aside (a server marks a tag weak while the file's time is too recent to tell versions apart: WebDAV's
// answer right after an upload, then strong in the listings after it).
bool same_tag(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return true;
    auto strong = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
    return strong(a) == strong(b);
}

}  // namespace

std::vector<std::string> FilesDB::take_new_versions() {
    std::lock_guard lock(files_mutex);
    return std::exchange(new_versions_, {});
}

void FilesDB::put_listing(const std::string& folder_in, Listing listing, uint64_t stamp) {
    const std::string folder = folder_in == "/" ? std::string() : folder_in;
    const std::string prefix = folder + "/";
    drop_unsafe_entries(folder, listing);

    // Owner files ("~$" + document name) lock their document while they exist, unless created here (0444).
    for (const auto& g : listing) {
        if (!is_owner_name(g.name)) continue;
        FileLookup own = get(prefix + g.name);
        if (own.found && own.object.permissions == 0444) continue;
        for (auto& k : listing) {
            if (owner_locks(g.name, k.name))
                k.permissions = 0555;
            else if (!k.isdir && k.permissions == 0)
                k.permissions = 0755;
        }
    }

    Connection* conn = connection();
    bool keep_close_mtimes = conn && conn->preserves_mtime.load() == 0;
    std::lock_guard lock(files_mutex);
    // At or below a folder whose rename is still to be sent, the service shows what the new path held
    // before (nothing, on an object store): the rows stay as they are until the rename has been sent. At
    // or below a path a pending rename or deletion still has to leave, it shows the entry going away.
    for (std::string p = folder; !p.empty();) {
        FileLookup above = get(p);
        if (above.found &&
            (above.object.operation == "rename" || starts_with(above.object.operation, "rename_from")))
            return;
        if (rename_leaves(p)) return;
        const size_t slash = p.rfind('/');
        p.resize(slash == std::string::npos ? 0 : slash);
    }
    applying_listing_ = true;
    struct Applied {
        bool& flag;
        ~Applied() { flag = false; }
    } applied{applying_listing_};
    Transaction tx(*this);
    std::set<std::string> listed;
    const std::set<std::string> left_behind = paths_left_behind(prefix);
    for (auto& j : listing) {
        std::string path = (j.name.empty() && folder.empty()) ? std::string() : prefix + j.name;
        listed.insert(path);
        // Changed here (stored, uploaded, removed) after the listing was asked for: the row is newer.
        if (changed_since(path, stamp)) continue;
        // An entry a pending rename or deletion takes away is not shown again.
        if (left_behind.count(path)) continue;
        FileLookup row = get(path);
        if (row.found) j.last_poll = row.object.last_poll;
        if (row.found && has_pending_change(row.object)) continue;  // the local change wins until it is sent
        if (row.found) {
            const RepoObject& r = row.object;
            if (r.permissions != 0555 && j.permissions != 0555) {
                j.permissions = r.permissions;
            } else {
                bool owner_listed = false;
                for (const auto& o : listing)
                    owner_listed |= is_owner_name(o.name) && owner_locks(o.name, j.name);
                if (!owner_listed && !j.isdir) j.permissions = 0755;
            }
            if (keep_close_mtimes && j.mtime <= static_cast<int64_t>(r.mtime) + 30) j.mtime = r.mtime;
            // Another version: a new size or time, or another tag where the service gives one (a change
            // that keeps size and time shows only there).
            const bool same_version = j.size == r.size && j.mtime == r.mtime && same_tag(j.etag, r.etag);
            if (same_version) {
                j.download_url = r.download_url;
                j.sync_state = r.sync_state;
                j.cache_file = r.cache_file;
                j.cached_size = r.cached_size;
            } else {
                j.cache_file.clear();
                j.cached_size = 0;
                if (!j.isdir) new_versions_.push_back(path);
                // The old copy is stale and nothing refers to it any more: free its space unless it is open.
                if (!r.cache_file.empty() && !get_fd_by_path(path)) {
                    std::lock_guard io(cache_io_mutex);
                    ::unlink(full_cache_path(r.cache_file).c_str());
                }
            }
        }
        j.path = path;
        // A refused row keeps what memory had; the next listing of the folder tries again.
        put(path, std::move(j), true).ok_or_log(path, "Listing");
    }

    // Children the listing no longer shows are gone on the remote side, unless they carry a local change.
    std::set<std::string> children;
    for (auto& path : query_child_paths(prefix, "FILES"))
        if (!listed.count(path)) children.insert(std::move(path));
    for (auto it = files_map_.lower_bound(prefix);
         it != files_map_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (it->first.find('/', prefix.size()) == std::string::npos && !listed.count(it->first))
            children.insert(it->first);
    for (const auto& path : children) {
        if (listed.count(path) || path == "/" || changed_since(path, stamp)) continue;
        FileLookup row = get(path);
        if (row.found && has_pending_change(row.object)) continue;
        if (!row.found) {
            auto db_rows = query_rows("select * from FILES where path = ?", "FILES", {path});
            if (!db_rows.empty() && has_pending_change(db_rows.front().second)) continue;
        }
        std::string below = path + "/";
        if (has_pending_below(below)) {
            remove_subtree(path, "FILES", true);  // keep the folder for the changes waiting inside it
            continue;
        }
        remove_subtree(path, "FILES");
        remove(path, "FILES");
    }
}

void FilesDB::rename_dir(const std::string& old_folder, const std::string& new_folder,
                         const std::string& table) {
    const std::string old_prefix = old_folder + "/";
    const std::string new_prefix = new_folder + "/";
    // Moving a folder into itself (or onto an ancestor) has no meaning; the caller refuses it first.
    if (old_folder.empty() || starts_with(new_prefix, old_prefix) || starts_with(old_prefix, new_prefix))
        return;
    std::lock_guard files_lock(files_mutex);
    std::lock_guard lock(table_mutex(table));
    auto& map = table_map(table);
    Transaction tx(*this);
    // Whatever the target held goes, except rows whose local change is still to be sent.
    remove_subtree(new_folder, table, true);
    LOG_HTTP(INFO) << "Doing rename dir from: " << old_folder << " to: " << new_folder << " which: " << table;
    SqlStmt st(
        *this,
        "update or replace FILES set path = ? || substr(CAST(path AS BLOB), ?) where path >= ? and path < ?",
        table);
    if (!st.ok()) {
        report_failure();
        tx.fail();
        return;
    }
    st.bind(1, new_prefix).bind(2, static_cast<int64_t>(old_prefix.size() + 1));
    st.bind(3, old_prefix).bind(4, prefix_end(old_prefix));
    if (!st.run()) {
        report_failure();
        tx.fail();
        return;
    }
    // Re-key the moved rows in memory, keeping their in-memory values.
    for (auto it = map.lower_bound(old_prefix);
         it != map.end() && it->first.compare(0, old_prefix.size(), old_prefix) == 0;) {
        auto node = map.extract(it++);
        std::string key = new_prefix + node.key().substr(old_prefix.size());
        node.mapped().path = key;
        if (map.count(key)) LOG_HTTP(WARNING) << "Rename dir replaces pending row " << key;
        if (&map == &files_map_) index_for_queue(key, node.mapped());
        map.insert_or_assign(key, std::move(node.mapped()));
    }
    // Files open below the folder follow it.
    std::lock_guard open_lock(open_files_mutex);
    for (auto it = open_by_path_.lower_bound(old_prefix);
         it != open_by_path_.end() && it->first.compare(0, old_prefix.size(), old_prefix) == 0;) {
        auto node = open_by_path_.extract(it++);
        std::string key = new_prefix + node.key().substr(old_prefix.size());
        open_paths_[node.mapped().get()] = key;
        if (auto old = open_by_path_.find(key); old != open_by_path_.end())
            open_paths_[old->second.get()].clear();
        open_by_path_.insert_or_assign(key, std::move(node.mapped()));
    }
}

int FilesDB::unlink(const std::string& path, const RepoObject& record) {
    SyncHandlers sync;
    {
        std::lock_guard lock(files_mutex);
        sync = sync_;
    }
    if (setting("syncUnlink") == "true" && sync.unlink) {
        LOG_HTTP(INFO) << "sync unlink";
        return sync.unlink(record, path) < 0 ? -EIO : 0;
    }
    std::lock_guard lock(files_mutex);
    if (record.name == ". ") return 0;
    int64_t now = now_seconds();
    auto it = files_map_.find(path);
    if (it != files_map_.end()) {
        RepoObject row = it->second;
        row.dirty = now;
        row.deleted = 1;
        // Below a folder whose rename is not sent yet, the service still has the entry at its old path.
        const std::string on_service = service_path(path);
        row.operation = on_service == path ? std::string("unlink") : unlink_from_op(on_service);
        if (!put(path, row, true).ok_or_log(path, "Deleting")) return -EIO;
        files_map_[path].last_poll = now;  // memory only, as the listing time of a folder
        return 0;
    }
    SqlStmt st(*this, "UPDATE FILES set dirty = ?, deleted = 1, operation = \"unlink\" where path = ?");
    if (!st.ok()) {
        LOG_INFO_(ERROR) << "Deleting: cannot mark " << path << ": " << report_failure();
        return -EIO;
    }
    st.bind32(1, now).bind(2, path);
    if (!st.run()) {
        LOG_INFO_(ERROR) << "Deleting: cannot mark " << path << ": " << report_failure();
        return -EIO;
    }
    return 0;
}

int FilesDB::unlink_file(const std::string& local_path) { return ::unlink(local_path.c_str()); }

bool FilesDB::update_temp_id(const std::string& old_id, const std::string& new_id, const RepoObject& record,
                             const std::string& table) {
    (void)record;
    if (old_id.empty() || old_id == new_id)
        return false;  // an empty id would rewrite the root and its children
    std::lock_guard files_lock(files_mutex);
    std::lock_guard lock(table_mutex(table));
    Transaction tx(*this);
    for (const char* sql :
         {"update FILES set id = ? where id = ?; ", "update FILES set parent_id = ? where parent_id = ?; "}) {
        SqlStmt st(*this, sql, table);
        st.bind(1, new_id).bind(2, old_id);
        if (!st.run()) {
            report_failure();
            tx.fail();
            return false;
        }
    }
    // sqlite3_changes() counts the parent-id statement, the last one run.
    LOG_HTTP(INFO) << "Update " << old_id << " to " << new_id << " rows changed: " << sqlite3_changes(db_);
    for (auto& [path, row] : table_map(table)) {
        if (row.id == old_id) row.id = new_id;
        if (row.parent_id == old_id) row.parent_id = new_id;
    }
    return true;
}

void FilesDB::set_sync_state(const std::string& path, int32_t state) {
    std::lock_guard lock(files_mutex);
    FileLookup row = get(path);
    if (!row.found) return;
    Transaction tx(*this);
    if (row.object.isdir) {
        std::string prefix = folder_prefix(path);
        std::string end = prefix_end(prefix);
        SqlStmt st(*this, prefix.empty() ? "update FILES set SYNC_STATE = ?"
                                         : "update FILES set SYNC_STATE = ? where path >= ? and path < ?");
        st.bind32(1, state);
        if (!prefix.empty()) st.bind(2, prefix).bind(3, end);
        if (st.run()) {
            for (auto it = files_map_.lower_bound(prefix);
                 it != files_map_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
                it->second.sync_state = state;
                index_for_queue(it->first, it->second);
            }
        } else {
            report_failure();
            tx.fail();
            return;
        }
    }
    row.object.sync_state = state;
    if (!put(path, row.object, true).ok_or_log(path, "Offline state")) tx.fail();
}

}  // namespace orvo
