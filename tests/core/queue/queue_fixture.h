// Test support for the operation queue: a FilesDB over a MemoryBackend with a clock the test moves by hand,
// a worker whose waits are cut to milliseconds, the UI lines and shell events it sent, and helpers that make
// pending rows the way the file operations do.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "core/database/files_db.h"
#include "core/memory_backend.h"
#include "support/scratch_dir.h"

namespace orvo::test {

class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const bool logging = (init_logging(LogOutput::warnings_only), true);
        (void)logging;
        root_ = test::make_scratch_dir("queue");
        ASSERT_FALSE(root_.empty());
        data_dir_ = root_ + "/drive";
    }
    void TearDown() override {
        if (db_) db_->stop_worker();
        if (db_) {
            EXPECT_EQ(db_->queue_index_misses.load(), 0)
                << "a row with a change was not in the queue's index";
        }
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    FilesDB& open(std::map<std::string, std::string> settings = {}) {
        if (db_) db_->stop_worker();
        db_.reset();
        backend_.set_settings(settings);
        FilesDBOptions o;
        o.now_ms = [this] { return clock_ms_.load(); };
        o.start_monitor = false;
        o.pragmas = "pragma synchronous=OFF";
        db_ =
            std::make_unique<FilesDB>(data_dir_, data_dir_ + "/", "/mnt", &backend_, std::move(settings), o);
        QueueOptions q;
        q.first_delay = std::chrono::milliseconds(0);
        q.idle_pause = std::chrono::milliseconds(2);
        q.retry_base = std::chrono::milliseconds(10'000);
        q.retry_max = std::chrono::milliseconds(80'000);
        q.tell_ui = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            ui_.push_back(line);
        };
        q.send_to_shell = [this](const std::string& command, const nlohmann::json& value) {
            std::lock_guard lock(mutex_);
            shell_.push_back(command + " " + value.dump());
        };
        db_->set_queue_options(std::move(q));
        return *db_;
    }

    // A new file written the way the file operations do: row, cache file, pending "write".
    void write_new(const std::string& path, const std::string& content) {
        int64_t h = db_->create_fd(path, false).handle;
        ASSERT_GE(h, FilesDB::kFirstHandle) << path;
        overwrite(path, content, h);
        db_->release_fd(h);
    }
    // New content for an existing row (same second allowed), left pending.
    void overwrite(const std::string& path, const std::string& content, int64_t handle = -1) {
        int64_t h = handle >= 0 ? handle : db_->open_cache_file(path, true);
        ASSERT_GE(h, FilesDB::kFirstHandle);
        auto fd = db_->get_fd(h);
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(static_cast<int>(fd->get_fd()), 0), 0);
        ASSERT_EQ(fd->pwrite(content.data(), content.size(), 0), static_cast<int64_t>(content.size()));
        {
            std::lock_guard lock(db_->files_mutex);
            FileLookup row = db_->get(path);
            ASSERT_TRUE(row.found);
            row.object.size = row.object.cached_size = static_cast<int64_t>(content.size());
            row.object.mtime = static_cast<int32_t>(now());
            row.object.dirty = now();
            if (row.object.operation.empty()) row.object.operation = "write";
            ASSERT_TRUE(db_->put(path, row.object, false).ok());
        }
        if (handle < 0) db_->release_fd(h);
    }
    void make_dir(const std::string& path) {
        int64_t h = db_->create_fd(path, true).handle;
        ASSERT_GE(h, FilesDB::kFirstHandle) << path;
        db_->release_fd(h);
    }
    // A fresh drive for the next case of a table: no UI lines, faults or counted calls from the one before.
    void reopen_clean() {
        TearDown();
        SetUp();
        ui_.clear();
        backend_.clear_faults();
        backend_.reset_counts();
        open();
    }
    // A clean row of an entry the server has.
    void known(const std::string& path, bool isdir, const std::string& content = {}) {
        if (isdir)
            backend_.put_folder(path);
        else
            backend_.put_file(path, content);
        RepoObject r;
        r.name = path.substr(path.rfind('/') + 1);
        r.id = backend_.id_of(path);
        r.isdir = isdir ? 1 : 0;
        r.size = static_cast<int64_t>(content.size());
        r.mtime = 1'600'000'000;
        r.permissions = 0755;
        r.path = path;
        r.etag = backend_.etag_of(path);
        ASSERT_TRUE(db_->put(path, r, true).ok());
    }

    // A folder renamed the way the file operations do it: rows moved, a "rename" row at the new path and a
    // "rename_src" placeholder at the old one.
    void rename_folder(const std::string& from, const std::string& to) {
        RepoObject folder = row(from);
        db_->rename_dir(from, to);
        RepoObject placeholder = folder;
        placeholder.operation = "rename_src";
        placeholder.dirty = now();
        ASSERT_TRUE(db_->put(from, placeholder, true).ok());
        folder.operation = "rename";
        folder.dirty = now();
        folder.name = to.substr(to.rfind('/') + 1);
        ASSERT_TRUE(db_->put(to, folder, true).ok());
    }

    // /d/a.txt of the server ("first", a tag of its own per version) changed here to content: its upload is
    // stored on the server, and its answer held at the backend's gate.
    void hold_upload_answer(const std::string& content) {
        backend_.erase("/d");
        backend_.play_conditional_changes();
        open();
        known("/d", true);
        known("/d/a.txt", false, "first");
        overwrite("/d/a.txt", content);
        backend_.close_gate(MemoryBackend::Op::upload_reply);
        advance(3);
        db_->start_worker();
        ASSERT_TRUE(
            eventually([&] { return backend_.waiting_at_gate(MemoryBackend::Op::upload_reply) == 1; }));
    }

    // Lets the running queue settle, then starts the drive again on the data a kill left earlier
    // (copy_killed_state): the upload whose answer was on its way when it was copied is not recorded there.
    void start_from_killed_state(const std::string& state) {
        ASSERT_TRUE(eventually([&] {
            advance(1);
            return settled();
        }));
        db_->stop_worker();
        db_.reset();
        std::filesystem::remove_all(data_dir_);
        std::filesystem::rename(state, data_dir_);
        open();
    }

    int64_t now() const { return clock_ms_.load() / 1000; }
    void advance(int64_t seconds) { clock_ms_ += seconds * 1000; }

    // Polls until pred holds (true) or 20 s passed (false).
    static bool eventually(const std::function<bool()>& pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }
    // No row is pending any more and the worker said so.
    bool settled() {
        for (const auto& [path, row] : db_->snapshot())
            if (row.dirty > 0 || row.sync_state == 1) return false;
        return db_->queue_active.load() == 0;
    }
    RepoObject row(const std::string& path) { return db_->get(path).object; }
    bool has_row(const std::string& path) { return db_->get(path).found; }
    std::vector<std::string> ui() {
        std::lock_guard lock(mutex_);
        return ui_;
    }
    bool ui_has(const std::string& prefix) {
        for (const auto& l : ui())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::vector<std::string> shell() {
        std::lock_guard lock(mutex_);
        return shell_;
    }

    std::string root_;
    std::string data_dir_;
    std::atomic<int64_t> clock_ms_{1'700'000'000'000};
    MemoryBackend backend_{true};
    std::mutex mutex_;  // guards ui_ and shell_
    std::vector<std::string> ui_;
    std::vector<std::string> shell_;
    std::unique_ptr<FilesDB> db_;
};

}  // namespace orvo::test
