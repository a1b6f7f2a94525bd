// Where an entry is on the service while changes to it are still to be sent, and the order this imposes on
// the queue: an entry below a folder whose rename is not sent yet is still under the folder's old path there;
// a folder's deletion (recursive on most services) waits until nothing below it on the service has a change
// still to be sent, so that it never takes an entry a pending rename moves away, or one whose own deletion
// would then fail; and when the service has carried a rename out, the changes still aimed at the old path
// follow the entry to the new one. Every function here takes files_mutex itself (it is recursive).
#include <set>

#include "common/helpers.h"
#include "common/log.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"

namespace orvo {

namespace {

constexpr const char* kRenameFrom = "rename_from:";
constexpr const char* kUnlinkFrom = "unlink_from:";
constexpr const char* kUnlinkOver = "unlink_over:";

// The service path a "rename_from:" or "unlink_from:" operation names ("" for any other operation).
std::string named_service_path(const std::string& operation) {
    for (const char* tag : {kRenameFrom, kUnlinkFrom, kUnlinkOver})
        if (starts_with(operation, tag)) return operation.substr(std::string(tag).size());
    return {};
}

bool at_or_below(const std::string& path, const std::string& folder) {
    return path == folder || starts_with(path, folder + "/");
}

}  // namespace

std::string FilesDB::service_path(const std::string& path) {
    std::lock_guard lock(files_mutex);
    std::string out = path;
    // Each hop replaces a renamed folder's new path by its old one; the old one may lie in a folder whose
    // rename is pending too. Bounded by the depth of the path.
    for (size_t guard = 0; guard < 64; ++guard) {
        bool moved = false;
        for (std::string folder = queue::parent_of(out); !folder.empty(); folder = queue::parent_of(folder)) {
            FileLookup row = get(folder);
            if (!row.found || row.object.dirty <= 0 || !row.object.isdir ||
                !is_rename_op(row.object.operation))
                continue;
            const std::string origin = rename_origin(row.object);
            if (origin.empty() || origin == folder) break;
            out = origin + out.substr(folder.size());
            // "rename_from" names the service's path itself; a placeholder's path may be below another
            // folder whose rename is pending.
            moved = row.object.operation == "rename";
            break;
        }
        if (!moved) break;
    }
    return out;
}

std::string FilesDB::service_folder(const std::string& folder) {
    std::lock_guard lock(files_mutex);
    FileLookup row = get(folder);
    if (row.found && row.object.isdir && row.object.dirty > 0) return service_location(folder, row.object);
    return service_path(folder);
}

std::string FilesDB::service_location(const std::string& path, const RepoObject& row) {
    std::lock_guard lock(files_mutex);
    if (!is_rename_op(row.operation)) return service_path(path);
    const std::string origin = rename_origin(row);
    if (origin.empty()) return path;
    // "rename_from" names the service's path itself; a placeholder may be below a folder renamed too.
    return row.operation == "rename" ? service_path(origin) : origin;
}

std::string FilesDB::deletion_target(const std::string& path, const RepoObject& row) {
    // A plain deletion moved with its folder, whose rename is not sent yet, is still at the old path there.
    return row.operation == "unlink" ? service_path(path) : unlink_target(path, row);
}

bool FilesDB::deletion_waits(const std::string& path, const RepoObject& row) {
    std::lock_guard lock(files_mutex);
    if (!row.isdir || !is_unlink_op(row.operation)) return false;
    const std::string target = deletion_target(path, row);
    const std::string prefix = folder_prefix(target);
    if (target.empty()) return false;
    // A new entry holds the folder's path here: the rows below it are its own, and wait for this deletion.
    FileLookup here = get(target);
    const bool replaced = here.found && !here.object.deleted && here.object.id != row.id;
    for (auto it = files_map_.lower_bound(prefix);
         !replaced && it != files_map_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (has_pending_change(it->second) && it->second.dirty >= 0) return true;  // not failed for good
    // A pending rename or deletion aimed at an entry below it on the service, from a row kept elsewhere.
    return for_each_named_operation_row([&](const std::string&, const StoredRow& other) {
        const std::string named = named_service_path(other.operation);
        return !named.empty() && starts_with(named, prefix);
    });
}

void FilesDB::pin_below(const std::string& folder) {
    std::lock_guard lock(files_mutex);
    const std::string prefix = folder_prefix(folder);
    std::vector<std::pair<std::string, RepoObject>> rows;
    for (auto it = files_map_.lower_bound(prefix);
         it != files_map_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        if (it->second.operation == "rename_src" || it->second.operation == "unlink")
            rows.emplace_back(it->first, it->second.unpack(it->first));
    for (auto& [p, row] : rows) {
        const std::string on_service = service_path(p);
        if (row.operation == "unlink") {
            if (on_service == p) continue;
            row.operation = unlink_from_op(on_service);
            put(p, row, true).ok_or_log(p, "Deleting");
            continue;
        }
        // The placeholder's rename may name its old path itself already (the renamed entry was renamed on).
        auto [renamed_path, renamed] = find_rename_of(row.id);
        if (renamed_path.empty()) {
            placeholder_becomes_deletion(p, row);
            continue;
        }
        renamed.operation = rename_from_op(on_service);
        put(renamed_path, renamed, true).ok_or_log(renamed_path, "Renaming");
        remove(p);
    }
}

bool FilesDB::rename_under_way(const std::string& folder) {
    std::lock_guard lock(ops_in_progress_mutex);
    for (std::string at = folder; !at.empty(); at = queue::parent_of(at))
        if (auto it = ops_in_progress.find(at);
            it != ops_in_progress.end() && is_rename_op(it->second.operation))
            return true;
    return false;
}

void FilesDB::placeholder_becomes_deletion(const std::string& path, RepoObject placeholder) {
    std::lock_guard lock(files_mutex);
    const std::string on_service = service_path(path);
    LOG_HTTP(WARNING) << "The rename that left " << path << " behind is gone: " << on_service
                      << " is deleted on the service";
    placeholder.operation = on_service == path ? std::string("unlink") : unlink_from_op(on_service);
    placeholder.deleted = 1;
    if (placeholder.dirty <= 0) placeholder.dirty = now_seconds();
    put(path, placeholder, true).ok_or_log(path, "Deleting");
}

size_t FilesDB::settle_lost_placeholders(const std::vector<QueueRow>& rows) {
    std::set<std::string> renamed;  // ids of the queue's pending renames
    std::vector<std::string> candidates;
    for (const auto& [path, row] : rows) {
        if (is_pending_rename(*row))
            renamed.insert(row->id.str());
        else if (row->operation == "rename_src")
            candidates.push_back(*path);
    }
    size_t settled = 0;
    // Only a placeholder below a folder to be deleted holds anything back (the folder's deletion waits for
    // every change below it).
    auto below_deletion = [&](const std::string& path) {
        for (std::string up = queue::parent_of(path); !up.empty(); up = queue::parent_of(up)) {
            FileLookup folder = get(up);
            if (folder.found && folder.object.deleted && is_unlink_op(folder.object.operation)) return true;
        }
        return false;
    };
    for (const std::string& path : candidates) {
        FileLookup at = get(path);
        if (!at.found || at.object.operation != "rename_src" || renamed.count(at.object.id)) continue;
        if (!below_deletion(path)) continue;
        if (!find_rename_of(at.object.id).first.empty()) continue;  // a rename the queue holds back
        placeholder_becomes_deletion(path, at.object);
        ++settled;
    }
    return settled;
}

std::set<std::string> FilesDB::paths_left_behind(const std::string& prefix) {
    std::lock_guard lock(files_mutex);
    std::set<std::string> out;
    for_each_named_operation_row([&](const std::string&, const StoredRow& row) {
        const std::string named = named_service_path(row.operation);
        if (!named.empty() && starts_with(named, prefix)) out.insert(named);
        return false;
    });
    return out;
}

void FilesDB::service_moved(const std::string& from, const std::string& to) {
    std::lock_guard lock(files_mutex);
    if (from.empty() || from == to) return;
    std::vector<std::pair<std::string, RepoObject>> changed;
    for_each_named_operation_row([&](const std::string& p, const StoredRow& row) {
        const std::string named = named_service_path(row.operation);
        if (named.empty() || !at_or_below(named, from)) return false;
        RepoObject moved = row.unpack(p);
        const std::string tag = row.operation.substr(0, row.operation.size() - named.size());
        moved.operation = tag + to + named.substr(from.size());
        changed.emplace_back(p, std::move(moved));
        return false;
    });
    for (auto& [p, row] : changed) {
        LOG_HTTP(INFO) << "Pending change of " << p << " follows " << from << " to " << to;
        put(p, std::move(row), true).ok_or_log(p, "Renaming");
    }
}

}  // namespace orvo
