// FilesDB's open-file table: creating the row and cache file of a new entry, opening the cache file of an
// existing row, and releasing opens. Each open gets a handle of this table's own (never a raw descriptor),
// and a release names its handle, so a rename over an open file, or a new file at the path of one still open,
// never closes or writes the wrong file. The records themselves (CacheFD) are shared with readers, writers
// and uploads, which hold them by shared_ptr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/database/files_db_sql.h"

namespace orvo {

std::string FilesDB::new_temp_id() { return kTempIdPrefix + random_hex_string(10); }

std::string FilesDB::new_cache_name() { return random_hex_string(10); }

int FilesDB::open_fd(const std::string& cache_path) {
    return ::open(cache_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// Under both open-file mutexes: a new handle for the record.
int64_t FilesDB::add_handle(std::shared_ptr<CacheFD> fd) {
    int64_t handle = next_handle_++;
    open_by_fd_.emplace(handle, std::move(fd));
    return handle;
}

// Under both open-file mutexes: registers a freshly opened record under the path (a record still open there
// keeps its handles but no longer answers for the path) and returns its first handle.
int64_t FilesDB::register_open(const std::string& path, std::shared_ptr<CacheFD> fd, bool take_path) {
    if (take_path) {
        if (auto old = open_by_path_.find(path); old != open_by_path_.end() && old->second != fd)
            open_paths_[old->second.get()].clear();
        open_by_path_.insert_or_assign(path, fd);
        open_paths_[fd.get()] = path;
    }
    return add_handle(std::move(fd));
}

CreateResult FilesDB::create_fd(const std::string& path, bool isdir) {
    std::lock_guard lock(files_mutex);
    if (path.empty() || path[0] != '/' || path.find(':') != std::string::npos)
        return CreateResult::fail(EINVAL);
    FileLookup existing = get(path);
    auto slash = path.rfind('/');
    std::string parent_path = path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    FileLookup parent = get(parent_path);
    LOG_HTTP(DEBUG) << "create_fd " << path;
    if (!parent.found) return CreateResult::fail(ENOENT);  // a row without its folder would be unreachable
    Connection* conn = connection();
    std::string parent_id = parent.object.id;
    if (parent_id.empty() && conn) parent_id = conn->root_id();
    if (parent_id == "sharedWithMe") return CreateResult::fail(EPERM);
    if (conn && std::count(path.begin(), path.end(), '/') == 1) {
        if (conn->features().bucket_based && conn->setting("remotePath").empty()) {
            if (starts_with(path, "/untitled folder") || starts_with(path, "/New Folder"))
                return {CreateResult::Outcome::bucket_name};
            return CreateResult::fail(EPERM);
        }
    }
    if (name == ". ") return {CreateResult::Outcome::ignored};
    if (existing.found && existing.object.operation != "rename_src" &&
        !is_unlink_op(existing.object.operation))
        return CreateResult::fail(EEXIST);

    RepoObject row;
    row.name = name;
    row.path = path;
    // Over a pending deletion the new entry replaces the service's entry. Over the placeholder of a pending
    // rename it is a new entry: the service's entry still has to move away from here first.
    const bool over_placeholder = existing.found && existing.object.operation == "rename_src";
    // Over the pending deletion of an entry of the other kind (a folder where a file was, or the reverse), or
    // of one the service has at another path, the new entry is new too: the deletion is sent on its own
    // first, and the new entry waits for it.
    const bool over_other_deletion =
        existing.found && is_unlink_op(existing.object.operation) &&
        ((existing.object.isdir == 1) != isdir || existing.object.operation != "unlink");
    const bool replaces_deleted = existing.found && !over_placeholder && !over_other_deletion;
    row.id = replaces_deleted ? existing.object.id : new_temp_id();
    // It replaces the version the deletion was to remove, and only that one: another client's newer version
    // is kept beside it.
    if (replaces_deleted) row.etag = existing.object.etag;
    row.parent_id = parent_id;
    row.operation = "write";
    row.dirty = now_seconds() + 1;
    row.size = 0;
    row.mtime = now_seconds();
    row.permissions = starts_with(name, "~$") ? 0444 : 0755;
    row.isdir = isdir ? 1 : 0;
    row.sync_state = parent.object.sync_state;
    struct stat st {};
    do {
        row.cache_file = new_cache_name();
    } while (::stat(full_cache_path(row.cache_file).c_str(), &st) == 0);

    if (isdir && setting("syncMkdir") == "true" && sync_.mkdir) {
        if (sync_.mkdir(row, path) == RemoteMkdir::refused) return {CreateResult::Outcome::refused};
        FileLookup now = get_with_parent(path);
        if (now.found) {
            std::string cache_file = row.cache_file;
            row = now.object;
            row.path = path;
            if (row.cache_file.empty()) row.cache_file = cache_file;
        }
    }

    std::string full = full_cache_path(row.cache_file);
    int fd = open_fd(full);
    if (fd < 0) return CreateResult::fail(errno);  // nothing stored
    Transaction tx(*this);                         // the new row and what it displaces, in one commit
    if (over_placeholder) displace_placeholder(path, existing.object);
    if (over_other_deletion && !set_deletion_aside(path)) {
        tx.fail();
        ::close(fd);
        ::unlink(full.c_str());
        return CreateResult::fail(EIO);
    }
    if (!put(path, row, true).ok_or_log(path, "Creating")) {
        tx.fail();
        ::close(fd);
        ::unlink(full.c_str());
        return CreateResult::fail(EIO);
    }
    auto rec = CacheFD::create();
    rec->set_fd(fd);
    rec->add_open();
    rec->set_path(row.cache_file);
    rec->add_writer();  // a new file is opened to be written
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    const int64_t handle = register_open(path, std::move(rec), true);
    writer_handles_.insert(handle);
    return CreateResult::open(handle);
}

int64_t FilesDB::open_cache_file(const std::string& path, bool create) {
    std::lock_guard lock(files_mutex);
    FileLookup row = get(path);
    if (!row.found) {
        errno = ENOENT;  // never invent a row for a path that does not exist
        return -1;
    }
    if (create && row.object.cache_file.empty()) {
        row.object.cache_file = new_cache_name();
        if (!put(path, row.object, true).ok_or_log(path, "Opening")) {
            errno = EIO;
            return -1;
        }
    }
    if (row.object.cache_file.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    if (auto it = open_by_path_.find(path); it != open_by_path_.end()) {
        it->second->add_open();
        return add_handle(it->second);
    }
    std::string full = full_cache_path(row.object.cache_file);
    int fd = open_fd(full);
    if (fd < 0) fd = open_fd(full);
    if (fd < 0) return -1;
    auto rec = CacheFD::create();
    {
        std::lock_guard rec_lock(rec->mutex());
        rec->add_open();
        rec->set_fd(fd);
        rec->set_path(row.object.cache_file);
    }
    return register_open(path, std::move(rec), true);
}

int64_t FilesDB::hold_open(int64_t handle) {
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    auto it = open_by_fd_.find(handle);
    std::shared_ptr<CacheFD> rec = it == open_by_fd_.end() ? nullptr : it->second;
    if (rec) {
        std::lock_guard rec_lock(rec->mutex());
        if (rec->get_fd() >= 0) {
            rec->add_open();
            return add_handle(rec);
        }
    }
    errno = EBADF;
    return -1;
}

void FilesDB::mark_writer(int64_t handle) {
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    auto it = open_by_fd_.find(handle);
    if (it == open_by_fd_.end() || !writer_handles_.insert(handle).second) return;
    it->second->add_writer();
}

bool FilesDB::is_writer(int64_t handle) {
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    return writer_handles_.count(handle) > 0;
}

int FilesDB::release_fd(int64_t handle) {
    std::lock_guard lock(files_mutex);
    std::shared_ptr<CacheFD> rec;
    std::string path;
    bool held_service = false;  // an unnamed file that read from the service let go of its copy there
    {
        std::lock_guard open_lock(open_files_mutex);
        std::lock_guard maps_lock(open_maps_mutex);
        auto it = open_by_fd_.find(handle);
        if (it == open_by_fd_.end()) {
            errno = EBADF;
            return -1;
        }
        rec = it->second;
        open_by_fd_.erase(it);
        const bool writer = writer_handles_.erase(handle) > 0;
        {
            std::lock_guard rec_lock(rec->mutex());
            if (writer) rec->release_writer();
            const int32_t left = rec->release_open();
            // No writer holds a streamed file any more: no more bytes come, whoever still reads it.
            if (rec->writers() == 0 && rec->has_transfer()) rec->set_done_writing(1);
            if (left > 0) return 0;
            ++evictable_seq_;  // a closed copy may go now
            if (rec->get_fd() >= 0) ::close(static_cast<int>(rec->get_fd()));
            rec->set_fd(CacheFD::kNoFd);
        }
        auto p = open_paths_.find(rec.get());
        if (p != open_paths_.end()) {
            path = p->second;
            open_paths_.erase(p);
        }
        if (auto u = unnamed_.find(rec.get()); u != unnamed_.end()) {
            held_service = u->second.reads_service();
            unnamed_.erase(u);
        }
        if (auto o = open_by_path_.find(path); !path.empty() && o != open_by_path_.end() && o->second == rec)
            open_by_path_.erase(o);
    }
    if (held_service) wake_queue();
    if (!rec->has_transfer()) return 0;
    // The content went to the server as a stream, and into the cache file beside it. Until the server has
    // confirmed the whole file that copy stays (the upload drops it then, or sends it again should it
    // fail); once it has, the copy goes: the file is too large for the cache.
    std::string cache_file = rec->get_path();
    FileLookup row = path.empty() ? FileLookup{} : get(path);
    if (row.found && row.object.cache_file == cache_file && row.object.operation == "write_streaming") {
        row.object.cached_size = rec->get_size();
        if (!put(path, row.object, true).ok_or_log(path, "Releasing a streamed file"))
            (void)put(path, row.object, false);
        return 0;
    }
    drop_streamed_copy(path, cache_file);
    return 0;
}

void FilesDB::drop_streamed_copy(const std::string& path, const std::string& cache_file) {
    std::lock_guard lock(files_mutex);
    FileLookup row = path.empty() ? FileLookup{} : get(path);
    if (row.found && row.object.cache_file == cache_file) {
        row.object.cache_file.clear();
        row.object.cached_size = 0;
        // The file goes either way: when the database refuses, memory at least stops claiming it.
        if (!put(path, row.object, true).ok_or_log(path, "Releasing a streamed file"))
            (void)put(path, row.object, false);
    }
    if (!cache_file.empty()) {
        std::lock_guard io(cache_io_mutex);
        ::unlink(full_cache_path(cache_file).c_str());
    }
}

int FilesDB::rename_fd(const std::string& old_path, const std::string& new_path) {
    std::lock_guard lock(files_mutex);
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    if (old_path == new_path) return 0;
    // The entry moved over stops answering for the path even when the moved one is not open: the next open
    // of the path must get the moved entry's cache file, not the replaced one's.
    if (auto old = open_by_path_.find(new_path); old != open_by_path_.end()) {
        open_paths_[old->second.get()].clear();
        open_by_path_.erase(old);
    }
    auto it = open_by_path_.find(old_path);
    if (it == open_by_path_.end()) return 0;
    auto rec = it->second;
    open_by_path_.erase(it);
    open_by_path_.insert_or_assign(new_path, rec);
    open_paths_[rec.get()] = new_path;
    return 0;
}

std::shared_ptr<CacheFD> FilesDB::get_fd(int64_t handle) {
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    auto it = open_by_fd_.find(handle);
    return it == open_by_fd_.end() ? nullptr : it->second;
}

std::shared_ptr<CacheFD> FilesDB::get_fd_by_path(const std::string& path) {
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard maps_lock(open_maps_mutex);
    auto it = open_by_path_.find(path);
    return it == open_by_path_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, RepoObject>> FilesDB::list_evictable() {
    std::lock_guard lock(files_mutex);
    // Oldest first, so that the least recently changed copies go first.
    return query_rows(
        "select * from files where sync_state = 0 and dirty = 0 and cache_file <> \"\" order by mtime, path",
        "FILES", {});
}

}  // namespace orvo
