// FilesDB: the drive's metadata database ("orvo_files.db") and its in-memory copy, the open-file table of
// cache files, and cache accounting with eviction. The working copy, the operation worker, the pull engine
// and the shell-integration server all read and change the drive's tree through this object.
//
// What it is for:
//   - the tables FILES, LOCAL and REMOTE, each held in memory as an ordered map from drive path to RepoObject
//     and kept in step with the database; lookups never touch SQLite;
//   - schema creation and the upgrade of databases written by earlier versions (files_db_schema.cpp);
//   - lookups and stores (files_db_tables.cpp), listings, folder renames, deletions and temporary ids
//     (files_db_listing.cpp), the open-file table (files_db_open.cpp), cache accounting and eviction
//     (files_db_cache.cpp);
//   - nothing remote: synchronous folder creation and deletion go through handlers the queue installs.
//
// Paths are drive paths: UTF-8, '/'-separated, beginning with "/"; the root is the empty path (its row is
// also held under "/" in memory). Every prefix match is an exact, case-sensitive byte prefix.
//
// A row with a pending change (dirty not 0, an operation, or a temporary id) is the authority in memory:
// loads and listings never replace it with older database values, eviction never drops its cache file, a
// listing never deletes it. The pending mark itself is written to the database the moment it appears, so a
// killed process finds every pending row again at the next start.
//
// Lock order (every thread): files_mutex, then local_mutex / remote_mutex, then open_files_mutex, then
// open_maps_mutex, then cache_io_mutex, then a CacheFD's mutex, then its ChunkQueue's mutex.
// ops_in_progress_mutex and cancel_flags_mutex are leaves taken inside files_mutex. Every SQL statement runs
// under files_mutex (one connection, one transaction at a time). No network call is made under any of them,
// except the synchronous folder creation of create_fd, which runs under files_mutex by design.
//
// Error contract: construction throws FilesDBError (with a message for the user) when the database cannot be
// opened, is not a database, is damaged (all three found before anything is written, so the file is left
// exactly as it was), or cannot be written or loaded.
// Statement failures are written to standard error as "Failed to execute statement: %s\n"; put() reports
// them to its caller (StoreResult, with the database's message), create_fd() says what it did (CreateResult),
// the other open-file calls return -1 with errno set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cache_fd.h"
#include "common/records.h"
#include "common/thread_annotations.h"
#include "core/database/stored_row.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvo {

class Connection;

// What FilesDB::put did with a record. Callers must look at it: a refused store is logged with its cause
// (ok_or_log) and either handled where it happens or passed up (a file operation answers -EIO).
struct [[nodiscard]] StoreResult {
    enum class Outcome {
        inserted,   // a new row, in memory and in the database
        updated,    // an existing row, in memory and in the database
        in_memory,  // memory only, by the caller's choice (a new pending mark still reached the database)
        skipped,    // a ".DS_Store" name: nothing stored
        failed,     // the database refused the row; memory is unchanged
        unsaved,  // memory only by the caller's choice, but its new pending mark could not be written: memory
                  // holds the record, a restart would not find the change
    };
    Outcome outcome = Outcome::failed;
    std::string error;  // the database's message when it refused

    bool ok() const { return outcome != Outcome::failed && outcome != Outcome::unsaved; }
    // Logs a refused store as "<what>: cannot store <path>: <error>" and returns ok().
    bool ok_or_log(const std::string& path, const std::string& what) const;
};

// What FilesDB::create_fd did.
struct [[nodiscard]] CreateResult {
    enum class Outcome {
        opened,       // the row and its cache file exist; handle is open
        failed,       // nothing created; error is the errno (EINVAL, EEXIST, ENOENT, EPERM, EIO, ...)
        bucket_name,  // a default folder name at bucket level: the user is asked to make a bucket instead
        refused,      // the server refused the synchronous folder creation; nothing stored
        ignored,      // the name ". ": nothing created
    };
    Outcome outcome = Outcome::failed;
    int64_t handle = -1;  // when opened (>= FilesDB::kFirstHandle)
    int error = 0;        // when failed

    bool opened() const { return outcome == Outcome::opened; }
    static CreateResult open(int64_t handle) { return {Outcome::opened, handle, 0}; }
    static CreateResult fail(int error) { return {Outcome::failed, -1, error}; }
};

// What a synchronous folder creation on the service did.
enum class RemoteMkdir {
    done,     // created, adopted, deferred or given up for now: the row stays queued as usual
    refused,  // the server refused it for good (forbidden or locked)
};

// The answer of a lookup: whether the path was found, and its record (the default record when not).
struct FileLookup {
    bool found = false;
    RepoObject object;
};

// Raised by the constructor when the database cannot be used; what() is the message for the user.
class FilesDBError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Things tests and benchmarks replace. The defaults are what the daemon uses.
struct FilesDBOptions {
    // Wall clock in milliseconds since 1970 (dirty stamps, new rows, the 500 ms memo of cached_bytes).
    std::function<int64_t()> now_ms;
    // Pause of the cache monitor between measurements, and before the first one.
    std::chrono::milliseconds monitor_interval{20000};
    bool start_monitor = true;
    // Run once after the database is opened (benchmarks compare journal and sync settings with it). The
    // write-ahead log with NORMAL sync commits without a disk flush (a flush per commit made a file copy of
    // 2,000 files take a minute): a killed process loses nothing, a commit stays atomic, and a power cut
    // loses at most the last commits, never the file. Tables, columns, views and indexes are unchanged.
    std::string pragmas = "pragma journal_mode=WAL; pragma synchronous=NORMAL";
    // Sends one line to the desktop UI ("CORVIMOUNT_..."). May be empty (no UI).
    std::function<void(const std::string&)> tell_ui;
    // Free bytes of the disk that holds the cache and the database. Empty: the file system's own count
    // (statvfs of the data directory). Tests replace it.
    std::function<int64_t()> free_disk;
    // Free disk the cache never takes, so that the database always has room for its rows: once less than
    // twice this is free, cached copies that can be fetched again are dropped; a write into the cache that
    // would leave less is refused (ENOSPC) when dropping them does not make room.
    int64_t disk_reserve = 16 << 20;
};

