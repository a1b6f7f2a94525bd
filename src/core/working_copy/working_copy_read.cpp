// WorkingCopy: open, read and release of files, opendir and releasedir, and the fetches behind reads.
//
// A read is served from the cache file when the cache holds the file (or the file's content is a local change
// not yet uploaded, which the cache file alone holds). Otherwise small files, and documents and images that
// applications read whole, are fetched whole: streamed into the cache file in pieces by the first reader
// while later readers of the same file wait for the part they need; large files are fetched range by range,
// and a range that continues the cached part is kept. A read far ahead of a running whole-file fetch
// fetches its own range at once, beside the fetch. A fetch writes into the cache file only while the
// file's row still describes the remote version it fetched and holds no local change; a failed fetch returns
// -EIO (or -EPERM when the service refused) and changes neither the row nor the cached part.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/connection.h"
#include "connections/http/http_connection.h"
#include "core/database/files_db.h"
#include "core/listing/reconnect.h"
#include "core/working_copy/working_copy.h"

namespace orvo {

namespace {

// Names applications read whole (a document or an image) even when the file is large.
constexpr const char* kWholeReadTypes[] = {
    ".pdf", ".docx", ".phxproj", ".PHXPROJ", ".xlsx", ".xlsm", ".pptx", ".tiff", ".dna",  ".ndpa", ".ndpi",
    ".fcs", ".ims",  ".liff",    ".bam",     ".tif",  ".jpg",  ".png",  ".gif",  ".jpeg", ".psd",  ".indd"};

// One download of a read. A refusal the service means to be passing (an HTTP status the connection's policy
// retries: 503...) is tried again after the pacer's wait; a rate limit was already retried by the download; a
// transport failure is not, so a read without the service still fails within the transport's time-out.
ConnectionResult download_for_read(Connection& conn, const std::function<ConnectionResult()>& once) {
    const RetryPolicy& policy = conn.retry_policy();
    const int32_t tries = std::max(policy.max_attempts, 1);
    ConnectionResult result;
    for (int32_t attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) conn.pacer().before_call();
        result = once();
        // A rate limit the download already waited out (or would not wait for) is not waited for again.
        if (result.ok() || result.code == ConnectionResult::TRANSPORT_ERROR ||
            result.code == ConnectionResult::RATE_LIMITED || !policy.retryable(result) ||
            attempt + 1 == tries)
            break;
        LOG_HTTP(INFO) << "Read retried after " << result.describe();
        if (!conn.pacer().after_failure(static_cast<uint32_t>(attempt), result.retry_after_s)) break;
    }
    if (result.ok()) conn.pacer().after_success();
    return result;
}

// The download id of a row: its direct address when the backend gave one, else its id.
std::string download_id(const RepoObject& row) {
    return row.download_url.empty() ? row.id : row.download_url;
}

constexpr int64_t kFirstPiece = 1 << 20;
// How far ahead of a whole-file fetch a reader still waits for it: twice the kernel's read-ahead, so that a
// sequential reader's read-ahead waits for the fetch, and a random reader beyond it is not kept waiting for
// most of a large piece. A short read (a random reader's, what a program asks at a time without read-ahead)
// waits only for what the fetch brings in about as soon as its own range would come.
constexpr int64_t kWaitAhead = 2 << 20;
constexpr int64_t kShortRead = 16 << 10;
constexpr int64_t kShortWaitAhead = 256 << 10;
// The bytes a streamed fetch gathers before it writes them to the cache file (unless a reader waits for
// them).
constexpr size_t kStoreBatch = 256 << 10;
// How long a read answered "not found" at a renamed file's old path waits for the queue to record the rename.
constexpr auto kRenamedReadWait = std::chrono::seconds(15);

}  // namespace

std::string WorkingCopy::remote_path(const std::string& path, const RepoObject& row) {
    // Renamed here and not yet on the service: the content is still at the old path there, and below a
    // folder renamed here and not yet on the service, under the folder's old path.
    return files_db_->service_location(path, row);
}

