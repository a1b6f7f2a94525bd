// Test support for WorkingCopy and Repo: each test gets its own drive (data directory, FilesDB on a clock the
// test moves by hand, the in-memory backend, a WorkingCopy), helpers that go through the file operations as
// the operation table does, a restart that reopens the database on the same directory, and an upload driven
// with the FilesDB and Connection calls directly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/http/http_connection.h"
#include "core/database/files_db.h"
#include "core/memory_backend.h"
#include "core/working_copy/working_copy.h"
#include "support/scratch_dir.h"

namespace orvo::test {

class WorkingCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const bool logging = (init_logging(LogOutput::warnings_only), true);
        (void)logging;
        online = 1;
        root_ = test::make_scratch_dir("working_copy");
        ASSERT_FALSE(root_.empty());
        data_dir_ = root_ + "/drive";
        start();
    }
    void TearDown() override {
        stop();
        online = 1;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    virtual std::map<std::string, std::string> settings() { return {}; }
    virtual void db_options(FilesDBOptions& o) { (void)o; }
    virtual WorkingCopyOptions wc_options() {
        WorkingCopyOptions o;
        o.now = [this] { return clock_ms_.load() / 1000; };
        o.sleep = [this](int64_t ms) { slept_ms_ += ms; };
        o.release_wait = release_wait_;
        o.tell_ui = [this](const std::string& line) { ui_lines_.push_back(line); };
        return o;
    }
    void start() {
        FilesDBOptions o;
        o.now_ms = [this] { return clock_ms_.load(); };
        o.start_monitor = false;
        db_options(o);
        db_ = std::make_unique<FilesDB>(data_dir_, data_dir_ + "/", "/mnt", &backend_, settings(), o);
        wc_ = std::make_unique<WorkingCopy>(data_dir_, u"", db_.get(), settings(), wc_options());
        wc_->set_connection(&backend_);
    }
    void stop() {
        wc_.reset();
        if (db_) {
            EXPECT_EQ(db_->queue_index_misses.load(), 0)
                << "a row with a change was not in the queue's index";
        }
        db_.reset();
    }
    void restart() {
        stop();
        start();
    }
    // A file of n pattern bytes on the service, listed in the root folder; returns its content.
    std::string listed_file(const std::string& path, size_t n) {
        std::string content = pattern(n);
        backend_.put_file(path, content);
        list("/");
        return content;
    }
    // A new working copy whose whole-file fetches ask for pieces of that many bytes, at most `behind` of
    // them on threads of their own.
    void fetch_in_pieces_of(int64_t piece, int behind = WorkingCopyOptions{}.background_fetches) {
        WorkingCopyOptions o = wc_options();
        o.fetch_piece = piece;
        o.background_fetches = behind;
        wc_ = std::make_unique<WorkingCopy>(data_dir_, u"", db_.get(), settings(), o);
        wc_->set_connection(&backend_);
    }
    void advance_s(int64_t s) { clock_ms_ += s * 1000; }
    int64_t now() const { return clock_ms_.load() / 1000; }

    // Applies the backend's listing of a folder to the database, as a pull does.
    void list(const std::string& folder) {
        std::vector<RepoObject> entries;
        ASSERT_TRUE(backend_.listdir(folder == "/" ? "" : folder, backend_.id_of(folder), entries).ok());
        db_->put_listing(folder == "/" ? "" : folder, entries);
    }
    RepoObject row(const std::string& path) { return db_->get(path).object; }
    bool has_row(const std::string& path) { return db_->get(path).found; }

    uint64_t open(const std::string& path) {
        fuse_file_info fi{};
        EXPECT_EQ(wc_->open_(path, fi), 0) << path;
        return fi.fh;
    }
    uint64_t create(const std::string& path) {
        fuse_file_info fi{};
        EXPECT_EQ(wc_->create_(path, 0644, fi), 0) << path;
        return fi.fh;
    }
    int read(const std::string& path, uint64_t fh, char* buf, uint64_t size, uint64_t offset) {
        fuse_file_info fi{};
        fi.fh = fh;
        return wc_->read_(path, buf, size, offset, fi);
    }
    int write(const std::string& path, uint64_t fh, const std::string& data, uint64_t offset) {
        fuse_file_info fi{};
        fi.fh = fh;
        return wc_->write_(path, data.data(), data.size(), offset, fi);
    }
    int truncate_size(const std::string& path, uint64_t size) { return wc_->truncate_(path, size); }
    int release(const std::string& path, uint64_t fh) {
        fuse_file_info fi{};
        fi.fh = fh;
        return wc_->release_(path, fi);
    }
    // The whole file through open, reads of `chunk` bytes and release; "<error N>" on a failed read.
    std::string read_all(const std::string& path, uint64_t chunk = 128 * 1024) {
        uint64_t fh = open(path);
        std::string out;
        std::vector<char> buf(chunk);
        for (;;) {
            int n = read(path, fh, buf.data(), chunk, out.size());
            if (n < 0) {
                release(path, fh);
                return "<error " + std::to_string(n) + ">";
            }
            if (n == 0) break;
            out.append(buf.data(), static_cast<size_t>(n));
        }
        release(path, fh);
        return out;
    }
    // Uploads the file's cache content the way the worker does and makes the row clean with the server id.
    void upload(const std::string& path) {
        RepoObject r = row(path);
        int64_t h = db_->open_cache_file(path, false);
        ASSERT_GE(h, 0);
        auto fd = db_->get_fd(h);
        fd->set_size(r.cached_size);
        fd->set_mtime(r.mtime);
        FileLookup parent = db_->get(db_key(dirname(path)));
        ConnectionResult res = backend_.upload(path, r.id, parent.object.id, fd, nullptr);
        db_->release_fd(h);
        ASSERT_TRUE(res.ok());
        if (is_temp_upload_name(r.id)) db_->update_temp_id(r.id, res.object.id);
        RepoObject now = row(path);
        now.id = res.object.id;
        now.operation.clear();
        now.dirty = 0;
        now.mtime = res.object.mtime;
        ASSERT_TRUE(db_->put(path, now, true).ok());
    }
    // Drops the cached copy, so that the next read must fetch.
    void evict(const std::string& path) {
        RepoObject r = row(path);
        ::unlink(db_->full_cache_path(r.cache_file).c_str());
        r.cached_size = 0;
        ASSERT_TRUE(db_->put(path, r, true).ok());
    }
    static std::string pattern(size_t n, unsigned seed = 7) {
        std::string s(n, '\0');
        uint32_t x = seed * 2654435761u + 1;
        for (auto& c : s) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        return s;
    }

    std::string root_;
    std::string data_dir_;
    std::atomic<int64_t> clock_ms_{1'700'000'000'000};
    std::atomic<int64_t> slept_ms_{0};
    std::chrono::milliseconds release_wait_{200};  // how long a release waits for a streamed upload
    std::vector<std::string> ui_lines_;
    MemoryBackend backend_;
    std::unique_ptr<FilesDB> db_;
    std::unique_ptr<WorkingCopy> wc_;
};

}  // namespace orvo::test
