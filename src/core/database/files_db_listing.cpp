// FilesDB changes that touch many rows at once: moving a folder's subtree, marking deletions, replacing a
// temporary id, and offline marks; and the bookkeeping of listings in flight (applying one is in
// files_db_listing_pages.cpp). Each multi-row change is one transaction, and none of them loses a row that
// still has a local change to send.
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/database/files_db_sql.h"

namespace orvo {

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

std::vector<std::string> FilesDB::take_new_versions() {
    std::lock_guard lock(files_mutex);
    return std::exchange(new_versions_, {});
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
    // Re-key the moved rows in memory, keeping their in-memory values: all are taken out first, then put
    // back in order under the new prefix (which keeps their order), each right after the one before.
    std::vector<std::remove_reference_t<decltype(map)>::node_type> moved;
    for (auto it = map.lower_bound(old_prefix);
         it != map.end() && it->first.compare(0, old_prefix.size(), old_prefix) == 0;) {
        auto node = map.extract(it++);
        node.key().replace(0, old_prefix.size(), new_prefix);
        node.mapped().path_is_key();
        moved.push_back(std::move(node));
    }
    auto hint = moved.empty() ? map.end() : map.lower_bound(moved.front().key());
    for (auto& node : moved) {
        if (&map == &files_map_) index_for_queue(node.key(), node.mapped());
        auto at = map.insert(hint, std::move(node));
        if (!node.empty()) {
            LOG_HTTP(WARNING) << "Rename dir replaces pending row " << at->first;
            at->second = std::move(node.mapped());
        }
        hint = std::next(at);
    }
    // Files open below the folder follow it; one still open below the target (of an entry deleted there) no
    // longer answers for its path.
    std::lock_guard open_lock(open_files_mutex);
    for (auto it = open_by_path_.lower_bound(new_prefix);
         it != open_by_path_.end() && it->first.compare(0, new_prefix.size(), new_prefix) == 0;) {
        open_paths_[it->second.get()].clear();
        it = open_by_path_.erase(it);
    }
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
        RepoObject row = it->second.unpack(path);
        row.dirty = now;
        row.deleted = 1;
        // Its cache file went with the name (handles still open read their own descriptor): the cache no
        // longer holds it, and it takes no room while the deletion waits to be sent.
        row.cached_size = 0;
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
    st.bind(1, now).bind(2, path);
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
    // The rows that name the id, found through the table's indexes: a walk through every row of the map
    // for each file uploaded cost more than the upload itself on a large drive.
    std::vector<std::string> naming;
    {
        SqlStmt st(*this,
                   "select path from FILES where id = ? union select path from FILES where parent_id = ?",
                   table);
        st.bind(1, old_id).bind(2, old_id);
        while (st.step() == SQLITE_ROW)
            if (const auto* text = sqlite3_column_text(st.get(), 0))
                naming.emplace_back(reinterpret_cast<const char*>(text),
                                    static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
    }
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
    auto& map = table_map(table);
    for (const std::string& path : naming) {
        auto it = map.find(path);
        if (it == map.end()) continue;
        if (it->second.id == old_id) it->second.id = new_id;
        if (it->second.parent_id == old_id) it->second.parent_id = new_id;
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