ConnectionResult WorkingCopy::download_located(
    Connection& conn, const std::string& path, const RepoObject& row,
    const std::function<ConnectionResult(const std::string&)>& once) {
    std::string at = remote_path(path, row);
    ConnectionResult result = download_for_read(conn, [&] { return once(at); });
    // The old path answered "not found": the queue may be sending the rename right now (or was stopped by a
    // kill after the service had done it, and sends it again after the start). The bytes are read where
    // the service has them once the queue has recorded the rename.
    const auto deadline = std::chrono::steady_clock::now() + kRenamedReadWait;
    while (result.code == ConnectionResult::NOT_FOUND && at != path && !stopping_.load() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const FileLookup now = files_db_->get(path);
        if (!now.found || now.object.id != row.id) break;  // replaced or gone meanwhile
        const std::string moved = remote_path(path, now.object);
        if (moved == at) continue;
        at = moved;
        result = download_for_read(conn, [&] { return once(at); });
    }
    return result;
}

int WorkingCopy::open_(const std::string& path, fuse_file_info& fi) {
    if (is_stream_name(path)) {
        fi.fh = kNoCacheHandle;
        return 0;
    }
    // A link file's content is the text in its row: there is no cache file to open.
    if (FileLookup row = files_db_->get(path); row.found && is_link_file(row.object)) {
        fi.fh = kNoCacheHandle;
        return 0;
    }
    int64_t handle = files_db_->open_cache_file(path, true);
    if (handle < 0) handle = files_db_->open_cache_file(path, true);
    if (handle >= 0) {
        fi.fh = static_cast<uint64_t>(handle);
        if ((fi.flags & O_ACCMODE) != O_RDONLY) files_db_->mark_writer(handle);
        return 0;
    }
    int err = errno;
    if (is_link_name(path)) {
        fi.fh = kNoCacheHandle;
        return 0;
    }
    return err == ENOENT ? -ENOENT : -(err ? err : EIO);
}