// How the operation worker waits and reports (files_db_worker.cpp). Tests shorten the waits; the defaults
// are the daemon's.
struct QueueOptions {
    // From the worker's start to its first pick. None: every row waits its own quiet time after its last
    // change anyway, so a wait at start only held back the first upload after a mount.
    std::chrono::milliseconds first_delay{0};
    std::chrono::milliseconds idle_pause{500};  // between picks while nothing is due
    // A row whose handler gave up waits retry_base, doubled for each further failure, at most retry_max.
    std::chrono::milliseconds retry_base{5000};
    std::chrono::milliseconds retry_max{300000};
    // UI lines and shell events. Empty: through the process-wide channel (ui_channel), when there is one.
    std::function<void(const std::string& line)> tell_ui;
    std::function<void(const std::string& command, const nlohmann::json& value)> send_to_shell;
};

class QueueWorker;

// Remote operations the table needs when the drive creates folders or deletes entries synchronously
// ("syncMkdir", "syncUnlink"). The operation queue installs them; while unset, the change is queued instead.
struct SyncHandlers {
    // Creates the folder of the row at the path on the remote side.
    std::function<RemoteMkdir(RepoObject& row, const std::string& path)> mkdir;
    // Deletes the row's entry on the remote side and removes the row; 0 success, -1 failure.
    std::function<int(const RepoObject& row, const std::string& path)> unlink;
};

class FilesDB {
  public:
    // The tables in memory: drive path -> the row in its packed form (stored_row.h).
    using Rows = std::map<std::string, StoredRow>;
    // Whole records by path (snapshot()).
    using Table = std::map<std::string, RepoObject>;
    using Listing = std::vector<RepoObject>;

    static constexpr const char* kDatabaseName = "orvo_files.db";
    static constexpr const char* kTempIdPrefix = "__cvtemp__";
    // Open-file handles are numbers of this table's own, never a raw descriptor; the first one handed out.
    static constexpr int64_t kFirstHandle = 1000;

    // data_dir: the drive's data directory (created when missing); cache_prefix: text that a row's cache_file
    // is appended to (normally data_dir + "/"); connection may be null until set_connection.
    FilesDB(std::string data_dir, std::string cache_prefix, std::string mount_path, Connection* connection,
            std::map<std::string, std::string> settings, FilesDBOptions options = {});
    ~FilesDB();
    FilesDB(const FilesDB&) = delete;
    FilesDB& operator=(const FilesDB&) = delete;

    void set_connection(Connection* connection) { connection_.store(connection); }
    Connection* connection() const { return connection_.load(); }
    void set_sync_handlers(SyncHandlers handlers);
    const std::string& db_path() const { return db_path_; }
    const std::string& cache_dir() const { return cache_dir_; }
    const std::string& mount_path() const { return mount_path_; }
    const std::map<std::string, std::string>& settings() const { return settings_; }
    std::string setting(const std::string& key) const;

    // Rows of interrupted streamed uploads found at start-up whose content was not whole in the cache; kept
    // as failed uploads ("write_error"). Those whose kept copy was whole are sent again.
    std::vector<std::string> interrupted_uploads();

    // ---- tables in memory (files_db_tables.cpp). table: "LOCAL", "REMOTE", anything else is FILES.
    Rows& table_map(const std::string& table);
    RecursiveMutex& table_mutex(const std::string& table);
    FileLookup get(const std::string& path, const std::string& table = "FILES");
    // The path's FILES record with parent_id taken from its parent folder's current entry and atime = mtime;
    // etag, symlink, deleted and path stay empty.
    FileLookup get_with_parent(const std::string& path);
    // The first FILES row (in path order) with this id.
    std::pair<std::string, FileLookup> get_by_id(const std::string& id);
    // Direct children of a folder from the database (rows with a pending change keep their in-memory values,
    // and the others the count of bytes cached in memory for the same version);
    // the list starts with "." and "..", then the children not marked deleted; the flag says whether any.
    std::pair<bool, std::vector<RepoObject>> load_dir(const std::string& folder,
                                                      const std::string& table = "FILES");
    // How many direct children of the folder are not marked deleted, counted in memory (which holds every
    // row of the database) without unpacking them: what load_dir's flag says, for a large folder at once.
    size_t live_children(const std::string& folder, const std::string& table = "FILES");
    // Stores the record under the path; with persist also in the database (see StoreResult; a refused
    // statement leaves the map unchanged). Without persist the row still reaches the database when it gains
    // a pending change the database does not have yet.
    StoreResult put(const std::string& path, RepoObject record, bool persist,
                    const std::string& table = "FILES");
    void remove(const std::string& path, const std::string& table = "FILES");
    // Deletes every row below the folder (not the folder itself); keep_pending keeps rows with a pending
    // change.
    void remove_subtree(const std::string& folder, const std::string& table = "FILES",
                        bool keep_pending = false);
    void set_last_poll(const std::string& path);
    std::string get_setting(const std::string& key);
    // Stores (or, with an empty value, removes) a key of the SETTINGS table; false when the database refused.
    bool put_setting(const std::string& key, const std::string& value);
    // The SETTINGS keys that begin with prefix, with their values.
    std::vector<std::pair<std::string, std::string>> settings_with_prefix(const std::string& prefix);
    void set_quota(std::pair<int64_t, int64_t> quota);  // (available, total)
    std::pair<int64_t, int64_t> get_quota();            // (-1, -1) when unknown
    // A copy of every FILES entry (for the worker's passes and the shell server).
    Table snapshot();

