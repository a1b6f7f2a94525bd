// Applying a remote folder listing to the tables, page by page as the service hands it over: every entry the
// listing shows is stored (keeping what the drive knows of the same version: its cache file, its offline
// mark), and once the whole listing came, the children it no longer shows are removed. Rows with a local
// change still to be sent win over the listing until the change is sent.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/connection.h"
#include "connections/formats/listed_names.h"
#include "core/database/files_db.h"

namespace orvo {

namespace {

bool is_owner_name(const std::string& name) { return name.size() >= 2 && name.compare(0, 2, "~$") == 0; }

// Whether the owner file named owner locks the entry named name ("~$" + name, or equal after two characters).
bool owner_locks(const std::string& owner, const std::string& name) {
    std::string x = owner.substr(2);
    return name == x || (name.size() >= 3 && name.substr(2) == x);
}

bool locked_by_any(const std::set<std::string>& owners, const std::string& name) {
    return std::any_of(owners.begin(), owners.end(),
                       [&](const std::string& o) { return owner_locks(o, name); });
}

// Drops entries that could not be stored as children of the folder: names that cannot be shown (a listing
// handed over by a caller other than the connection's own) and repeated names.
void drop_unsafe_entries(const std::string& folder, std::vector<RepoObject>& listing) {
    leave_out_unshowable(folder, listing);
    std::set<std::string> seen;
    std::erase_if(listing, [&](const RepoObject& e) {
        if (!seen.insert(e.name).second) {
            LOG_HTTP(WARNING) << "Listing of '" << folder << "' names '" << e.name
                              << "' twice; the repeat is skipped";
            return true;
        }
        return false;
    });
}

// Whether two version tags may name the same version: unknown on either side, or equal once a weak mark is
// set aside (a server marks a tag weak while the file's time is too recent to tell versions apart: WebDAV's
// answer right after an upload, then strong in the listings after it).
bool same_tag(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return true;
    auto strong = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
    return strong(a) == strong(b);
}

uint64_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Sets the flag for the life of the object.
struct FlagScope {
    bool& flag;
    explicit FlagScope(bool& f) : flag(f) { flag = true; }
    ~FlagScope() { flag = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;
};

}  // namespace

void FilesDB::put_listing(const std::string& folder, Listing listing, uint64_t stamp) {
    PagedListing paged(*this, folder, stamp);
    if (paged.add(listing)) paged.finish();
}

FilesDB::PagedListing::PagedListing(FilesDB& db, const std::string& folder, uint64_t stamp,
                                    const std::string& service_folder)
    : db_(db), folder_(folder == "/" ? std::string() : folder), prefix_(folder_ + "/"), stamp_(stamp) {
    const std::string at = service_folder == "/" ? std::string() : service_folder;
    if (!at.empty() && at != folder_) service_prefix_ = at + "/";
    Connection* conn = db_.connection();
    keep_close_mtimes_ = conn && conn->preserves_mtime.load() == 0;
    ids_tell_items_apart_ = conn && conn->uses_ids.load() != 0;
}

bool FilesDB::PagedListing::listed(const std::string& name) const {
    return std::binary_search(seen_.begin(), seen_.end(), name_hash(name));
}

bool FilesDB::PagedListing::held_here() {
    // The full check walks every row: it is made at the first page, at the end, and again only when a path
    // above changed here meanwhile.
    bool full = !checked_above_;
    for (std::string p = folder_; !p.empty() && !full;) {
        full = db_.changed_since(p, checked_at_);
        const size_t slash = p.rfind('/');
        p.resize(slash == std::string::npos ? 0 : slash);
    }
    if (!full) return false;
    checked_above_ = true;
    checked_at_ = db_.change_seq_;
    if (!service_prefix_.empty()) {
        // Listed where the service still has the folder: the pages hold while the folder's entries are
        // still there and to be moved here (the folder not renamed again, its rename not dropped).
        FileLookup here = db_.get(folder_);
        if (!here.found || here.object.deleted || db_.service_folder(folder_) + "/" != service_prefix_)
            return true;
        for (std::string p = folder_; !p.empty();) {
            if (db_.rename_leaves(p)) return true;
            const size_t slash = p.rfind('/');
            p.resize(slash == std::string::npos ? 0 : slash);
        }
        return false;
    }
    // At or below a folder whose rename is still to be sent, the service shows what the new path held
    // before (nothing, on an object store): the rows stay as they are until the rename has been sent. At
    // or below a path a pending rename or deletion still has to leave, it shows the entry going away.
    for (std::string p = folder_; !p.empty();) {
        FileLookup above = db_.get(p);
        if (above.found &&
            (above.object.operation == "rename" || starts_with(above.object.operation, "rename_from")))
            return true;
        if (db_.rename_leaves(p)) return true;
        const size_t slash = p.rfind('/');
        p.resize(slash == std::string::npos ? 0 : slash);
    }
    return false;
}

bool FilesDB::PagedListing::add(Listing& page) {
    drop_unsafe_entries(folder_, page);
    std::lock_guard lock(db_.files_mutex);
    if (held_ || (held_ = held_here())) {
        page.clear();
        return false;
    }
    if (pages_++ == 0) {
        if (service_prefix_.empty()) {
            left_behind_ = db_.paths_left_behind(prefix_);
        } else {
            // Named at the service's paths: each stands for the path its entry has here.
            for (const std::string& p : db_.paths_left_behind(service_prefix_))
                left_behind_.insert(prefix_ + p.substr(service_prefix_.size()));
        }
    }

    // Owner files ("~$" + document name) lock their document while they exist, unless created here (0444).
    for (const auto& g : page) {
        if (!is_owner_name(g.name)) continue;
        owners_.insert(g.name);
        FileLookup own = db_.get(prefix_ + g.name);
        if (!own.found || own.object.permissions != 0444) foreign_owners_.insert(g.name);
    }
    for (const auto& g : foreign_owners_) {
        for (auto& k : page) {
            if (owner_locks(g, k.name))
                k.permissions = 0555;
            else if (!k.isdir && k.permissions == 0)
                k.permissions = 0755;
        }
    }

    FlagScope applying(db_.applying_listing_);
    Transaction tx(db_);
    for (auto& j : page) {
        std::string path = prefix_ + j.name;
        seen_.push_back(name_hash(j.name));
        // Changed here (stored, uploaded, removed) after the listing was asked for: the row is newer.
        if (db_.changed_since(path, stamp_)) continue;
        // An entry a pending rename or deletion takes away is not shown again.
        if (left_behind_.count(path)) continue;
        if (!service_prefix_.empty()) {
            // Where the service has it, a row of a pending change (a rename's placeholder) stands for it.
            FileLookup there = db_.get(service_prefix_ + j.name);
            if (there.found && has_pending_change(there.object)) continue;
        }
        FileLookup row = db_.get(path);
        if (row.found) j.last_poll = row.object.last_poll;
        if (row.found && has_pending_change(row.object)) continue;  // the local change wins until it is sent
        if (row.found) {
            const RepoObject& r = row.object;
            if (r.permissions != 0555 && j.permissions != 0555) {
                j.permissions = r.permissions;
            } else if (!locked_by_any(owners_, j.name) && !j.isdir) {
                j.permissions = 0755;
            }
            if (keep_close_mtimes_ && j.mtime <= static_cast<int64_t>(r.mtime) + 30) j.mtime = r.mtime;
            // Another version: a new size or time, or another tag where the service gives one (a change
            // that keeps size and time shows only there), or another item where ids tell items apart (a
            // file replaced by another of the same name, size and time).
            const bool same_item = !ids_tell_items_apart_ || j.id.empty() || r.id.empty() || j.id == r.id;
            const bool same_version =
                same_item && j.size == r.size && j.mtime == r.mtime && same_tag(j.etag, r.etag);
            if (same_version) {
                j.download_url = r.download_url;
                j.sync_state = r.sync_state;
                j.cache_file = r.cache_file;
                j.cached_size = r.cached_size;
            } else {
                j.cache_file.clear();
                j.cached_size = 0;
                if (!j.isdir) db_.new_versions_.push_back(path);
                // The old copy is stale and nothing refers to it any more: free its space unless it is open.
                if (!r.cache_file.empty() && !db_.get_fd_by_path(path)) {
                    std::lock_guard io(db_.cache_io_mutex);
                    ::unlink(db_.full_cache_path(r.cache_file).c_str());
                }
            }
        }
        j.path = path;
        // A refused row keeps what memory had; the next listing of the folder tries again.
        db_.put(path, std::move(j), true).ok_or_log(path, "Listing");
    }
    entries_ += page.size();
    page.clear();
    return true;
}

void FilesDB::PagedListing::recheck_owner_locks() {
    std::vector<std::pair<std::string, RepoObject>> changed;
    for (auto it = db_.files_map_.lower_bound(prefix_);
         it != db_.files_map_.end() && it->first.compare(0, prefix_.size(), prefix_) == 0; ++it) {
        const std::string name = it->first.substr(prefix_.size());
        if (name.empty() || name.find('/') != std::string::npos || !listed(name)) continue;
        const StoredRow& r = it->second;
        if (has_pending_change(r) || db_.changed_since(it->first, stamp_) || left_behind_.count(it->first))
            continue;
        int32_t permissions = r.permissions;
        if (locked_by_any(foreign_owners_, name))
            permissions = 0555;
        else if (!r.isdir && permissions == 0)
            permissions = 0755;
        if (permissions == r.permissions) continue;
        RepoObject row = r.unpack(it->first);
        row.permissions = permissions;
        changed.emplace_back(it->first, std::move(row));
    }
    for (auto& [path, row] : changed) db_.put(path, std::move(row), true).ok_or_log(path, "Listing");
}

void FilesDB::PagedListing::finish() {
    std::sort(seen_.begin(), seen_.end());
    std::lock_guard lock(db_.files_mutex);
    checked_above_ = false;  // a rename above may have been queued while the pages came
    if (held_ || (held_ = held_here())) return;
    FlagScope applying(db_.applying_listing_);
    Transaction tx(db_);
    // An entry of an early page locked by an owner file that came on a later one.
    if (pages_ > 1 && !foreign_owners_.empty()) recheck_owner_locks();
    // Listed where the service still has the folder: its rename, being sent, may have moved entries the
    // pages did not show. The listing after the rename removes what is gone.
    if (!service_prefix_.empty()) return;

    // Children the listing no longer shows are gone on the remote side, unless they carry a local change.
    std::set<std::string> children;
    auto unseen = [&](std::string path) {
        if (!listed(path.substr(prefix_.size()))) children.insert(std::move(path));
    };
    db_.for_each_child_path(prefix_, "FILES", unseen);
    for (auto it = db_.files_map_.lower_bound(prefix_);
         it != db_.files_map_.end() && it->first.compare(0, prefix_.size(), prefix_) == 0; ++it)
        if (it->first.find('/', prefix_.size()) == std::string::npos) unseen(it->first);
    for (const auto& path : children) {
        if (path == "/" || db_.changed_since(path, stamp_)) continue;
        FileLookup row = db_.get(path);
        if (row.found && (has_pending_change(row.object) || db_.held_by_writer(path))) continue;
        if (!row.found) {
            auto db_rows = db_.query_rows("select * from FILES where path = ?", "FILES", {path});
            if (!db_rows.empty() && has_pending_change(db_rows.front().second)) continue;
        }
        std::string below = path + "/";
        if (db_.kept_below(below)) {
            db_.remove_subtree(path, "FILES", true);  // keep the folder for the changes waiting inside it
            continue;
        }
        db_.remove_subtree(path, "FILES");
        db_.remove(path, "FILES");
    }
}

}  // namespace orvo
