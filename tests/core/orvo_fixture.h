// Test support for the daemon object: drive types that only tests register ("memtest" over a MemoryBackend,
// "dirtest" over a DirBackend), start options with one clock the test moves by hand and waits cut short, the
// UI channel's output in a file, and helpers that call the operation table the way the mount bridge does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/nativity.h"
#include "connections/registry.h"
#include "core/dir_backend.h"
#include "core/fuse_ops.h"
#include "core/memory_backend.h"
#include "core/orvo.h"
#include "support/scratch_dir.h"

namespace orvo::test {

// The backend the last "memtest" drive got, and the folder and kill point of the next "dirtest" drive.
inline std::atomic<MemoryBackend*> last_memory_backend{nullptr};
// The backend factory reads this and the kill point when it runs, so set both before start(). They
// are process-wide, and nothing here resets them between tests.
inline std::string dir_backend_folder;
inline int dir_backend_kill_after = -1;
inline std::atomic<DirBackend*> last_dir_backend{nullptr};

// The static's initializer runs once per process, so each test's SetUp can call this and the types
// are still registered a single time.
inline void register_test_drive_types() {
    static const bool done = [] {
        register_backend("TestMemoryBackend", [](const BackendContext&) {
            auto b = std::make_unique<MemoryBackend>(true);
            // Taken before the move, which leaves b null. The pointer owns nothing and is good
            // only while the drive keeps its backend.
            last_memory_backend = b.get();
            return std::unique_ptr<Connection>(std::move(b));
        });
        register_backend("TestDirBackend", [](const BackendContext&) {
            auto b = std::make_unique<DirBackend>(dir_backend_folder, dir_backend_kill_after);
            last_dir_backend = b.get();
            return std::unique_ptr<Connection>(std::move(b));
        });
        DrivePreset mem;
        mem.type = "memtest";
        mem.backend = "TestMemoryBackend";
        register_drive_type(mem);
        DrivePreset dir;
        dir.type = "dirtest";
        dir.backend = "TestDirBackend";
        register_drive_type(dir);
        return true;
    }();
    (void)done;
}

class OrvoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The comma operator drops init_logging's result and stores true, so logging is set up
        // once per process.
        static const bool logging = (init_logging(LogOutput::warnings_only), true);
        (void)logging;
        register_test_drive_types();
        root_ = test::make_scratch_dir("orvo");
        ASSERT_FALSE(root_.empty());
        ui_path_ = root_ + "/ui.txt";
    }
    void TearDown() override {
        // The daemon and the UI streams must be finished with the folder before it is removed.
        stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A test may also call this midway and then start() again: the data folder, UI file and clock
    // carry over. A second call in a row finds only null pointers and does nothing.
    void stop() {
        if (orvo_ && orvo_->files_db) {
            EXPECT_EQ(orvo_->files_db->queue_index_misses.load(), 0)
                << "a row with a change was not in the queue's index";
        }
        if (orvo_) orvo_->shutdown();
        orvo_.reset();
        orvo_instance = nullptr;
        if (ui_in_) std::fclose(ui_in_);
        if (ui_out_) std::fclose(ui_out_);
        ui_in_ = ui_out_ = nullptr;
    }

    // Call once per start, since each call opens new UI streams for stop() to close. The clock
    // lambdas capture the fixture, which must outlive the daemon.
    OrvoOptions options() {
        OrvoOptions o;
        o.data_root = root_ + "/data";
        // Seconds here and milliseconds for files_db, both from clock_ms_: 1'700'000'000'000 ms
        // reads as 1'700'000'000 s.
        o.now = [this] { return clock_ms_.load() / 1000; };
        o.files_db.now_ms = [this] { return clock_ms_.load(); };
        o.files_db.start_monitor = false;
        o.files_db.pragmas = "pragma synchronous=OFF";  // a killed process loses nothing the OS holds
        o.working_copy.now = o.now;
        o.repo.now = o.now;
        o.queue.first_delay = std::chrono::milliseconds(0);
        o.queue.idle_pause = std::chrono::milliseconds(2);
        o.queue.retry_base = std::chrono::milliseconds(10'000);
        o.start_worker_now = true;
        ui_in_ = std::fopen("/dev/null", "r");
        // Append mode keeps the output of an earlier start in the same test.
        ui_out_ = std::fopen(ui_path_.c_str(), "a");
        // Line buffering lets ui_text() see each finished line while the stream is still open.
        std::setvbuf(ui_out_, nullptr, _IOLBF, 0);
        o.ui_input = ui_in_;
        o.ui_output = ui_out_;
        return o;
    }
    Orvo& start(std::map<std::string, std::string> settings, OrvoOptions o) {
        orvo_ = std::make_unique<Orvo>(std::move(o));
        orvo_->settings = std::move(settings);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(orvo_->init(), 0);
        install_fuse_operations(orvo_.get());
        return *orvo_;
    }
    Orvo& start(std::map<std::string, std::string> settings = {{"type", "memtest"}, {"id", "d1"}}) {
        return start(std::move(settings), options());
    }
    // Needs a "memtest" drive to have been started; before that the pointer is null.
    MemoryBackend& backend() { return *last_memory_backend.load(); }

    std::string ui_text() const {
        std::ifstream in(ui_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // ---- the table, as the mount bridge calls it
    static int write_file(const std::string& path, const std::string& content) {
        // The same fi goes through all four calls, so what create stores in it reaches the later
        // ones.
        fuse_file_info fi{};
        fi.flags = 2;
        int r = orvo_operations.create(path.c_str(), 0644, &fi);
        if (r != 0) return r;
        int w = orvo_operations.write(path.c_str(), content.data(), content.size(), 0, &fi);
        // A short write becomes an error: 3 of 10 bytes returns -5, while a negative result passes
        // through unchanged.
        if (w != static_cast<int>(content.size())) return w < 0 ? w : -5;
        orvo_operations.flush(path.c_str(), &fi);
        return orvo_operations.release(path.c_str(), &fi);
    }

    int64_t now() const { return clock_ms_.load() / 1000; }
    void advance(int64_t seconds) { clock_ms_ += seconds * 1000; }
    // Polls until pred holds, moving the clock on a second per poll so queued changes fall due.
    bool eventually(const std::function<bool()>& pred, bool move_clock = true) {
        // The limit is 60 seconds of real time, as the test clock jumps ahead. Ten polls advance
        // that clock by ten seconds, the length of retry_base, in roughly 50 ms.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            if (move_clock) advance(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One last look, in case pred came true during the final sleep.
        return pred();
    }
    // Meant as a predicate for eventually(): one unfinished row or a nonzero queue_active makes it
    // false.
    bool settled() {
        for (const auto& [path, row] : orvo_->files_db->snapshot())
            if (row.dirty > 0 || row.sync_state == 1) return false;
        return orvo_->files_db->queue_active.load() == 0;
    }

    std::string root_;
    std::string ui_path_;
    FILE* ui_in_ = nullptr;
    FILE* ui_out_ = nullptr;
    std::atomic<int64_t> clock_ms_{1'700'000'000'000};
    // Declared last so it is destroyed first, while the clock its lambdas read still exists.
    std::unique_ptr<Orvo> orvo_;
};

}  // namespace orvo::test