    // ---- listings, renames, deletions, temporary ids (files_db_listing.cpp)
    // A listing request in flight: rows changed here after it was taken are newer than what the service
    // answers, so the listing neither replaces nor removes them (nor brings back a row removed since).
    // Take it before the remote listing is asked for; it ends with the object.
    class ListingStamp {
      public:
        explicit ListingStamp(FilesDB& db);
        ~ListingStamp();
        ListingStamp(const ListingStamp&) = delete;
        ListingStamp& operator=(const ListingStamp&) = delete;
        uint64_t value() const { return value_; }

      private:
        FilesDB& db_;
        uint64_t value_;
    };
    static constexpr uint64_t kNoStamp = UINT64_MAX;
    // Applies a folder listing. stamp: the ListingStamp's value taken before the listing was asked for;
    // kNoStamp when nothing changed since (tests, a listing made from the database itself).
    void put_listing(const std::string& folder, Listing listing, uint64_t stamp = kNoStamp);
    // Applies one folder's listing page by page as the service hands it over (Connection::listdir_pages),
    // so that a huge folder is never held whole (files_db_listing_pages.cpp). Each page's entries are
    // stored as the page comes, in a transaction of their own; only finish(), once every page came,
    // removes the rows of the children the listing did not show, in one transaction. A listing that fails
    // part-way (no finish) removes nothing: what the pages not seen would have changed stays as the last
    // good listing left it. Rows with a pending change, or changed here since the stamp, are never
    // replaced nor removed. put_listing is one page and its finish.
    class PagedListing {
      public:
        // service_folder: where the entries were listed, when that is not the folder's own path (a rename
        // of the folder or of one above it is still to be sent): the pages are stored at the folder's path
        // as long as the folder's entries stay there, and finish() removes nothing (a rename being sent
        // may have moved some of them on the service already).
        PagedListing(FilesDB& db, const std::string& folder, uint64_t stamp = kNoStamp,
                     const std::string& service_folder = {});
        PagedListing(const PagedListing&) = delete;
        PagedListing& operator=(const PagedListing&) = delete;
        // Stores the page's entries (it takes them). false when the folder's rows are to stay as they are
        // (a rename above it is still to be sent, or the folder changed here since the stamp): the rest of
        // the listing is not needed, and finish() removes nothing.
        bool add(Listing& page);
        // Every page came: the children the listing did not show are gone on the service.
        void finish();
        size_t entries() const { return entries_; }

      private:
        bool held_here() REQUIRES(db_.files_mutex);  // whether the folder's rows stay as they are
        bool listed(const std::string& name) const;  // by the pages so far (after finish sorted them)
        void recheck_owner_locks() REQUIRES(db_.files_mutex);  // a later page named an owner file

        FilesDB& db_;
        std::string folder_;
        std::string prefix_;
        std::string service_prefix_;  // where the pages were listed, when not at prefix_ ("" otherwise)
        uint64_t stamp_;
        bool keep_close_mtimes_ = false;
        bool ids_tell_items_apart_ = false;  // the service names each item by an id of its own
        bool held_ = false;
        bool checked_above_ = false;  // the full check of the paths above was made
        uint64_t checked_at_ = 0;     // the change count at that check
        size_t pages_ = 0;
        size_t entries_ = 0;
        // Hashes of the names listed: 8 bytes an entry where the names would take ten times that. Two names
        // of one hash only keep a row that is gone until the next listing; they never lose one.
        std::vector<uint64_t> seen_;
        std::set<std::string> owners_;          // owner files ("~$" + name) listed
        std::set<std::string> foreign_owners_;  // those of them not created here
        std::set<std::string> left_behind_;     // see paths_left_behind; taken at the first page
    };
    // The files the listings since the last call showed in another version than the one known (their cached
    // copies are gone): whoever shows their contents reads them again.
    std::vector<std::string> take_new_versions();
    void rename_dir(const std::string& old_folder, const std::string& new_folder,
                    const std::string& table = "FILES");
    // Marks the row for deletion (or deletes it at once through the sync handler): 0, or -EIO when the mark
    // could not be stored (or the synchronous deletion failed).
    int unlink(const std::string& path, const RepoObject& record);
    int unlink_file(const std::string& local_path);
    // Replaces the id in every row that has it and in every parent_id that points to it, in one transaction.
    // false when the database refused (nothing changed).
    bool update_temp_id(const std::string& old_id, const std::string& new_id, const RepoObject& record = {},
                        const std::string& table = "FILES");
    void set_sync_state(const std::string& path, int32_t state);

    // ---- open-file table and cache files (files_db_open.cpp)
    // Creates the row and the cache file of a new entry and opens it (see CreateResult; a failure's errno:
    // EINVAL ':' in the path, EEXIST a live row, ENOENT no parent, EPERM a refused place, EIO the database
    // refused the row, else the cache file's open).
    CreateResult create_fd(const std::string& path, bool isdir);
    // Opens the cache file of an existing row (giving it a cache-file name when create is set and it has
    // none): a handle, or -1 with errno (ENOENT: no row; else the open's errno).
    int64_t open_cache_file(const std::string& path, bool create);
    static int open_fd(const std::string& cache_path);
    // Drops the open of the handle; the last open closes the descriptor. -1 with errno EBADF for an unknown
    // handle.
    int release_fd(int64_t handle);
    // A file streamed to the server is there whole: its copy in the cache (too large for it) is dropped, and
    // the row no longer names it (unless the row names another cache file by now).
    void drop_streamed_copy(const std::string& path, const std::string& cache_file);
    // One more open of the file behind an open handle, under a handle of its own (released with release_fd):
    // keeps the descriptor open for work that outlives the caller's open. -1 with errno EBADF when the handle
    // is unknown or its file is closed.
    int64_t hold_open(int64_t handle);
    // Counts the handle's open as one that may write (an open for writing, a creation, a first write); only
    // such opens make the upload of a large file a stream that waits for more bytes. Idempotent.
    void mark_writer(int64_t handle);
    bool is_writer(int64_t handle);
    // The open file at old_path (if any) answers for new_path from now on; one still open at new_path keeps
    // its handles but no longer answers for it.
    int rename_fd(const std::string& old_path, const std::string& new_path);
    std::shared_ptr<CacheFD> get_fd(int64_t handle);
    std::shared_ptr<CacheFD> get_fd_by_path(const std::string& path);

