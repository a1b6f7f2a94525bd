// The background upload of one file row ("write"): parent id, cache file, the backend's upload with its
// cancel flag, retries, and the outcome in the row (server id, clean, failed upload, or left for later).
//
// Upload token: while an upload runs, the row's dirty holds a token of this process (a small positive
// number, that is a time long past) instead of its change time. Every later write, truncation or other
// change stores the current time there, so after the upload the row is clean only when its dirty still
// holds the token: a change made in the same second as the pick is never lost. Should the process die
// during the upload, the row is still due at the next start, and the token tells that the file may already
// have reached the server, so a new file is first looked for in its folder instead of being sent twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/nativity.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"
#include "core/queue/files_db_rules.h"

namespace orvo {

namespace {

// Tokens are below this value; no change time of a real clock is.
constexpr int64_t kTokenLimit = 100'000'000;

bool is_token(int64_t dirty) { return dirty > 0 && dirty < kTokenLimit; }

// Gives the row the id of the remote entry with its name in the folder, when there is one.
bool adopt_remote_id(FilesDB& db, Connection& conn, const std::string& path, RepoObject& row) {
    const std::string parent = queue::parent_of(path);
    std::vector<RepoObject> entries;
    conn.sleep_for_rate();
    ConnectionResult listed = conn.list_entries(parent, queue::folder_id(db, parent), entries);
    if (!listed.ok()) return false;
    const std::string name = queue::name_of(path);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const RepoObject& e) { return same_name(conn, e.name, name); });
    if (it == entries.end() || it->id.empty() || it->id == row.id) return false;
    db.update_temp_id(row.id, it->id, row, "FILES");
    row.id = it->id;
    return true;
}

// A file answered "not found" on the server: is its folder gone too? Only a listing that says so counts;
// any other answer (the folder is there, or the server cannot tell) keeps the folder as it is.
bool folder_is_gone(FilesDB& db, Connection& conn, const std::string& folder) {
    std::vector<RepoObject> entries;
    conn.sleep_for_rate();
    return conn.list_entries(folder, queue::folder_id(db, folder), entries).code ==
           ConnectionResult::NOT_FOUND;
}

// The server stored the file at `path` while the drive moved it away from there (renamed or replaced during
// the upload): nothing here stands for that stored file any more, so it is deleted in turn; an entry made at
// the path meanwhile takes its id instead and replaces it. The moved entry keeps its temporary id and goes up
// again at its new place. Whatever takes the stored file's id takes its version too (etag: empty when the
// answer gave none): the change that follows is of that version, not one another client saved.
void orphaned_upload(FilesDB& db, const std::string& path, const RepoObject& sent,
                     const std::string& server_id, const std::string& etag) {
    std::lock_guard lock(db.files_mutex);
    FileLookup now = db.get(path);
    if (now.found && now.object.isdir != 1 && now.object.operation == "write" &&
        queue::is_temp_id(now.object.id)) {
        now.object.id = server_id;
        now.object.etag = etag;
        db.put(path, now.object, true).ok_or_log(path, "Uploading");
        return;
    }
    if (now.found && now.object.deleted && FilesDB::is_unlink_op(now.object.operation) &&
        queue::is_temp_id(now.object.id)) {
        // Saved over and then deleted while the server took the file: the deletion of an entry that never
        // reached the server would be dropped unsent, so it takes what this upload stored instead.
        now.object.id = server_id;
        now.object.etag = etag;
        db.put(path, now.object, true).ok_or_log(path, "Uploading");
        return;
    }
    if (now.found) {
        LOG_HTTP(WARNING) << "Uploaded " << path
                          << " while another entry took its place: it stays on the server";
        return;
    }
    RepoObject gone = sent;
    gone.id = server_id;
    gone.etag = etag;
    gone.path = path;
    gone.name = queue::name_of(path);
    gone.deleted = 1;
    gone.operation = "unlink";
    gone.dirty = db.now_seconds();
    gone.cache_file.clear();
    gone.cached_size = 0;
    db.put(path, gone, true).ok_or_log(path, "Uploading");
}

