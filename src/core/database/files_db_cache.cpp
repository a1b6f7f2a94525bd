// FilesDB cache accounting and eviction: the total cached size (memoised for 500 ms, asked for on every
// write), the full path of a row's cache file, and the monitor thread that drops the cached copies of files
// that can be fetched again once the cache has reached the backend's limit.
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "core/database/files_db_sql.h"

namespace orvo {

int64_t FilesDB::sum_cached(bool fresh) {
    std::lock_guard lock(files_mutex);
    int64_t now = now_ms();
    if (!fresh && now < cached_total_time_ + 500) return cached_total_;
    cached_total_time_ = now;
    SqlStmt st(*this, "select sum(cached_size) from files");
    if (st.step() != SQLITE_ROW) return 0;
    cached_total_ = st.int64(0);  // NULL (no rows) reads as 0
    return cached_total_;
}

int64_t FilesDB::cached_bytes() { return sum_cached(); }

std::string FilesDB::full_cache_path(const std::string& cache_file) const {
    if (!cache_file.empty() && cache_file[0] == '/') return cache_file;
    return cache_dir_ + cache_file;
}

std::string FilesDB::cache_path(const std::string& path) {
    std::lock_guard lock(files_mutex);
    FileLookup row = get(path);
    if (!row.found || row.object.cache_file.empty()) return {};
    return full_cache_path(row.object.cache_file);
}

int FilesDB::free_cache() {
    return drop_copies([](int64_t) { return false; });
}

int FilesDB::drop_copies(const std::function<bool(int64_t dropped)>& enough) {
    if (enough(0)) return 0;
    auto candidates = list_evictable();
    if (candidates.empty()) return 0;
    int dropped = 0;
    int64_t dropped_bytes = 0;
    std::lock_guard lock(files_mutex);
    std::lock_guard open_lock(open_files_mutex);
    std::lock_guard io(cache_io_mutex);
    for (auto& [path, candidate] : candidates) {
        if (enough(dropped_bytes)) break;
        if (open_by_path_.count(path)) continue;
        // The candidates were read before the locks were taken: check each against the row as it is now.
        auto it = files_map_.find(path.empty() ? std::string() : path);
        if (it == files_map_.end()) continue;
        const RepoObject row = it->second.unpack(it->first);
        if (has_pending_change(row) || row.sync_state != 0 || row.cache_file.empty() ||
            row.cache_file != candidate.cache_file)
            continue;
        bool in_use = false;
        for (const auto& [rec, open_path] : open_paths_) in_use |= rec->get_path() == row.cache_file;
        if (in_use) continue;
        LOG_INFO_(INFO) << "Dropping: " << row.cache_file << " size:" << row.cached_size;
        // A copy that is already gone counts as dropped: the row must stop claiming it.
        if (::unlink(full_cache_path(row.cache_file).c_str()) != 0 && errno != ENOENT) continue;
        RepoObject updated = row;
        updated.cache_file.clear();
        updated.cached_size = 0;
        updated.sync_state = 0;
        // The copy is gone either way: when the database refuses, memory at least stops claiming it.
        if (!put(path, updated, true).ok_or_log(path, "Dropping a cached copy"))
            (void)put(path, std::move(updated), false);
        ++dropped;
        dropped_bytes += row.cached_size;
    }
    if (dropped > 0) cached_total_time_ = INT64_MIN / 2;  // the next total is counted again
    return dropped;
}

void FilesDB::start_monitor() {
    monitor_thread_ = std::thread([this] { cache_monitor(); });
}

void FilesDB::cache_monitor() {
    auto wait = [this] {
        std::unique_lock<std::mutex> lock(monitor_mutex_);
        return monitor_cv_.wait_for(lock, options_.monitor_interval,
                                    [this]() REQUIRES(monitor_mutex_) { return stopping_; });
    };
    if (wait()) return;
    for (;;) {
        Connection* conn = connection();
        if (!conn) {
            if (wait()) return;
            continue;
        }
        int64_t total = cached_bytes();
        int64_t limit = conn->max_cache_size();
        if (wait()) return;
        if (static_cast<uint64_t>(total) >= static_cast<uint64_t>(limit)) free_cache();
        // The disk runs low whatever the limit says (other files on it, a limit larger than the disk):
        // copies go, oldest first, until twice the reserve is free again.
        const int64_t low = 2 * options_.disk_reserve;
        if (free_disk() < low) {
            int dropped = drop_copies([&](int64_t) { return free_disk() >= low; });
            if (dropped > 0)
                LOG_INFO_(WARNING) << "The cache's disk runs low: " << dropped << " cached copies dropped, "
                                   << free_disk() / (1 << 20) << " MiB free";
        }
    }
}

}  // namespace orvo