    // ---- open files that lost their name (files_db_unnamed.cpp): deleted, or replaced by a rename, while
    // a program still holds them. Their handles keep the file they opened, as on a local disk: they read and
    // write its cache file, and nothing they do reaches a row, the service, or a later file of that name.
    // The file a handle addresses now: its record, and the path it answers for ("" once it lost its name).
    struct OpenTarget {
        std::shared_ptr<CacheFD> fd;  // null: no such handle
        std::string path;
        bool unnamed() const { return fd && path.empty(); }
    };
    OpenTarget open_target(int64_t handle);
    // What an unnamed open file still reads: the version it was when it lost its name.
    struct UnnamedFile {
        RepoObject row;            // that version's row
        std::string service_path;  // where the service has that version ("" when it has none)
        int64_t kept = 0;          // bytes from 0 in the cache file that are that version's
        bool local = false;        // the cache file is all of it (a change not sent, or written since)
        // Bytes the cache file lacks are read from the service, which must keep the version meanwhile.
        bool reads_service() const { return !local && kept < row.size && !service_path.empty(); }
    };
    // The file open at path (if any) loses its name: it no longer answers for the path, and keeps `file` as
    // what it reads. false when no file was open there.
    bool unname_open(const std::string& path, UnnamedFile file);
    // The unnamed file of the record (nullopt for a named one, or one that lost its name by a rename over it:
    // its cache file is all of it).
    std::optional<UnnamedFile> unnamed_file(const CacheFD* fd);
    // Changes what the unnamed record keeps (a fetch stored more, a write made it local); the queue is woken
    // when it no longer reads from the service.
    void update_unnamed(const CacheFD* fd, const std::function<void(UnnamedFile&)>& change);
    // An unnamed open file still reads its version from the service at that path: the deletion of that
    // entry, and an upload that would replace it, wait until it no longer does.
    bool service_copy_held(const std::string& service_path);
    // One more open of an unnamed record (see hold_open); -1 when it is closed.
    int64_t hold_record(const std::shared_ptr<CacheFD>& fd);
    std::vector<std::pair<std::string, RepoObject>> list_evictable();
    static std::string new_temp_id();
    static std::string new_cache_name();

    // ---- cache accounting and eviction (files_db_cache.cpp)
    int64_t cached_bytes();
    std::string cache_path(const std::string& path);
    std::string full_cache_path(const std::string& cache_file) const;
    // Drops the cached copy of every file that can be fetched again; returns how many were dropped.
    int free_cache();
    // Drops cached copies of files that can be fetched again, oldest first, until enough(bytes dropped so
    // far) holds (asked before each); how many were dropped.
    int drop_copies(const std::function<bool(int64_t dropped)>& enough);

    // ---- room in the cache (files_db_room.cpp). Callers hold none of this object's locks (dropping copies
    // takes files_mutex, open_files_mutex and cache_io_mutex).
    enum class Room {
        ok,
        disk_full,   // the disk would keep less than the reserve free
        cache_full,  // the cache would pass the backend's limit: what it holds waits for its upload
    };
    // Room for `bytes` more bytes of cached content: on the disk, the reserve kept free, and, when counted,
    // under the backend's cache limit (Connection::max_cache_size). Drops cached copies that can be fetched
    // again until there is room.
    Room make_room(int64_t bytes, bool counted);
    // make_room for a change of the file at path: 0, or -ENOSPC with a UI line that names the file and the
    // cause (once in a while per file, not at every refused write).
    int room_for_change(const std::string& path, int64_t bytes, bool counted);
    // How many times make_room counted the cache and looked for copies to drop (its slow way).
    std::atomic<int64_t> room_scans{0};
    // Free bytes of the cache's disk (FilesDBOptions::free_disk); INT64_MAX when it cannot be asked.
    int64_t free_disk() const;
    int64_t disk_reserve() const { return options_.disk_reserve; }

    // ---- helpers shared by the parts of this class
    int64_t now_ms() const { return options_.now_ms(); }
    int64_t now_seconds() const { return options_.now_ms() / 1000; }
    static bool has_pending_change(const RepoObject& row);
    static bool has_pending_change(const StoredRow& row);
    // "a/b" -> "a/b/"; "" and "x/" unchanged.
    static std::string folder_prefix(const std::string& folder);

    // Locks, in the order above. files_mutex guards files_map and all SQL work; open_files_mutex guards
    // open_by_path and open_paths; open_maps_mutex guards open_by_fd and next_handle; cache_io_mutex pairs
    // each cache-file read, write, truncation or deletion with its row.
    RecursiveMutex files_mutex;
    RecursiveMutex local_mutex;   // guards local_map
    RecursiveMutex remote_mutex;  // guards remote_map
    Mutex open_files_mutex;
    Mutex open_maps_mutex;
    Mutex cache_io_mutex;

