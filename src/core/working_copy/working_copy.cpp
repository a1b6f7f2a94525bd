// WorkingCopy construction, the start of the operation worker, and the helpers the operation files share.
#include "core/working_copy/working_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/connection.h"
#include "core/database/files_db.h"

namespace orvo {

// Prepares the cache folder and fallback options, starts the database worker after a pause, and on
// destruction waits for fetch threads and the quota task. Small helpers classify paths and rows,
// turn connection results into errno values and look up directory handles. Fetch threads, the
// quota task and the handles are each reached under a separate mutex.
bool is_link_name(const std::string& path) {
    return path.find(".webloc") != std::string::npos || path.find(".url") != std::string::npos;
}

WorkingCopy::WorkingCopy(std::string data_dir, std::u16string data_dir_wide, FilesDB* files_db,
                         std::map<std::string, std::string> settings, WorkingCopyOptions options)
    : files_db_(files_db), settings_(std::move(settings)), options_(std::move(options)) {
    (void)data_dir_wide;  // the wide form is not kept
    if (!options_.now) options_.now = [] { return now_seconds(); };
    if (!options_.sleep)
        options_.sleep = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    if (options_.fetch_piece <= 0) options_.fetch_piece = 4 << 20;
    tell_ui("CORVIMOUNT_DATACACHE:" + data_dir);
    cache_root_ = data_dir + "/data";
    ::mkdir(cache_root_.c_str(), 0700);  // an existing directory is fine
    ::chmod(cache_root_.c_str(), 0700);
}

WorkingCopy::~WorkingCopy() {
    // Fetches running on their own threads use the database and the connection: stop them and wait.
    stopping_.store(true);
    // Taken out under the lock but joined outside it, so a fetch that needs this mutex to finish
    // cannot deadlock with the destructor.
    std::vector<std::pair<std::shared_ptr<Fetch>, std::thread>> threads;
    {
        std::lock_guard lock(fetch_threads_mutex_);
        threads.swap(fetch_threads_);
    }
    for (auto& entry : threads)
        if (entry.second.joinable()) entry.second.join();
    // A background quota refresh uses the database: let it end first.
    std::future<void> pending;
    {
        std::lock_guard lock(stats_mutex);
        pending = std::move(quota_task_);
    }
    // A future that never had a task is not valid, and waiting on it would be undefined.
    if (pending.valid()) pending.wait();
}

// Blocks the calling thread for the whole pause; a zero or negative pause starts the worker at
// once.
void WorkingCopy::start_sync(std::chrono::milliseconds pause) {
    auto deadline = std::chrono::steady_clock::now() + pause;
    std::this_thread::sleep_until(deadline);
    files_db_->start_worker();
}

void WorkingCopy::tell_ui(const std::string& line) const {
    if (options_.tell_ui) {
        options_.tell_ui(line);
        return;
    }
    if (Nativity* ui = ui_channel.load()) ui->tell_ui(line);
}

// "/a:b" counts, while a colon in first position, as in ":b", does not.
bool WorkingCopy::is_stream_name(const std::string& path) {
    auto colon = path.find(':');
    return colon != std::string::npos && colon > 0;
}

bool WorkingCopy::content_is_local(const RepoObject& row) {
    return starts_with(row.operation, "write") || is_temp_upload_name(row.id);
}

// "/a/b" gives "/a", but "/a" gives an empty string rather than "/", as does a path without a
// slash.
std::string WorkingCopy::parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int WorkingCopy::error_for(const ConnectionResult& result, const char* what, const std::string& path) {
    const int error = result_errno(result);
    if (error != 0) LOG_HTTP(WARNING) << what << " " << path << ": " << result.describe();
    return error;
}

// Returns a shared pointer copied under the lock, so the handle outlives a later removal from the
// map; null for an unknown fh.
std::shared_ptr<DirectoryHandle> WorkingCopy::dir_handle(uint64_t fh) {
    std::lock_guard lock(dirs_mutex_);
    auto it = dirs_.find(fh);
    return it == dirs_.end() ? nullptr : it->second;
}

}  // namespace orvo
