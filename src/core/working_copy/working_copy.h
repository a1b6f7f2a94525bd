// WorkingCopy: the file operations of a mounted drive, answered from the metadata tables of FilesDB and from
// the cache files, with every change left as a pending row for the operation worker. Content that the cache
// does not hold is fetched from the backend: small files (and documents and images that applications read
// whole) are streamed into the cache file once, in pieces, one fetch per file at a time; large files are read
// range by range. Nothing here talks to the remote side while a table lock is held.
//
// The operations live in four files: working_copy_attr.cpp (getattr, readdir, statfs), working_copy_read.cpp
// (open, read, release and the fetches), working_copy_write.cpp (create, write, truncate, times) and
// working_copy_dirs.cpp (mkdir, rename, rmdir, unlink); working_copy.cpp holds construction and helpers.
//
// Error contract: every operation returns 0 (or a byte count) on success and a negative errno value on
// failure, never 0 for a failure. A read that could not fetch its data returns -EIO; it never hands out zeros
// or bytes of another version as the file's content. A failed fetch changes neither the row nor the cached
// part.
//
// Lock order (with FilesDB's own): FilesDB::files_mutex, then FilesDB::cache_io_mutex, then a CacheFD's
// mutex, then its ChunkQueue's mutex. WorkingCopy's own mutexes (stats_mutex, fetches_mutex_, dirs_mutex_ and
// each Fetch's mutex) are leaves: nothing else is taken while one is held, and no remote call runs under any.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fuse_types.h"
#include "common/records.h"
#include "common/thread_annotations.h"

namespace orvo {

// The named streams a file shows the desktop side: its server id, and the icon the shell shows for it.
inline constexpr const char* kObjectIdStream = "com.corvimount.objectID";
inline constexpr const char* kIconStream = "com.corvimount.fileIconID";

// A web link (".webloc", ".url"): read from the server's link, never written here.
bool is_link_name(const std::string& path);

class CacheFD;
class Connection;
class FilesDB;

// Things tests and benchmarks replace; the defaults are the daemon's.
struct WorkingCopyOptions {
    std::function<int64_t()> now;                     // seconds since 1970
    std::function<void(int64_t ms)> sleep;            // the waits of the write path
    std::function<void(const std::string&)> tell_ui;  // UI lines; empty: through ui_channel
    int64_t whole_file_limit = 300'000'000;  // files below this size are fetched whole (kWholeFileLimit)
    int64_t fetch_piece = 4 << 20;           // bytes per request of a whole-file fetch
    // Whole-file fetches running on threads of their own at most; beyond them a reader fetches on its own
    // thread, as it does for a file of one piece.
    int background_fetches = 4;
    int64_t stream_queue_limit = 64 << 20;  // bytes a streamed upload's queue may hold before writers wait
    int64_t stream_wait_ms = 120000;        // how long a writer waits for room in that queue
    // How long the release of a streamed file waits for its running upload to take the rest.
    std::chrono::milliseconds release_wait{50'000};
};

// An open directory: the listing as of the last readdir at offset 0 and the index of the next entry.
struct DirectoryHandle {
    std::mutex mutex;  // guards position and entries (one handle may be read from two threads)
    int64_t position = 0;
    bool has_snapshot = false;
    std::vector<RepoObject> entries;
};

class WorkingCopy {
  public:
    // fh of an open that has no cache file behind it (an alternate-stream name or a link file).
    static constexpr uint64_t kNoCacheHandle = 100;
    // Whole-file fetches below this size; larger files are read range by range.
    static constexpr int64_t kWholeFileLimit = 300'000'000;

    WorkingCopy(std::string data_dir, std::u16string data_dir_wide, FilesDB* files_db,
                std::map<std::string, std::string> settings, WorkingCopyOptions options = {});
    ~WorkingCopy();
    WorkingCopy(const WorkingCopy&) = delete;
    WorkingCopy& operator=(const WorkingCopy&) = delete;

