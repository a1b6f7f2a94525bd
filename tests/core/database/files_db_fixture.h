// Test support for FilesDB: a backend stand-in with settable limits and settings, a fixture that gives each
// test its own data directory and a clock the test moves by hand, and small helpers to read the database file
// with a second connection, as an outside observer.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "connections/connection.h"
#include "core/database/files_db.h"
#include "support/refusing_backend.h"

namespace orvo::test {

class FakeConnection : public RefusingBackend {
  public:
    int64_t max_cache_size() override { return cache_limit.load(); }

    std::atomic<int64_t> cache_limit{100'000'000};
};

// Rows as the database file holds them, read with a connection of the test's own.
struct DbFile {
    explicit DbFile(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~DbFile() { sqlite3_close_v2(db); }
    DbFile(const DbFile&) = delete;
    DbFile& operator=(const DbFile&) = delete;

    // Each row as its columns' text joined by '|' (NULL as "NULL"), in the query's order.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string line;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                if (c) line += "|";
                const unsigned char* t = sqlite3_column_text(st, c);
                line += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(line);
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? "<none>" : r.front();
    }
    bool exec(const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    sqlite3* db = nullptr;
};

class FilesDBTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const bool logging = (init_logging(LogOutput::warnings_only), true);
        (void)logging;
        // Memory-backed when the machine has it: the database flushes to disk on every change.
        const char* base = std::getenv("ORVO_TEST_TMP");
        std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (base && *base ? base : "/tmp");
        std::string tmpl = dir + "/files_db.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        ASSERT_NE(::mkdtemp(buf.data()), nullptr);
        root_ = buf.data();
        data_dir_ = root_ + "/drive";
    }
    void TearDown() override {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    FilesDBOptions options() {
        FilesDBOptions o;
        o.now_ms = [this] { return clock_ms_.load(); };
        o.start_monitor = false;
        o.tell_ui = [this](const std::string& line) { ui_lines_.push_back(line); };
        return o;
    }
    FilesDB& open(std::map<std::string, std::string> settings = {}, bool with_connection = true) {
        db_.reset();
        db_ = std::make_unique<FilesDB>(data_dir_, data_dir_ + "/", "/mnt",
                                        with_connection ? &conn_ : nullptr, std::move(settings), options());
        return *db_;
    }
    std::string db_file() const { return data_dir_ + "/orvo_files.db"; }
    int64_t now() const { return clock_ms_.load() / 1000; }
    void advance_ms(int64_t ms) { clock_ms_ += ms; }

    static RepoObject entry(const std::string& name, int64_t size = 0, int32_t mtime = 1000,
                            bool isdir = false, std::string id = {}) {
        RepoObject r;
        r.name = name;
        r.size = size;
        r.mtime = mtime;
        r.isdir = isdir ? 1 : 0;
        r.id = id.empty() ? "id-" + name : std::move(id);
        r.permissions = 0755;
        return r;
    }
    // A clean row stored with persistence at path.
    void put_clean(const std::string& path, RepoObject r) {
        r.path = path;
        auto slash = path.rfind('/');
        r.name = path.substr(slash + 1);
        ASSERT_TRUE(db_->put(path, r, true).ok());
    }
    static void write_file(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static bool exists(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }

    std::string root_;
    std::string data_dir_;
    std::atomic<int64_t> clock_ms_{1'700'000'000'000};
    FakeConnection conn_;
    std::vector<std::string> ui_lines_;
    std::unique_ptr<FilesDB> db_;
};

}  // namespace orvo::test