// The file at path as the listing of its folder shows it now; nullopt when the look fails or shows none.
std::optional<RepoObject> file_on_server(FilesDB& db, Connection& conn, const std::string& path) {
    const std::string parent = queue::parent_of(path);
    std::vector<RepoObject> entries;
    conn.sleep_for_rate();
    if (!conn.list_entries(parent, queue::folder_id(db, parent), entries).ok()) return std::nullopt;
    const std::string name = queue::name_of(path);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const RepoObject& e) { return !e.isdir && same_name(conn, e.name, name); });
    if (it == entries.end()) return std::nullopt;
    return *it;
}

// The server's file at path when it is the version the last upload of this content recorded as sent (an
// upload whose answer the end of the process cut off); nullopt otherwise.
std::optional<RepoObject> landed_before(FilesDB& db, Connection& conn, const std::string& path,
                                        const RepoObject& row) {
    const std::optional<queue::SentVersion> sent = queue::sent_version(db, path);
    if (!sent || sent->size != row.cached_size || sent->size != row.size) return std::nullopt;
    if (sent->hash.empty() ? sent->mtime != row.mtime : sent->hash != queue::hash_of_content(db, row))
        return std::nullopt;  // recorded for other content
    std::optional<RepoObject> there = file_on_server(db, conn, path);
    if (!there || !queue::is_sent_version(conn, path, *there, *sent)) return std::nullopt;
    if (there->id.empty()) there->id = row.id;
    return there;
}

// Whether the server's file `there` holds the first there.size bytes of the cache file: what an upload of
// this row sent, when its answer was lost (all of the file, or what it was before later appends). Read from
// the server and compared byte by byte: a service's tag says nothing of the content here.
bool holds_sent_bytes(FilesDB& db, Connection& conn, const std::string& path, const RepoObject& there,
                      const std::string& cache_file) {
    if (cache_file.empty() || there.size < 0) return false;
    const int local = ::open(db.full_cache_path(cache_file).c_str(), O_RDONLY | O_CLOEXEC);
    if (local < 0) return false;
    struct stat st {};
    bool same = ::fstat(local, &st) == 0 && st.st_size >= there.size;
    constexpr int64_t kPiece = 1 << 20;
    std::vector<char> theirs(
        static_cast<size_t>(std::min<int64_t>(kPiece, std::max<int64_t>(there.size, 1))));
    std::vector<char> ours(theirs.size());
    int failures = 0;
    for (int64_t offset = 0; same && offset < there.size;) {
        const int64_t length = std::min<int64_t>(static_cast<int64_t>(theirs.size()), there.size - offset);
        int32_t delivered = 0;
        conn.sleep_for_rate();
        ConnectionResult got =
            conn.download(path, there.id, theirs.data(), static_cast<uint64_t>(offset),
                          static_cast<uint64_t>(length), static_cast<uint64_t>(there.size), &delivered);
        if (!got.ok() || delivered <= 0 || delivered > length) {
            same = ++failures < 3;
            continue;
        }
        same = ::pread(local, ours.data(), static_cast<size_t>(delivered), offset) == delivered &&
               std::equal(ours.begin(), ours.begin() + delivered, theirs.begin());
        offset += delivered;
    }
    ::close(local);
    conn.close(path);
    return same;
}

// Another version of the file stays on the server under its name: the name shows it at once (not only after
// the next listing of its folder), unless something took the name here meanwhile.
void show_server_version(FilesDB& db, const std::string& path, RepoObject there) {
    std::lock_guard lock(db.files_mutex);
    if (db.get(path).found) return;
    there.path = path;
    there.name = queue::name_of(path);
    there.operation.clear();
    there.dirty = 0;
    there.deleted = 0;
    there.cache_file.clear();
    there.cached_size = 0;
    if (there.permissions == 0) there.permissions = 0755;
    db.put(path, there, true).ok_or_log(path, "Keeping both versions");
}

