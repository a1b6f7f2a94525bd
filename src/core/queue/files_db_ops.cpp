// The background handlers of the operation queue other than the upload: folder creation, rename or move,
// deletion, and the download of rows kept available offline. Each paces its remote calls, retries what is
// worth retrying a bounded number of times, re-reads its row before storing the outcome (so changes made
// meanwhile by the file operations are kept) and reports a permanent refusal to the UI.
#include <algorithm>
#include <optional>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"
#include "core/queue/files_db_rules.h"
#include "platform/desktop/shell_notify.h"

namespace orvo {

namespace {

constexpr int64_t kPieceSize = 640'000;
constexpr int kPieceTries = 8;

// Tells the desktop's file browsers that an entry kept available offline changed (its download began or
// ended), so that they show it again.
void announce_offline_item(const FilesDB& db, const std::string& path) {
    const std::u16string wide = utf8_to_wide_path(db.mount_path() + path);
    if (wide.size() < 260)
        platform::shell_change_notify(platform::SHCNE_UPDATEITEM,
                                      platform::SHCNF_PATHW | platform::SHCNF_FLUSH, wide);
}

// Stores the row with now + 1 as its change time when it still waits with operation "write": it is due again
// a few seconds later (its parent folder is not on the server yet).
void defer(FilesDB& db, const std::string& path, const std::string& operation = "write") {
    std::lock_guard lock(db.files_mutex);
    FileLookup now = db.get(path);
    if (!now.found || now.object.operation != operation) return;
    now.object.dirty = db.now_seconds() + 1;
    db.put(path, now.object, true).ok_or_log(path, "Deferring");
}

// Marks the row failed for good (dirty -1, with the given operation) when it still has operation expected.
void mark_failed(FilesDB& db, const std::string& path, const std::string& expected,
                 const std::string& operation) {
    std::lock_guard lock(db.files_mutex);
    FileLookup now = db.get(path);
    if (!now.found || now.object.operation != expected) return;
    now.object.dirty = -1;
    now.object.operation = operation;
    db.put(path, now.object, true).ok_or_log(path, "Marking failed");
}

// A rename the service refused while a new entry has taken its old path: it cannot go back there. A file
// whose whole content is here is sent as a new file under its new name; anything else stays as a failed
// change ("write_error"), and the user is told either way.
void refused_rename_stays(FilesDB& db, const std::string& path, const RepoObject& picked, int32_t code) {
    {
        std::lock_guard lock(db.files_mutex);
        FileLookup now = db.get(path);
        if (!now.found || now.object.operation != picked.operation) return;
        RepoObject r = now.object;
        if (!r.isdir && !r.cache_file.empty() && r.cached_size >= r.size) {
            r.operation = "write";
            r.id = FilesDB::new_temp_id();
            r.dirty = db.now_seconds();
        } else {
            r.operation = "write_error";
            r.dirty = -1;
        }
        db.put(path, r, true).ok_or_log(path, "Refused rename");
    }
    LOG_HTTP(WARNING) << "Rename to " << path << " refused (" << queue::describe(code) << ")";
    queue::tell_ui(db, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - rename refused");
}

// The service carried out a rename while the entry changed here again (renamed, deleted, or renamed back):
// what was changed meanwhile still aims at the old path on the service, and aims at the new one now.
void follow_rename(FilesDB& db, const std::string& from, const std::string& to, const std::string& id) {
    std::lock_guard lock(db.files_mutex);
    db.service_moved(from, to);
    FileLookup old = db.get(from);
    if (!old.found || old.object.id != id) return;
    RepoObject r = old.object;
    if (r.operation == "unlink") {
        r.operation = FilesDB::unlink_from_op(to);  // deleted meanwhile: the deletion goes to the new path
    } else if (r.operation.empty() && !r.deleted) {
        r.operation = FilesDB::rename_from_op(to);  // renamed back meanwhile: the service moves it back too
        r.dirty = db.now_seconds();
    } else if (r.operation == "write" && !r.deleted && !r.isdir && !db.get(to).found) {
        // The moved entry was deleted meanwhile, and a new one at the old path was to go up over it: the
        // deletion follows the entry to where the service has it now, and the new one goes up as new.
        RepoObject gone = r;
        gone.cache_file.clear();
        if (!db.put_deletion_aside(to, gone, to)) return;
        r.id = FilesDB::new_temp_id();
        r.etag.clear();
    } else {
        return;
    }
    db.put(from, r, true).ok_or_log(from, "Renaming");
}

// The service made a folder that was renamed or removed here meanwhile: its row, wherever it is now, moves
// the service's folder there; when no row has it any more, the service's folder is deleted.
void follow_created_folder(FilesDB& db, const std::string& path, const RepoObject& made,
                           const std::string& server_id) {
    auto [at, found] = db.get_by_id(server_id);
    if (!at.empty() && found.object.isdir && found.object.operation == "write") {
        RepoObject r = found.object;
        r.operation = FilesDB::rename_from_op(path);
        r.dirty = db.now_seconds();
        db.put(at, r, true).ok_or_log(at, "Creating folder");
        return;
    }
    if (!at.empty()) return;
    RepoObject gone = made;
    gone.id = server_id;
    gone.isdir = 1;
    gone.deleted = 1;
    gone.operation = "unlink";
    gone.dirty = db.now_seconds();
    db.put(path, gone, true).ok_or_log(path, "Creating folder");
}

// A rename the service did not carry out, whose entry was renamed again, renamed back or deleted here
// meanwhile: the later change starts from the old path itself, where the service still has the entry, so
// this rename gives way (its placeholder goes). false while the row at path still carries the rename.
bool gives_way(FilesDB& db, const std::string& path, const RepoObject& picked, const std::string& source_id) {
    std::lock_guard lock(db.files_mutex);
    FileLookup now = db.get(path);
    if (now.found && FilesDB::is_rename_op(now.object.operation) && now.object.id == picked.id) return false;
    auto [placeholder_path, placeholder] = db.find_rename_src(source_id);
    if (!placeholder_path.empty()) db.remove(placeholder_path, "FILES");
    return true;
}

// Before a folder's deletion takes what the service's folder holds: true when it may go. When that folder
// holds an entry the drive never listed (another client's), the deletion is dropped and the folder comes
// back with that entry at the next listing; the UI hears why. A folder that a pending rename has still to
// empty, or that cannot be listed, waits.
// seen: when given, receives what the folder holds on the service (see queue::folder_content).
bool may_delete_folder(FilesDB& db, Connection& conn, const std::string& path, const RepoObject& row,
                       std::vector<RepoObject>* seen = nullptr) {
    int32_t code = ConnectionResult::FAILED;
    switch (queue::folder_content(db, conn, db.deletion_target(path, row), row.id, &code, seen,
                                  row.operation == "unlink")) {
        case queue::FolderContent::ours:
            return true;
        case queue::FolderContent::waits:
            defer(db, path, row.operation);
            return false;
        case queue::FolderContent::unknown:
            queue::give_up(db, path, "Deleting", code);
            return false;
        case queue::FolderContent::foreign:
            break;
    }
    {
        std::lock_guard lock(db.files_mutex);
        FileLookup now = db.get(path);
        if (now.found && now.object.operation == row.operation) db.remove(path, "FILES");
    }
    LOG_HTTP(WARNING) << "Deletion of " << path << " dropped: the folder holds entries added elsewhere";
    queue::tell_ui(db, "CORVIMOUNT_STATUS:Kept " + queue::name_of(path) + ": it holds files added elsewhere");
    queue::succeeded(db, path);
    return false;
}

}  // namespace

namespace queue {

// The version a save by rename replaced stays on the service where it was moved aside (its deletion failed):
// the deletion is queued like any other (a refusal keeps it for the next start), and the UI hears once, of
// the user's file.
void replaced_version_left(FilesDB& db, const std::string& path, RepoObject left) {
    const std::string aside = left.path;
    left.deleted = 1;
    left.dirty = db.now_seconds();
    left.operation = "unlink";
    left.cache_file.clear();
    left.cached_size = 0;
    db.put(aside, left, true).ok_or_log(aside, "Renaming");
    queue::tell_ui(db, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path +
                           " - the replaced version stays on the server as " + left.name +
                           " until it can be deleted");
}

}  // namespace queue

namespace queue {

RemoteMkdir create_remote_folder(FilesDB& db, Connection& conn, RepoObject& row, const std::string& path) {
    const std::string parent = queue::parent_of(path);
    const std::string parent_id = queue::folder_id(db, parent);
    if (queue::waits_for_folder(db, parent)) {
        defer(db, path);
        return RemoteMkdir::done;
    }
    const std::string name = queue::name_of(path);
    const bool queued = db.get(path).found;  // not yet stored when the creation is synchronous
    ConnectionResult result;
    std::string adopted_name;  // the name of the folder adopted, as the service spells it
    for (int attempt = 0; attempt < 10; ++attempt) {
        conn.sleep_for_rate();
        {
            queue::CancelFlag cancel(db, row.cache_file);
            result = conn.mkdir(name, conn.uses_ids.load() ? parent_id : parent, row.mtime);
        }
        if (result.ok()) break;
        switch (result.code) {
            case ConnectionResult::CONFLICT: {
                // A folder of that name may exist already: adopt it instead of making a second one. A service
                // that ignores case names it in whatever case it was made in elsewhere ("Docs" for "docs").
                std::vector<RepoObject> entries;
                conn.sleep_for_rate();
                ConnectionResult listed = conn.list_entries(parent, parent_id, entries);
                auto it = std::find_if(entries.begin(), entries.end(), [&](const RepoObject& e) {
                    return e.isdir && same_name(conn, e.name, name);
                });
                // A service addressed by path lists no ids: the folder is known by its path there.
                if (listed.ok() && it != entries.end() && (!it->id.empty() || !conn.uses_ids.load())) {
                    result = ConnectionResult(*it);
                    if (result.object.id.empty())
                        result.object.id = FilesDB::folder_prefix(parent) + it->name;
                    adopted_name = it->name;
                    break;
                }
                // No folder of that name: the conflict may pass (a file of that name being moved away); only
                // one that lasts through every attempt fails the folder, and the files waiting in it.
                if (attempt < 9) {
                    queue::back_off(conn, attempt);
                    queue::report_retry(db, path, "Creating", result.code, attempt);
                    continue;
                }
                mark_failed(db, path, "write", "write_error");
                queue::tell_ui(db, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - exists");
                return RemoteMkdir::done;
            }
            case ConnectionResult::NOT_FOUND:
                queue::requeue_folder(db, parent);
                defer(db, path);
                return RemoteMkdir::done;
            case ConnectionResult::FORBIDDEN:
            case ConnectionResult::LOCKED:
                mark_failed(db, path, "write", "write_error");
                if (db.get(path).found) queue::tell_ui(db, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path);
                return RemoteMkdir::refused;
            default:
                if (!queue::of_connection(result.code)) {
                    queue::give_up(db, path, "Creating", result.code);
                    return RemoteMkdir::done;
                }
                queue::back_off(conn, attempt);
                LOG_HTTP(ERROR) << "mkdir erro error " << path;
                if (attempt < 9) queue::report_retry(db, path, "Creating", result.code, attempt);
                continue;
        }
        break;  // adopted an existing folder
    }
    if (!result.ok()) {
        queue::give_up(db, path, "Creating", result.code);
        return RemoteMkdir::done;
    }
    conn.reset_sleep();
    const std::string old_id = row.id;
    const std::string server_id = result.object.id.empty() ? old_id : result.object.id;
    if (server_id != old_id) db.update_temp_id(old_id, server_id, row, "FILES");
    row.id = server_id;
    row.dirty = 0;
    row.operation.clear();
    {
        std::lock_guard lock(db.files_mutex);
        FileLookup now = db.get(path);
        if (now.found && now.object.operation == "write") {
            if (now.object.id == old_id) now.object.id = server_id;
            now.object.dirty = 0;
            now.object.operation.clear();
            db.put(path, now.object, true).ok_or_log(path, "Creating folder");
        } else if (queued && !now.found && server_id != old_id) {
            follow_created_folder(db, path, row, server_id);
        }
        // The folder adopted is spelled otherwise on the service: the drive shows it, and what it holds,
        // under the service's spelling, as the next listing does.
        const std::string spelled = parent + "/" + adopted_name;
        if (now.found && now.object.operation.empty() && !adopted_name.empty() && spelled != path &&
            !db.get(spelled).found) {
            FileLookup moved = db.get(path);
            db.rename_dir(path, spelled, "FILES");
            moved.object.name = adopted_name;
            db.remove(path, "FILES");
            db.put(spelled, moved.object, true).ok_or_log(spelled, "Creating folder");
        }
    }
    queue::succeeded(db, path);
    return RemoteMkdir::done;
}

std::string move_out_of(FilesDB& db, Connection& conn, const std::string& from, const std::string& id,
                        const std::string& folder, const std::string& folder_id, bool isdir) {
    const std::string aside = folder + "/." + name_of(from) + ".orvo-" + to_lower(random_hex_string(8));
    conn.sleep_for_rate();
    ConnectionResult result =
        conn.rename(from, id, queue::folder_id(db, parent_of(from)), aside, folder_id, isdir);
    if (!result.ok()) {
        LOG_HTTP(WARNING) << "Cannot move " << from
                          << " out of its folder, which is to be deleted: " << describe(result.code);
        return {};
    }
    conn.reset_sleep();
    std::lock_guard lock(db.files_mutex);
    // The pending changes that name the entry (or one below it) on the service follow it; its placeholder
    // at the old path has nothing left to stand for.
    db.service_moved(from, aside);
    if (FileLookup placeholder = db.get(from);
        placeholder.found && placeholder.object.operation == "rename_src")
        db.remove(from);
    return aside;
}

bool move_aside(FilesDB& db, Connection& conn, const std::string& path) {
    const std::string leaver = db.leaving_rename(path);
    FileLookup row = leaver.empty() ? FileLookup{} : db.get(leaver);
    if (!row.found) return false;
    const std::string folder = parent_of(path);
    const std::string aside = folder + "/." + name_of(path) + ".orvo-" + to_lower(random_hex_string(8));
    const std::string folder_id = queue::folder_id(db, folder);
    conn.sleep_for_rate();
    ConnectionResult result =
        conn.rename(path, row.object.id, folder_id, aside, folder_id, row.object.isdir != 0);
    if (!result.ok()) {
        LOG_HTTP(WARNING) << "Cannot move " << path
                          << " aside for the renames that wait on each other: " << describe(result.code);
        return false;
    }
    conn.reset_sleep();
    if (!db.rename_now_leaves(path, aside))
        LOG_HTTP(WARNING) << "Moved " << path << " aside to " << aside << " but no pending rename takes it";
    return true;
}

}  // namespace queue

int FilesDB::op_process_mkdir(RepoObject row, std::string path) {
    Connection* conn = connection();
    if (!conn) return -1;
    if (rename_leaves(path)) {  // the entry a pending rename takes away from here is still there
        // When that rename moves the entry into this very folder, each waits for the other: the entry
        // moves aside on the service first, and the folder is made now.
        if (!leaves_into(path) || !queue::move_aside(*this, *conn, path)) {
            defer(*this, path, "write");
            return 0;
        }
    }
    return queue::create_remote_folder(*this, *conn, row, path) == RemoteMkdir::refused ? -1 : 0;
}

int FilesDB::op_process_rename(RepoObject row, std::string path, RepoObject src, std::string src_path) {
    Connection* conn = connection();
    if (!conn) return -1;
    const std::string new_parent = queue::parent_of(path);
    FileLookup np = queue::folder_row(*this, new_parent);
    std::string new_parent_id;
    if (np.found) new_parent_id = np.object.id.empty() ? conn->root_id() : np.object.id;

    if (starts_with(row.operation, "rename_from"))
        src_path = row.operation.substr(std::min<size_t>(12, row.operation.size()));
    // A placeholder moved with its folder, whose rename is not sent yet: the entry is at the old path.
    const bool from_placeholder = src_path.empty();
    if (src_path.empty()) std::tie(src_path, src) = find_rename_src(row.id);
    if (src_path.empty()) {
        std::lock_guard lock(files_mutex);
        FileLookup now = get(path);
        if (now.found && now.object.operation == row.operation) {
            now.object.dirty = 0;
            now.object.operation.clear();
            put(path, now.object, true).ok_or_log(path, "Renaming");
        }
        return 0;
    }
    if (src.id.empty()) src.id = row.id;

    // Never on the server: the entry is simply a new one at its new place.
    if (queue::is_temp_id(row.id)) {
        std::lock_guard lock(files_mutex);
        FileLookup placeholder = get(src_path);
        if (placeholder.found && placeholder.object.operation == "rename_src") remove(src_path, "FILES");
        FileLookup now = get(path);
        if (now.found && now.object.operation == row.operation) {
            now.object.operation = "write";
            now.object.dirty = now_seconds();
            put(path, now.object, true).ok_or_log(path, "Renaming");
        }
        return 0;
    }
    // The folder at the target is still to be deleted on the service and holds this very entry there (a
    // folder's own folder takes its place): the folder's deletion waits for the entry to leave it, and the
    // rename for the folder to go. The entry moves out first, to a free name beside the folder.
    if (starts_with(src_path, path + "/") && deletion_leaves(path)) {
        const std::string aside = queue::move_out_of(*this, *conn, src_path, src.id, queue::parent_of(path),
                                                     new_parent_id, row.isdir != 0);
        if (aside.empty()) {
            defer(*this, path, row.operation);
            return 0;
        }
        {
            std::lock_guard lock(files_mutex);
            FileLookup now = get(path);
            if (now.found && now.object.operation == "rename") {  // (one naming its origin followed already)
                now.object.operation = rename_from_op(aside);
                put(path, now.object, true).ok_or_log(path, "Renaming");
            }
        }
        row.operation = rename_from_op(aside);
        src_path = aside;
    }
    // Renames that wait for each other in a ring: the entry still at the target moves aside first.
    // So does an entry that is to move into the folder renamed here.
    if (rename_leaves(path, true) && (renames_wait_in_ring(path) || leaves_into(path)) &&
        !queue::move_aside(*this, *conn, path)) {
        defer(*this, path, row.operation);
        return 0;
    }
    // The target folder is not on the server yet, or another pending rename still has to leave the target.
    // (The entry this rename replaces on the service stays there until the rename takes its place.)
    if (queue::is_temp_id(new_parent_id) || queue::waits_for_folder(*this, new_parent) ||
        rename_leaves(path, true)) {
        defer(*this, path, row.operation);
        return 0;
    }
    const std::string src_parent_id = queue::folder_id(*this, queue::parent_of(src_path));
    const std::string from = from_placeholder ? service_path(src_path) : src_path;
    const bool paced_type = conn->features().rename_failure_waits;
    // Refused for good: the entry, and everything below it, goes back to where it was, and the entry the
    // rename was to replace stays (here and on the service). false when the old path holds another entry.
    auto undo = [&](int32_t code) {
        auto [placeholder_path, placeholder] = find_rename_src(src.id);
        if (placeholder_path.empty()) return false;
        {
            Batch batch(*this);
            FileLookup now = get(path);
            RepoObject back = now.found ? now.object : row;
            back.dirty = 0;
            back.operation.clear();
            back.name = queue::name_of(placeholder_path);
            back.path = placeholder_path;
            if (row.isdir) rename_dir(path, placeholder_path, "FILES");
            remove(path, "FILES");
            put(placeholder_path, back, true).ok_or_log(placeholder_path, "Undoing rename");
            drop_replaced(path);  // the entry the rename was to replace stays on the service
        }
        LOG_HTTP(WARNING) << "Rename of " << placeholder_path << " to " << path << " undone ("
                          << queue::describe(code) << ")";
        queue::tell_ui(*this, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - rename undone");
        queue::succeeded(*this, path);
        return true;
    };
    // A service that does not replace the entry at the new name: the name is cleared (and taken back when
    // the rename fails), first on one that keeps both entries, after its refusal on one that refuses. A
    // name the service will not let go (the entry there may not be moved) ends the rename.
    std::optional<queue::ClearedName> cleared;
    auto clear_name = [&] {
        cleared.emplace(*this, *conn, src_path, src.id, path, new_parent_id, row.isdir != 0);
        if (cleared->ready()) return true;
        if (queue::retryable(cleared->code()) || !undo(cleared->code()))
            queue::give_up(*this, path, "Renaming", cleared->code());
        return false;
    };
    const RenameOver over = conn->features().rename_over;
    if (over == RenameOver::duplicates && !clear_name()) return -1;

    for (int attempt = 0; attempt < 3; ++attempt) {
        conn->sleep_for_rate();
        ConnectionResult result =
            conn->rename(from, src.id, src_parent_id, path, new_parent_id, row.isdir != 0);
        if (result.ok()) {
            conn->reset_sleep();
            if (cleared)
                if (std::optional<RepoObject> left = cleared->commit())
                    queue::replaced_version_left(*this, path, *left);
            {
                Batch batch(*this);   // the outcome is one commit: the new row, the placeholder, what follows
                drop_replaced(path);  // the service replaced the entry that was there
                FileLookup now = get(path);
                // Another entry renamed onto the path since the pick (a save by rename) is a rename of its
                // own, still to be sent: it is left as it is.
                if (now.found && now.object.id == row.id &&
                    (now.object.operation == "rename" || starts_with(now.object.operation, "rename_from"))) {
                    // Written again since the pick: the new content still has to go up.
                    if (now.object.dirty != row.dirty && !now.object.isdir) {
                        now.object.operation = "write";
                    } else {
                        now.object.dirty = 0;
                        now.object.operation.clear();
                    }
                    put(path, now.object, true).ok_or_log(path, "Renaming");
                }
                if (setting("syncRename") != "true") {
                    auto [placeholder_path, placeholder] = find_rename_src(src.id);
                    if (!placeholder_path.empty()) remove(placeholder_path, "FILES");
                    if (from != src_path) service_moved(from, path);
                    follow_rename(*this, src_path, path, src.id);
                } else if (FileLookup old = get(src_path); old.found && !is_temp_upload_name(old.object.id) &&
                                                           old.object.operation != "write") {
                    remove(src_path, "FILES");  // never a new entry that took the old path meanwhile
                }
            }
            queue::succeeded(*this, path);
            return 0;
        }
        if (result.code == ConnectionResult::CONFLICT && over == RenameOver::refused && !cleared) {
            if (!clear_name()) return -1;
            if (cleared->moved()) continue;  // the name is free now
        }
        if (result.code == ConnectionResult::CONFLICT || result.code == ConnectionResult::NOT_FOUND) {
            if (gives_way(*this, path, row, src.id)) {
                queue::succeeded(*this, path);
                return 0;
            }
            auto [placeholder_path, placeholder] = find_rename_src(src.id);
            if (placeholder_path.empty() && starts_with(row.operation, "rename_from")) {
                // The old path holds a new entry now, so the rename cannot be undone there: the entry stays
                // here, sent as a new file when its content is here, else kept as a failed change.
                refused_rename_stays(*this, path, row, result.code);
                return 0;
            }
            if (undo(result.code)) return 0;
        }
        if (gives_way(*this, path, row, src.id)) return -1;
        // The row's own failure is tried again at once, without slowing the connection.
        if (!paced_type && queue::of_connection(result.code)) {
            conn->backoff(static_cast<uint32_t>(attempt));
            if (attempt == 2) conn->bump_sleep_baseline();
        } else if (attempt == 2) {
            std::lock_guard lock(files_mutex);
            FileLookup now = get(path);
            if (now.found && now.object.operation == row.operation) {
                now.object.dirty = now_seconds() + 30;
                put(path, now.object, true).ok_or_log(path, "Renaming");
            }
        }
        if (attempt < 2) {
            queue::report_retry(*this, path, "Renaming", result.code, attempt);
        } else {
            queue::give_up(*this, path, "Renaming", result.code);
        }
    }
    return -1;
}

int FilesDB::op_process_unlink(RepoObject row, std::string path) {
    Connection* conn = connection();
    if (!conn) return -1;
    // Removes the row unless something new took its place meanwhile (a file created at the same path).
    auto drop_row = [&] {
        std::lock_guard lock(files_mutex);
        FileLookup now = get(path);
        if (is_unlink_op(row.operation) && now.found && now.object.operation != row.operation) return;
        remove(path, "FILES");
    };
    if (row.id.empty() && conn->uses_ids.load()) {
        conn->reset_sleep();
        drop_row();
        return 0;
    }
    bool uploading = false;
    if (!row.cache_file.empty()) {
        std::lock_guard lock(cancel_flags_mutex);
        uploading = cancel_flags.count(row.cache_file) > 0;
    }
    if (uploading) {  // its upload or creation runs: delete once that is over
        defer(*this, path, row.operation);
        return 0;
    }
    if (queue::is_temp_id(row.id)) {  // never reached the server
        conn->reset_sleep();
        drop_row();
        return 0;
    }
    if (row.isdir && conn->features().recursive_folder_delete && !may_delete_folder(*this, *conn, path, row))
        return 0;
    ConnectionResult result;
    int emptied = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        conn->sleep_for_rate();
        // A file goes only as the version the drive last saw, where the service can tell.
        result = !row.isdir && conn->features().conditional_replace
                     ? conn->remove_unchanged(deletion_target(path, row), row)
                     : conn->remove(deletion_target(path, row), row.id, row.isdir != 0);
        if (result.code == ConnectionResult::CHANGED_ON_SERVER) {
            // The version there may be this drive's own, sent by an upload whose answer a kill cut off:
            // that one goes as the deletion asks; only another client's is kept.
            if (queue::own_version_deleted(*this, *conn, path, row)) continue;
            queue::keep_newer(*this, path, row);
            return 0;
        }
        // A service that deletes only empty folders: what the drive deleted in it goes first, one by one,
        // exactly what the check saw. Refused again, the folder is checked again: an entry another client
        // added meanwhile then keeps it.
        if (row.isdir && result.code == ConnectionResult::CONFLICT && emptied < 3) {
            ++emptied;
            std::vector<RepoObject> seen;
            if (!may_delete_folder(*this, *conn, path, row, &seen)) return 0;
            const ConnectionResult emptying = queue::remove_contents(*conn, seen);
            if (emptying.ok()) continue;
            if (emptying.code == ConnectionResult::CHANGED_ON_SERVER) {
                // Another client rewrote a file in it since the check: the folder stays with that file.
                queue::keep_newer(*this, path, row);
                return 0;
            }
        }
        if (result.ok() || result.code == ConnectionResult::NOT_FOUND) {
            conn->reset_sleep();
            drop_row();
            if (!row.isdir) queue::forget_sent(*this, deletion_target(path, row));
            queue::succeeded(*this, path);
            return 0;
        }
        if (!queue::retryable(result.code) && FilesDB::is_replaced_version(path)) {
            // The UI heard of it when it was left: kept, and tried again at the next start.
            mark_failed(*this, path, row.operation, row.operation);
            LOG_HTTP(WARNING) << "Deletion of the replaced version " << path << " refused ("
                              << queue::describe(result.code) << "): tried again at the next start";
            return -1;
        }
        if (!queue::retryable(result.code)) {
            // Refused: keep the row, failed for good, and say so.
            mark_failed(*this, path, row.operation, row.operation);
            // Named as the user knows it, not by the hidden name a deletion set aside takes here.
            const std::string target = deletion_target(path, row);
            LOG_HTTP(ERROR) << "Deletion of " << target << " refused (" << queue::describe(result.code)
                            << ")";
            queue::tell_ui(*this, "CORVIMOUNT_BACKGROUND_MESSAGE:" + target + " - delete refused");
            return -1;
        }
        if (!queue::of_connection(result.code)) break;  // the row's own failure: held back, not repeated
        queue::back_off(*conn, attempt);
        if (attempt < 9) queue::report_retry(*this, path, "Deleting", result.code, attempt);
    }
    queue::give_up(*this, path, "Deleting", result.code);
    return -1;
}

void FilesDB::op_process_download(RepoObject row, std::string path) {
    Connection* conn = connection();
    if (!conn) return;

    if (row.isdir) {
        ConnectionResult result;
        for (int attempt = 0; attempt < kPieceTries; ++attempt) {
            conn->sleep_for_rate();
            queue::send_icon(*this, path, ICON_TRANSFER);
            ListingStamp stamp(*this);
            const std::string folder = path == "/" ? std::string() : path;
            // Below a folder whose rename is not sent yet, the service has the entries at its old path.
            const std::string at = service_folder(folder);
            PagedListing applied(*this, folder, stamp.value(), at);
            bool held = false;
            result = conn->list_entries_pages(at, row.id, [&](std::vector<RepoObject>& page) {
                for (auto& e : page) e.sync_state = 1;
                std::vector<std::string> names;
                for (const auto& e : page) names.push_back(e.name);
                held = !applied.add(page);
                std::lock_guard lock(files_mutex);
                // Entries the database knew already keep their state through the listing: mark them too.
                for (const auto& name : names) {
                    const std::string child = folder_prefix(folder) + name;
                    FileLookup c = get(child);
                    if (!c.found || c.object.sync_state != 0) continue;
                    c.object.sync_state = 1;
                    put(child, c.object, true).ok_or_log(child, "Offline folder");
                }
                return !held;
            });
            if (held) result = ConnectionResultSuccess();
            if (!result.ok()) {
                queue::back_off(*conn, attempt);
                continue;
            }
            conn->reset_sleep();
            if (!held) applied.finish();
            std::lock_guard lock(files_mutex);
            FileLookup now = get(path);
            if (now.found) {
                now.object.sync_state = 2;
                put(path, now.object, true).ok_or_log(path, "Offline folder");
            }
            announce_offline_item(*this, path);
            queue::succeeded(*this, path);
            return;
        }
        queue::give_up(*this, path, "Downloading", result.code);
        return;
    }

    if (row.size == 0) {
        conn->sleep_for_rate();
        std::lock_guard lock(files_mutex);
        FileLookup now = get(path);
        if (now.found && !has_pending_change(now.object)) {
            now.object.cached_size = 0;
            now.object.sync_state = 2;
            put(path, now.object, true).ok_or_log(path, "Offline file");
        }
        announce_offline_item(*this, path);
        return;
    }

    conn->sleep_for_rate();
    int64_t handle = open_cache_file(path, true);
    if (handle < 0) {
        queue::give_up(*this, path, "Downloading", ConnectionResult::FAILED);
        return;
    }
    std::shared_ptr<CacheFD> fd = get_fd(handle);
    FileLookup start = get(path);
    if (!fd || !start.found) {
        release_fd(handle);
        return;
    }
    RepoObject current = start.object;
    announce_offline_item(*this, path);
    if (current.cache_file.size() > 20) {  // a link file: its text is all there is
        std::lock_guard lock(files_mutex);
        current.sync_state = 2;
        put(path, current, true).ok_or_log(path, "Offline file");
        announce_offline_item(*this, path);
        release_fd(handle);
        return;
    }

    std::vector<char> buffer(kPieceSize, 0);
    int64_t offset = 0;
    int failures = 0;
    int32_t last_code = ConnectionResult::SUCCESS;
    bool stopped = false;
    while (offset < current.size) {
        const int64_t length = std::min<int64_t>(kPieceSize, current.size - offset);
        int32_t delivered = -1;
        ConnectionResult result = conn->download(service_location(path, current), current.id, buffer.data(),
                                                 static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
                                                 static_cast<uint64_t>(current.size), &delivered);
        if (result.code == ConnectionResult::NOT_FOUND) {
            std::lock_guard lock(files_mutex);
            FileLookup now = get(path);
            if (now.found) {
                now.object.sync_state = 0;
                put(path, now.object, true).ok_or_log(path, "Offline file");
            }
            stopped = true;
            break;
        }
        if (result.ok() && delivered > 0) {
            conn->reset_sleep();
            failures = 0;
            std::lock_guard lock(files_mutex);
            FileLookup now = get(path);
            // Written locally meanwhile: the local content wins; the download stops.
            if (!now.found || has_pending_change(now.object) || now.object.cache_file != current.cache_file) {
                stopped = true;
                break;
            }
            std::lock_guard io(cache_io_mutex);
            if (fd->pwrite(buffer.data(), static_cast<uint64_t>(delivered), offset) != delivered) {
                last_code = ConnectionResult::FAILED;
                stopped = true;
                break;
            }
            offset += delivered;
            continue;
        }
        // No bytes: try the piece again, paced and a bounded number of times.
        last_code = result.ok() ? ConnectionResult::FAILED : result.code;
        if (++failures >= kPieceTries) break;
        queue::back_off(*conn, failures - 1);
        conn->sleep_for_rate();
    }
    if (!stopped && offset >= current.size) {
        std::lock_guard lock(files_mutex);
        FileLookup now = get(path);
        if (now.found && !has_pending_change(now.object) && now.object.cache_file == current.cache_file) {
            now.object.cached_size = current.size;
            now.object.sync_state = 2;
            put(path, now.object, true).ok_or_log(path, "Offline file");
        }
        announce_offline_item(*this, path);
        queue::succeeded(*this, path);
    } else if (!stopped || last_code != ConnectionResult::SUCCESS) {
        queue::give_up(*this, path, "Downloading", last_code);
    }
    release_fd(handle);
}

}  // namespace orvo