    // Operation queue state, owned by the queue worker.
    Mutex cancel_flags_mutex;  // guards cancel_flags
    // cache-file name -> running upload's flag
    std::map<std::string, std::atomic<bool>*> cancel_flags GUARDED_BY(cancel_flags_mutex);
    Mutex ops_in_progress_mutex;  // guards ops_in_progress
    // picked, not finished
    std::map<std::string, RepoObject> ops_in_progress GUARDED_BY(ops_in_progress_mutex);
    std::atomic<bool> worker_running{false};
    std::atomic<bool> cleared_names_recovered{false};  // the queue's first turn looked at them
    std::atomic<int32_t> queue_active{0};

    // ---- operation queue and worker (files_db_worker.cpp), upload (files_db_upload.cpp), folder creation,
    // rename, deletion and download (files_db_ops.cpp). Every picked row passes through op_processed; a row
    // whose handler gave up is held back with a growing delay (QueueOptions) instead of being due at once.
    void set_queue_options(QueueOptions options);  // before start_worker
    // Starts the worker thread (always, whatever "syncMkdir" says) and installs the synchronous handlers.
    void start_worker();
    // Lets the worker finish the row in hand and joins it; nothing happens without a worker. Call it before
    // the object goes away.
    void stop_worker();
    void op_worker();
    // One turn of the worker: picks the next due row and carries it out (or reports the queue idle). false
    // when nothing was due. Tests drive the queue with it, turn by turn, instead of running the worker.
    bool process_next();
    // Picks the next due row and registers it in ops_in_progress; an empty path when nothing is due.
    // remaining: set to pending_count() as the pick's rows tell it (no second pass over the table).
    std::pair<std::string, RepoObject> next_op(int32_t* remaining = nullptr);
    std::atomic<int64_t> queue_index_misses{0};  // rows with a change the index lacked (none, normally)
    // Leaves path out of the queue's index, as a store that forgot it would (tests of the index's safety
    // net).
    void drop_from_queue_index(const std::string& path);
    int32_t pending_count();
    // Rows whose change has not reached the service yet, due or not (what a stop leaves for the next start);
    // a rename counts once (its placeholder is not counted).
    int32_t queued_count();
    void op_processed(const std::string& path);
    std::pair<std::string, RepoObject> find_pending_rename(const std::string& id);
    std::pair<std::string, RepoObject> find_rename_src(const std::string& id);
    // The pending rename ("rename" or "rename_from:") of the entry with that id: a placeholder's own.
    std::pair<std::string, RepoObject> find_rename_of(const std::string& id);
    void register_op(const std::string& key, std::atomic<bool>* flag);
    void unregister_op(const std::string& key);
    // Sets the flag registered under the key (a row's cache_file) and forgets it; false when none.
    bool cancel_op(const std::string& key);
    // ---- pending renames (files_db_renames.cpp); callers may hold files_mutex.
    // "rename" (the old path is the "rename_src" placeholder with the same id) or "rename_from:" + old path.
    static bool is_rename_op(const std::string& operation);
    // The name a save by rename gives the version it replaces while the service keeps it (".<name>.orvo-"
    // and eight hexadecimal digits).
    static bool is_replaced_version(const std::string& path);
    static bool is_pending_rename(const StoredRow& row) {
        return row.operation == "rename" || row.operation.view().starts_with("rename_from");
    }
    static std::string rename_from_op(const std::string& old_path);
    // Where the entry of a pending rename still is on the service ("" when that is unknown).
    std::string rename_origin(const RepoObject& row);
    // Whether a pending rename still has to take its entry away from this path on the service: nothing may
    // be created or moved there before.
    // replacing: asked by the pending rename onto path itself, which replaces the entry there on a service
    // whose rename replaces (that entry's deletion, "unlink_over", waits for the rename instead).
    bool rename_leaves(const std::string& path, bool replacing = false);
    // A deletion to be sent for an entry of the service whose path a newer entry has taken: "unlink_from:"
    // followed by the service's path, on a row kept under a name of its own.
    static bool is_unlink_op(const std::string& operation);
    static bool is_unlink_op(const PackedString& operation);
    static bool is_unlink_op(std::string_view operation);
    static std::string unlink_from_op(const std::string& service_path);
    // The deletion of the service's entry that a pending rename onto its path replaces: it is sent only once
    // no pending rename goes there any more (renamed again, deleted, or written anew before it was sent),
    // and dropped when the rename replaced it, or was undone.
    static std::string unlink_over_op(const std::string& service_path);
    // Whether a deletion row of that kind still waits for the pending rename onto its entry's path.
    bool replaced_by_rename(const std::string& path, const RepoObject& row);
    // The rename onto the service path is over (done, or undone): the deletions waiting for it go.
    void drop_replaced(const std::string& service_target);
    // The service's path of the entry a deletion row deletes: its own path, or the one "unlink_from" names.
    static std::string unlink_target(const std::string& path, const RepoObject& row);
    // A folder renamed onto a folder whose deletion is still to be sent: the deletion moves to a row of its
    // own, and the rename waits until the service's folder is gone (it would refuse, or merge, otherwise).
    // Nothing happens unless the path holds such a deletion. false when the database refused.
    // replaced_by_rename: the entry is replaced by a rename onto its path on a service whose rename replaces
    // (see unlink_over_op).
    bool set_deletion_aside(const std::string& path, bool replaced_by_rename = false);
    // Stores the deletion of the service's entry at on_service (the row `gone`) on a row of its own beside
    // path. false when the database refused.
    // aside: when given, the hidden path the deletion now has.
    bool put_deletion_aside(const std::string& path, RepoObject gone, const std::string& on_service,
                            std::string* aside = nullptr, bool replaced_by_rename = false);
    // An entry the service has at path is replaced by a rename onto it: its deletion is queued on a row of
    // its own, sent before the rename (which may then move the new entry anywhere without leaving the old
    // one behind). Nothing happens for an entry only this drive knows. false when the database refused.
    // rename_replaces: the service's rename replaces the entry at its target itself, so its deletion is sent
    // only when the rename no longer goes there (unlink_over_op), never before it.
    bool delete_replaced(const std::string& path, bool rename_replaces = false);
    // Whether a row stands for an entry the service has: not one still to be uploaded or made (a temporary
    // id) and, on a service that addresses entries by id, one whose id is known. On a service addressed by
    // path a listing gives no ids, so an empty id says nothing there.
    bool known_to_service(const RepoObject& row);
    // Whether a pending deletion still has to take the service's entry at this path away (its own row's, or
    // one kept aside under another name).
    bool deletion_leaves(const std::string& path);
    // The path of the pending rename that still has to take its entry away from this path ("" when none).
    std::string leaving_rename(const std::string& path);
    // On a service whose names ignore case: the row of the entry that a pending rename (or, unless
    // renames_only, a deletion) still has to take away from a path spelled otherwise, the service's one
    // name for path ("/A" leaving where "/a" is to go); "" when none, or on any other service.
    std::string leaving_in_other_case(const std::string& path, bool renames_only);
    // Whether the pending rename at this path waits, through a chain of pending renames each waiting for the
    // next to leave its target, for itself (files swapped through a temporary name before any was sent).
    bool renames_wait_in_ring(const std::string& path);
    // The entry that a pending rename takes away from `from` was moved there on the service: that rename now
    // starts from `to`. false when no pending rename leaves `from` any more.
    bool rename_now_leaves(const std::string& from, const std::string& to);
    // The pending rename that leaves path moves its entry below path: into the folder that is to take path,
    // which waits for it to leave (the entry then moves aside on the service first).
    bool leaves_into(const std::string& path);
    // A new entry takes the path of a placeholder: the pending rename that left it names its old path itself.
    void displace_placeholder(const std::string& path, const RepoObject& placeholder);
    // The entry of a pending rename leaves its old path for good: the old path is deleted on the service, or,
    // when a new entry has taken that path, the new entry replaces the service's entry there.
    void release_origin(const RepoObject& row);
    // A pending rename whose entry gets new content becomes the deletion of the old name and the upload of
    // the content under the new one (row is changed; the caller stores it).
    void rename_becomes_write(RepoObject& row);