    void set_connection(Connection* connection) { connection_.store(connection); }
    Connection* connection() const { return connection_.load(); }
    // Waits 2 s, then starts the operation worker.
    void start_sync(std::chrono::milliseconds pause = std::chrono::seconds(2));

    // ---- attributes, listings, volume statistics (working_copy_attr.cpp)
    int getattr_(const std::string& path, fuse_stat& st);
    int readdir_(const std::string& path, void* buf, fuse_fill_dir_t filler, int64_t offset,
                 fuse_file_info& fi);
    int statfs_(const std::string& path, fuse_statvfs& st);
    // The most bytes the volume holds, as statfs reports its size: the account's total where the service told
    // it, else the size a volume of unknown size shows.
    int64_t volume_bytes() const;

    // ---- open, read, release (working_copy_read.cpp)
    int open_(const std::string& path, fuse_file_info& fi);
    int opendir_(const std::string& path, fuse_file_info& fi);
    int read_(const std::string& path, char* buf, uint64_t size, uint64_t offset, fuse_file_info& fi);
    int release_(const std::string& path, fuse_file_info& fi);
    int releasedir_(const std::string& path, fuse_file_info& fi);

    // ---- create, write, truncate, times (working_copy_write.cpp)
    int create_(const std::string& path, uint16_t mode, fuse_file_info& fi);
    int flush_(const std::string& path);
    int write_(const std::string& path, const char* data, uint64_t size, uint64_t offset, fuse_file_info& fi);
    int truncate_(const std::string& path, uint64_t size);
    // The truncation of an open file: the file the handle opened, whatever now holds its name.
    int ftruncate_(const std::string& path, uint64_t size, fuse_file_info& fi);
    int utimens_(const std::string& path, const fuse_timespec times[2]);

    // ---- folders, rename, deletion (working_copy_dirs.cpp)
    int mkdir_(const std::string& path, uint16_t mode);
    int rename_(const std::string& from, const std::string& to);
    int rmdir_(const std::string& path);
    int unlink_(const std::string& path);

    const std::string& cache_root() const { return cache_root_; }
    // Whole-file fetches running behind their readers now.
    int background_fetches();
    Mutex stats_mutex;
    fuse_statvfs volume_stats GUARDED_BY(stats_mutex){};
    int64_t stats_time GUARDED_BY(stats_mutex) = 0;

  private:
    // One whole-file fetch in progress; readers of the same file wait for it instead of fetching again.
    struct Fetch {
        std::mutex mutex;  // guards the fields below
        std::condition_variable cv;
        int64_t fetched_to = 0;  // bytes from 0 that are in the cache file
        // The least fetched_to that a waiting reader needs: a store wakes the readers only once one of them
        // has its bytes, not at every piece the transfer hands over.
        int64_t wake_at = INT64_MAX;
        bool done = false;
        int result = 0;                   // 0, or the negative errno the fetch ended with
        std::atomic<bool> exited{false};  // a fetch of its own thread: the thread has nothing left to do
        // A streamed fetch gathers the bytes after fetched_to here and stores them a batch at a time: the
        // transfer when the batch is full, or a reader that waits for bytes the batch holds (one store at a
        // time, in order). A failed store stops the fetch.
        std::vector<char> batch;
        bool storing = false;
        int store_failed = 0;
        RepoObject row;               // the version fetched
        std::shared_ptr<CacheFD> fd;  // its cache file
    };
    static constexpr int kRefetch = 1;  // a fetch stopped because the row changed: decide again
    static constexpr int kReadOwn = 2;  // the whole-file fetch is far from the read: it fetches its own range

    int64_t now() const { return options_.now(); }
    void sleep_ms(int64_t ms) const { options_.sleep(ms); }
    void tell_ui(const std::string& line) const;
    static bool is_stream_name(const std::string& path);
    static bool is_link_file(const RepoObject& row) { return row.cache_file.size() > 20; }
    // The row's content is a local change the service does not have yet: never overwritten by fetched bytes.
    static bool content_is_local(const RepoObject& row);
    static std::string parent_of(const std::string& path);
    // A failed result as a negative errno (result_errno), logged with its cause: "<what> <path>: <cause>".
    static int error_for(const ConnectionResult& result, const char* what, const std::string& path);

