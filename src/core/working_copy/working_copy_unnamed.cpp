// WorkingCopy: files that lost their name while a program holds them open (deleted, or replaced by a
// rename). As on a local disk, each handle keeps the file it opened: its reads give that file's bytes, whole,
// until it is released, and its writes and truncations change only its own cache file, never a row, the
// service, or a file made later at that name. What the cache lacks of a deleted file is fetched behind its
// handles on a fetch thread; meanwhile their reads past what is here come from the service's copy of that
// version, whose deletion (or replacement) the queue holds back until it is no longer read.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/working_copy/working_copy.h"

namespace orvo {

void WorkingCopy::keep_small_rest(const std::string& path) {
    const std::shared_ptr<CacheFD> fd = files_db_->get_fd_by_path(path);
    if (!fd) return;
    const FileLookup row = files_db_->get(path);
    if (!row.found || row.object.isdir == 1 || content_is_local(row.object) ||
        row.object.size - valid_cached_length(row.object, fd) > options_.fetch_piece)
        return;
    fetch_rest(path);
}

void WorkingCopy::unname_held(const std::string& path, const RepoObject& row, bool service) {
    std::shared_ptr<CacheFD> fd = files_db_->get_fd_by_path(path);
    if (!fd) return;
    FilesDB::UnnamedFile file;
    file.row = row;
    file.local = content_is_local(row) || fd->has_transfer();
    file.kept = file.local ? row.size : valid_cached_length(row, fd);
    if (service && !file.local && files_db_->known_to_service(row))
        file.service_path = files_db_->service_location(path, row);
    const bool fetch = file.reads_service() && whole_file_wanted(path, row);
    if (!files_db_->unname_open(path, file) || !fetch) return;
    const int64_t hold = files_db_->hold_record(fd);
    if (hold < 0) return;
    fetch_unnamed(fd, hold);
}

int WorkingCopy::fill_unnamed(const std::shared_ptr<CacheFD>& fd, int64_t upto, bool behind) {
    std::unique_ptr<char[]> piece;
    for (;;) {
        const std::optional<FilesDB::UnnamedFile> file = files_db_->unnamed_file(fd.get());
        if (!file || file->local || file->kept >= std::min(upto, file->row.size)) return 0;
        if (!file->reads_service()) return -EIO;
        // Behind the handles: only while one of them is still open (the fetch holds one of its own).
        if (behind && (stopping_.load() || fd->open_count() <= 1)) return 0;
        const int64_t length =
            std::min<int64_t>(options_.fetch_piece, std::min(upto, file->row.size) - file->kept);
        if (!piece) piece = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(options_.fetch_piece));
        const int got = read_unnamed_range(file->row, file->service_path, piece.get(), length, file->kept);
        if (got != length) return got < 0 ? got : -EIO;
        int64_t stored;
        {
            std::lock_guard io(files_db_->cache_io_mutex);
            stored = fd->pwrite(piece.get(), static_cast<uint64_t>(length), file->kept);
        }
        if (stored != length) return -EIO;
        const int64_t end = file->kept + length;
        files_db_->update_unnamed(fd.get(), [&](FilesDB::UnnamedFile& f) {
            if (!f.local && f.kept == file->kept) f.kept = end;
        });
    }
}

void WorkingCopy::fetch_unnamed(const std::shared_ptr<CacheFD>& fd, int64_t hold) {
    auto fetch = std::make_shared<Fetch>();  // only its end is looked at (joined once exited)
    auto run = [this, fd, hold, fetch] {
        if (fill_unnamed(fd, INT64_MAX, true) != 0)
            LOG_HTTP(WARNING) << "The rest of a deleted file could not be fetched: its readers read it from "
                                 "the service";
        files_db_->release_fd(hold);
        fetch->exited.store(true);
    };
    std::lock_guard lock(fetch_threads_mutex_);
    try {
        fetch_threads_.emplace_back(fetch, std::thread(run));
    } catch (const std::system_error& e) {
        LOG_HTTP(WARNING) << "No thread for the fetch of a deleted file: " << e.what();
        files_db_->release_fd(hold);  // its readers read the rest from the service
    }
}

int WorkingCopy::read_unnamed(const std::shared_ptr<CacheFD>& fd, char* buf, uint64_t size, uint64_t offset) {
    if (size == 0) return 0;
    const std::optional<FilesDB::UnnamedFile> file = files_db_->unnamed_file(fd.get());
    if (!file || file->local) return serve_cached(fd, buf, size, offset);
    const int64_t end = file->row.size;
    if (static_cast<int64_t>(offset) >= end) return 0;
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(size), end - static_cast<int64_t>(offset));
    if (static_cast<int64_t>(offset) + length <= file->kept)
        return serve_cached(fd, buf, static_cast<uint64_t>(length), offset);
    if (!file->reads_service()) return -EIO;  // never bytes of another version, nor zeros
    return read_unnamed_range(file->row, file->service_path, buf, length, static_cast<int64_t>(offset));
}

int WorkingCopy::write_unnamed(const std::shared_ptr<CacheFD>& fd, const char* data, uint64_t size,
                               uint64_t offset) {
    // The cache file becomes all of the file: what it lacks of the version is fetched first.
    if (int filled = fill_unnamed(fd, INT64_MAX, false); filled != 0) return filled;
    int64_t written;
    {
        std::lock_guard io(files_db_->cache_io_mutex);
        written = fd->pwrite(data, size, static_cast<int64_t>(offset));
    }
    if (written < 0) {
        const int err = errno;
        return -(err ? err : EIO);
    }
    files_db_->update_unnamed(fd.get(), [](FilesDB::UnnamedFile& f) { f.local = true; });
    return static_cast<int>(written);
}

int WorkingCopy::truncate_unnamed(const std::shared_ptr<CacheFD>& fd, uint64_t size) {
    // What is kept of the version is fetched first.
    if (int filled = fill_unnamed(fd, static_cast<int64_t>(size), false); filled != 0) return filled;
    {
        std::lock_guard io(files_db_->cache_io_mutex);
        std::lock_guard lock(fd->mutex());
        if (fd->get_fd() < 0 || ::ftruncate(static_cast<int>(fd->get_fd()), static_cast<off_t>(size)) != 0) {
            const int err = errno;
            return -(err ? err : EIO);
        }
        fd->set_size(static_cast<int64_t>(size));
    }
    files_db_->update_unnamed(fd.get(), [](FilesDB::UnnamedFile& f) { f.local = true; });
    return 0;
}

}  // namespace orvo
