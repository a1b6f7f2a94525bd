// Repo: keeps the metadata database's copy of remote folder listings fresh, and tells Explorer about folders
// whose listing changed in the background.
//
// pull_if_stale is asked whenever a folder's listing is needed. A folder never listed is pulled at once on
// the caller's own thread (the caller waits either way, so the pull never queues behind long downloads on the
// shared pool). A folder listed before is refreshed in the background at most every 5 s (15 s for the root),
// only the most recently requested one, once the requests have been quiet for more than 1 s; the background
// pulls run on Repo's own workers, and each refreshed folder is announced to Explorer by the notify thread.
//
// Locks (each a leaf, never held together, none held during a remote call): pull_mutex (the freshness
// decision: lookup and stamp of pull_times), pending_mutex_ (the one folder waiting for a background pull),
// changed_mutex (the folders to announce), stop_mutex_ (the threads' stop flag). pull_times has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/lru_cache.h"
#include "common/thread_annotations.h"
#include "common/thread_pool.h"
#include "connections/formats/listing_bounds.h"
#include "core/listing/reconnect.h"

namespace orvo {

class Connection;
class FilesDB;
class WorkingCopy;

// Things tests replace; the defaults are the daemon's.
struct RepoOptions {
    std::function<int64_t()> now;                 // seconds since 1970
    std::function<void(int64_t ms)> sleep;        // the pause between failed pull attempts
    std::chrono::milliseconds trigger_tick{200};  // how often the pull-trigger thread looks
    std::chrono::milliseconds notify_tick{100};   // how often the notify thread drains its queue
    size_t background_workers = 2;                // threads for background pulls
    // A status line for the desktop UI (a listing that failed). Empty: the process-wide channel, if any.
    std::function<void(const std::string& line)> tell_ui;
    // The bounds of one pull, all its attempts together (time) and each attempt (pages, entries, bytes).
    ListingLimits listing_limits = default_listing_limits();
    // The tries of a drive that went offline (start_reconnecting).
    ReconnectOptions reconnect;
};

// Tells Explorer that the folder at the UTF-8 path changed (nothing for a path of 260 UTF-16 units or more).
int notify_dir_changed(const std::string& path);
// Tells the shell (and the mount, which drops the file's cached pages) that a file changed.
void notify_item_changed(const std::string& path);

class Repo {
  public:
    Repo(std::string data_dir, std::u16string data_dir_wide, std::string mount_path, FilesDB* files_db,
         RepoOptions options = {});
    // Stops the two threads and lets running background pulls end.
    ~Repo();
    Repo(const Repo&) = delete;
    Repo& operator=(const Repo&) = delete;

    void set_connection(Connection* connection) { connection_.store(connection); }
    void set_working_copy(WorkingCopy* working_copy) { working_copy_.store(working_copy); }

    // 0 when the request was handled; -1 before the connection has authorised; -5 (EIO) when a folder with
    // no known entries could not be listed (the caller has nothing to show; the next request tries again).
    // A folder whose listing failed by one of its bounds (a server that trickles it or never ends it) is not
    // waited for again: the next request gets -5 at once while the listing is tried again behind it.
    int pull_if_stale(const char* path);
    // Lists the folder remotely and applies the listing: 0, or -1 after four failed attempts, offline or
    // once the listing passed one of its bounds; 1 when a background pull (not forced) met a rate limit and
    // left the folder for later: nothing was listed, so the folder is not stamped as freshly pulled. why,
    // when given, receives the last failure's description. Names longer than kMaxNameBytes are left out of
    // the listing with a warning.
    // by_bound, when given, is set when the failure was the passing of a bound.
    // even_offline: the first attempt is sent while the drive is offline (a try whether the server is back).
    int real_pull(const std::string& path, bool force, std::string* why = nullptr, bool* by_bound = nullptr,
                  bool even_offline = false);
    int pull_task(const std::string& key, bool force, std::string* why = nullptr, bool* by_bound = nullptr);
    // False while the root could not be listed and nothing of it is known (the drive has nothing to show).
    bool root_available() const { return !root_failed_.load(); }
    void background_pull(const std::string& key);
    // Starts the thread that brings the drive back once it went offline: it tries a listing of the root with
    // a back-off, and once the server answers refreshes the folders in view.
    void start_reconnecting();
    // A listing of the root sent whether or not the drive is offline.
    void try_server();
    // Back online: the folders asked for last are listed again and Explorer hears of them.
    void refresh_in_view();
    void notify_path(const std::string& key);

    // For tests: the folder waiting for a background pull ("/" for the root, "" none) and a folder's pull
    // time.
    std::string pending_pull_path() const;
    std::optional<int64_t> pull_time(const std::string& key) const;

  private:
    void pull_trigger_thread();
    void notify_thread();
    // Waits for the period or until stopping; true when stopping.
    bool wait_or_stop(std::chrono::milliseconds period);
    int64_t now() const { return options_.now(); }
    void tell_ui(const std::string& line) const;
    // A listing of a folder with nothing known of it failed: the pages it stored are no listing either, and
    // the folder is to be listed again.
    void forget_failed_listing(const std::string& key);
    // When the folder's last listing failed by a bound: starts one listing behind the caller (unless one
    // runs) and returns true; the caller answers with the failure at once.
    bool retry_behind(const std::string& key);

    FilesDB* files_db_;
    std::atomic<WorkingCopy*> working_copy_{nullptr};
    std::atomic<Connection*> connection_{nullptr};
    std::string mount_path_;
    RepoOptions options_;

    mutable LRUCache<std::string, int64_t> pull_times_{2000};  // -1 running, 0 failed, else pulled at
    std::atomic<bool> root_failed_{false};
    std::mutex pull_mutex_;
    // Lock order: first_mutex_, then pull_mutex_.
    Mutex first_mutex_;  // guards first_listings_
    std::condition_variable first_cv_;
    std::set<std::string> first_listings_ GUARDED_BY(first_mutex_);  // folders in their first listing

    Mutex bounded_mutex_;                                              // guards bound_failures_ and retrying_
    std::set<std::string> bound_failures_ GUARDED_BY(bounded_mutex_);  // folders whose listing passed a bound
    std::set<std::string> retrying_ GUARDED_BY(bounded_mutex_);        // ... and listed again behind a caller

    mutable Mutex pending_mutex_;  // guards pending_pull_path_ and pending_pull_time_
    std::string pending_pull_path_ GUARDED_BY(pending_mutex_);
    int64_t pending_pull_time_ GUARDED_BY(pending_mutex_) = 0;

    Mutex changed_mutex_;  // guards changed_paths_
    std::deque<std::string> changed_paths_ GUARDED_BY(changed_mutex_);

    Mutex stop_mutex_;  // guards stopping_
    std::condition_variable stop_cv_;
    bool stopping_ GUARDED_BY(stop_mutex_) = false;
    std::thread trigger_thread_;
    std::thread notify_thread_;
    static constexpr size_t kFoldersInView = 8;
    Mutex view_mutex_;                                         // guards in_view_
    std::deque<std::string> in_view_ GUARDED_BY(view_mutex_);  // the folders asked for last, newest first
    void remember_in_view(const std::string& key);
    std::unique_ptr<Reconnector> reconnector_;  // stopped first in the destructor
    // Declared last: destroyed (drained and joined) before the state the pulls use.
    std::unique_ptr<ThreadPool> background_;
};

}  // namespace orvo
