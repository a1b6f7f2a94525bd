// FilesDB start-up: opens "orvo_files.db" (refusing, untouched, a file that is not a usable database),
// creates the tables, views and indexes, upgrades FILES tables of earlier versions, rewrites the root row,
// loads FILES into memory (keeping interrupted streamed uploads as failed uploads) and runs the cache
// monitor.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "common/helpers.h"
#include "common/log.h"
#include "core/database/files_db.h"
#include "core/database/files_db_sql.h"

namespace orvo {

namespace {

const char* const kTableColumns =
    "(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime INTEGER,isdir INTEGER,dirty INTEGER,id TEXT NOT "
    "NULL, "
    "last_poll INTEGER default 0, operation TEXT, cached_size INTEGER default 0, cache_file TEXT,permissions "
    "INTEGER,sync_state INTEGER default 0,symlink INTEGER default 0,deleted INTEGER default 0, parent_id "
    "TEXT NOT "
    "NULL, etag TEXT);";

struct Upgrade {
    const char* sql;
    const char* failure;
    const char* success;
};

const Upgrade kUpgrades[] = {
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN permissions INTEGER;",
     "Permissions column already added: %s\n", "Permissions column added successfully\n"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN sync_state INTEGER default 0;",
     "sync_state column already added: %s\n", "sync_state column added successfully\n"},
    {"pragma encoding=utf8; update files set id = \"__cvtemp__\" || cache_file where (id = \"\" or id is "
     "null) and "
     "operation = \"write\";",
     "couldn't update outstanding ops: %s\n", "outstanding ops updated successfully\n"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN symlink INTEGER default 0;",
     "Symlink column already added: %s\n", "Symlink column added successfully\n"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN deleted INTEGER default 0;",
     "Deleted column already added: %s\n", "Deleted column added successfully\n"},
    {"pragma encoding=utf8; update files set deleted = true where size == -1;",
     "couldn't update outstanding ops: %s\n", "outstanding ops updated successfully\n"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN parent_id TEXT;",
     "Parent column already added: %s\n", "Parent column added successfully\n"},
    {"pragma encoding=utf8; ALTER TABLE FILES ADD COLUMN etag TEXT;", "ETag column already added: %s\n",
     "ETag column added successfully\n"},
};

const char* const kViewsAndIndexes =
    "CREATE VIEW local_delete as select * from files where id in (select id from files except select id from "
    "local);"
    "CREATE VIEW local_update as select local.* from files, local where files.id = local.id and (files.mtime "
    "!= "
    "local.mtime or files.size != local.size);"
    "CREATE VIEW local_rename as select local.*, files.path as src_path, files.parent_id as src_parent_id "
    "from "
    "files, local where files.id = local.id and files.path != local.path;"
    "CREATE VIEW files_uncommitted as select local.* from local, remote where local.id = remote.id and "
    "local.size "
    "= remote.size and local.id not in (select id from files);"
    "CREATE VIEW files_uncommitted_delete as select * from local_delete INTERSECT select * from "
    "remote_delete;"
    "CREATE VIEW files_uncommitted_rename as select local.*  from local, remote where local.id = remote.id "
    "and "
    "local.path = remote.path and local.id in (select id from files where files.id = local.id and files.path "
    "!= "
    "local.path);"
    "CREATE VIEW remote_add as select * from remote where remote.path in (select remote.path from remote "
    "except "
    "select files.path from files);"
    "CREATE VIEW remote_delete as select * from files where path in (select path from files except select "
    "path "
    "from remote) order by path desc;"
    "CREATE VIEW remote_rename as select remote.*, files.path as src_path, files.parent_id as src_parent_id "
    "from "
    "files, remote where files.id = remote.id and files.path != remote.path and (files.mtime != remote.mtime "
    "and "
    "files.isdir == 0 ) order by remote.path;"
    "CREATE VIEW remote_update as select remote.* from files, remote where files.id = remote.id and "
    "(files.mtime "
    "!= remote.mtime or files.size != remote.size);"
    "CREATE VIEW remote_write as select * from remote_add union select * from remote_update;"
    "CREATE INDEX \"FILES_index_id\" ON \"FILES\" (\"id\");"
    "CREATE INDEX \"FILES_index_parent_id\" ON \"FILES\" (\"parent_id\");"
    "CREATE INDEX \"LOCAL_index_id\" ON \"LOCAL\" (\"id\");"
    "CREATE INDEX \"LOCAL_index_parent_id\" ON \"LOCAL\" (\"parent_id\");"
    "CREATE INDEX \"REMOTE_index_id\" ON \"REMOTE\" (\"id\");"
    "CREATE INDEX \"REMOTE_index_parent_id\" ON \"REMOTE\" (\"parent_id\");"
    "CREATE VIEW local_add as select * from local where parent_id not like \"%__cvtemp%\" and id like "
    "\"%__cvtemp%\";"
    "CREATE VIEW local_write as select * from local_add union select * from local_update;"
    "CREATE VIEW local_update2 as select local.* from files, local where files.id = local.id and "
    "(files.mtime != "
    "local.mtime or files.size != local.size) and local.parent_id in (select local.id from files, local "
    "where "
    "local.isdir = 1 and files.id = local.id and (files.operation != local.operation));"
    "CREATE VIEW local_write2 as select * from local_add union select * from local_update2;";

// The layout version of a database is the number of upgrades it has had.
constexpr int64_t kLayoutVersion = static_cast<int64_t>(std::size(kUpgrades));

int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

FilesDB::FilesDB(std::string data_dir, std::string cache_prefix, std::string mount_path,
                 Connection* connection, std::map<std::string, std::string> settings, FilesDBOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_prefix)),
      mount_path_(std::move(mount_path)),
      connection_(connection) {
    if (!options_.now_ms) options_.now_ms = system_ms;
    std::lock_guard lock(files_mutex);
    ::mkdir(data_dir_.c_str(), 0700);  // an existing directory is fine
    cached_total_time_ = now_ms();
    cached_total_ = 0;
    db_path_ = data_dir_ + "/" + kDatabaseName;
    try {
        open_database();
        reclaim_disk();
        create_schema();
        RepoObject root;
        root.mtime = root.atime = now_seconds();
        root.isdir = 1;
        root.permissions = 0755;
        if (StoreResult stored = put("", root, true); !stored.ok())
            throw FilesDBError("Can't write database " + db_path_ + ": " + stored.error +
                               (free_disk() < options_.disk_reserve
                                    ? " (the disk of the drive's data folder is full: " +
                                          std::to_string(free_disk() >> 10) + " KiB free)"
                                    : std::string()));
        load_files();
    } catch (...) {
        for (auto& [sql, stmt] : idle_statements_) sqlite3_finalize(stmt);
        idle_statements_.clear();
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
    if (options_.start_monitor) start_monitor();
}

FilesDB::~FilesDB() {
    stop_worker();  // the queue worker uses the tables and the database below
    {
        std::lock_guard lock(monitor_mutex_);
        stopping_ = true;
    }
    monitor_cv_.notify_all();
    if (monitor_thread_.joinable()) monitor_thread_.join();
    std::lock_guard lock(files_mutex);
    for (auto& [handle, fd] : open_by_fd_) {
        (void)handle;
        if (fd->open_count() > 0 && fd->get_fd() >= 0) {
            ::close(static_cast<int>(fd->get_fd()));
            fd->set_fd(CacheFD::kNoFd);
        }
    }
    for (auto& [sql, stmt] : idle_statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

// Opens the file and proves it is a database SQLite can read and write before anything is written to it.
void FilesDB::open_database() {
    int rc = sqlite3_open_v2(db_path_.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    auto fail = [&](const std::string& why) {
        std::string msg = "Can't open database " + db_path_ + ": " + why;
        std::fprintf(stderr, "%s\n", msg.c_str());
        throw FilesDBError(msg);
    };
    if (rc != SQLITE_OK) fail(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    if (sqlite3_db_readonly(db_, "main") == 1) fail("the file is read-only");
    // quick_check reads every page: a file that is not a database, or a damaged one, fails here.
    std::string verdict;
    {
        SqlStmt check(*this, "pragma quick_check(1)");
        if (check.step() != SQLITE_ROW) fail(sqlite3_errmsg(db_));
        verdict = check.text(0);
    }  // the check's read transaction ends here: the pragmas below need none open
    if (verdict != "ok") fail("the database is damaged (" + verdict + "); it was left as it is");
    std::string error;
    if (!options_.pragmas.empty() && !exec(options_.pragmas, &error))
        std::fprintf(stderr, "Failed to execute statement: %s\n", error.c_str());
}

// A disk filled while the drive was down (by another program, or a process killed at the wrong moment)
// leaves the database no room for the rows a start writes: clean cached copies make way first, oldest first,
// until twice the reserve is free. A row whose copy went but whose update the database then refuses is
// still safe: its cache file no longer matches its cached size, so nothing counts as cached.
void FilesDB::reclaim_disk() {
    const int64_t low = 2 * options_.disk_reserve;
    if (free_disk() >= low) return;
    std::vector<std::pair<std::string, std::string>> dropped;  // path, cache file
    {
        SqlStmt st(*this,
                   "select path, cache_file from FILES where sync_state = 0 and dirty = 0 and (operation is "
                   "null or operation = '') and instr(id, '__cvtemp__') = 0 and cache_file <> '' order by "
                   "mtime, path");
        while (free_disk() < low && st.step() == SQLITE_ROW) {
            std::string cache_file = st.text(1);
            if (::unlink(full_cache_path(cache_file).c_str()) == 0 || errno == ENOENT)
                dropped.emplace_back(st.text(0), std::move(cache_file));
        }
    }
    if (dropped.empty()) return;
    Transaction tx(*this);
    for (const auto& [path, cache_file] : dropped) {
        SqlStmt up(*this,
                   "update FILES set cache_file = '', cached_size = 0 where path = ? and cache_file = ?");
        up.bind(1, path).bind(2, cache_file);
        if (!up.run()) {
            report_failure();
            tx.fail();
            break;
        }
    }
    LOG_INFO_(WARNING) << "The disk of the data folder is full: " << dropped.size()
                       << " cached copies dropped at start, " << (free_disk() >> 10) << " KiB free";
}

void FilesDB::create_schema() {
    for (const char* table : {"FILES", "LOCAL", "REMOTE"})
        exec(std::string("pragma encoding=utf8; CREATE TABLE ") + table + kTableColumns);
    // Each upgrade runs once, when the database is below its version, never again: the updates among them
    // rewrite rows, and rows stored since (a listing's, a queued change's) follow the current layout.
    const int64_t from = layout_version();
    int64_t reached = from;
    for (int64_t v = from; v < kLayoutVersion; ++v) {
        const Upgrade& step = kUpgrades[v];
        std::string error;
        if (exec(step.sql, &error)) {
            std::fputs(step.success, stdout);
            std::fflush(stdout);
        } else if (error.rfind("duplicate column name", 0) != 0) {  // a column already there is no news
            std::fprintf(stderr, step.failure, error.c_str());
            break;  // tried again at the next start, with the ones after it
        }
        reached = v + 1;
    }
    if (reached != from && !exec("pragma user_version = " + std::to_string(reached)))
        std::fprintf(stderr, "Failed to execute statement: %s\n", sqlite3_errmsg(db_));
    exec("pragma encoding=utf8; CREATE TABLE SETTINGS(key TEXT PRIMARY KEY NOT NULL,value INTEGER);");
    exec(kViewsAndIndexes);
    exec("update local set dirty = 0;");
}

// SQLite's user_version, where a start recorded it. A database from before versions were recorded ran every
// upgrade at every start: one whose FILES table has the last column (a table made new has every column) is
// at the last version; an older layout is at 0 and has its upgrades, once.
int64_t FilesDB::layout_version() {
    int64_t version = 0;
    {
        SqlStmt v(*this, "pragma user_version");
        if (v.step() == SQLITE_ROW) version = v.int64(0);
    }
    if (version > 0) return std::min(version, kLayoutVersion);
    SqlStmt etag(*this, "select count(*) from pragma_table_info('FILES') where name = 'etag'");
    if (etag.step() == SQLITE_ROW && etag.int64(0) > 0) {
        if (!exec("pragma user_version = " + std::to_string(kLayoutVersion)))
            std::fprintf(stderr, "Failed to execute statement: %s\n", sqlite3_errmsg(db_));
        return kLayoutVersion;
    }
    return 0;
}

std::optional<int64_t> FilesDB::streamed_copy_length(const RepoObject& row) {
    struct stat st {};
    if (row.cache_file.empty() || ::stat(full_cache_path(row.cache_file).c_str(), &st) != 0 ||
        st.st_size < row.size)
        return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

void FilesDB::load_files() {
    std::lock_guard lock(files_mutex);
    std::vector<std::string> resumed;
    // One pass over the table in its own order (reading through the path index, or sorting the rows first,
    // measured slower than inserting them as they come).
    SqlStmt all(*this, "select * from FILES");
    int rc;
    while ((rc = all.step()) == SQLITE_ROW) {
        std::string path;
        RepoObject row = read_row(all.get(), path);
        if (path.empty()) path = "/";
        // A streamed upload interrupted by the end of the process (a stop while the file was still written
        // included): the copy kept in the cache holds every byte written to the file, which is what the
        // drive shows of it from now on, and it is sent again from there (over what the interrupted upload
        // left on the server). Only a copy that is gone or shorter than the row keeps the row as a failed
        // upload, so the user learns about it, instead of being dropped.
        // The deletion of a version a save replaced, refused in an earlier run: tried again.
        if (row.dirty == -1 && row.operation == "unlink" && is_replaced_version(path))
            row.dirty = now_seconds();
        if (row.operation == "write_streaming") {
            if (const std::optional<int64_t> length = streamed_copy_length(row)) {
                row.size = row.cached_size = *length;
                resumed.push_back(path);
            } else {
                interrupted_.push_back(path);
            }
        }
        store_row(files_map_, path, row);
    }
    if (rc != SQLITE_DONE) {
        std::string msg = "Can't load database " + db_path_ + ": " + sqlite3_errmsg(db_);
        std::fprintf(stderr, "%s\n", msg.c_str());
        throw FilesDBError(msg);
    }
    {
        Transaction tx(*this);
        std::vector<std::pair<std::string, bool>> marked;  // path, sent again
        for (const auto& path : interrupted_) marked.emplace_back(path, false);
        for (const auto& path : resumed) marked.emplace_back(path, true);
        for (const auto& [path, again] : marked) {
            StoredRow& stored = files_map_[path];
            stored.operation = again ? "write" : "write_error";
            stored.dirty = again ? now_seconds() : -1;
            int result = 0;
            std::string error;
            if (!write_row(path == "/" ? "" : path, stored.unpack(path), "FILES", result, error)) {
                tx.fail();
                throw FilesDBError("Can't update database " + db_path_ + ": " + error);
            }
        }
    }
    for (const auto& path : resumed)
        LOG_INFO_(WARNING) << "Interrupted upload sent again from the cache: " << path;
    recover_pending_rows();
    rebuild_queue_index();
    for (const auto& path : interrupted_) {
        LOG_INFO_(WARNING) << "Interrupted upload kept as failed: " << path;
        if (options_.tell_ui)
            options_.tell_ui("CORVIMOUNT_BACKGROUND_MESSAGE:" + path + " - upload interrupted");
    }
}

// A file written and not yet uploaded when the process ended may hold more bytes in its cache file than its
// row recorded (sizes are kept in memory between flushes): take the length of the cache file.
void FilesDB::recover_pending_rows() {
    Transaction tx(*this);
    for (auto& [path, row] : files_map_) {
        if (row.isdir || row.operation != "write" || row.cache_file.empty()) continue;
        struct stat st {};
        if (::stat(full_cache_path(row.cache_file.str()).c_str(), &st) != 0) continue;
        int64_t length = st.st_size;
        if (length <= row.cached_size) continue;
        row.cached_size = length;
        if (row.size < length) row.size = length;
        int result = 0;
        std::string error;
        // Memory has the longer length either way; the next store of the row writes it.
        if (!write_row(path == "/" ? "" : path, row.unpack(path), "FILES", result, error))
            LOG_INFO_(ERROR) << "Recovering " << path << ": cannot store its length: " << error;
    }
}

std::vector<std::string> FilesDB::interrupted_uploads() {
    std::lock_guard lock(files_mutex);
    return interrupted_;
}

std::string FilesDB::setting(const std::string& key) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
}

void FilesDB::set_sync_handlers(SyncHandlers handlers) {
    std::lock_guard lock(files_mutex);
    sync_ = std::move(handlers);
}

}  // namespace orvo
