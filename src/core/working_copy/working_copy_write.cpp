// WorkingCopy: create, flush, write, truncate and utimens. Every change goes into the cache file and marks
// the row for upload ("write" and a dirty stamp); a file that the operation worker is uploading as a stream
// takes its writes through the CacheFD's queue instead, strictly in order and with a bounded queue. A write
// into a file whose remote content the cache does not hold whole fetches the rest first, so that an upload
// never sends zeros in place of content the drive did not have.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/connection.h"
#include "connections/http/http_connection.h"
#include "core/database/files_db.h"
#include "core/queue/files_db_queue.h"
#include "core/working_copy/working_copy.h"

namespace orvo {

namespace {

// The row change of a write or truncation: a content change to upload.
void mark_changed(RepoObject& row, int64_t now, bool stamp_poll) {
    row.mtime = now;
    row.dirty = now;
    if (stamp_poll) row.last_poll = now;
    if (row.operation.empty()) row.operation = "write";
}

// Tells the operation queue the precise time of a content change, so the row's quiet time ends 2 s after it.
void note_change(FilesDB& db, const std::string& path) {
    if (auto worker = db.queue_worker) worker->note_change(path, db.now_ms());
}

}  // namespace

int WorkingCopy::create_(const std::string& path, uint16_t mode, fuse_file_info& fi) {
    (void)mode;
    if (is_stream_name(path)) {
        fi.fh = kNoCacheHandle;
        return 0;
    }
    if (is_link_name(path)) return -EPERM;
    Connection* conn = connection();
    if (conn && !conn->is_valid_name(path)) return -EIO;
    FileLookup parent = files_db_->get(db_key(dirname(path)));
    if (!parent.found || parent.object.isdir != 1 || parent.object.deleted) return -ENOTDIR;
    // The new row needs room in the database; the disk's reserve is kept for it.
    if (int room = files_db_->room_for_change(path, 0, false); room != 0) return room;
    CreateResult made = files_db_->create_fd(path, false);
    switch (made.outcome) {
        case CreateResult::Outcome::opened:
            fi.fh = static_cast<uint64_t>(made.handle);
            note_change(*files_db_, path);
            return 0;
        case CreateResult::Outcome::failed:
            return -(made.error ? made.error : EIO);
        case CreateResult::Outcome::bucket_name:
            return -EACCES;
        default:
            return -EINVAL;  // refused names
    }
}

int WorkingCopy::flush_(const std::string& path) {
    // The full row as memory holds it (sizes and times from writes) goes to the database.
    FileLookup row = files_db_->get(path);
    if (row.found && !files_db_->put(path, row.object, true).ok_or_log(path, "Flushing")) return -EIO;
    return 0;
}

int WorkingCopy::write_stream(const std::string& path, const char* data, uint64_t size) {
    auto colon = path.find(':');
    if (path.substr(colon + 1) != kObjectIdStream) return -EIO;
    std::string cache = files_db_->cache_path(path.substr(0, colon));
    fuse_stat st{};
    if (cache.empty() || stat_path(cache, st) != 0) return 0;  // no cache file to keep it with
    if (write_alt_stream(cache, kObjectIdStream, data, size) != static_cast<int64_t>(size) && size != 0)
        return -EIO;
    set_file_times(cache, TimePair{st.atime, st.mtime});
    return static_cast<int>(size);
}

void WorkingCopy::wait_for_upload_start(const std::string& path, const std::shared_ptr<CacheFD>& fd) {
    Connection* conn = connection();
    if (!conn) return;
    int passes = 0;
    // Only a file past the streaming size waits, for its upload to take it as a stream. A full cache is
    // no reason to wait: the write makes room or is refused at once (room_for_write).
    for (;;) {
        FileLookup row = files_db_->get(path);
        if (row.object.cached_size <= conn->max_cache_filesize() || passes >= 30) break;
        ++passes;
        sleep_ms(500);
        if (fd->uploading() || passes >= 30) break;
    }
    if (passes == 10) LOG_HTTP(INFO) << "Slow digesting a block";
}

int WorkingCopy::room_for_write(const std::string& path, const std::shared_ptr<CacheFD>& fd, uint64_t size,
                                uint64_t offset) {
    const int64_t end = static_cast<int64_t>(offset + size);
    int64_t on_disk = 0;
    {
        std::lock_guard lock(fd->mutex());
        struct stat st {};
        if (fd->get_fd() >= 0 && ::fstat(static_cast<int>(fd->get_fd()), &st) == 0) on_disk = st.st_size;
    }
    if (end <= on_disk) return 0;  // bytes overwritten take no more room
    // A file past the streaming size goes to the server as it is written: the cache limit does not count
    // it, but its bytes are kept on the disk too.
    Connection* conn = connection();
    const bool counted = !conn || end <= conn->max_cache_filesize();
    return files_db_->room_for_change(path, end - on_disk, counted);
}

int WorkingCopy::write_streamed(const std::string& path, const std::shared_ptr<CacheFD>& fd, const char* data,
                                uint64_t size, uint64_t offset) {
    std::vector<char> chunk;
    try {
        chunk.resize(size);
    } catch (const std::exception&) {  // no memory for the chunk (bad_alloc, or a length past any limit)
        LOG_HTTP(WARNING) << "Streambuffer failed?";
        return -ENOMEM;
    }
    // The bytes are kept in the cache file too: room on its disk first.
    if (int room = room_for_write(path, fd, size, offset); room != 0) return room;
    // Room in the queue first, waiting without any lock while the upload takes what is queued.
    for (int64_t waited = 0; fd->buffered_bytes() > 0 &&
                             fd->buffered_bytes() + static_cast<int64_t>(size) > options_.stream_queue_limit;
         waited += 50) {
        if (fd->upload_failed()) return -EPERM;
        if (waited >= options_.stream_wait_ms) {
            LOG_HTTP(WARNING) << "Breaking on spin: the upload of " << path << " takes nothing";
            return -EIO;
        }
        sleep_ms(50);
    }
    std::lock_guard files_lock(files_db_->files_mutex);
    std::lock_guard io(files_db_->cache_io_mutex);
    if (fd->upload_failed()) return -EPERM;
    // A stream carries bytes in order: anything but the next offset cannot be sent.
    if (static_cast<int64_t>(offset) != fd->get_size()) return -EINVAL;
    std::copy(data, data + size, chunk.data());
    {
        std::lock_guard fd_lock(fd->mutex());
        auto queue = fd->transfer();
        if (!queue) return -EIO;
        // The bytes also stay in the cache file until the server has confirmed the whole file: an upload
        // that fails after the last writer closed is sent again from there (the cache limit is exceeded
        // meanwhile). Under the record's lock, so the queue and the size always agree.
        if (fd->pwrite(data, size, static_cast<int64_t>(offset)) != static_cast<int64_t>(size)) {
            int err = errno;
            return -(err ? err : EIO);
        }
        queue->push(std::move(chunk));
        fd->set_size(static_cast<int64_t>(offset + size));
    }
    FileLookup found = files_db_->get(path);
    if (found.found) {
        RepoObject row = found.object;
        row.size = std::max<int64_t>(row.size, static_cast<int64_t>(offset + size));
        Connection* conn = connection();
        mark_changed(row, now(), conn && conn->preserves_mtime.load());
        note_change(*files_db_, path);
        // Memory holds the new size either way; a pending mark the database refused would be lost at a
        // restart, and the change with it: the write fails.
        if (!files_db_->put(path, std::move(row), false).ok_or_log(path, "Writing")) return -EIO;
    }
    return static_cast<int>(size);
}

bool WorkingCopy::orphan_row(const std::string& path, const std::shared_ptr<CacheFD>& fd, RepoObject& row) {
    FileLookup parent = files_db_->get(db_key(dirname(path)));
    if (!parent.found || parent.object.deleted || parent.object.isdir != 1 || fd->get_path().empty())
        return false;
    row = RepoObject{};
    row.name = basename(path);
    row.path = path;
    row.id = FilesDB::new_temp_id();
    row.parent_id = parent.object.id;
    row.permissions = 0755;
    row.cache_file = fd->get_path();
    fuse_stat st{};
    if (stat_path(files_db_->full_cache_path(row.cache_file), st) == 0) row.size = row.cached_size = st.size;
    LOG_HTTP(WARNING) << path << " was written while the service no longer had it: it is sent again";
    return true;
}

int WorkingCopy::write_(const std::string& given, const char* data, uint64_t size, uint64_t offset,
                        fuse_file_info& fi) {
    if (is_stream_name(given)) return write_stream(given, data, size);
    // A handle writes the file it opened: one that lost its name keeps the bytes to itself.
    const FilesDB::OpenTarget target = files_db_->open_target(static_cast<int64_t>(fi.fh));
    auto fd = target.fd;
    if (!fd) return -EBADF;
    if (target.unnamed()) return write_unnamed(fd, data, size, offset);
    const std::string& path = target.path;
    files_db_->mark_writer(static_cast<int64_t>(fi.fh));  // whatever its open said, this handle writes
    FileLookup found = files_db_->get(path);
    if (found.found && !found.object.deleted && !fd->has_transfer() && !content_is_local(found.object)) {
        // Remote content the cache lacks must be here before a change makes the cache file the authority.
        for (int attempt = 0; attempt < 3 && valid_cached_length(found.object, fd) < found.object.size;
             ++attempt) {
            if (online.load() == 0) return -EIO;
            int fetched =
                ensure_cached(path, found.object, fd, static_cast<int64_t>(fi.fh), found.object.size);
            if (fetched < 0) return fetched;
            found = files_db_->get(path);
            if (!found.found || content_is_local(found.object)) break;
        }
        if (found.found && !content_is_local(found.object) &&
            valid_cached_length(found.object, fd) < found.object.size)
            return -EIO;
    }
    if (!fd->uploading()) wait_for_upload_start(path, fd);
    if (fd->has_transfer()) return write_streamed(path, fd, data, size, offset);
    if (int room = room_for_write(path, fd, size, offset); room != 0) return room;

    std::unique_lock files_lock(files_db_->files_mutex);
    std::unique_lock io(files_db_->cache_io_mutex);
    if (fd->has_transfer()) {
        // The stream started meanwhile: the bytes go after those it reads from the cache file.
        io.unlock();
        files_lock.unlock();
        return write_streamed(path, fd, data, size, offset);
    }
    found = files_db_->get(path);
    int64_t written = fd->pwrite(data, size, static_cast<int64_t>(offset));
    if (written < 0) {
        int err = errno;
        return -(err ? err : EIO);  // the row stays as it was
    }
    // Deleted here while open: the bytes stay with the open file only.
    if (found.found && found.object.deleted) return static_cast<int>(written);
    // Gone from the table while open (the service no longer lists it): the file is made again, so that what
    // was written here reaches the service.
    if (!found.found && !orphan_row(path, fd, found.object)) return -EIO;
    RepoObject row = found.object;
    if (FilesDB::is_rename_op(row.operation)) files_db_->rename_becomes_write(row);
    const int64_t end = static_cast<int64_t>(offset) + written;
    row.size = std::max(row.size, end);
    row.cached_size = std::max(row.cached_size, end);
    Connection* conn = connection();
    mark_changed(row, now(), conn && conn->preserves_mtime.load());
    note_change(*files_db_, path);
    // Memory holds the new size either way; a pending mark the database refused would be lost at a
    // restart, and the change with it: the write fails.
    if (!files_db_->put(path, std::move(row), false).ok_or_log(path, "Writing")) return -EIO;
    return static_cast<int>(written);
}

int WorkingCopy::truncate_(const std::string& path, uint64_t size_in) {
    if (path.find(':') != std::string::npos) return 0;
    const int64_t size = static_cast<int64_t>(size_in);
    // A length past the streaming size is a sparse file in the cache like any other (a disk image made with
    // truncate -s); one the volume could never hold is too large, as on a local disk.
    if (size < 0 || size > volume_bytes()) return -EFBIG;
    // What is kept of a file on the server alone is fetched first, as for a read.
    // A file the cache may not hold whole keeps only what the truncation keeps: that part is fetched.
    if (FileLookup before = files_db_->get(path);
        size != 0 && before.found && !content_is_local(before.object) &&
        before.object.cached_size < before.object.size && !fetch_rest(path))
        fetch_kept(path, size);
    std::lock_guard files_lock(files_db_->files_mutex);
    FileLookup found = files_db_->get(path);
    if (!found.found || found.object.deleted) return -ENOENT;
    RepoObject row = found.object;
    if (row.isdir == 1) return -EISDIR;

    std::string cache = row.cache_file.empty() ? std::string() : files_db_->full_cache_path(row.cache_file);
    fuse_stat st{};
    int64_t on_disk = (!cache.empty() && stat_path(cache, st) == 0) ? st.size : 0;
    // What the cache holds of the file: all of the cache file for a local change, else the agreed part.
    int64_t local = content_is_local(row) ? on_disk : (on_disk == row.cached_size ? on_disk : 0);
    if (size != 0 && local < row.size && local < size) return -EIO;  // the content to keep is not here

    {
        std::lock_guard io(files_db_->cache_io_mutex);
        if (cache.empty()) {
            row.cache_file = FilesDB::new_cache_name();
            cache = files_db_->full_cache_path(row.cache_file);
            int fd = FilesDB::open_fd(cache);
            if (fd < 0) {
                int err = errno;
                return -(err ? err : EIO);
            }
            ::close(fd);
        }
        if (truncate_path(cache, static_cast<uint64_t>(size)) != 0) {
            int err = errno;
            return -(err ? err : EIO);  // nothing changed
        }
        row.size = size;
        row.cached_size = size;
        if (FilesDB::is_rename_op(row.operation)) files_db_->rename_becomes_write(row);
        mark_changed(row, now(), false);
        note_change(*files_db_, path);
        if (!files_db_->put(path, row, true).ok_or_log(path, "Truncating")) return -EIO;
    }
    if (auto open = files_db_->get_fd_by_path(path); open && !open->has_transfer()) open->set_size(size);
    files_db_->cancel_op(row.cache_file);  // an upload of the old content stops
    return 0;
}

int WorkingCopy::ftruncate_(const std::string& given, uint64_t size, fuse_file_info& fi) {
    if (fi.fh == kNoCacheHandle) return truncate_(given, size);
    const FilesDB::OpenTarget target = files_db_->open_target(static_cast<int64_t>(fi.fh));
    if (!target.fd) return -EBADF;
    if (size > static_cast<uint64_t>(volume_bytes())) return -EFBIG;
    if (target.unnamed()) return truncate_unnamed(target.fd, size);
    return truncate_(target.path, size);
}

int WorkingCopy::utimens_(const std::string& path, const fuse_timespec times[2]) {
    std::lock_guard files_lock(files_db_->files_mutex);
    FileLookup found = files_db_->get(path);
    if (!found.found) return -ENOENT;
    RepoObject row = found.object;
    row.mtime = times[1].tv_sec;
    if (!row.operation.empty() && row.dirty == 0) row.dirty = now();
    // A clean file whose whole content is here, on a service that keeps the times it is sent: the new time
    // is sent with the content, or the next listing would bring the old one back.
    Connection* conn = connection();
    fuse_stat st{};
    if (row.operation.empty() && row.dirty == 0 && row.isdir != 1 && conn && conn->preserves_mtime.load() &&
        !row.cache_file.empty() && row.cached_size == row.size &&
        stat_path(files_db_->full_cache_path(row.cache_file), st) == 0 && st.size == row.size) {
        row.operation = "write";
        row.dirty = now();
    }
    if (!files_db_->put(path, row, true).ok_or_log(path, "Setting times")) return -EIO;
    if (auto fd = files_db_->get_fd_by_path(path)) {
        std::lock_guard lock(fd->mutex());
        fd->set_mtime(row.mtime);
    }
    return 0;
}

}  // namespace orvo