// An upload cancelled because its file moved away here (renamed or deleted) may still have been stored whole:
// the server can take the last byte before the cancel reaches it. When the file's folder on the server shows
// a file of that name and of the size sent, nothing here stands for it any more: it goes as a file stored by
// an upload that moved away does. Nothing happens while the same entry is still live at the path (its next
// upload replaces what landed) or when the look fails.
void drop_landed_upload(FilesDB& db, Connection& conn, const std::string& path, const RepoObject& sent_row,
                        int64_t sent) {
    if (!queue::is_temp_id(sent_row.id)) {
        // A replacement: the entry's own pending change covers it, but for the deletion its move (or its
        // deletion) left at the path, which is of the version the drive knew there. When the server holds
        // this upload's bytes instead, that deletion is of them.
        FileLookup now = db.get(path);
        if (!now.found || !now.object.deleted || !FilesDB::is_unlink_op(now.object.operation) ||
            now.object.id != sent_row.id || now.object.etag != sent_row.etag)
            return;
        std::optional<RepoObject> there = file_on_server(db, conn, path);
        if (!there || there->etag.empty() || there->etag == sent_row.etag || there->size != sent ||
            !holds_sent_bytes(db, conn, path, *there, sent_row.cache_file))
            return;
        std::lock_guard lock(db.files_mutex);
        FileLookup again = db.get(path);
        if (again.found && again.object.deleted && again.object.id == sent_row.id &&
            again.object.etag == sent_row.etag) {
            LOG_HTTP(WARNING) << "The cancelled upload of " << path
                              << " was stored: its deletion is of that version";
            again.object.etag = there->etag;
            db.put(path, again.object, true).ok_or_log(path, "Uploading");
        }
        return;
    }
    if (FileLookup now = db.get(path); now.found && !now.object.deleted && now.object.id == sent_row.id)
        return;
    const std::string parent = queue::parent_of(path);
    std::vector<RepoObject> entries;
    conn.sleep_for_rate();
    if (!conn.list_entries(parent, queue::folder_id(db, parent), entries).ok()) return;
    const std::string name = queue::name_of(path);
    auto it = std::find_if(entries.begin(), entries.end(), [&](const RepoObject& e) {
        return !e.isdir && e.size == sent && same_name(conn, e.name, name);
    });
    if (it == entries.end()) return;
    LOG_HTTP(WARNING) << "The cancelled upload of " << path << " was stored: it is deleted in turn";
    orphaned_upload(db, path, sent_row, it->id.empty() ? path : it->id, it->etag);
}

// Puts the change time back when the row still holds the upload's token (the upload did not finish).
void release_token(FilesDB& db, const std::string& path, int64_t token, int64_t dirty) {
    std::lock_guard lock(db.files_mutex);
    FileLookup now = db.get(path);
    if (!now.found || now.object.dirty != token) return;
    now.object.dirty = dirty;
    db.put(path, now.object, true).ok_or_log(path, "Uploading");
}

// Whether the cache file holds every byte of a streamed file: the last writer has closed it, and the file
// on disk is as long as the row says (the streamed bytes are written there too).
bool streamed_copy_whole(FilesDB& db, const CacheFD& fd, const RepoObject& row) {
    if (!fd.done_writing() || row.cache_file.empty()) return false;
    struct stat st {};
    return ::stat(db.full_cache_path(row.cache_file).c_str(), &st) == 0 && st.st_size == row.size;
}

// The length of the content an open cache file holds (its descriptor's, so a cache file deleted while open
// still counts its bytes); -1 when it cannot be told.
int64_t held_length(CacheFD& fd) {
    std::lock_guard lock(fd.mutex());
    struct stat st {};
    if (fd.get_fd() < 0 || ::fstat(static_cast<int>(fd.get_fd()), &st) != 0) return -1;
    return st.st_size;
}

