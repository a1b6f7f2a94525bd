// FilesDB's SQL plumbing: the statement cache, row conversion in both directions, prefix queries that match
// exact byte prefixes, and nested transactions made of savepoints. Callers hold files_mutex.
#include "core/database/files_db_sql.h"

#include <cstdio>

#include "common/helpers.h"
#include "core/database/files_db.h"

namespace orvo {

// Runs FilesDB's SQL on its one SQLite connection. A SqlStmt takes a prepared statement out of
// idle_statements_, or prepares a new one, and puts it back when destroyed, so repeated SQL need
// not be parsed again. write_row names its columns while read_row goes by their position in the
// table, so a schema change concerns both. Prefix queries turn a prefix into a byte range with
// prefix_end, and Transaction names its savepoints from the shared counter tx_depth_. Table names
// are pasted into the SQL as text, so table_name limits them to three fixed words, with FILES as
// the fallback.
std::string table_name(const std::string& table) {
    if (table == "LOCAL" || table == "REMOTE") return table;
    return "FILES";
}

SqlStmt::SqlStmt(FilesDB& db, const std::string& sql, const std::string& table)
    : db_(db), sql_(table_name(table) == "FILES" ? sql : replace_all(sql, "FILES", table_name(table))) {
    // The cache key is the SQL after the table name was put in, so the same query on LOCAL and
    // REMOTE has separate statements.
    auto it = db_.idle_statements_.find(sql_);
    if (it != db_.idle_statements_.end()) {
        stmt_ = it->second;
        // A borrowed statement is taken out of the cache, so a nested SqlStmt with the same text
        // gets another one and cannot reset this one in the middle of its rows.
        db_.idle_statements_.erase(it);
        return;
    }
    // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused for long.
    if (sqlite3_prepare_v3(db_.db_, sql_.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

SqlStmt::~SqlStmt() {
    if (!stmt_) return;
    // Resetting ends a walk that was left before its last row; otherwise the cached statement
    // would keep its read open. A reset leaves bound values in place, so they are cleared
    // separately and the next borrower starts with NULL parameters.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    db_.idle_statements_.emplace(sql_, stmt_);
}

SqlStmt& SqlStmt::bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so callers may pass temporaries such
    // as the result of prefix_end.
    if (stmt_) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

SqlStmt& SqlStmt::bind(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

SqlStmt& SqlStmt::bind32(int index, int64_t value) {
    // Going through uint32_t keeps the bit pattern: 4294967295 is stored as -1.
    if (stmt_) sqlite3_bind_int(stmt_, index, static_cast<int32_t>(static_cast<uint32_t>(value)));
    return *this;
}

int SqlStmt::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

bool SqlStmt::run() {
    int rc;
    // Returned rows are stepped over and dropped; only SQLITE_DONE counts as success.
    while ((rc = step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
}

std::string SqlStmt::text(int column) const {
    // The text is fetched before its length, because sqlite3_column_bytes then reports the size of
    // that UTF-8 form. Using the length keeps embedded zero bytes, and NULL becomes an empty
    // string.
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t SqlStmt::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
int32_t SqlStmt::int32(int column) const { return sqlite3_column_int(stmt_, column); }
bool SqlStmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool FilesDB::exec(const std::string& sql, std::string* error) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    // SQLite can fail without giving a message, in which case the text of the result code stands
    // in. The message is copied before it is freed on the next line.
    if (error) *error = msg ? msg : (rc == SQLITE_OK ? "" : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return rc == SQLITE_OK;
}

std::string FilesDB::report_failure() const {
    // The message belongs to the connection and is overwritten by later calls on it, so it is
    // copied here, and callers should report a failure before they run anything else.
    std::string message = sqlite3_errmsg(db_);
    std::fprintf(stderr, "Failed to execute statement: %s\n", message.c_str());
    return message;
}

RepoObject FilesDB::read_row(sqlite3_stmt* s, std::string& path) const {
    auto text = [s](int c) {
        const unsigned char* p = sqlite3_column_text(s, c);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<size_t>(sqlite3_column_bytes(s, c)))
                 : std::string();
    };
    RepoObject r;
    // Column numbers follow the table's own order because the queries use "select *". A column
    // inserted in the middle would shift the ones after it.
    r.path = text(0);
    // The name is not read from a column; it is cut from the path: "/a/b.txt" gives "b.txt", and
    // the root's empty path gives an empty name.
    auto slash = r.path.rfind('/');
    r.name = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
    path = r.path;
    r.size = sqlite3_column_int64(s, 1);
    r.mtime = sqlite3_column_int64(s, 2);
    r.isdir = sqlite3_column_int(s, 3);
    r.dirty = sqlite3_column_int64(s, 4);
    r.id = text(5);
    r.last_poll = sqlite3_column_int64(s, 6);
    r.operation = text(7);
    r.cached_size = sqlite3_column_int64(s, 8);
    r.cache_file = text(9);
    r.permissions = static_cast<int32_t>(sqlite3_column_int64(s, 10));
    r.sync_state = static_cast<int32_t>(sqlite3_column_int64(s, 11));
    r.symlink = static_cast<int32_t>(sqlite3_column_int64(s, 12));
    r.deleted = static_cast<int32_t>(sqlite3_column_int64(s, 13));
    r.parent_id = text(14);
    r.etag = text(15);
    return r;
}

// Update first, insert when no row changed. result: 0 updated, 1 inserted. false: the statement failed, with
// the database's message in error.
bool FilesDB::write_row(const std::string& path, const RepoObject& r, const std::string& table, int& result,
                        std::string& error) {
    // Binds the fifteen fields that both statements share, starting at parameter i. The update
    // starts at 1, so its path is parameter 16; the insert has the path first and starts at 2. The
    // order here must match both column lists.
    auto bind_fields = [&](SqlStmt& st, int i) {
        st.bind(i, r.size).bind(i + 1, r.mtime).bind32(i + 2, r.isdir).bind(i + 3, r.dirty).bind(i + 4, r.id);
        st.bind(i + 5, r.last_poll)
            .bind(i + 6, r.operation)
            .bind(i + 7, r.cached_size)
            .bind(i + 8, r.cache_file);
        st.bind(i + 9, static_cast<int64_t>(r.permissions))
            .bind32(i + 10, r.sync_state)
            .bind32(i + 11, r.symlink);
        st.bind32(i + 12, r.deleted).bind(i + 13, r.parent_id).bind(i + 14, r.etag);
    };
    {
        SqlStmt up(
            *this,
            "update FILES set SIZE = ?, MTIME = ?, ISDIR = ?, DIRTY = ?, ID = ?, LAST_POLL = ?, OPERATION = "
            "?, "
            "CACHED_SIZE = ?, CACHE_FILE = ?, PERMISSIONS = ?, SYNC_STATE = ?, SYMLINK = ?, DELETED = ?, "
            "PARENT_ID = ?, ETAG = ? where path = ?;",
            table);
        bind_fields(up, 1);
        up.bind(16, path);
        if (!up.run()) {
            // The message is read while the statement is still borrowed, before its destructor
            // makes further SQLite calls.
            error = report_failure();
            return false;
        }
        // SQLite counts a matched row even when its values stay the same, so zero means that no
        // row has this path and the insert must follow.
        if (sqlite3_changes(db_) > 0) {
            result = 0;
            return true;
        }
    }
    SqlStmt ins(
        *this,
        "insert into FILES (PATH, SIZE, MTIME, ISDIR, DIRTY, ID, LAST_POLL, OPERATION, CACHED_SIZE, "
        "CACHE_FILE, PERMISSIONS, SYNC_STATE, SYMLINK, DELETED, PARENT_ID, ETAG) VALUES(?, ?, ?, ?, ? , ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        table);
    ins.bind(1, path);
    bind_fields(ins, 2);
    if (!ins.run()) {
        error = report_failure();
        return false;
    }
    result = 1;
    return true;
}

std::vector<std::pair<std::string, RepoObject>> FilesDB::query_rows(const std::string& sql,
                                                                    const std::string& table,
                                                                    const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, RepoObject>> out;
    SqlStmt st(*this, sql, table);
    // SQLite numbers parameters from 1, the vector from 0.
    for (size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        std::string path;
        RepoObject r = read_row(st.get(), path);
        out.emplace_back(std::move(path), std::move(r));
    }
    return out;
}

// Raises the last byte that can be raised and drops what follows it. "/a/" becomes "/a0", since
// '0' follows '/'; "a" followed by 0xFF becomes "b"; a prefix made only of 0xFF bytes ends up
// empty.
std::string prefix_end(std::string prefix) {
    while (!prefix.empty()) {
        // Viewed as unsigned, since a signed char holding 0xFF would compare as -1 and be raised
        // to 0 instead of dropped.
        auto& c = reinterpret_cast<unsigned char&>(prefix.back());
        if (c < 0xFF) {
            ++c;
            return prefix;
        }
        prefix.pop_back();
    }
    return prefix;
}

// Rows whose path begins with prefix (exact bytes); direct_only keeps those with no '/' after the prefix.
std::vector<std::pair<std::string, RepoObject>> FilesDB::query_children(const std::string& prefix,
                                                                        const std::string& table,
                                                                        bool direct_only) {
    std::vector<std::pair<std::string, RepoObject>> rows;
    // Collecting the rows first ends the read before the caller sees them, which lets
    // remove_subtree delete while it goes through the list.
    for_each_child(prefix, table, direct_only, [&rows](std::string&& path, RepoObject&& row) {
        rows.emplace_back(std::move(path), std::move(row));
    });
    return rows;
}

void FilesDB::for_each_child(const std::string& prefix, const std::string& table, bool direct_only,
                             const std::function<void(std::string&& path, RepoObject&& row)>& fn) {
    const std::string end = prefix_end(prefix);
    // The three texts have zero, one and two parameters. An empty prefix also gives an empty end,
    // so the binds below always match the chosen text.
    SqlStmt st(*this,
               prefix.empty() ? "select * from FILES"
               : end.empty()  ? "select * from FILES where path >= ?"
                              : "select * from FILES where path >= ? and path < ?",
               table);
    if (!prefix.empty()) st.bind(1, prefix);
    if (!end.empty()) st.bind(2, end);
    while (st.step() == SQLITE_ROW) {
        if (direct_only) {
            // Rows below a child are passed over before they are read whole.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
            // The view points into SQLite's own memory and is good only until the next step, so it
            // is used for the test alone.
            const std::string_view path(text ? text : "",
                                        static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
            // With the prefix "/a/", "/a/b" is kept and "/a/b/c" is skipped for its later '/'. A
            // row equal to the prefix passes too, so callbacks must expect it.
            if (path.compare(0, prefix.size(), prefix) != 0 ||
                path.find('/', prefix.size()) != std::string_view::npos)
                continue;
        }
        std::string path;
        RepoObject row = read_row(st.get(), path);
        // The statement is still open while fn runs, so fn should not change the rows being
        // walked.
        fn(std::move(path), std::move(row));
    }
}

// Only the paths: a listing's pass over the folder's old children need not hold every row of a huge
// folder a second time.
std::vector<std::string> FilesDB::query_child_paths(const std::string& prefix, const std::string& table) {
    std::vector<std::string> out;
    for_each_child_path(prefix, table, [&out](std::string&& path) { out.push_back(std::move(path)); });
    return out;
}

void FilesDB::for_each_child_path(const std::string& prefix, const std::string& table,
                                  const std::function<void(std::string&& path)>& fn) {
    const std::string end = prefix_end(prefix);
    // An empty prefix needs no text of its own here, as every text path is >= ''.
    SqlStmt st(*this,
               end.empty() ? "select path from FILES where path >= ?"
                           : "select path from FILES where path >= ? and path < ?",
               table);
    st.bind(1, prefix);
    if (!end.empty()) st.bind(2, end);
    while (st.step() == SQLITE_ROW) {
        std::string path = st.text(0);
        if (path.compare(0, prefix.size(), prefix) == 0 && path.find('/', prefix.size()) == std::string::npos)
            fn(std::move(path));
    }
}

// The counter gives each nesting level its own name: the outer savepoint is orvo_0, one inside it
// orvo_1. Transactions must therefore end in the reverse order of their start.
FilesDB::Transaction::Transaction(FilesDB& db) : db_(db), depth_(db.tx_depth_++) {
    opened_ = db_.exec("SAVEPOINT orvo_" + std::to_string(depth_));
    if (!opened_) {
        db_.report_failure();
        failed_ = true;
    }
}

FilesDB::Transaction::~Transaction() {
    std::string name = "orvo_" + std::to_string(depth_);
    // Without a savepoint there is nothing to roll back or release, but the depth taken in the
    // constructor is still given back.
    if (!opened_) {
        --db_.tx_depth_;
        return;
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack, so the RELEASE is
    // needed on both paths. Releasing an inner savepoint only merges its work into the outer one,
    // which can still undo it.
    if (failed_) db_.exec("ROLLBACK TO " + name);
    if (!db_.exec("RELEASE " + name)) db_.report_failure();
    --db_.tx_depth_;
}

bool FilesDB::has_pending_change(const RepoObject& row) {
    // Any nonzero dirty counts, negative values included. The StoredRow overload below must keep
    // the same rule.
    return row.dirty != 0 || !row.operation.empty() || is_temp_upload_name(row.id);
}

bool FilesDB::has_pending_change(const StoredRow& row) {
    return row.dirty != 0 || !row.operation.empty() || is_temp_upload_name(row.id.str());
}

std::string FilesDB::folder_prefix(const std::string& folder) {
    // The added slash keeps "/a" from matching "/ab". An empty folder and "/" come back unchanged.
    if (folder.empty() || folder.back() == '/') return folder;
    return folder + "/";
}

void FilesDB::erase_prefix(Rows& map, const std::string& prefix) {
    // Keys with a common prefix lie next to each other in the ordered map, so the first mismatch
    // ends the walk.
    for (auto it = map.lower_bound(prefix);
         it != map.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = map.erase(it);
}

}  // namespace orvo
