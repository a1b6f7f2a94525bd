// SqlStmt: a prepared statement of FilesDB's one SQLite connection, borrowed from its statement cache and
// given back (reset, bindings cleared) when it goes out of scope. Used only inside FilesDB, with
// files_mutex held for the statement's whole life.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "core/database/files_db.h"

namespace orvo {

class SqlStmt {
  public:
    // sql is written with the table name FILES; every "FILES" in it is replaced by the table's name.
    SqlStmt(FilesDB& db, const std::string& sql, const std::string& table = "FILES");
    ~SqlStmt();
    SqlStmt(const SqlStmt&) = delete;
    SqlStmt& operator=(const SqlStmt&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    SqlStmt& bind(int index, const std::string& text);
    SqlStmt& bind(int index, int64_t value);
    SqlStmt& bind32(int index, int64_t value);  // the low 32 bits, as the file format stores them
    // SQLITE_ROW, SQLITE_DONE or an error code; an unprepared statement gives SQLITE_ERROR.
    int step();
    // Runs the statement to its end: true when it completed.
    bool run();
    std::string text(int column) const;
    int64_t int64(int column) const;
    int32_t int32(int column) const;
    bool is_null(int column) const;
    sqlite3_stmt* get() const { return stmt_; }

  private:
    FilesDB& db_;
    std::string sql_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The table's real name for a table argument: "LOCAL", "REMOTE", else "FILES".
std::string table_name(const std::string& table);
// The smallest text greater than every text that begins with prefix ("" when there is none): the rows of a
// prefix are those with prefix <= path < prefix_end(prefix), compared byte by byte.
std::string prefix_end(std::string prefix);

}  // namespace orvo