int WorkingCopy::opendir_(const std::string& path, fuse_file_info& fi) {
    (void)path;
    try {
        auto handle = std::make_shared<DirectoryHandle>();
        std::lock_guard lock(dirs_mutex_);
        uint64_t id = next_dir_++;
        dirs_.emplace(id, std::move(handle));
        fi.fh = id;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    return 0;
}

int WorkingCopy::releasedir_(const std::string& path, fuse_file_info& fi) {
    (void)path;
    std::lock_guard lock(dirs_mutex_);
    dirs_.erase(fi.fh);
    return 0;
}

int WorkingCopy::read_stream(const std::string& path, char* buf, uint64_t size, uint64_t offset) {
    auto colon = path.find(':');
    std::string entry = path.substr(0, colon);
    std::string stream = path.substr(colon + 1);
    std::string lookup = entry;
    if (starts_with(basename(entry), "com.corvimount.")) lookup = parent_of(entry);
    if (lookup == "/") lookup.clear();
    std::string text;
    if (starts_with(stream, kObjectIdStream)) {
        FileLookup row = files_db_->get_with_parent(lookup);
        if (!row.found) return 0;
        text = row.object.id;
    } else if (starts_with(stream, kIconStream)) {
        FileLookup row = files_db_->get_with_parent(lookup);
        if (!row.found) return 0;
        text = std::to_string(row.object.sync_state);
    } else {
        return 0;
    }
    if (offset != 0 || size < text.size()) return 0;
    std::memcpy(buf, text.data(), text.size());
    return static_cast<int>(text.size());
}

int64_t WorkingCopy::valid_cached_length(const RepoObject& row, const std::shared_ptr<CacheFD>& fd) const {
    struct stat st {};
    int64_t on_disk = 0;
    {
        std::lock_guard lock(fd->mutex());
        if (fd->get_fd() >= 0 && ::fstat(static_cast<int>(fd->get_fd()), &st) == 0) on_disk = st.st_size;
    }
    // What the row claims and what the file holds must agree; otherwise nothing counts as cached.
    return on_disk == row.cached_size ? row.cached_size : 0;
}

bool WorkingCopy::whole_file_wanted(const std::string& path, const RepoObject& row) {
    Connection* conn = connection();
    if (!conn) return false;
    // A file the cache may not hold is never streamed into it.
    if (row.size > conn->max_cache_size()) return false;
    // Nor one that finds no room in the cache: it is read range by range instead.
    if (files_db_->make_room(std::max<int64_t>(row.size - row.cached_size, 0), true) != FilesDB::Room::ok)
        return false;
    if (row.size < options_.whole_file_limit) return true;
    if (row.size >= conn->max_cache_filesize()) return false;
    for (const char* type : kWholeReadTypes)
        if (path.find(type) != std::string::npos) return true;
    return false;
}

int WorkingCopy::serve_cached(const std::shared_ptr<CacheFD>& fd, char* buf, uint64_t size, uint64_t offset) {
    std::lock_guard io(files_db_->cache_io_mutex);
    int64_t n = fd->pread(buf, size, static_cast<int64_t>(offset));
    if (n < 0) {
        int err = errno;
        LOG_INFO_(INFO) << "IO error";
        return -(err ? err : EIO);
    }
    if (static_cast<uint64_t>(n) != size)
        LOG_INFO_(DEBUG) << "Attempted to read: " << size << " but only read: " << n;
    return static_cast<int>(n);
}

int WorkingCopy::store_fetched(const std::string& path, const RepoObject& fetched_row,
                               const std::shared_ptr<CacheFD>& fd, const char* data, int64_t offset,
                               int64_t length, bool persist) {
    std::lock_guard files_lock(files_db_->files_mutex);
    FileLookup now = files_db_->get(path);
    const RepoObject& row = now.object;
    // The bytes belong to the version that was fetched; a row that changed meanwhile (a local write, a new
    // remote version, another cache file) must not receive them.
    if (!now.found || row.cache_file != fetched_row.cache_file || content_is_local(row) ||
        row.size != fetched_row.size || row.mtime != fetched_row.mtime || row.id != fetched_row.id)
        return kRefetch;
    if (offset > row.cached_size) return kRefetch;  // would leave a gap
    std::lock_guard io(files_db_->cache_io_mutex);
    if (fd->pwrite(data, static_cast<uint64_t>(length), offset) != length) {
        int err = errno;
        return -(err ? err : EIO);
    }
    RepoObject updated = row;
    updated.cached_size = std::max<int64_t>(row.cached_size, offset + length);
    // A refused store only means the bytes are fetched again later.
    if (updated.cached_size != row.cached_size || persist)
        files_db_->put(path, std::move(updated), persist).ok_or_log(path, "Caching");
    return 0;
}

int64_t WorkingCopy::fetch_start(const std::string& path, const RepoObject& row,
                                 const std::shared_ptr<CacheFD>& fd) {
    // The caller's row may predate a fetch that just ended.
    std::lock_guard files_lock(files_db_->files_mutex);
    FileLookup current = files_db_->get(path);
    const bool same = current.found && current.object.cache_file == row.cache_file;
    return std::min(valid_cached_length(same ? current.object : row, fd), row.size);
}

int WorkingCopy::store_batch(const std::string& path, Fetch& fetch, std::unique_lock<std::mutex>& lock) {
    std::vector<char> bytes;
    bytes.swap(fetch.batch);
    const int64_t at = fetch.fetched_to;
    const auto length = static_cast<int64_t>(bytes.size());
    fetch.storing = true;
    lock.unlock();
    const int result =
        store_fetched(path, fetch.row, fetch.fd, bytes.data(), at, length, at + length >= fetch.row.size);
    lock.lock();
    fetch.storing = false;
    if (result != 0) {
        fetch.store_failed = result;
    } else {
        fetch.fetched_to = at + length;
        // What came meanwhile follows the stored bytes; the emptied buffer takes the next batch.
        bytes.clear();
        bytes.insert(bytes.end(), fetch.batch.begin(), fetch.batch.end());
        fetch.batch.swap(bytes);
    }
    if (fetch.fetched_to >= fetch.wake_at)
        fetch.wake_at = INT64_MAX;  // the readers short of theirs say so again
    fetch.cv.notify_all();          // the readers, and a transfer waiting for the store to end
    return result;
}

int WorkingCopy::run_fetch(const std::string& path, const RepoObject& row, const std::shared_ptr<CacheFD>& fd,
                           const std::shared_ptr<Fetch>& fetch) {
    Connection* conn = connection();
    if (!conn) return -EIO;
    int64_t offset = fetch_start(path, row, fd);
    {
        std::lock_guard lock(fetch->mutex);
        fetch->fetched_to = offset;
    }
    fetch->cv.notify_all();
    const std::string id = download_id(row);
    // Stores bytes that continue the cached part and tells the waiting readers; false once the fetch must
    // stop (stored then says why).
    int stored = 0;
    const auto store = [&](const char* data, int64_t length) {
        if (online.load() == 0 || stopping_.load()) {
            stored = -EIO;
            return false;
        }
        stored = store_fetched(path, row, fd, data, offset, length, offset + length >= row.size);
        if (stored != 0) return false;
        offset += length;
        bool wake = false;
        {
            std::lock_guard lock(fetch->mutex);
            fetch->fetched_to = offset;
            if (offset >= fetch->wake_at) {
                wake = true;
                fetch->wake_at = INT64_MAX;  // the readers still short of their bytes say so again
            }
        }
        if (wake) fetch->cv.notify_all();
        return true;
    };
    // A backend that streams a range hands the bytes over as they arrive (in pieces of 16 KiB), on the
    // transfer's own thread. They are stored a batch at a time (each store is a write to the cache file and
    // a change of the row): when the batch is full, at the end, and at once by a reader waiting for them.
    const auto stored_all = [&] {  // the rest of the batch, once no reader stores; false when a store failed
        std::unique_lock lock(fetch->mutex);
        fetch->cv.wait(lock, [&] { return !fetch->storing; });
        if (fetch->store_failed == 0 && !fetch->batch.empty()) (void)store_batch(path, *fetch, lock);
        offset = fetch->fetched_to;
        if (fetch->store_failed != 0 && stored == 0) stored = fetch->store_failed;
        return fetch->store_failed == 0;
    };
    bool streamed = true;
    try {
        {
            std::lock_guard lock(fetch->mutex);
            fetch->row = row;
            fetch->fd = fd;
            fetch->batch.reserve(kStoreBatch + (16 << 10));
        }
        const Connection::DownloadSink sink = [&](const char* data, size_t n) noexcept {
            if (online.load() == 0 || stopping_.load()) {
                stored = -EIO;
                return false;
            }
            std::unique_lock lock(fetch->mutex);
            if (fetch->store_failed != 0) return false;
            try {
                fetch->batch.insert(fetch->batch.end(), data, data + n);
            } catch (const std::bad_alloc&) {
                stored = -ENOMEM;
                return false;
            }
            const int64_t end = fetch->fetched_to + static_cast<int64_t>(fetch->batch.size());
            if (!fetch->storing &&
                (fetch->batch.size() >= kStoreBatch || end >= row.size || fetch->wake_at <= end))
                return store_batch(path, *fetch, lock) == 0;
            return true;
        };
        ConnectionResult result = download_located(*conn, path, row, [&](const std::string& at) {
            // What a failed transfer handed over is kept before the next one starts where it ended.
            if (!stored_all()) return ConnectionResult(ConnectionResult::FAILED);
            if (offset >= row.size) return ConnectionResult(ConnectionResultSuccess());
            int64_t delivered = 0;
            return conn->download_to(at, id, static_cast<uint64_t>(offset),
                                     static_cast<uint64_t>(row.size - offset),
                                     static_cast<uint64_t>(row.size), sink, &delivered);
        });
        (void)stored_all();
        if (stored != 0) return stored;
        if (result.code == ConnectionResult::NOT_SUPPORTED) {
            streamed = false;
        } else if (!result.ok()) {
            LOG_HTTP(WARNING) << "Fetch of " << path << " at " << offset << ": " << result.describe();
            return result.code == ConnectionResult::FORBIDDEN ? -EPERM : -EIO;
        }
    } catch (const std::exception& e) {
        LOG_HTTP(WARNING) << "Fetch of " << path << " failed: " << e.what();
        return -EIO;
    }
    if (streamed) return offset >= row.size ? 0 : -EIO;

    // Otherwise the file is read piece by piece.
    std::unique_ptr<char[]> piece;
    try {
        piece = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(
            std::min<int64_t>(options_.fetch_piece, std::max<int64_t>(row.size - offset, 1))));
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    bool first = true;
    while (offset < row.size) {
        if (online.load() == 0 || stopping_.load()) return -EIO;
        // The first piece is small, so that the reader that started the fetch is answered soon.
        const int64_t piece_size =
            first ? std::min<int64_t>(options_.fetch_piece, kFirstPiece) : options_.fetch_piece;
        first = false;
        const int64_t length = std::min<int64_t>(piece_size, row.size - offset);
        int32_t got = 0;
        ConnectionResult result;
        try {
            result = download_located(*conn, path, row, [&](const std::string& at) {
                return conn->download(at, id, piece.get(), static_cast<uint64_t>(offset),
                                      static_cast<uint64_t>(length), static_cast<uint64_t>(row.size), &got);
            });
        } catch (const std::exception& e) {
            LOG_HTTP(WARNING) << "Fetch of " << path << " failed: " << e.what();
            return -EIO;
        }
        if (!result.ok()) {
            LOG_HTTP(WARNING) << "Fetch of " << path << " at " << offset << ": " << result.describe();
            return result.code == ConnectionResult::FORBIDDEN ? -EPERM : -EIO;
        }
        if (got != length) {
            LOG_HTTP(WARNING) << "Fetch of " << path << " at " << offset << " delivered " << got << " of "
                              << length << " bytes";
            return -EIO;
        }
        if (!store(piece.get(), length)) return stored;
    }
    return 0;
}

bool WorkingCopy::fetching(const std::string& cache_file) {
    std::lock_guard lock(fetches_mutex_);
    return !cache_file.empty() && fetches_.count(cache_file) > 0;
}

void WorkingCopy::end_fetch(const std::string& cache_file, const std::shared_ptr<Fetch>& fetch, int result) {
    {
        std::lock_guard lock(fetch->mutex);
        fetch->done = true;
        fetch->result = result;
        fetch->fd.reset();  // no reader stores once the fetch is done
    }
    fetch->cv.notify_all();
    std::lock_guard lock(fetches_mutex_);
    if (auto it = fetches_.find(cache_file); it != fetches_.end() && it->second == fetch) fetches_.erase(it);
}

bool WorkingCopy::fetch_behind(const std::string& path, const RepoObject& row,
                               const std::shared_ptr<CacheFD>& fd, int64_t handle,
                               const std::shared_ptr<Fetch>& fetch) {
    // The fetch writes into the cache file after the reader's read, maybe after its release: an open of its
    // own keeps the descriptor from being closed (and its number reused) under it.
    const int64_t hold = files_db_->hold_open(handle);
    if (hold < 0) return false;
    std::vector<std::thread> exited;
    bool started = false;
    {
        std::lock_guard lock(fetch_threads_mutex_);
        for (auto it = fetch_threads_.begin(); it != fetch_threads_.end();) {
            if (it->first->exited.load()) {
                exited.push_back(std::move(it->second));
                it = fetch_threads_.erase(it);
            } else {
                ++it;
            }
        }
        if (static_cast<int>(fetch_threads_.size()) < options_.background_fetches) {
            try {
                fetch_threads_.emplace_back(fetch, std::thread([this, path, row, fd, fetch, hold] {
                                                int result = -EIO;
                                                try {
                                                    result = run_fetch(path, row, fd, fetch);
                                                } catch (const std::exception& e) {
                                                    LOG_HTTP(WARNING)
                                                        << "Fetch of " << path << " failed: " << e.what();
                                                }
                                                end_fetch(row.cache_file, fetch, result);
                                                // The releases of the file left the backend's download state
                                                // to the fetch (release_).
                                                Connection* conn = connection();
                                                if (conn && files_db_->get(path).found) conn->close(path);
                                                files_db_->release_fd(hold);
                                                fetch->exited.store(true);
                                            }));
                started = true;
            } catch (const std::system_error& e) {
                LOG_HTTP(WARNING) << "No thread for the fetch of " << path << ": " << e.what();
            }
        }
    }
    if (!started) files_db_->release_fd(hold);  // as many fetches run behind readers as allowed
    for (auto& t : exited) t.join();
    return started;
}

int WorkingCopy::background_fetches() {
    std::lock_guard lock(fetch_threads_mutex_);
    return static_cast<int>(std::count_if(fetch_threads_.begin(), fetch_threads_.end(),
                                          [](const auto& entry) { return !entry.first->exited.load(); }));
}

int WorkingCopy::ensure_cached(const std::string& path, const RepoObject& row,
                               const std::shared_ptr<CacheFD>& fd, int64_t handle, int64_t want,
                               int64_t offset) {
    if (row.cache_file.empty()) return -EIO;
    std::shared_ptr<Fetch> fetch;
    bool mine = false;
    {
        std::lock_guard lock(fetches_mutex_);
        auto& slot = fetches_[row.cache_file];
        if (!slot) {
            slot = std::make_shared<Fetch>();
            mine = true;
        }
        fetch = slot;
    }
    if (mine) {
        // A reader that comes after a fetch just ended (its row older than the fetch's last store) starts a
        // new one: it goes on from what is cached, so such a reader is not far ahead of it.
        const int64_t start = fetch_start(path, row, fd);
        std::lock_guard lock(fetch->mutex);
        fetch->fetched_to = start;
    }
    // A file of more than one piece is fetched behind the reader, which waits only for its own part.
    if (mine && (row.size <= options_.fetch_piece || !fetch_behind(path, row, fd, handle, fetch))) {
        int result = run_fetch(path, row, fd, fetch);
        end_fetch(row.cache_file, fetch, result);
        return result;
    }
    // A long read is a sequential reader's read-ahead, whose requests run further ahead of the fetch's
    // stored part than a random reader's: it waits within four times its length.
    const int64_t length = want - offset;
    const int64_t wait_ahead = std::min(
        options_.fetch_piece, std::max(length <= kShortRead ? kShortWaitAhead : kWaitAhead, 4 * length));
    std::unique_lock lock(fetch->mutex);
    if (!fetch->done && fetch->fetched_to < want && offset > fetch->fetched_to + wait_ahead) return kReadOwn;
    while (!fetch->done && fetch->fetched_to < want) {
        // The bytes have come and wait in the fetch's batch: this reader stores them.
        if (!fetch->storing && fetch->store_failed == 0 &&
            fetch->fetched_to + static_cast<int64_t>(fetch->batch.size()) >= want) {
            (void)store_batch(path, *fetch, lock);
            continue;
        }
        fetch->wake_at = std::min(fetch->wake_at, want);
        fetch->cv.wait(lock);
    }
    if (fetch->fetched_to >= want) return 0;
    return fetch->result == 0 ? kRefetch : fetch->result;
}

bool WorkingCopy::fetch_rest(const std::string& path) {
    if (FileLookup row = files_db_->get(path); !row.found || is_link_file(row.object)) return row.found;
    const int64_t handle = files_db_->open_cache_file(path, true);
    if (handle < 0) return false;
    const std::shared_ptr<CacheFD> fd = files_db_->get_fd(handle);
    bool whole = false;
    for (int attempt = 0; fd && !fd->has_transfer() && attempt < 3; ++attempt) {
        const FileLookup found = files_db_->get(path);
        if (!found.found || found.object.deleted || found.object.isdir == 1) break;
        const RepoObject& row = found.object;
        whole = content_is_local(row) || valid_cached_length(row, fd) >= row.size;
        if (whole || online.load() == 0 || !whole_file_wanted(path, row)) break;
        const int result = ensure_cached(path, row, fd, handle, row.size, 0);
        whole = result == 0;
        if (result != kRefetch) break;
    }
    files_db_->release_fd(handle);
    // The backend's download state goes as at a release (a fetch still running behind keeps it).
    Connection* conn = connection();
    if (conn && fd && !fetching(fd->get_path())) conn->close(path);
    return whole;
}

bool WorkingCopy::fetch_kept(const std::string& path, int64_t upto) {
    Connection* conn = connection();
    if (!conn || online.load() == 0) return false;
    const int64_t handle = files_db_->open_cache_file(path, true);
    if (handle < 0) return false;
    const std::shared_ptr<CacheFD> fd = files_db_->get_fd(handle);
    bool kept = false;
    std::vector<char> piece;
    while (fd && !fd->has_transfer() && !stopping_.load()) {
        const FileLookup found = files_db_->get(path);
        if (!found.found || found.object.deleted || content_is_local(found.object)) break;
        const RepoObject& row = found.object;
        const int64_t end = std::min(upto, row.size);
        const int64_t at = valid_cached_length(row, fd);
        if (at >= end) {
            kept = true;
            break;
        }
        const int64_t length = std::min<int64_t>(options_.fetch_piece, end - at);
        piece.resize(static_cast<size_t>(length));
        int32_t got = 0;
        ConnectionResult result;
        try {
            result = download_located(*conn, path, row, [&](const std::string& on_service) {
                return conn->download(on_service, download_id(row), piece.data(), static_cast<uint64_t>(at),
                                      static_cast<uint64_t>(length), static_cast<uint64_t>(row.size), &got);
            });
        } catch (const std::exception& e) {
            LOG_HTTP(WARNING) << "Fetch of " << path << " failed: " << e.what();
            break;
        }
        if (!result.ok() || got != length ||
            store_fetched(path, row, fd, piece.data(), at, length, false) != 0)
            break;
    }
    files_db_->release_fd(handle);
    if (fd && !fetching(fd->get_path())) conn->close(path);
    return kept;
}

int WorkingCopy::read_range(const std::string& path, const RepoObject& row,
                            const std::shared_ptr<CacheFD>& fd, char* buf, uint64_t size, uint64_t offset) {
    Connection* conn = connection();
    if (!conn) return -EIO;
    if (online.load() == 0) {
        ask_for_reconnect();
        return -EIO;
    }
    const int64_t length =
        std::min<int64_t>(static_cast<int64_t>(size), row.size - static_cast<int64_t>(offset));
    int32_t got = 0;
    ConnectionResult result;
    try {
        result = download_located(*conn, path, row, [&](const std::string& at) {
            return conn->download(at, download_id(row), buf, offset, static_cast<uint64_t>(length),
                                  static_cast<uint64_t>(row.size), &got);
        });
    } catch (const std::exception& e) {
        LOG_HTTP(WARNING) << "Range fetch of " << path << " failed: " << e.what();
        return -EIO;
    }
    if (!result.ok()) return result.code == ConnectionResult::FORBIDDEN ? -EPERM : -EIO;
    if (got != length) return -EIO;  // a short or failed count is no end of file inside the file
    // A range that continues the cached part is kept when the cache may hold the whole file.
    const int64_t valid = valid_cached_length(row, fd);
    if (static_cast<int64_t>(offset) <= valid && static_cast<int64_t>(offset) + length > valid &&
        row.size <= conn->max_cache_size() && files_db_->make_room(length, true) == FilesDB::Room::ok)
        store_fetched(path, row, fd, buf, static_cast<int64_t>(offset), length, false);  // memory only
    return static_cast<int>(length);
}

int WorkingCopy::read_unnamed_range(const RepoObject& version, const std::string& service_path, char* buf,
                                    int64_t length, int64_t offset) {
    Connection* conn = connection();
    if (!conn) return -EIO;
    if (online.load() == 0) {
        ask_for_reconnect();
        return -EIO;
    }
    int32_t got = 0;
    ConnectionResult result;
    try {
        result = download_for_read(*conn, [&] {
            return conn->download(service_path, download_id(version), buf, static_cast<uint64_t>(offset),
                                  static_cast<uint64_t>(length), static_cast<uint64_t>(version.size), &got);
        });
    } catch (const std::exception& e) {
        LOG_HTTP(WARNING) << "Range fetch of the deleted " << service_path << " failed: " << e.what();
        return -EIO;
    }
    if (!result.ok()) return result.code == ConnectionResult::FORBIDDEN ? -EPERM : -EIO;
    return got == length ? static_cast<int>(length) : -EIO;
}

int WorkingCopy::read_(const std::string& given, char* buf, uint64_t size, uint64_t offset,
                       fuse_file_info& fi) {
    if (is_stream_name(given)) return read_stream(given, buf, size, offset);
    // A handle reads the file it opened, whatever holds its name now (renamed: the name it has now).
    const FilesDB::OpenTarget target = files_db_->open_target(static_cast<int64_t>(fi.fh));
    if (target.unnamed())
        return target.fd->has_transfer() ? -EPERM : read_unnamed(target.fd, buf, size, offset);
    const std::string& path = target.fd ? target.path : given;
    FileLookup found = files_db_->get(path);
    if (!found.found) found = files_db_->get(path);
    if (found.found && is_link_file(found.object)) {
        const std::string& text = found.object.cache_file;
        if (offset != 0) return -EIO;
        size_t n = std::min<uint64_t>(size, text.size());
        std::memcpy(buf, text.data(), n);
        return static_cast<int>(n);
    }
    auto fd = files_db_->get_fd(static_cast<int64_t>(fi.fh));
    if (!fd) return -EBADF;
    if (fd->has_transfer()) return -EPERM;  // the content is streaming to the server
    if (size == 0) return 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) found = files_db_->get(path);
        // Deleted while open: the open cache file is all there is.
        if (!found.found || found.object.deleted) return serve_cached(fd, buf, size, offset);
        const RepoObject& row = found.object;
        if (content_is_local(row)) return serve_cached(fd, buf, size, offset);
        if (offset >= static_cast<uint64_t>(row.size)) return 0;
        const uint64_t length = std::min<uint64_t>(size, static_cast<uint64_t>(row.size) - offset);
        const int64_t valid = valid_cached_length(row, fd);
        if (valid >= row.size || static_cast<int64_t>(offset + length) <= valid)
            return serve_cached(fd, buf, length, offset);
        if (online.load() == 0) {
            ask_for_reconnect();
            return -EIO;
        }
        if (!whole_file_wanted(path, row)) return read_range(path, row, fd, buf, length, offset);
        // The first read starts the whole-file fetch; a read far ahead of it fetches its own range at once.
        int fetched = ensure_cached(path, row, fd, static_cast<int64_t>(fi.fh),
                                    static_cast<int64_t>(offset + length), static_cast<int64_t>(offset));
        if (fetched == kReadOwn) return read_range(path, row, fd, buf, length, offset);
        if (fetched == kRefetch) continue;
        if (fetched < 0) return fetched;
        return serve_cached(fd, buf, length, offset);
    }
    return -EIO;
}