    // A file a program still holds open loses its name (deleted, or replaced by a rename): its handles keep
    // the file they opened (working_copy_unnamed.cpp). What the cache lacks of it is fetched behind them
    // when the cache may hold it; until then their reads of the rest come from the service, whose copy the
    // queue keeps. service: whether the service's copy of this version may be read meanwhile. The caller
    // holds files_mutex.
    void unname_held(const std::string& path, const RepoObject& row, bool service);
    // Before a held file loses its name: a rest of at most one fetch piece is fetched at once (without a
    // table lock), so that its handles need nothing from the service after.
    void keep_small_rest(const std::string& path);
    // Reads, writes and truncations through the handle of an unnamed file: its cache file only.
    int read_unnamed(const std::shared_ptr<CacheFD>& fd, char* buf, uint64_t size, uint64_t offset);
    int write_unnamed(const std::shared_ptr<CacheFD>& fd, const char* data, uint64_t size, uint64_t offset);
    int truncate_unnamed(const std::shared_ptr<CacheFD>& fd, uint64_t size);
    // Fetches the rest of an unnamed file into its cache file (on a fetch thread; hold: an open of its own).
    void fetch_unnamed(const std::shared_ptr<CacheFD>& fd, int64_t hold);
    // Fetches an unnamed file's version into its cache file up to upto (its end at most): 0, or why not.
    // behind: a fetch behind the handles, which ends early once none of them is left.
    int fill_unnamed(const std::shared_ptr<CacheFD>& fd, int64_t upto, bool behind);
    // One range of an unnamed file's version from the service.
    int read_unnamed_range(const RepoObject& version, const std::string& service_path, char* buf,
                           int64_t length, int64_t offset);
    // Fetches what the cache lacks of the file, as a whole-file read does (nothing for a file the cache may
    // not hold, or while offline); true when the cache then holds all of it.
    bool fetch_rest(const std::string& path);
    // Fetches the file's first upto bytes (its length at most) into the cache file, range by range, for a
    // file the cache may not hold whole; true when the cache then holds them.
    bool fetch_kept(const std::string& path, int64_t upto);

    // reads (working_copy_read.cpp)
    int read_stream(const std::string& path, char* buf, uint64_t size, uint64_t offset);
    // The cached part of the file as the row and the cache file agree on it (0 when they do not).
    int64_t valid_cached_length(const RepoObject& row, const std::shared_ptr<CacheFD>& fd) const;
    // Where a fetch of the file goes on from: the cached part as it is now, not as the caller's row says.
    int64_t fetch_start(const std::string& path, const RepoObject& row, const std::shared_ptr<CacheFD>& fd);
    bool whole_file_wanted(const std::string& path, const RepoObject& row);
    // Makes [0, want) of the file present in the cache file, fetching from the backend as needed.
    // handle is the reader's open of the file: a fetch that goes on after the read holds an open of its own.
    // A read at offset gets kReadOwn when the fetch runs behind it and is more than a piece (at most 2 MiB)
    // short of offset: the reader then fetches its range at once instead of waiting for the stream to get
    // there.
    int ensure_cached(const std::string& path, const RepoObject& row, const std::shared_ptr<CacheFD>& fd,
                      int64_t handle, int64_t want, int64_t offset = 0);
    // Runs the fetch on a thread of its own, so that readers are served as soon as their part is stored;
    // false when no thread could be started (the caller then fetches itself).
    bool fetch_behind(const std::string& path, const RepoObject& row, const std::shared_ptr<CacheFD>& fd,
                      int64_t handle, const std::shared_ptr<Fetch>& fetch);
    void end_fetch(const std::string& cache_file, const std::shared_ptr<Fetch>& fetch, int result);
    // Stores the fetch's batch after fetched_to (the caller holds fetch.mutex, lock, and nothing stores);
    // the readers it completes are woken. 0, or why the store failed (the fetch then stops).
    int store_batch(const std::string& path, Fetch& fetch, std::unique_lock<std::mutex>& lock);
    bool fetching(const std::string& cache_file);  // a fetch of the cache file is running
    int run_fetch(const std::string& path, const RepoObject& row, const std::shared_ptr<CacheFD>& fd,
                  const std::shared_ptr<Fetch>& fetch);
    // Stores fetched bytes at offset when the row at path still is the remote file they came from.
    int store_fetched(const std::string& path, const RepoObject& fetched_row,
                      const std::shared_ptr<CacheFD>& fd, const char* data, int64_t offset, int64_t length,
                      bool persist);
    int read_range(const std::string& path, const RepoObject& row, const std::shared_ptr<CacheFD>& fd,
                   char* buf, uint64_t size, uint64_t offset);
    int serve_cached(const std::shared_ptr<CacheFD>& fd, char* buf, uint64_t size, uint64_t offset);