    // ---- where entries are on the service while changes are pending (files_db_order.cpp); callers may
    // hold files_mutex.
    // The path the service has the entry at: below a folder whose rename is not sent yet, the folder's old
    // path stands for its new one.
    std::string service_path(const std::string& path);
    // Where the service has a folder's entries: service_path, and the folder's own old path while its own
    // rename is not sent yet.
    std::string service_folder(const std::string& folder);
    // Where the service has the content of the entry of this row at path: its own rename's origin while
    // that is pending, else service_path.
    std::string service_location(const std::string& path, const RepoObject& row);
    // The service path a deletion row removes.
    std::string deletion_target(const std::string& path, const RepoObject& row);
    // A folder's deletion waits while an entry below it on the service still has a change to be sent.
    bool deletion_waits(const std::string& path, const RepoObject& row);
    // The service moved `from` to `to`: pending renames and deletions aimed at or below `from` aim there now.
    void service_moved(const std::string& from, const std::string& to);
    // The service paths starting with prefix that a pending rename or deletion, kept on another row, still
    // has to take an entry away from: a listing does not show what it finds there.
    std::set<std::string> paths_left_behind(const std::string& prefix);
    // The pending rename of a folder is dropped: the placeholders and deletions below it name the paths the
    // service has them at, which the folder's row can no longer tell.
    void pin_below(const std::string& folder);
    // The rename of the folder, or of one above it, is being sent right now.
    bool rename_under_way(const std::string& folder);
    // A placeholder whose rename is gone stands for nothing the queue will send: it becomes the deletion of
    // what the service still has at its path, which no row shows any more.
    void placeholder_becomes_deletion(const std::string& path, RepoObject placeholder);

    int op_process_upload(RepoObject row, std::string path);
    int op_process_mkdir(RepoObject row, std::string path);
    int op_process_rename(RepoObject row, std::string path, RepoObject src, std::string src_path);
    int op_process_unlink(RepoObject row, std::string path);
    void op_process_download(RepoObject row, std::string path);
    // Writes every row with a pending change, as memory holds it, to the database (before the process
    // ends). The number of rows written.
    int persist_pending();
    std::shared_ptr<QueueWorker> queue_worker;  // worker thread and retry state; set by start_worker

  private:
    // One unit of database work: a savepoint that nests inside an outer one. Commits when it ends unless
    // fail() was called, which rolls its own changes back. Hold files_mutex for its whole life.
    class Transaction {
      public:
        explicit Transaction(FilesDB& db);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void fail() { failed_ = true; }
        bool failed() const { return failed_; }

      private:
        FilesDB& db_;
        int depth_;
        bool opened_ = false;
        bool failed_ = false;
    };

  public:
    // One file-system operation's changes to the tables: every store and removal made while it lives reaches
    // the database in one commit when it ends, so a killed process keeps all of them or none. Holds
    // files_mutex for its whole life; batches nest. fail() drops the database's part (memory keeps it).
    class Batch {
      public:
        explicit Batch(FilesDB& db) : lock_(db.files_mutex), tx_(db) {}
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        void fail() { tx_.fail(); }

      private:
        std::lock_guard<RecursiveMutex> lock_;
        Transaction tx_;
    };

  private:
    // schema
    void open_database();
    void reclaim_disk();  // before anything is written at start: room on a full disk
    void create_schema();
    int64_t layout_version();  // the upgrades the database has had (files_db_schema.cpp)
    void load_files();
    void recover_pending_rows() REQUIRES(files_mutex);
    void start_monitor();
    void cache_monitor();

