// The daemon is killed (SIGKILL) while its queue still uploads files written through the operation table;
// started again on the same data, it sends every file to a backend whose drive lives in a directory, each
// exactly once (no second copy of a file whose upload reached the server just before the kill) and with its
// exact content.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "core/orvo_fixture.h"

namespace orvo::test {
namespace {

constexpr int kFolders = 8;
constexpr int kFilesPerFolder = 25;

std::string file_path(int folder, int file) {
    return "/tree/d" + std::to_string(folder) + "/sub/f" + std::to_string(file) + ".txt";
}
std::string file_content(int folder, int file) {
    std::string text = "file " + std::to_string(folder) + "/" + std::to_string(file) + ":";
    text.append(static_cast<size_t>(100 + folder * 37 + file * 11),
                static_cast<char>('a' + (folder + file) % 26));
    return text;
}

class QueueCrashTest : public OrvoTest {
  protected:
    OrvoOptions crash_options() {
        OrvoOptions o = options();
        o.data_root = root_ + "/data";
        o.start_worker_now = false;
        o.start_no_worker = true;
        return o;
    }
    std::map<std::string, std::string> settings() { return {{"type", "dirtest"}, {"id", "crash"}}; }

    // In the child: writes the tree, then lets the worker upload until the backend kills the process.
    [[noreturn]] void child_writes_and_dies() {
        dir_backend_kill_after = 60;
        try {
            start(settings(), crash_options());
            if (orvo_operations.mkdir("/tree", 0755) != 0) ::_exit(10);
            for (int d = 0; d < kFolders; ++d) {
                const std::string folder = "/tree/d" + std::to_string(d);
                if (orvo_operations.mkdir(folder.c_str(), 0755) != 0) ::_exit(11);
                if (orvo_operations.mkdir((folder + "/sub").c_str(), 0755) != 0) ::_exit(12);
                for (int f = 0; f < kFilesPerFolder; ++f)
                    if (write_file(file_path(d, f), file_content(d, f)) != 0) ::_exit(13);
            }
            orvo_->files_db->start_worker();
            eventually([] { return false; });  // the backend ends the process on its 60th upload
        } catch (...) {
            ::_exit(14);
        }
        ::_exit(15);
    }
};

constexpr const char* kChildVariable = "ORVO_QUEUE_CRASH_CHILD";

TEST_F(QueueCrashTest, EveryFileReachesTheBackendOnceAfterSigkill) {
    if (const char* child_root = std::getenv(kChildVariable)) {
        // The daemon to be killed: this same test program, started afresh (no thread of the parent in it).
        std::filesystem::remove_all(root_);
        root_ = child_root;
        ui_path_ = root_ + "/ui-child.txt";
        dir_backend_folder = root_ + "/remote";
        child_writes_and_dies();
    }
    dir_backend_folder = root_ + "/remote";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(kChildVariable, root_.c_str(), 1);
        // The child runs this one test, whichever shard of the tests its parent runs.
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
        const char* argv[] = {
            "test_core", "--gtest_filter=QueueCrashTest.EveryFileReachesTheBackendOnceAfterSigkill", nullptr};
        ::execv("/proc/self/exe", const_cast<char**>(argv));
        ::_exit(20);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    // Start again on the same data directory, against the same remote folder.
    dir_backend_kill_after = -1;
    start(settings(), crash_options());
    DirBackend& remote = *last_dir_backend.load();
    orvo_->files_db->start_worker();
    ASSERT_TRUE(eventually([&] { return settled(); }));

    // Every file is on the remote side once, under its folder, with its content.
    auto entries = remote.entries();
    std::map<std::string, DirBackend::Entry> by_id;
    for (const auto& e : entries) by_id[e.id] = e;
    auto remote_path = [&](const DirBackend::Entry& e) {
        std::string path = "/" + e.name;
        for (std::string p = e.parent; p != "root" && by_id.count(p); p = by_id[p].parent)
            path = "/" + by_id[p].name + path;
        return path;
    };
    std::map<std::string, int> copies;
    std::map<std::string, std::string> contents;
    for (const auto& e : entries) {
        if (e.isdir) continue;
        const std::string p = remote_path(e);
        ++copies[p];
        contents[p] = remote.content(e.id);
    }
    int files = 0;
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFilesPerFolder; ++f) {
            const std::string p = file_path(d, f);
            EXPECT_EQ(copies[p], 1) << p;
            EXPECT_EQ(contents[p], file_content(d, f)) << p;
            ++files;
        }
    EXPECT_EQ(files, 200);
    EXPECT_EQ(copies.size(), 200u);
}

}  // namespace
}  // namespace orvo::test
