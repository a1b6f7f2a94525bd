// WorkingCopy: mkdir, rename (and move), rmdir and unlink. Each refuses what the backend or the drive's
// virtual folders cannot take, then rewrites the rows and leaves the remote work to the operation worker. A
// pending rename leaves a "rename_src" placeholder at the old path so that the worker can carry it out;
// deleting the renamed entry before then turns that placeholder into the deletion, so the source goes on the
// server too. With "syncRename" or "syncMkdir" set the remote call runs at once, on the caller's thread and
// outside every table lock, and its failure is the operation's result with nothing changed locally.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"
#include "core/queue/files_db_rules.h"
#include "core/working_copy/working_copy.h"

namespace orvo {

namespace {

bool is_virtual_folder(const RepoObject& row) { return row.id == "teamDrives" || row.id == "sharedWithMe"; }

// The object id written through the drive into the cache file's stream (empty when none).
std::string read_alt_stream_string(const std::string& file, const std::string& stream) {
    if (file.empty()) return {};
    std::string buf(4096, '\0');
    int64_t n = read_alt_stream(file, stream, buf.data(), buf.size());
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// The id the drive was told for a new file that replaces an existing one ("" when none usable).
std::string stream_object_id(FilesDB& db, const RepoObject& source) {
    if (!is_temp_upload_name(source.id) || source.cache_file.empty()) return {};
    std::string id = read_alt_stream_string(db.full_cache_path(source.cache_file), "com.corvimount.objectID");
    if (is_temp_upload_name(id) || id.size() <= 5) return {};
    LOG_HTTP(INFO) << "here I would set object id from xattr " << id;
    return id;
}

// A folder's remote id, the root's when it has none.
std::string folder_id(FilesDB& db, Connection& conn, const std::string& folder) {
    FileLookup row = db.get(db_key(folder));
    return row.found && !row.object.id.empty() ? row.object.id : conn.root_id();
}

}  // namespace

int WorkingCopy::refuse_change(const RepoObject& row) const {
    if (is_virtual_folder(row)) return -EACCES;
    if (row.permissions == 0700) return -EPERM;
    return 0;
}

int WorkingCopy::mkdir_(const std::string& path, uint16_t mode) {
    (void)mode;
    Connection* conn = connection();
    if (conn && !conn->is_valid_name(path)) return -EIO;
    FileLookup parent = files_db_->get(db_key(dirname(path)));
    if (!parent.found || parent.object.deleted) return -ENOENT;
    if (parent.object.isdir != 1) return -ENOTDIR;
    auto setting = settings_.find("syncMkdir");
    if (conn && setting != settings_.end() && setting->second == "true") {
        int r = mkdir_sync(path);
        if (r != kRefetch) return r;
    }
    CreateResult made = files_db_->create_fd(path, true);
    switch (made.outcome) {
        case CreateResult::Outcome::opened:
            files_db_->release_fd(made.handle);
            // The folder's quiet time is counted from its creation, to the millisecond.
            if (auto worker = files_db_->queue_worker) worker->note_change(path, files_db_->now_ms());
            return 0;
        case CreateResult::Outcome::bucket_name:
            tell_ui("CORVIMOUNT_MAKE_BUCKET");
            return -EAGAIN;
        case CreateResult::Outcome::failed:
            return made.error == EEXIST || made.error == ENOENT ? -made.error : -EACCES;
        case CreateResult::Outcome::refused:
            return -EPERM;  // the server forbade a synchronous creation
        default:
            return -EINVAL;
    }
}

// The synchronous folder creation: the remote call first, without a lock, then the row with the server's id.
// kRefetch when the folder cannot be created remotely yet (its parent is not on the server, or it would be a
// bucket): the queued creation takes it.
int WorkingCopy::mkdir_sync(const std::string& path) {
    Connection* conn = connection();
    const std::string parent_path = db_key(dirname(path));
    const std::string name = basename(path);
    RepoObject parent;
    {
        std::lock_guard lock(files_db_->files_mutex);
        FileLookup existing = files_db_->get(path);
        if (existing.found && existing.object.operation != "rename_src" &&
            !FilesDB::is_unlink_op(existing.object.operation))
            return -EEXIST;
        parent = files_db_->get(parent_path).object;
    }
    std::string parent_id = parent.id.empty() ? conn->root_id() : parent.id;
    bool bucket_level = std::count(path.begin(), path.end(), '/') == 1 && conn->features().bucket_based &&
                        conn->setting("remotePath").empty();
    if (parent_id == "sharedWithMe") return -EACCES;
    if (bucket_level || is_temp_upload_name(parent_id)) return kRefetch;
    const int32_t mtime = static_cast<int32_t>(now());
    conn->sleep_for_rate();
    ConnectionResult result = conn->mkdir(name, conn->uses_ids.load() ? parent_id : parent_path, mtime);
    if (!result.ok()) {
        const int error = error_for(result, "mkdir", path);
        return result.code == ConnectionResult::FORBIDDEN ? -EPERM : error;
    }
    conn->reset_sleep();
    RepoObject row;
    row.name = name;
    row.path = path;
    row.id = result.object.id.empty() ? path : result.object.id;
    row.parent_id = parent_id;
    row.isdir = 1;
    row.permissions = 0755;
    row.mtime = mtime;
    row.sync_state = parent.sync_state;
    return files_db_->put(path, row, true).ok_or_log(path, "Creating folder") ? 0 : -EIO;
}

int WorkingCopy::sync_rename(const RepoObject& src, const std::string& from, const std::string& to) {
    Connection* conn = connection();
    const std::string from_parent = folder_id(*files_db_, *conn, parent_of(from));
    const std::string to_parent = folder_id(*files_db_, *conn, parent_of(to));
    // A service that does not replace the entry at the new name, as the queue does it: the entry there
    // moves aside (first on a service that keeps both, after the refusal on one that refuses), the rename
    // takes its name and the entry aside is deleted; a rename that fails puts it back.
    std::optional<queue::ClearedName> cleared;
    auto clear_name = [&] {
        cleared.emplace(*files_db_, *conn, from, src.id, to, to_parent, src.isdir == 1);
        return cleared->ready();
    };
    auto not_cleared = [&] {
        return ConnectionResult(static_cast<ConnectionResult::ResultCode>(cleared->code()));
    };
    const RenameOver over = conn->features().rename_over;
    if (over == RenameOver::duplicates && !clear_name()) return error_for(not_cleared(), "rename", from);
    for (uint32_t attempt = 0; attempt < 3; ++attempt) {
        conn->sleep_for_rate();
        ConnectionResult result = conn->rename(from, src.id, from_parent, to, to_parent, src.isdir == 1);
        if (result.ok()) {
            conn->reset_sleep();
            // The entry moved aside whose deletion the service refused is deleted later, as the queue does.
            if (cleared)
                if (std::optional<RepoObject> left = cleared->commit())
                    queue::replaced_version_left(*files_db_, to, *left);
            return 0;
        }
        if (result.code == ConnectionResult::CONFLICT && over == RenameOver::refused && !cleared) {
            if (!clear_name()) {
                result = not_cleared();
            } else if (cleared->moved()) {
                continue;  // the name is free now
            }
        }
        switch (result.code) {
            case ConnectionResult::NOT_FOUND:
            case ConnectionResult::CONFLICT:
            case ConnectionResult::FORBIDDEN:
            case ConnectionResult::LOCKED:
                return error_for(result, "rename", from);
            default:
                LOG_HTTP(WARNING) << "rename " << from << ": " << result.describe();
                conn->backoff(attempt);
        }
    }
    return -EIO;
}

int WorkingCopy::rename_(const std::string& from, const std::string& to) {
    if (from == to) return 0;
    if (from == "/" || from.empty() || to == "/" || to.empty()) return -EBUSY;
    if (starts_with(to, from + "/")) return -EINVAL;  // a folder cannot move into itself
    Connection* conn = connection();
    if (!conn) return -EIO;
    const std::string new_parent = parent_of(to);
    const std::string new_name = basename(to);
    auto sync_setting = settings_.find("syncRename");
    const bool sync = sync_setting != settings_.end() && sync_setting->second == "true";
    const bool by_id = conn->uses_ids.load() != 0;

    std::unique_lock files_lock(files_db_->files_mutex);
    FileLookup src = files_db_->get(from);
    if (!src.found || src.object.deleted) return -ENOENT;
    FileLookup dst = files_db_->get(to);
    FileLookup parent = files_db_->get(db_key(new_parent));
    if (!parent.found || parent.object.deleted) return -ENOENT;
    if (parent.object.isdir != 1) return -ENOTDIR;
    const RepoObject source = src.object;
    const bool is_dir = source.isdir == 1;
    const size_t children = is_dir ? files_db_->live_children(from) : 0;
    LOG_HTTP(INFO) << "rename " << from << " to " << to;

    if (int refused = refuse_change(source)) return refused;
    if (!conn->can_rename()) return -EIO;
    // The backend is told the count a listing of the folder gives ("." and ".." included).
    if (children > 0 && !conn->can_rename_dir(children + 2)) return -EIO;
    // An existing entry at the target must be of the same kind, and a folder must be empty: its contents
    // would be lost.
    const bool dst_live = dst.found && !dst.object.deleted && dst.object.operation != "rename_src";
    if (dst_live) {
        if (dst.object.isdir == 1 && !is_dir) return -EISDIR;
        if (dst.object.isdir != 1 && is_dir) return -ENOTDIR;
        if (dst.object.isdir == 1 && files_db_->live_children(to) > 0) return -ENOTEMPTY;
        if (int refused = refuse_change(dst.object)) return refused;
    }
    if (!conn->is_valid_name(new_name)) return -ENOENT;
    const int64_t now_s = now();
    const bool temp = is_temp_upload_name(source.id);
    // Content still to send (or refused before: it is sent again under the new name) goes the queued way.
    const bool unsent = source.operation == "write" || source.operation == "write_error";
    const bool sync_now = sync && !temp && !source.id.empty() && !unsent;
    // A folder moved at once onto one whose deletion is not sent yet: that deletion goes first.
    if (sync_now && is_dir && dst.found && !files_db_->set_deletion_aside(to)) return -EIO;
    files_db_->cancel_op(source.cache_file);
    if (dst.found) files_db_->cancel_op(dst.object.cache_file);

    if (sync_now) {
        // The service first, without any lock; a failure leaves everything as it was.
        files_lock.unlock();
        if (int r = sync_rename(source, from, to)) return r;
        files_lock.lock();
        FilesDB::Batch batch(*files_db_);  // the rows below change together
        // Entries made at either name while the service renamed are newer than the rename: they stay.
        auto same = [](const FileLookup& now, const FileLookup& before) {
            return now.found == before.found &&
                   (!now.found ||
                    (now.object.id == before.object.id && now.object.cache_file == before.object.cache_file));
        };
        FileLookup at_from = files_db_->get(from);
        FileLookup at_to = files_db_->get(to);
        RepoObject moved = same(at_from, src) ? at_from.object : source;
        moved.name = new_name;
        moved.path = to;
        moved.operation.clear();
        moved.dirty = 0;
        if (same(at_from, src)) {
            if (at_to.found && !at_to.object.deleted && at_to.object.isdir != 1)
                unname_held(to, at_to.object, false);
            files_db_->rename_fd(from, to);
            files_db_->remove(from);
        }
        if (!same(at_to, dst) && !is_dir) {
            // The newer file at the target replaces, on the service too, the entry that moved there.
            RepoObject newer = at_to.object;
            if (is_temp_upload_name(newer.id) && !moved.id.empty()) {
                newer.id = moved.id;
                if (!files_db_->put(to, newer, true).ok_or_log(to, "Renaming")) return -EIO;
            }
            return 0;
        }
        if (!files_db_->put(to, moved, true).ok_or_log(to, "Renaming")) return -EIO;
        if (is_dir) files_db_->rename_dir(from, to);
        return 0;
    }

    // Every row this rename changes is committed together: a crash never keeps half of it.
    FilesDB::Batch batch(*files_db_);
    // Where the entry is on the service: here, or, while an earlier rename of it is still pending, at that
    // rename's old path. An entry only this drive knows has no place there yet.
    const bool renamed_before = FilesDB::is_rename_op(source.operation);
    std::string origin;
    if (renamed_before)
        origin = files_db_->rename_origin(source);
    else if (!temp && (!by_id || !source.id.empty()))
        origin = from;
    // Below a folder whose own rename is not sent yet the service has the entry under the folder's old path:
    // the rename starts from there, and follows the folder when that rename is sent.
    // ("rename_from" names the service's path already.)
    const std::string on_service = origin.empty() || starts_with(source.operation, "rename_from")
                                       ? origin
                                       : files_db_->service_path(origin);
    // What the service has at the target: a pending deletion there is sent on its own, before the rename.
    // The entry a rename replaces goes with the rename: it is sent alone, and that entry's deletion waits,
    // sent only should the moved entry change again first (renamed on, deleted, written anew), so that it
    // is never left behind. Where the service's rename does not replace (it refuses, or keeps both), the
    // rename moves that entry aside, takes its name, then deletes it, or puts it back when the rename
    // fails: a deletion the service refuses never holds the rename up, and a failed rename never loses the
    // old entry. A new entry is uploaded over a live target instead.
    if (dst.found && (dst.object.deleted || !origin.empty()) && !files_db_->delete_replaced(to, true)) {
        batch.fail();
        return -EIO;
    }

    // The target is the old path of another pending rename: that rename keeps its source on the service,
    // and what moves here is another entry.
    if (dst.found && dst.object.operation == "rename_src" && to != origin) {
        LOG_INFO_(INFO) << "rename src!!";
        files_db_->displace_placeholder(to, dst.object);
    }
    // An entry replaced before its own pending rename was sent leaves its old path on the service too.
    if (dst_live && FilesDB::is_rename_op(dst.object.operation)) files_db_->release_origin(dst.object);

    RepoObject moved = source;
    moved.name = new_name;
    moved.path = to;
    moved.dirty = now_s;
    if (!origin.empty()) {
        if (renamed_before || on_service != origin) {
            files_db_->remove(from);  // this name never reached the service
            if (renamed_before && on_service != origin && to != origin) {
                FileLookup left = files_db_->get(origin);  // the placeholder names a path the service lacks
                if (left.found && left.object.operation == "rename_src") files_db_->remove(origin);
            }
        } else {
            // The placeholder at the old path, for the worker to find the entry on the service.
            RepoObject placeholder = source;
            placeholder.operation = "rename_src";
            placeholder.deleted = 1;
            placeholder.dirty = now_s;
            if (!by_id) placeholder.id = from;
            LOG_INFO_(INFO) << "Existing operation";
            if (!files_db_->put(from, placeholder, true).ok_or_log(from, "Renaming")) {
                batch.fail();
                return -EIO;
            }
            moved.id = placeholder.id;
        }
        if (to == origin) {
            moved.operation.clear();  // back where the service has it
            moved.dirty = 0;
        } else {
            moved.operation = origin == from && on_service == origin ? std::string("rename")
                                                                     : FilesDB::rename_from_op(on_service);
            // Content still to send goes up under the new name; the old name is deleted.
            if (!is_dir && unsent) files_db_->rename_becomes_write(moved);
        }
    } else {
        // Not on the service yet: only the row moves. Over an existing file the upload replaces that file.
        files_db_->remove(from);
        moved.operation = source.operation.empty() || FilesDB::is_rename_op(source.operation) || unsent
                              ? std::string("write")
                              : source.operation;
        const RepoObject& old = dst.object;
        const bool replaces =
            dst_live && !FilesDB::is_rename_op(old.operation) && files_db_->known_to_service(old);
        if (replaces) {
            std::string stream_id = stream_object_id(*files_db_, source);
            moved.id = stream_id.empty() ? old.id : stream_id;
            // It replaces the version of that file the drive knew, and only that one: another client's
            // newer version is kept beside it.
            if (stream_id.empty()) moved.etag = old.etag;
        }
    }
    // A file replaced while open stays the replaced file for its handles.
    if (dst_live && dst.object.isdir != 1) unname_held(to, dst.object, false);
    files_db_->rename_fd(from, to);
    if (!files_db_->put(to, moved, true).ok_or_log(to, "Renaming")) {
        batch.fail();
        return -EIO;
    }
    if (is_dir) files_db_->rename_dir(from, to);
    return 0;
}

// Deleting an entry whose rename is still pending: the entry is still on the service under its old path, so
// the placeholder there becomes the deletion; the row at the new path goes.
void WorkingCopy::drop_pending_rename(const std::string& path, const RepoObject& row) {
    FilesDB::Batch batch(*files_db_);
    if (row.isdir == 1) files_db_->pin_below(path);
    files_db_->release_origin(row);
    files_db_->remove(path);
}

int WorkingCopy::rmdir_(const std::string& path) {
    if (path == "/" || path.empty()) return -EBUSY;
    RepoObject row;
    {
        std::lock_guard lock(files_db_->files_mutex);
        FileLookup found = files_db_->get(path);
        if (!found.found || found.object.deleted) return -ENOENT;
        row = found.object;
        if (row.isdir != 1) return -ENOTDIR;
        if (int refused = refuse_change(row)) return refused;
        if (files_db_->live_children(path) > 0) return -ENOTEMPTY;
        if (FilesDB::is_rename_op(row.operation)) {
            LOG_INFO_(INFO) << "Operation was rename, now erasing";
            drop_pending_rename(path, row);
            return 0;
        }
        if (row.operation == "write" && is_temp_upload_name(row.id)) {
            files_db_->remove(path);  // never created on the service
            return 0;
        }
    }
    return files_db_->unlink(path, row) < 0 ? -EIO : 0;
}

int WorkingCopy::unlink_(const std::string& path) {
    if (path == "/" || path.empty()) return -EISDIR;
    FileLookup parent = files_db_->get(db_key(dirname(path)));
    if (parent.found && !(parent.object.permissions & 0200)) return -EPERM;  // a read-only folder
    keep_small_rest(path);
    RepoObject row;
    {
        std::lock_guard lock(files_db_->files_mutex);
        FileLookup found = files_db_->get(path);
        if (!found.found || found.object.deleted) return -ENOENT;
        row = found.object;
        if (row.isdir == 1) return -EISDIR;
        if (!row.operation.empty())
            LOG_INFO_(INFO) << "Was unlinking " << path << " " << row.name
                            << " and there was operation: " << row.operation;
        if (int refused = refuse_change(row)) return refused;
        // Programs that hold the file keep it, under no name: the name is free at once.
        unname_held(path, row, true);
        {
            std::lock_guard io(files_db_->cache_io_mutex);
            files_db_->cancel_op(row.cache_file);
            if (!row.cache_file.empty() && !is_link_file(row)) {
                std::string cache = files_db_->full_cache_path(row.cache_file);
                if (::access(cache.c_str(), F_OK) == 0) files_db_->unlink_file(cache);
            }
        }
        if (FilesDB::is_rename_op(row.operation)) {
            LOG_INFO_(INFO) << "[" << path << "] Operation was rename now erasing";
            drop_pending_rename(path, row);
            return 0;
        }
        if (row.operation == "write_streaming") {
            LOG_INFO_(INFO) << "[" << path << "] Operation was write_streaming now erasing";
            files_db_->remove(path);
            return 0;
        }
    }
    LOG_INFO_(INFO) << "Unlinking " << path;
    return files_db_->unlink(path, row) < 0 ? -EIO : 0;
}

}  // namespace orvo