// The cache file of a pending write is gone, or holds fewer bytes than the row records (deleted or cut by
// hand to free the disk, or lost with the machine): what is left is not the file that was written, and sent
// it would replace the server's whole copy. Nothing is sent. The row goes: a file the server has shows the
// server's copy again at the next listing of its folder; a new file is gone. The user hears which file.
void content_lost(FilesDB& db, const std::string& path, int64_t have, int64_t needed) {
    bool on_server = false;
    {
        std::lock_guard lock(db.files_mutex);
        FileLookup now = db.get(path);
        if (!now.found || (now.object.operation != "write" && now.object.operation != "write_streaming"))
            return;
        on_server = !queue::is_temp_id(now.object.id);
        const std::string cache_file = now.object.cache_file;
        db.remove(path, "FILES");
        if (!cache_file.empty() && !db.get_fd_by_path(path)) {
            std::lock_guard io(db.cache_io_mutex);
            ::unlink(db.full_cache_path(cache_file).c_str());
        }
        // The folder is listed again at its next use, which brings the server's copy back.
        FileLookup folder = queue::folder_row(db, queue::parent_of(path));
        if (folder.found) {
            folder.object.last_poll = 0;
            (void)db.put(queue::parent_of(path), folder.object, false);
        }
    }
    const std::string held =
        have < 0 ? std::string("missing") : std::to_string(have) + " of " + std::to_string(needed) + " bytes";
    LOG_HTTP(ERROR) << "Not uploaded: the cached content of " << path << " is gone (" << held << ")"
                    << (on_server ? "; the server's copy is kept" : "");
    queue::tell_ui(db, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path +
                           " - not uploaded: its content in the drive's cache is gone (" + held + ")" +
                           (on_server ? "; the server's copy is kept" : "; the new file is lost"));
}

// The database refused to store an upload's row (a full disk, most likely): the user hears it, naming the
// file, what became of it and the database's words.
void database_refused(FilesDB& db, const std::string& path, const std::string& what,
                      const std::string& error) {
    queue::tell_ui(db, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - " + what +
                           ": the drive's database cannot be written (" + error + ")");
}

}  // namespace