int WorkingCopy::release_(const std::string& given, fuse_file_info& fi) {
    if (fi.fh == kNoCacheHandle) return 0;
    const FilesDB::OpenTarget target = files_db_->open_target(static_cast<int64_t>(fi.fh));
    if (target.unnamed()) {
        // Nothing of an unnamed file reaches a row; the backend's download state of its version goes with
        // the last handle, unless a file of that name is read now.
        const std::optional<FilesDB::UnnamedFile> file = files_db_->unnamed_file(target.fd.get());
        const int result = files_db_->release_fd(static_cast<int64_t>(fi.fh)) < 0 ? -EBADF : 0;
        Connection* conn = connection();
        if (conn && file && !file->service_path.empty() && target.fd->open_count() == 0 &&
            !files_db_->get_fd_by_path(file->service_path))
            conn->close(file->service_path);
        return result;
    }
    const std::string& path = target.fd ? target.path : given;
    auto fd = target.fd;
    // The last writer of a streamed file: no more bytes come. A reader's release changes nothing.
    const bool last_writer = fd && files_db_->is_writer(static_cast<int64_t>(fi.fh)) && fd->writers() <= 1;
    if (last_writer && fd->has_transfer()) {
        std::lock_guard lock(fd->mutex());
        fd->set_done_writing(1);
    }
    // Let a running streamed upload take the rest of the queue before the file is closed.
    if (last_writer && !fd->wait_while_upload_reads(options_.release_wait))
        LOG_INFO_(INFO) << "release of " << path << " goes on while its upload still reads it";
    // What a writer leaves is recorded when it closes (the writes keep sizes in memory only): a killed
    // process then still knows how long the file is, and never takes a shorter cache file for all of it.
    if (fd && files_db_->is_writer(static_cast<int64_t>(fi.fh))) {
        std::lock_guard files_lock(files_db_->files_mutex);
        FileLookup row = files_db_->get(path);
        if (row.found && row.object.dirty > 0 && row.object.operation == "write")
            (void)files_db_->put(path, row.object, true).ok_or_log(path, "Closing");
    }
    int result = files_db_->release_fd(static_cast<int64_t>(fi.fh));
    if (result < 0) result = -EBADF;
    Connection* conn = connection();
    if (conn && files_db_->get(path).found && !(fd && fetching(fd->get_path()))) conn->close(path);
    return result;
}

}  // namespace orvo