    // SQL helpers (files_db_sql.cpp); callers hold files_mutex. Statements are SqlStmt (files_db_sql.h).
    friend class SqlStmt;
    bool exec(const std::string& sql, std::string* error = nullptr);
    std::string report_failure() const;  // writes the database's message to standard error and returns it
    RepoObject read_row(sqlite3_stmt* stmt, std::string& path) const;
    bool write_row(const std::string& path, const RepoObject& record, const std::string& table, int& result,
                   std::string& error);
    std::vector<std::pair<std::string, RepoObject>> query_rows(const std::string& sql,
                                                               const std::string& table,
                                                               const std::vector<std::string>& args);
    // The paths of a folder's direct children (prefix ends with '/'), without their rows.
    std::vector<std::string> query_child_paths(const std::string& prefix, const std::string& table);
    // The same, one path at a time, without holding them all.
    void for_each_child_path(const std::string& prefix, const std::string& table,
                             const std::function<void(std::string&& path)>& fn);
    std::vector<std::pair<std::string, RepoObject>> query_children(const std::string& prefix,
                                                                   const std::string& table,
                                                                   bool direct_only);
    // The same rows one at a time, in path order, without holding them all.
    void for_each_child(const std::string& prefix, const std::string& table, bool direct_only,
                        const std::function<void(std::string&& path, RepoObject&& row)>& fn);

    void erase_prefix(Rows& map, const std::string& prefix);
    // Calls fn(path, row) for each direct child of prefix (a folder's path ending in '/') in path order,
    // stepping over the rows below each child rather than visiting them.
    static void for_each_direct_child(const Rows& map, const std::string& prefix,
                                      const std::function<void(const std::string&, const StoredRow&)>& fn);
    // Stores the record under key in its packed form, sharing its parent id with a row beside it.
    static void store_row(Rows& map, const std::string& key, const RepoObject& record);
    bool has_pending_below(const std::string& prefix);
    // A writer holds the file open: a listing that no longer shows it keeps its row (and its folder), so
    // that what is still written reaches the server (under its path, its folder made again).
    bool held_by_writer(const std::string& path);
    // Whether a row below prefix has a pending change or is held by a writer.
    bool kept_below(const std::string& prefix);
    int64_t register_open(const std::string& path, std::shared_ptr<CacheFD> fd, bool take_path)
        REQUIRES(open_files_mutex, open_maps_mutex);
    int64_t add_handle(std::shared_ptr<CacheFD> fd) REQUIRES(open_files_mutex, open_maps_mutex);
    // The total of the cached sizes the database holds; memoised for 500 ms unless fresh.
    int64_t sum_cached(bool fresh = false);
    // The total that the cache limit holds: every cached size but the copies of streamed files.
    int64_t counted_total();

    std::map<std::string, std::string> settings_;
    FilesDBOptions options_;
    std::string data_dir_;
    std::string db_path_;
    std::string cache_dir_;
    std::string mount_path_;
    std::atomic<Connection*> connection_{nullptr};
    sqlite3* db_ = nullptr;
    // prepared, not in use
    std::multimap<std::string, sqlite3_stmt*> idle_statements_ GUARDED_BY(files_mutex);
    int tx_depth_ GUARDED_BY(files_mutex) = 0;  // open savepoints

