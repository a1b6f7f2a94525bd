// Pending renames of FilesDB: where the entry of a rename not yet carried out still is on the service, which
// old paths a pending rename has still to leave, and how a pending rename gives way when its entry gets new
// content, its old path gets a new entry, or the entry is replaced or deleted before the rename was sent.
//
// A pending rename is a row at the new path with operation "rename", whose old path holds a "rename_src"
// placeholder with the same id, or with operation "rename_from:" followed by the old path, when a new entry
// has taken the old path (the placeholder is gone then). Nothing is created or moved onto an old path
// before the rename has left it on the service, so the service never renames the new entry instead of the
// old one. Every function here takes files_mutex itself (it is recursive).
#include <algorithm>
#include <cctype>

#include "common/helpers.h"
#include "common/log.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_rules.h"

namespace orvo {

namespace {

constexpr const char* kRenameFromTag = "rename_from";
// The old path follows "rename_from" and one separating character.
constexpr size_t kRenameFromPathAt = 12;
constexpr const char* kUnlinkFromTag = "unlink_from";
// The deletion of an entry that a pending rename replaces on the service: sent only when that rename no
// longer goes there (the rename itself replaces it).
constexpr const char* kUnlinkOverTag = "unlink_over";
// The old path follows either tag and one separating character.
constexpr size_t kUnlinkFromPathAt = 12;

}  // namespace

bool FilesDB::is_rename_op(const std::string& operation) {
    return operation == "rename" || starts_with(operation, kRenameFromTag);
}

std::string FilesDB::rename_from_op(const std::string& old_path) {
    return std::string(kRenameFromTag) + ":" + old_path;
}

std::string FilesDB::rename_origin(const RepoObject& row) {
    if (starts_with(row.operation, kRenameFromTag))
        return row.operation.size() > kRenameFromPathAt ? row.operation.substr(kRenameFromPathAt)
                                                        : std::string();
    if (row.operation == "rename") return find_rename_src(row.id).first;
    return {};
}

bool FilesDB::is_replaced_version(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    constexpr size_t kHex = 8;
    const std::string tag = ".orvo-";
    if (name.size() < 1 + tag.size() + kHex || name[0] != '.') return false;
    if (name.compare(name.size() - kHex - tag.size(), tag.size(), tag) != 0) return false;
    return std::all_of(name.end() - kHex, name.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool FilesDB::is_unlink_op(const std::string& operation) { return is_unlink_op(std::string_view(operation)); }

bool FilesDB::is_unlink_op(const PackedString& operation) { return is_unlink_op(operation.view()); }

bool FilesDB::is_unlink_op(std::string_view operation) {
    return operation == "unlink" || operation.starts_with(kUnlinkFromTag) ||
           operation.starts_with(kUnlinkOverTag);
}

std::string FilesDB::unlink_from_op(const std::string& service_path) {
    return std::string(kUnlinkFromTag) + ":" + service_path;
}

std::string FilesDB::unlink_over_op(const std::string& service_path) {
    return std::string(kUnlinkOverTag) + ":" + service_path;
}

std::string FilesDB::unlink_target(const std::string& path, const RepoObject& row) {
    if ((starts_with(row.operation, kUnlinkFromTag) || starts_with(row.operation, kUnlinkOverTag)) &&
        row.operation.size() > kUnlinkFromPathAt)
        return row.operation.substr(kUnlinkFromPathAt);
    return path;
}

bool FilesDB::known_to_service(const RepoObject& row) {
    if (is_temp_upload_name(row.id)) return false;
    Connection* conn = connection();
    return !row.id.empty() || (conn && !conn->uses_ids.load());
}

bool FilesDB::replaced_by_rename(const std::string& path, const RepoObject& row) {
    std::lock_guard lock(files_mutex);
    if (!starts_with(row.operation, kUnlinkOverTag)) return false;
    const std::string target = unlink_target(path, row);
    return for_each_operation_row([&](const std::string& p, const StoredRow& other) {
        return other.dirty != 0 && is_rename_op(other.operation) &&
               (p == target || service_path(p) == target);
    });
}

void FilesDB::drop_replaced(const std::string& service_target) {
    std::lock_guard lock(files_mutex);
    const std::string op = unlink_over_op(service_target);
    std::vector<std::string> rows;
    for_each_named_operation_row([&](const std::string& p, const StoredRow& row) {
        if (row.operation == op) rows.push_back(p);
        return false;
    });
    for (const auto& p : rows) {
        LOG_HTTP(INFO) << "The rename onto " << service_target << " replaced the entry there";
        remove(p, "FILES");
    }
}

bool FilesDB::set_deletion_aside(const std::string& path, bool replaced_by_rename) {
    std::lock_guard lock(files_mutex);
    FileLookup at = get(path);
    if (!at.found || !at.object.deleted || !is_unlink_op(at.object.operation) || !known_to_service(at.object))
        return true;
    // The deletions below a folder go aside with it: what the folder holds on the service stays known to
    // the drive (a folder's deletion checks that it takes nothing the drive never listed), and they go
    // first, to the paths the service has them at.
    std::vector<std::pair<std::string, RepoObject>> below;
    if (at.object.isdir == 1) {
        const std::string prefix = path + "/";
        for (auto it = files_map_.lower_bound(prefix);
             it != files_map_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            if (it->second.deleted && is_unlink_op(it->second.operation))
                below.emplace_back(it->first, it->second.unpack(it->first));
    }
    std::string aside;
    if (!put_deletion_aside(path, at.object, deletion_target(path, at.object), &aside, replaced_by_rename))
        return false;
    for (auto& [child, row] : below) {
        RepoObject moved = row;
        moved.path = aside + child.substr(path.size());
        moved.operation = unlink_from_op(deletion_target(child, row));
        if (!put(moved.path, moved, true).ok_or_log(child, "Deleting")) return false;
        remove(child, "FILES");
    }
    return true;
}

bool FilesDB::put_deletion_aside(const std::string& path, RepoObject gone, const std::string& on_service,
                                 std::string* aside, bool replaced_by_rename) {
    std::lock_guard lock(files_mutex);
    const auto slash = path.rfind('/');
    gone.name = ".orvo-deleted-" + to_lower(random_hex_string(12));
    gone.path = path.substr(0, slash == std::string::npos ? 0 : slash) + "/" + gone.name;
    gone.deleted = 1;
    gone.dirty = now_seconds();
    gone.operation = replaced_by_rename ? unlink_over_op(on_service) : unlink_from_op(on_service);
    if (aside) *aside = gone.path;
    return put(gone.path, gone, true).ok_or_log(path, "Deleting");
}

bool FilesDB::delete_replaced(const std::string& path, bool rename_replaces) {
    std::lock_guard lock(files_mutex);
    FileLookup at = get(path);
    if (!at.found) return true;
    if (at.object.deleted) return set_deletion_aside(path);
    // A pending rename's entry leaves its old path with release_origin; a new entry is not there yet.
    if (is_rename_op(at.object.operation) || at.object.operation == "rename_src" ||
        !known_to_service(at.object))
        return true;
    RepoObject gone = at.object;
    gone.deleted = 1;
    gone.dirty = now_seconds();
    const std::string on_service = service_path(path);
    gone.operation = on_service == path ? std::string("unlink") : unlink_from_op(on_service);
    return put(path, gone, true).ok_or_log(path, "Replacing") && set_deletion_aside(path, rename_replaces);
}

bool FilesDB::rename_leaves(const std::string& path, bool replacing) {
    std::lock_guard lock(files_mutex);
    const std::string op = rename_from_op(path);
    const std::string unlink_op = unlink_from_op(path);
    const std::string over_op = unlink_over_op(path);
    if (for_each_named_operation_row([&](const std::string&, const StoredRow& row) {
            return row.operation == op || row.operation == unlink_op ||
                   (!replacing && row.operation == over_op);
        }))
        return true;
    FileLookup at = get(path);
    return (at.found && at.object.operation == "rename_src") || !leaving_in_other_case(path, false).empty();
}

bool FilesDB::deletion_leaves(const std::string& path) {
    std::lock_guard lock(files_mutex);
    const std::string op = unlink_from_op(path);
    if (for_each_named_operation_row(
            [&](const std::string&, const StoredRow& row) { return row.operation == op; }))
        return true;
    FileLookup at = get(path);
    return at.found && at.object.deleted && at.object.operation == "unlink";
}

std::string FilesDB::leaving_rename(const std::string& path) {
    std::lock_guard lock(files_mutex);
    const std::string op = rename_from_op(path);
    std::string leaver;
    if (for_each_named_operation_row([&](const std::string& p, const StoredRow& row) {
            if (row.operation != op) return false;
            leaver = p;
            return true;
        }))
        return leaver;
    FileLookup at = get(path);
    if (at.found && at.object.operation == "rename_src") return find_pending_rename(at.object.id).first;
    return leaving_in_other_case(path, true);
}

std::string FilesDB::leaving_in_other_case(const std::string& path, bool renames_only) {
    std::lock_guard lock(files_mutex);
    Connection* conn = connection();
    if (!conn || !conn->features().case_insensitive) return {};
    std::string found;
    for_each_operation_row([&](const std::string& p, const StoredRow& row) {
        std::string origin;  // where the entry is on the service until its change is sent
        if (starts_with(row.operation.view(), kRenameFromTag) || row.operation == "rename_src")
            origin = row.operation == "rename_src" ? p : rename_origin(row.unpack(p));
        else if (!renames_only && row.deleted && is_unlink_op(row.operation))
            origin = unlink_target(p, row.unpack(p));
        if (origin.empty() || origin == path || !same_name(*conn, origin, path)) return false;
        const std::string leaver = row.operation == "rename_src" ? find_pending_rename(row.id).first : p;
        if (leaver == path) return false;  // path's own entry, renamed in case only
        found = leaver;
        return !leaver.empty();
    });
    return found;
}

bool FilesDB::renames_wait_in_ring(const std::string& path) {
    std::lock_guard lock(files_mutex);
    std::string at = path;
    for (size_t hops = 0; hops <= files_map_.size(); ++hops) {
        at = leaving_rename(at);
        if (at.empty()) return false;
        if (at == path) return true;
    }
    return false;
}

bool FilesDB::leaves_into(const std::string& path) {
    std::lock_guard lock(files_mutex);
    const std::string leaver = leaving_rename(path);
    return !leaver.empty() && starts_with(leaver, path + "/");
}

bool FilesDB::rename_now_leaves(const std::string& from, const std::string& to) {
    std::lock_guard lock(files_mutex);
    const std::string op = rename_from_op(from);
    std::string path;
    RepoObject moved;
    if (for_each_named_operation_row([&](const std::string& p, const StoredRow& row) {
            if (row.operation != op) return false;
            path = p;
            moved = row.unpack(p);
            return true;
        })) {
        moved.operation = rename_from_op(to);
        put(path, moved, true).ok_or_log(path, "Renaming");
        return true;
    }
    // The rename of a placeholder's entry, or one naming the path in another case: it starts from the new
    // path, and the placeholder has nothing left to stand for.
    const std::string leaver = leaving_rename(from);
    FileLookup row = leaver.empty() ? FileLookup{} : get(leaver);
    if (!row.found) return false;
    const std::string origin = rename_origin(row.object);
    if (FileLookup placeholder = origin.empty() ? FileLookup{} : get(origin);
        placeholder.found && placeholder.object.operation == "rename_src" &&
        placeholder.object.id == row.object.id)
        remove(origin);
    row.object.operation = rename_from_op(to);
    put(leaver, row.object, true).ok_or_log(leaver, "Renaming");
    return true;
}

void FilesDB::displace_placeholder(const std::string& path, const RepoObject& placeholder) {
    std::lock_guard lock(files_mutex);
    auto [renamed_path, renamed] = find_pending_rename(placeholder.id);
    if (renamed_path.empty()) return;
    renamed.operation = rename_from_op(service_path(path));
    put(renamed_path, renamed, true).ok_or_log(renamed_path, "Renaming");
}

void FilesDB::release_origin(const RepoObject& row) {
    std::lock_guard lock(files_mutex);
    const std::string origin = rename_origin(row);
    if (origin.empty()) return;
    FileLookup at = get(origin);
    const RepoObject& old = at.object;
    if (at.found && old.operation == "rename_src" && old.id == row.id) {
        RepoObject gone = old;
        const std::string on_service = service_path(origin);
        gone.operation = on_service == origin ? std::string("unlink") : unlink_from_op(on_service);
        gone.deleted = 1;
        gone.dirty = now_seconds();
        put(origin, gone, true).ok_or_log(origin, "Renaming");
        return;
    }
    const bool on_service = !is_temp_upload_name(row.id);
    if (at.found && old.operation == "write" && is_temp_upload_name(old.id) && on_service &&
        !row.id.empty() && (old.isdir == 1) == (row.isdir == 1)) {
        // The new entry at the old path is uploaded over the service's entry there: over the version of it
        // the drive knew, and only that one.
        update_temp_id(old.id, row.id, old, "FILES");
        if (FileLookup now = get(origin);
            now.found && now.object.id == row.id && now.object.etag != row.etag) {
            now.object.etag = row.etag;
            put(origin, now.object, true).ok_or_log(origin, "Renaming");
        }
        return;
    }
    // Nothing takes the service's entry at the old path any more: a new entry of the other kind, or one that
    // is still to move there, waits for its deletion; a new entry that went again left nothing.
    const bool taken_by_other = at.found && old.id != row.id && old.operation != "rename_src" &&
                                !(old.deleted && !is_temp_upload_name(old.id));
    if (on_service && (!at.found || taken_by_other)) {
        RepoObject gone = row;
        gone.cache_file.clear();
        // "rename_from" names the service's path already; a placeholder's path is a local one.
        put_deletion_aside(origin, gone, row.operation == "rename" ? service_path(origin) : origin);
    }
}

void FilesDB::rename_becomes_write(RepoObject& row) {
    std::lock_guard lock(files_mutex);
    release_origin(row);
    LOG_HTTP(INFO) << "Pending rename of " << row.path << " is sent as an upload: its content changed";
    row.operation = "write";
    row.id = new_temp_id();
}

}  // namespace orvo