int FilesDB::op_process_upload(RepoObject row, std::string path) {
    Connection* conn = connection();
    if (!conn) return -1;
    const std::string parent = queue::parent_of(path);
    const std::string parent_id = queue::folder_id(*this, parent);

    // A file in a folder that the server does not have yet (or not at its place) waits for the folder; a
    // file at the old path of a pending rename waits until that rename has moved the old file away.
    if (queue::waits_for_folder(*this, parent) || rename_leaves(path)) {
        std::lock_guard lock(files_mutex);
        FileLookup now = get(path);
        if (now.found && now.object.operation == "write") {
            now.object.dirty = now_seconds() + 1;
            put(path, now.object, true).ok_or_log(path, "Uploading");
        }
        return 0;
    }

    // Take the content as it is now: the token marks it.
    const uint64_t token = queue_worker ? queue_worker->next_token.fetch_add(1) % (kTokenLimit - 1) + 1 : 1;
    int64_t change_time = 0;
    RepoObject current;
    StoreResult marked;
    {
        std::lock_guard lock(files_mutex);
        FileLookup now = get(path);
        if (!now.found || now.object.operation != "write") return 0;  // changed since the pick
        current = now.object;
        change_time = is_token(current.dirty) ? now_seconds() : current.dirty;
        now.object.dirty = static_cast<int64_t>(token);
        marked = put(path, now.object, true);
    }
    if (!marked.ok_or_log(path, "Uploading")) {
        // Nothing is sent that the database could not mark: held back, tried again later.
        database_refused(*this, path, "not uploaded yet", marked.error);
        queue::give_up(*this, path, "Uploading", ConnectionResult::FAILED);
        return -1;
    }
    const int64_t my_token = static_cast<int64_t>(token);

    // Interrupted by the end of the process last time: the file may be on the server already.
    if (is_token(row.dirty) && queue::is_temp_id(current.id)) adopt_remote_id(*this, *conn, path, current);
    // What the server holds there may be this very content, whose answer the end of the process cut off:
    // then it is not sent again.
    std::optional<RepoObject> landed;
    if (is_token(row.dirty)) landed = landed_before(*this, *conn, path, current);

    queue::send_icon(*this, path, ICON_TRANSFER);
    queue::CancelFlag cancel(*this, current.cache_file);

    ConnectionResult result;
    // A stream that carried the whole file, whose last writer has closed it: its copy in the cache file.
    std::string streamed_copy;
    for (int attempt = 0; attempt < 10; ++attempt) {
        conn->sleep_for_rate();
        FileLookup now = get(path);
        if (!now.found || (now.object.operation != "write" && now.object.operation != "write_streaming")) {
            release_token(*this, path, my_token, change_time);
            return 0;
        }
        current.cached_size = now.object.cached_size;
        current.mtime = now.object.mtime;
        current.id = now.object.id;

        // Never less than the row records: a short copy would replace the server's whole file.
        const int64_t needed = std::max(now.object.size, now.object.cached_size);
        // A cache file that is gone is content lost whatever the row says (it may record less than was
        // written before the process ended).
        struct stat st {};
        if (!get_fd_by_path(path) &&
            (now.object.cache_file.empty()
                 ? needed > 0
                 : ::stat(full_cache_path(now.object.cache_file).c_str(), &st) != 0)) {
            content_lost(*this, path, -1, needed);
            queue::succeeded(*this, path);
            return 0;
        }
        int64_t handle = open_cache_file(path, false);
        std::shared_ptr<CacheFD> fd = handle >= 0 ? get_fd(handle) : get_fd_by_path(path);
        if (!fd) {
            LOG_HTTP(ERROR) << "file doesn't exist for upload " << path;
            if (handle >= 0) release_fd(handle);
            release_token(*this, path, my_token, change_time);
            queue::give_up(*this, path, "Uploading", ConnectionResult::NOT_FOUND);
            return -1;
        }
        if (const int64_t have = held_length(*fd); have < needed) {
            if (handle >= 0) release_fd(handle);
            fd.reset();
            content_lost(*this, path, have, needed);
            queue::succeeded(*this, path);
            return 0;
        }
        // Too large for the cache: the rest goes to the server as it is written. Only while a writer still
        // holds the file: a file already closed (or left by an earlier run), or held by readers only (a
        // player, an indexer), has all of itself in the cache, and a stream would wait for a writer that
        // never comes.
        bool streaming = false;
        if (static_cast<uint64_t>(current.cached_size) > static_cast<uint64_t>(conn->max_cache_filesize())) {
            // No write runs while the stream starts (writes hold both locks): the bytes written so far are
            // the cache file's, every later one goes through the queue, and the upload reads the one and
            // then the other, each byte once.
            std::lock_guard lock(files_mutex);
            FileLookup again = get(path);
            {
                std::lock_guard io(cache_io_mutex);
                std::lock_guard fd_lock(fd->mutex());
                // A stream whose last writer is closing is over: what it left is in the cache file.
                streaming = !fd->done_writing() && (fd->has_transfer() || fd->writers() > 0);
                if (streaming) {
                    if (again.found) current.cached_size = again.object.cached_size;
                    fd->attach_transfer(current.cached_size);
                    fd->set_uploading(1);
                }
            }
            if (streaming && again.found) {
                again.object.operation = "write_streaming";
                put(path, again.object, true).ok_or_log(path, "Uploading");
            }
        }
        if (!streaming) fd->set_size(current.cached_size);
        {
            std::lock_guard fd_lock(fd->mutex());
            fd->set_mtime(current.mtime);
            if (!streaming) fd->set_uploading(0);
            fd->set_uploaded_bytes(0);
        }

        // A file the server had replaces the version the drive last saw there, and only that version (the
        // rows a listing made carry the server's id, or none where paths address the entries).
        const bool conditional = conn->features().conditional_replace && !queue::is_temp_id(current.id);
        if (landed && !streaming && attempt == 0 && landed->size == current.cached_size) {
            LOG_HTTP(WARNING) << "The server holds what the last run sent of " << path << ": not sent again";
            result = ConnectionResult(*landed);
        } else {
            // Known before it goes, so that a kill before the answer never makes it a stranger.
            if (!streaming && !queue::record_sending(*this, *conn, path, current))
                LOG_HTTP(INFO) << "What goes to " << path << " is not recorded before it is sent";
            result = conditional ? conn->upload_replacing(path, current, parent_id, fd, &cancel.flag)
                                 : conn->upload(path, current.id, parent_id, fd, &cancel.flag);
        }
        FileLookup after = get(path);
        if (handle >= 0) release_fd(handle);
        // The server must hold what was sent: a reply (or a look at the stored file) that reports another
        // length means the upload did not arrive whole, whatever the status said. A backend that cannot
        // tell reports 0. A file changed meanwhile goes up again anyway (not a stream: it carried every
        // change, and nothing sends the file again after it).
        const int64_t sent = fd->get_size();
        const bool changed =
            after.found && after.object.dirty != my_token && after.object.operation != "write_streaming";
        if (result.ok() && result.object.size != 0 && result.object.size != sent && !changed && conditional) {
            // The server took the whole file on its condition; what it holds now another client wrote
            // since. That version stays: the next listing shows it.
            LOG_HTTP(WARNING) << "The server holds " << result.object.size << " bytes of " << path << " ("
                              << sent << " sent): another client replaced it since, and that version stays";
            result.object.etag.clear();
        } else if (result.ok() && result.object.size != 0 && result.object.size != sent && !changed) {
            LOG_HTTP(ERROR) << "The server stored " << result.object.size << " bytes of " << path << " ("
                            << sent << " sent)";
            // What it did store has an id now: the next attempt replaces that file instead of adding one.
            if (!result.object.id.empty() && queue::is_temp_id(current.id) &&
                update_temp_id(current.id, result.object.id, current, "FILES"))
                current.id = result.object.id;
            result = ConnectionResult(ConnectionResult::SERVER_ERROR);
        }
        if (result.ok()) {
            if (streaming && fd->done_writing()) streamed_copy = fd->get_path();
            break;
        }

        if (after.found && after.object.operation == "write_streaming" &&
            streamed_copy_whole(*this, *fd, after.object) && fd->keep_stream_locally()) {
            // Every byte was written and is in the cache file as well: it is sent again from there, as the
            // cached file it is now (the stream is detached).
            std::lock_guard lock(files_mutex);
            FileLookup again = get(path);
            if (again.found && again.object.operation == "write_streaming") {
                again.object.operation = "write";
                again.object.dirty = now_seconds();
                again.object.cached_size = again.object.size;
                put(path, again.object, true).ok_or_log(path, "Uploading");
            }
            LOG_HTTP(WARNING) << "Streamed upload of " << path << " failed (" << queue::describe(result.code)
                              << "): it is sent again from the cache";
            queue::report_retry(*this, path, "Uploading", result.code, attempt);
            return 0;
        }
        if (after.found && after.object.operation == "write_streaming") {
            // The writer is still at it and the stream is broken: keep the row as a failed upload, refuse
            // further writes, say so.
            fd->set_upload_failed(1);
            {
                std::lock_guard lock(files_mutex);
                FileLookup again = get(path);
                if (again.found && again.object.operation == "write_streaming") {
                    again.object.operation = "write_error";
                    again.object.dirty = -1;
                    put(path, again.object, true).ok_or_log(path, "Uploading");
                }
            }
            LOG_HTTP(ERROR) << "Streamed upload failed: " << path;
            queue::tell_ui(*this, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - upload failed");
            return 0;
        }
        switch (result.code) {
            case ConnectionResult::CONFLICT:
                // A file of that name exists: take its id, so the next attempt replaces it.
                adopt_remote_id(*this, *conn, path, current);
                break;
            case ConnectionResult::CANCELLED:
                release_token(*this, path, my_token, change_time);
                drop_landed_upload(*this, *conn, path, current, sent);
                return 0;
            case ConnectionResult::CHANGED_ON_SERVER: {
                std::optional<RepoObject> there = file_on_server(*this, *conn, path);
                // An upload of this file whose answer was lost (an earlier try, or one the end of the
                // process cut short) may be what the server holds: then that version is this drive's own,
                // and the change goes over it.
                const bool maybe_sent =
                    attempt > 0 || is_token(row.dirty) || queue::failed_before(*this, path);
                if (maybe_sent && there && !there->etag.empty() && there->etag != current.etag &&
                    holds_sent_bytes(*this, *conn, path, *there, current.cache_file)) {
                    LOG_HTTP(WARNING) << "The server holds what an upload of " << path
                                      << " sent, whose answer was lost: it is this drive's version";
                    current.etag = there->etag;
                    std::lock_guard lock(files_mutex);
                    FileLookup again = get(path);
                    if (again.found && again.object.id == current.id) {
                        again.object.etag = there->etag;
                        put(path, again.object, true).ok_or_log(path, "Uploading");
                    }
                    break;
                }
                // Another client saved the file since the version this change was based on: both stay.
                if (!queue::keep_both(*this, path, result.describe()).empty() && there)
                    show_server_version(*this, path, *there);
                queue::succeeded(*this, path);
                return 0;
            }
            case ConnectionResult::NOT_FOUND:
                if (!queue::is_temp_id(current.id) && (!current.id.empty() || conditional)) {
                    // The file it was to replace was deleted on the server: it goes up as a new file at its
                    // path, in its folder as it is.
                    const std::string fresh = new_temp_id();
                    bool renewed = update_temp_id(current.id, fresh, current, "FILES");
                    if (!renewed && current.id.empty()) {
                        // A row a listing made where paths address the entries has no id to rewrite.
                        std::lock_guard lock(files_mutex);
                        FileLookup again = get(path);
                        if (again.found && again.object.id.empty()) {
                            again.object.id = fresh;
                            renewed = put(path, again.object, true).ok_or_log(path, "Uploading");
                        }
                    }
                    if (renewed) current.id = fresh;
                    LOG_HTTP(WARNING) << path << " is no longer on the server: it is sent as a new file";
                    break;
                }
                if (parent.empty() || !folder_is_gone(*this, *conn, parent)) {
                    // The root cannot be made again, and a folder the server still lists is not made
                    // twice: an ordinary failure.
                    queue::back_off(*conn, attempt);
                    break;
                }
                // The folder is gone on the server: it is made again first; this file waits for it.
                queue::requeue_folder(*this, parent);
                release_token(*this, path, my_token, now_seconds() + 1);
                LOG_HTTP(ERROR) << "Uploading error " << path;
                return 0;
            case ConnectionResult::TOO_LARGE:
                // Sending the same file again changes nothing: it stays here, pending, and waits.
                release_token(*this, path, my_token, change_time);
                queue::refused_as_is(*this, path, "Uploading", result, change_time);
                return -1;
            case ConnectionResult::LOCKED:
            case ConnectionResult::FORBIDDEN: {
                {
                    std::lock_guard lock(files_mutex);
                    FileLookup again = get(path);
                    if (again.found && again.object.operation == "write") {
                        again.object.dirty = -1;
                        again.object.operation = "write_error";
                        put(path, again.object, true).ok_or_log(path, "Uploading");
                    }
                }
                queue::tell_ui(*this, "CORVIMOUNT_BACKGROUND_MESSAGE:" + path +
                                          (result.code == ConnectionResult::LOCKED ? " - locked" : ""));
                return 0;
            }
            default:
                if (!queue::of_connection(result.code)) {
                    LOG_HTTP(ERROR) << "Uploading error " << path << " (" << queue::describe(result.code)
                                    << ")";
                    release_token(*this, path, my_token, change_time);
                    queue::give_up(*this, path, "Uploading", result.code);
                    return -1;
                }
                queue::back_off(*conn, attempt);
                if (attempt < 9) queue::report_retry(*this, path, "Uploading", result.code, attempt);
                break;
        }
        LOG_HTTP(ERROR) << "Uploading error " << path << " (" << queue::describe(result.code) << ")";
    }

    if (!result.ok()) {
        release_token(*this, path, my_token, change_time);
        queue::give_up(*this, path, "Uploading", result.code);
        return -1;
    }

    // Success: the server's id replaces the temporary one in the row and in its children.
    conn->reset_sleep();
    const std::string sent_id = current.id;
    std::string server_id = result.object.id;
    if (server_id.empty()) server_id = queue::is_temp_id(current.id) ? path : current.id;
    {
        // Renamed or replaced here while the server took the file: what it stored still needs the change.
        FileLookup now = get(path);
        if (queue::is_temp_id(current.id) && (!now.found || now.object.id != current.id)) {
            orphaned_upload(*this, path, current, server_id, result.object.etag);
            queue::succeeded(*this, path);
            queue::send_icon(*this, path, ICON_OFFLINE);
            return 0;
        }
    }
    StoreResult recorded{StoreResult::Outcome::updated, {}};  // nothing to record is no failure
    {
        // The server's id and the clean row reach the database in one commit.
        Batch batch(*this);
        if (server_id != current.id) update_temp_id(current.id, server_id, current, "FILES");
        FileLookup now = get(path);
        // The path may name another entry by now (one moved there with its folder while the answer was on
        // its way, after this one was deleted): the answer is not its version. Rows that name no id (a
        // listing by path) are told apart by the version they hold.
        const bool same_entry_here = now.found &&
                                     (now.object.id == current.id || now.object.id == server_id) &&
                                     (!now.object.id.empty() || now.object.etag == current.etag);
        if (same_entry_here &&
            (now.object.operation == "write" || now.object.operation == "write_streaming")) {
            if (now.object.id == current.id) now.object.id = server_id;
            // Clean only when nothing changed during the upload (a stream carried every write).
            if (now.object.operation == "write_streaming" && !streamed_copy.empty() &&
                now.object.cache_file == streamed_copy) {
                // The server holds the whole file: the copy kept until then goes (too large for the cache).
                const std::string cache_file = now.object.cache_file;
                now.object.cache_file.clear();
                now.object.cached_size = 0;
                {
                    std::lock_guard io(cache_io_mutex);
                    ::unlink(full_cache_path(cache_file).c_str());
                }
            }
            if (now.object.dirty == my_token || now.object.operation == "write_streaming") {
                now.object.dirty = 0;
                now.object.operation.clear();
                // The row describes what the service now holds, or the next listing would take the file
                // for another version and drop the cached copy: a service that keeps no time of ours
                // stamps the file when it receives it.
                if (!conn->preserves_mtime.load() && result.object.mtime > 0)
                    now.object.mtime = result.object.mtime;
            } else if (is_token(now.object.dirty)) {
                now.object.dirty = change_time;
            }
            // The server holds what was sent: the next upload or a deletion replaces that version, also
            // when the file changed meanwhile (empty when the upload's answer gives none).
            now.object.etag = result.object.etag;
            recorded = put(path, now.object, true);
            if (!recorded.ok()) {
                // The file is on the server whatever the database says: memory knows it (the database
                // keeps the pending change, which a restart sends again, the same content).
                batch.fail();
                (void)put(path, now.object, false);
            }
        }
        if (!result.object.etag.empty()) {
            // Deleted or renamed here while the server took the new content (its answer still on the way):
            // the rows that stand for the entry now (its deletion, the rename's row and placeholder, a
            // deletion set aside) still hold the version before this upload, and the next change of that
            // version would look like one against another client's save. They take the version stored.
            // The id to know them by is the one the upload was sent with, or the one it got since.
            const bool by_path = !conn->uses_ids.load();
            auto same_entry = [&](std::string_view id) {
                return !id.empty() && !queue::is_temp_id(std::string(id)) &&
                       (id == sent_id || id == server_id || (by_path && id == path));
            };
            std::lock_guard lock(files_mutex);
            std::vector<std::string> stale;
            for_each_operation_row([&](const std::string& p, const StoredRow& r) {
                if ((p != path || r.deleted) && r.etag.view() == current.etag && same_entry(r.id.view()))
                    stale.push_back(p);
                return false;
            });
            for (const std::string& p : stale) {
                FileLookup other = get(p);
                if (!other.found) continue;
                other.object.etag = result.object.etag;
                put(p, other.object, true).ok_or_log(p, "Uploading");
            }
        }
    }
    if (!recorded.ok_or_log(path, "Uploading"))
        database_refused(*this, path, "uploaded, but not recorded (it may be sent again after a restart)",
                         recorded.error);
    else
        queue::forget_sent(*this, path);
    queue::succeeded(*this, path);
    queue::send_icon(*this, path, ICON_OFFLINE);
    return 0;
}

}  // namespace orvo