    Rows files_map_ GUARDED_BY(files_mutex);
    // The paths of files_map whose rows may have a change for the queue (sync_state 1 or dirty above 0): a
    // superset, kept by every store, so a pick looks at these and not at every row. Paths that no longer
    // have a change are dropped by the pick.
    std::set<std::string> queue_index_ GUARDED_BY(files_mutex);
    // The index's safety net: once a second while the index offers nothing, the next kSweepRows rows of the
    // table are looked at, so every row is within a few minutes on the largest drive. (A walk through every
    // row each second held files_mutex for a quarter of a second at a million rows.)
    static constexpr int64_t kFullPickInterval_ms = 1000;
    static constexpr size_t kSweepRows = 8192;
    int64_t last_full_pick_ms_ GUARDED_BY(files_mutex) = 0;
    std::string sweep_from_ GUARDED_BY(files_mutex);  // the first path of the next stretch
    // Indexes the rows with a change that the index lacks among count rows from sweep_from_, moving it on;
    // how many it found.
    size_t sweep_for_missed_rows(size_t count) REQUIRES(files_mutex);
    template <class Row>
    static bool has_queue_work(const Row& row) {
        return row.sync_state == 1 || row.dirty > 0;
    }
    // The paths of files_map whose rows may carry an operation: a superset, kept beside the queue's index,
    // so that the questions about pending renames and deletions look at these rows and not at every row.
    // Paths whose rows no longer carry one are dropped when met (for_each_operation_row).
    std::set<std::string> operation_index_ GUARDED_BY(files_mutex);
    // Among them, the paths whose rows' operations name a service path of their own ("rename_from:",
    // "unlink_from:", "unlink_over:"), kept the same way: a thousand files waiting for their upload make no
    // question about a pending rename or deletion look at a thousand rows.
    std::set<std::string> named_index_ GUARDED_BY(files_mutex);
    template <class Row>
    void index_for_queue(const std::string& path, const Row& row) REQUIRES(files_mutex) {
        if (has_queue_work(row)) queue_index_.insert(path);
        if (carries_operation(row)) operation_index_.insert(path);
        if (names_service_path(row)) named_index_.insert(path);
    }
    static bool carries_operation(const RepoObject& row) { return !row.operation.empty(); }
    static bool carries_operation(const StoredRow& row) { return !row.operation.view().empty(); }
    static bool names_service_path(std::string_view operation) {
        return operation.starts_with("rename_from") || operation.starts_with("unlink_from") ||
               operation.starts_with("unlink_over");
    }
    static bool names_service_path(const RepoObject& row) { return names_service_path(row.operation); }
    static bool names_service_path(const StoredRow& row) { return names_service_path(row.operation.view()); }
    // Calls fn(path, row) for the rows of files_map whose operation names a service path, in path order,
    // until it returns true; true when it did.
    template <class Fn>
    bool for_each_named_operation_row(Fn fn) REQUIRES(files_mutex) {
        return for_each_indexed_row(
            named_index_, [](const StoredRow& r) { return names_service_path(r); }, fn);
    }
    // Calls fn(path, row) for the rows of files_map that carry an operation, in path order, until it returns
    // true; true when it did.
    template <class Fn>
    bool for_each_operation_row(Fn fn) REQUIRES(files_mutex) {
        return for_each_indexed_row(
            operation_index_, [](const StoredRow& r) { return carries_operation(r); }, fn);
    }
    // The rows of an index's paths that still belong there (the others leave the index), as above.
    template <class Belongs, class Fn>
    bool for_each_indexed_row(std::set<std::string>& index, Belongs belongs, Fn fn) REQUIRES(files_mutex) {
        for (auto at = index.begin(); at != index.end();) {
            auto row = files_map_.find(*at);
            if (row == files_map_.end() || !belongs(row->second)) {
                at = index.erase(at);
                continue;
            }
            if (fn(row->first, row->second)) return true;
            ++at;
        }
        return false;
    }
    void rebuild_queue_index() REQUIRES(files_mutex);
    // The rows with a change, in path order: looked up from the index (which drops the paths without a
    // change), or found by a walk through every row (true) when many rows have one.
    using QueueRow = std::pair<const std::string*, const StoredRow*>;
    // A walk when the table is large and more than one row in kWalkShare is indexed.
    static constexpr size_t kWalkFrom = 256, kWalkShare = 4;
    bool rows_for_pick(std::vector<QueueRow>& rows) REQUIRES(files_mutex);
    // The placeholders among the queue's rows whose rename is gone become deletions; how many did.
    size_t settle_lost_placeholders(const std::vector<QueueRow>& rows) REQUIRES(files_mutex);
    // The rows among them that pending_count counts.
    int32_t pending_in(const std::vector<QueueRow>& rows) REQUIRES(files_mutex);
    Rows local_map_ GUARDED_BY(local_mutex);
    Rows remote_map_ GUARDED_BY(remote_mutex);
    std::vector<std::string> interrupted_ GUARDED_BY(files_mutex);
    // The length of a streamed file's copy in the cache when it holds every byte the row records (the
    // writer puts each streamed byte there before it returns); nullopt when it is gone or shorter.
    std::optional<int64_t> streamed_copy_length(const RepoObject& row);

    SyncHandlers sync_ GUARDED_BY(files_mutex);

    std::map<std::string, std::shared_ptr<CacheFD>> open_by_path_ GUARDED_BY(open_files_mutex);
    // The current path of each open record ("" detached).
    std::map<const CacheFD*, std::string> open_paths_ GUARDED_BY(open_files_mutex);
    std::map<int64_t, std::shared_ptr<CacheFD>> open_by_fd_ GUARDED_BY(open_maps_mutex);  // handle -> record
    int64_t next_handle_ GUARDED_BY(open_maps_mutex) = kFirstHandle;
    std::set<int64_t> writer_handles_ GUARDED_BY(open_maps_mutex);  // handles counted as writers
    // Open records that lost their name while open, with what they still read (see UnnamedFile); dropped at
    // their last release.
    std::map<const CacheFD*, UnnamedFile> unnamed_ GUARDED_BY(open_files_mutex);
    // The queue may go on with what an unnamed file no longer holds back.
    void wake_queue();

    // Listings in flight and the local changes made meanwhile (see ListingStamp); all guarded by files_mutex.
    void note_change(const std::string& path) REQUIRES(files_mutex);
    bool changed_since(const std::string& path, uint64_t stamp) const REQUIRES(files_mutex);
    uint64_t change_seq_ GUARDED_BY(files_mutex) = 0;
    int listings_in_flight_ GUARDED_BY(files_mutex) = 0;
    bool applying_listing_ GUARDED_BY(files_mutex) = false;
    std::vector<std::string> new_versions_ GUARDED_BY(files_mutex);
    std::map<std::string, uint64_t> changed_at_ GUARDED_BY(files_mutex);

    Mutex room_mutex_;  // guards room_told_ and spent_; a leaf
    // When the UI last heard that a change of a path was refused for want of room (FilesDB's clock, ms).
    std::map<std::string, int64_t> room_told_ GUARDED_BY(room_mutex_);
    // The cache found past `limit` with nothing left to drop, while evictable_seq_ was `seq`, at at_ms.
    struct SpentRoom {
        int64_t limit = 0;
        uint64_t seq = 0;
        int64_t at_ms = 0;
    };
    std::optional<SpentRoom> spent_ GUARDED_BY(room_mutex_);
    // Counts the moments a copy may have become one to drop: a clean row with a cache file stored, a file
    // closed (an open copy is never dropped).
    std::atomic<uint64_t> evictable_seq_{0};
    bool nothing_to_drop(int64_t limit, uint64_t seen);
    void note_evictable(const RepoObject& row);
    int64_t cached_total_time_ GUARDED_BY(files_mutex) = 0;
    int64_t cached_total_ GUARDED_BY(files_mutex) = 0;

    Mutex monitor_mutex_;  // guards stopping_
    std::condition_variable monitor_cv_;
    bool stopping_ GUARDED_BY(monitor_mutex_) = false;
    std::thread monitor_thread_;
};

}  // namespace orvo
