// One drive of a drives file mounted through FUSE by _main in this process, as the program mounts it, for
// the tests that use ordinary programs on the mount point. The constructor writes the drives file (the entry
// gets the mount point), starts the daemon and waits for the mount; the destructor unmounts, joins the
// daemon, checks that it ended cleanly and removes the scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/orvo.h"
#include "frontend/cmdline.h"
#include "mount/mount_seam.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace orvo::test {

inline bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Polls pred every 50 ms until it holds or the limit passes.
template <class F>
bool holds_within(std::chrono::seconds limit, F pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// Whether this machine can mount through FUSE.
inline bool fuse_usable() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 && run_shell("command -v fusermount3 >/dev/null");
}

class DaemonMount {
  public:
    // Folders and variables first (a fake may need root() before the drive is mounted); mount() then.
    explicit DaemonMount(const std::string& tag) : root_(make_scratch_dir(tag)) {
        mnt_ = root_ + "/mnt";
        std::filesystem::create_directories(root_ + "/config");
        std::filesystem::create_directories(mnt_);
        ::setenv("ORVO_CONFIG_DIR", (root_ + "/config").c_str(), 1);
        ::setenv("ORVO_DATA_DIR", (root_ + "/data").c_str(), 1);
    }
    // Mounts the entry (its "name" names the drive); true once the mount point lists.
    bool mount(nlohmann::json entry) {
        entry["mountpoint"] = mnt_;
        const std::string name = entry.value("name", "");
        std::ofstream(root_ + "/config/favorites.json") << nlohmann::json::array({entry}).dump();
        ui_in_ = std::fopen("/dev/null", "r");
        ui_out_ = std::fopen((root_ + "/ui.txt").c_str(), "w");
        start_.start_worker_now = true;
        start_.ui_input = ui_in_;
        start_.ui_output = ui_out_;
        options_.tear_down = true;
        options_.orvo_options = &start_;
        daemon_ = std::thread([this, name] {
            std::vector<std::string> args{"orvo", "--mount", name};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            result_ = _main(static_cast<int>(argv.size()), argv.data(), options_);
        });
        mounted_ =
            holds_within(std::chrono::seconds(30),
                         [&] {
                             return result_.load() != -1 || run_shell("mountpoint -q '" + mnt_ + "' && ls '" +
                                                                      mnt_ + "' >/dev/null 2>&1");
                         }) &&
            result_.load() == -1;
        EXPECT_TRUE(mounted_) << "the drive was not mounted (result " << result_.load()
                              << "): " << file_bytes(root_ + "/ui.txt");
        return mounted_;
    }
    ~DaemonMount() {
        if (daemon_.joinable()) {
            request_unmount();
            daemon_.join();
            EXPECT_EQ(result_.load(), 0);
            EXPECT_FALSE(run_shell("mountpoint -q '" + mnt_ + "'")) << "a mount is left behind";
            run_shell("fusermount3 -u -z '" + mnt_ + "' 2>/dev/null");
        }
        if (ui_in_) std::fclose(ui_in_);
        if (ui_out_) std::fclose(ui_out_);
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    DaemonMount(const DaemonMount&) = delete;
    DaemonMount& operator=(const DaemonMount&) = delete;

    const std::string& root() const { return root_; }
    const std::string& mnt() const { return mnt_; }

  private:
    std::string root_, mnt_;
    FILE* ui_in_ = nullptr;
    FILE* ui_out_ = nullptr;
    OrvoOptions start_;
    MainOptions options_;
    std::atomic<int> result_{-1};
    bool mounted_ = false;
    std::thread daemon_;
};

}  // namespace orvo::test
