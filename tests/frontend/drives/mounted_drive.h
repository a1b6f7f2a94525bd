// A drive mounted through FUSE by _main in this process, as the program mounts it, for the mount tests of
// the cloud backends: a scratch folder with the drives file holding the one entry, the daemon on a thread
// with its UI lines in a file, and the mount point ready (or the reason it is not). The destructor
// unmounts, checks that nothing is left behind and removes the folder. run() and within() are what the
// tests use on the mount point: a shell command, and a wait for the service to show a change.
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

#include "connections/http/http_test_support.h"
#include "core/orvo.h"
#include "frontend/cmdline.h"
#include "mount/mount_seam.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace orvo::test {

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

template <class F>
bool within(std::chrono::seconds limit, F pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// Why the mount tests cannot run here ("" when they can).
inline std::string mount_unavailable() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !run("command -v fusermount3 >/dev/null"))
        return "no usable FUSE on this machine (/dev/fuse, fusermount3)";
    return {};
}

class MountedDrive {
  public:
    // Prepares the folder; mount() starts the daemon for the entry (its "mountpoint" is set here).
    explicit MountedDrive(const std::string& tag) : root(test::make_scratch_dir(tag)), mnt(root + "/mnt") {
        std::filesystem::create_directories(root + "/config");
        std::filesystem::create_directories(mnt);
        ::setenv("ORVO_CONFIG_DIR", (root + "/config").c_str(), 1);
        ::setenv("ORVO_DATA_DIR", (root + "/data").c_str(), 1);
    }
    // Mounts the drive of the entry; whether the mount point serves it within 30 s.
    bool mount(nlohmann::json entry) {
        entry["mountpoint"] = mnt;
        std::ofstream(root + "/config/favorites.json") << nlohmann::json::array({entry}).dump();
        ui_in_ = std::fopen("/dev/null", "r");
        ui_out_ = std::fopen((root + "/ui.txt").c_str(), "w");
        start_.start_worker_now = true;
        start_.ui_input = ui_in_;
        start_.ui_output = ui_out_;
        options_.tear_down = true;
        options_.orvo_options = &start_;
        const std::string name = entry.value("name", "");
        daemon_ = std::thread([this, name] {
            std::vector<std::string> args{"orvo", "--mount", name};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            result_ = _main(static_cast<int>(argv.size()), argv.data(), options_);
        });
        return within(std::chrono::seconds(30),
                      [&] {
                          return result_.load() != -1 ||
                                 run("mountpoint -q '" + mnt + "' && ls '" + mnt + "' >/dev/null 2>&1");
                      }) &&
               result_.load() == -1;
    }
    std::string ui_lines() const { return file_bytes(root + "/ui.txt"); }
    // Unmounts and checks the daemon's end; safe to call once mount() was called.
    void unmount() {
        if (!daemon_.joinable()) return;
        request_unmount();
        daemon_.join();
        EXPECT_EQ(result_.load(), 0) << ui_lines();
        EXPECT_FALSE(run("mountpoint -q '" + mnt + "'")) << "a mount is left behind";
        run("fusermount3 -u -z '" + mnt + "' 2>/dev/null");
        std::fclose(ui_in_);
        std::fclose(ui_out_);
        EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
    }
    ~MountedDrive() {
        unmount();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    MountedDrive(const MountedDrive&) = delete;
    MountedDrive& operator=(const MountedDrive&) = delete;

    const std::string root;
    const std::string mnt;

  private:
    OrvoOptions start_;
    MainOptions options_;
    FILE* ui_in_ = nullptr;
    FILE* ui_out_ = nullptr;
    std::atomic<int> result_{-1};
    std::thread daemon_;
};

}  // namespace orvo::test