    // writes (working_copy_write.cpp)
    int write_stream(const std::string& path, const char* data, uint64_t size);
    // Where the service has the row's content: the path, or the old path of a pending rename.
    std::string remote_path(const std::string& path, const RepoObject& row);
    // One download of a read at remote_path (once gets the path to ask); a "not found" at a renamed file's
    // old path is asked again where the rename the queue sends meanwhile puts the file.
    ConnectionResult download_located(Connection& conn, const std::string& path, const RepoObject& row,
                                      const std::function<ConnectionResult(const std::string&)>& once);
    // A new row for an open file whose row is gone (caller holds files_mutex); false when its folder is gone.
    bool orphan_row(const std::string& path, const std::shared_ptr<CacheFD>& fd, RepoObject& row);
    int write_streamed(const std::string& path, const std::shared_ptr<CacheFD>& fd, const char* data,
                       uint64_t size, uint64_t offset);
    void wait_for_upload_start(const std::string& path, const std::shared_ptr<CacheFD>& fd);
    // Room for what a write of size bytes at offset adds to the cache file: 0, or -ENOSPC (the UI told why).
    int room_for_write(const std::string& path, const std::shared_ptr<CacheFD>& fd, uint64_t size,
                       uint64_t offset);

    // folders (working_copy_dirs.cpp)
    int refuse_change(const RepoObject& row) const;
    int sync_rename(const RepoObject& src, const std::string& from, const std::string& to);
    int mkdir_sync(const std::string& path);
    void drop_pending_rename(const std::string& path, const RepoObject& row);

    std::shared_ptr<DirectoryHandle> dir_handle(uint64_t fh);

    std::atomic<Connection*> connection_{nullptr};
    FilesDB* files_db_;
    std::map<std::string, std::string> settings_;
    std::string cache_root_;
    WorkingCopyOptions options_;

    std::atomic<bool> quota_fetching_{false};               // one synchronous first quota request at a time
    std::future<void> quota_task_ GUARDED_BY(stats_mutex);  // the background quota refresh

    Mutex fetches_mutex_;                                                               // guards fetches_
    std::map<std::string, std::shared_ptr<Fetch>> fetches_ GUARDED_BY(fetches_mutex_);  // cache file -> fetch
    std::atomic<bool> stopping_{false};  // set by the destructor: fetches end early
    Mutex fetch_threads_mutex_;          // guards fetch_threads_
    std::vector<std::pair<std::shared_ptr<Fetch>, std::thread>> fetch_threads_
        GUARDED_BY(fetch_threads_mutex_);  // joined when exited

    Mutex dirs_mutex_;  // guards dirs_ and next_dir_
    std::map<uint64_t, std::shared_ptr<DirectoryHandle>> dirs_ GUARDED_BY(dirs_mutex_);
    uint64_t next_dir_ GUARDED_BY(dirs_mutex_) = uint64_t{1} << 40;
};

}  // namespace orvo
