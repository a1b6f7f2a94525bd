// What programs see through the real FUSE mount of the bridge over the in-memory table: a read-only folder is
// still a folder, links are refused as not permitted, a read that comes back short is an error, and a file
// the core reports changed is read again even when its size and time stayed the same, a folder's listing is
// kept between opens only while fresh, and a folder waits for a file deleted inside while still open, and a
// folder removed while still open is gone at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mount/kvfs_mount.h"
#include "mount/memory_table.h"
#include "mount/mount_seam.h"
#include "platform/desktop/message_box.h"
#include "platform/desktop/shell_notify.h"
#include "platform/driver/stand_in_driver.h"
#include "platform/fuse_front/fuse_front.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "support/installed_driver.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace mount_answers {

namespace drv = orvo::driver;

bool fuse_usable() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 && std::system("command -v fusermount3 >/dev/null") == 0;
}

std::string read_all(const std::string& path, int* error) {
    *error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        *error = errno;
        return {};
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            *error = errno;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// The bridge mounted at a scratch folder over the memory table, as the daemon mounts a drive.
class MountAnswers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fuse_usable()) GTEST_SKIP() << "no usable FUSE on this machine";
        {
            std::lock_guard lock(g_mem_mutex);
            g_mem = {{"/", MemNode{true, "", 1000}}, {"/hello", MemNode{false, "hello", 1000}}};
            g_fail.clear();
        }
        root_ = make_scratch_dir("orvo-mount-answers");
        platform::set_drives_root(root_ + "/drives");
        std::filesystem::create_directories(root_ + "/drives");
        mnt_ = root_ + "/mnt";
        std::filesystem::create_directories(mnt_);
        fresh_machine();
        install_driver();
        args_ = {"orvo", "-f", "-id=d1", "-volname=vol", mnt_};
        for (auto& a : args_) argv_.push_back(a.data());
        result_ = std::async(std::launch::async, [this] {
            return kvfs_bridge_main(static_cast<int>(argv_.size()), argv_.data(), &table_,
                                    kFuseOperationSlots, nullptr);
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code ec;
        while (!std::filesystem::exists(mnt_ + "/hello", ec)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no mount";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void TearDown() override {
        if (result_.valid()) {
            EXPECT_EQ(std::system(("fusermount3 -u '" + mnt_ + "'").c_str()), 0);
            EXPECT_EQ(result_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        }
        fresh_machine();
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    static void fresh_machine() {
        drv::StandInDriver::instance().stop();
        platform::reg_clear();
        platform::clear_recorded_message_boxes();
        reset_unmount_request();
    }
    static void put(const std::string& path, MemNode node) {
        std::lock_guard lock(g_mem_mutex);
        g_mem[path] = std::move(node);
    }
    static int calls(const std::string& op) {
        std::lock_guard lock(g_mem_mutex);
        return g_calls[op];
    }
    // The names an open folder gives from its start, sorted ("." and ".." left out).
    static std::vector<std::string> names_of(DIR* dir) {
        ::rewinddir(dir);
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> list(const std::string& folder) const {
        DIR* dir = ::opendir((mnt_ + folder).c_str());
        if (!dir) return {"(cannot open: " + std::string(std::strerror(errno)) + ")"};
        auto names = names_of(dir);
        ::closedir(dir);
        return names;
    }
    std::u16string windows_path(const std::string& path) const {
        std::u16string out;
        for (char c : mnt_ + path) out += c == '/' ? u'\\' : static_cast<char16_t>(c);
        return out;
    }

    std::string root_, mnt_;
    fuse_operations table_ = mem_table();
    std::vector<std::string> args_;
    std::vector<char*> argv_;
    std::future<int> result_;
};

// A folder the service will not let anyone change (a shared folder without the right to add) keeps its
// folder bit: it opens and lists, and only its write bit is gone (the entries are the owner's alone).
TEST_F(MountAnswers, AReadOnlyFolderIsAFolder) {
    put("/shared", MemNode{true, "", 1000, 0555});
    put("/shared/doc", MemNode{false, "text", 1000, 0444});
    struct stat st {};
    ASSERT_EQ(::stat((mnt_ + "/shared").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << std::oct << st.st_mode;
    EXPECT_EQ(st.st_mode & 0777, 0500u);
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(mnt_ + "/shared"))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"doc"});
    int error = 0;
    EXPECT_EQ(read_all(mnt_ + "/shared/doc", &error), "text");
    EXPECT_EQ(error, 0);
    ASSERT_EQ(::stat((mnt_ + "/shared/doc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
}

// The drive holds no links: both kinds are refused as not permitted, and nothing is made.
TEST_F(MountAnswers, LinksAreNotPermitted) {
    errno = 0;
    EXPECT_EQ(::symlink("hello", (mnt_ + "/soft").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(::link((mnt_ + "/hello").c_str(), (mnt_ + "/hard").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    std::lock_guard lock(g_mem_mutex);
    EXPECT_FALSE(g_mem.count("/soft") || g_mem.count("/hard"));
}

// A file whose bytes the core cannot all deliver (10 listed, 3 there) is an I/O error, never a short file.
TEST_F(MountAnswers, AShortReadIsAnError) {
    put("/short", MemNode{false, "abc", 1000, 0, 10});
    int error = 0;
    read_all(mnt_ + "/short", &error);
    EXPECT_EQ(error, EIO);
}

// The kernel keeps a file's pages between opens; when the daemon says the file changed (a listing showed
// another version, maybe of the same size and time), the pages go and the next read gets the new bytes.
TEST_F(MountAnswers, AChangedFileIsReadAnew) {
    put("/page", MemNode{false, "version one", 1000});
    int error = 0;
    ASSERT_EQ(read_all(mnt_ + "/page", &error), "version one");
    put("/page", MemNode{false, "version two", 1000});
    EXPECT_EQ(read_all(mnt_ + "/page", &error), "version one");  // the pages the kernel kept
    platform::shell_change_notify(platform::SHCNE_UPDATEITEM, platform::SHCNF_PATHW, windows_path("/page"));
    EXPECT_EQ(read_all(mnt_ + "/page", &error), "version two");
    EXPECT_EQ(error, 0);
}

// `ls -l` twice: the kernel keeps a folder's listing between opens while it is fresh (for as long as it keeps
// names), so the second listing does not reach the drive. A change made through the mount shows at once, one
// the drive reports shows at the next listing, and one the drive holds unreported shows once the listing has
// grown old, also to a program that keeps the folder open and reads it again from the start.
TEST_F(MountAnswers, AFolderListingIsKeptOnlyWhileFresh) {
    using Clock = std::chrono::steady_clock;
    using Names = std::vector<std::string>;
    put("/box", MemNode{true, "", 1000});
    put("/box/a", MemNode{false, "a", 1000});
    auto listed = Clock::now();
    ASSERT_EQ(list("/box"), Names{"a"});
    const int readdirs = calls("readdir");
    put("/box/b", MemNode{false, "b", 1000});  // on the server, not yet reported
    const Names kept = list("/box");
    if (Clock::now() - listed < std::chrono::milliseconds(800)) {  // a machine this slow tells nothing here
        EXPECT_EQ(kept, Names{"a"});
        EXPECT_EQ(calls("readdir"), readdirs);
    }

    { std::ofstream(mnt_ + "/box/c") << "c"; }
    EXPECT_EQ(list("/box"), (Names{"a", "b", "c"}));

    put("/box/d", MemNode{false, "d", 1000});
    platform::shell_change_notify(platform::SHCNE_UPDATEDIR, platform::SHCNF_PATHW, windows_path("/box"));
    EXPECT_EQ(list("/box"), (Names{"a", "b", "c", "d"}));

    DIR* open_folder = ::opendir((mnt_ + "/box").c_str());
    ASSERT_NE(open_folder, nullptr);
    ASSERT_EQ(names_of(open_folder), (Names{"a", "b", "c", "d"}));
    put("/box/e", MemNode{false, "e", 1000});
    const Names all{"a", "b", "c", "d", "e"};
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (names_of(open_folder) != all) {
        ASSERT_LT(Clock::now(), end) << "the open folder never shows the new file";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::closedir(open_folder);
    EXPECT_EQ(list("/box"), all);
}

// `rm -r` right after a program closed a file inside: the kernel tells of that close only after close()
// returned, so the file, deleted while still open, still waits for it when the folder goes. The folder waits
// for that close instead of failing as not empty.
TEST_F(MountAnswers, AFolderWaitsForAFileDeletedWhileStillOpen) {
    put("/box", MemNode{true, "", 1000});
    put("/box/doc", MemNode{false, "text", 1000});
    const int fd = ::open((mnt_ + "/box/doc").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink((mnt_ + "/box/doc").c_str()), 0);
    auto removed = std::async(std::launch::async, [this] {
        errno = 0;
        const int rc = ::rmdir((mnt_ + "/box").c_str());
        return rc == 0 ? 0 : errno;
    });
    // Whether the close comes before the folder's removal or during it, the removal succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
    EXPECT_EQ(removed.get(), 0);
    std::lock_guard lock(g_mem_mutex);
    for (const auto& [path, node] : g_mem) EXPECT_NE(path.rfind("/box", 0), 0u) << path;
}

// `rm -r` closes a folder it has listed and removes it at once: the kernel may hand over the close after the
// removal. A folder removed while still open elsewhere is gone from that moment, as on any local disk: a
// program that makes the name again makes a new entry, never one inside the folder being removed.
TEST_F(MountAnswers, AFolderRemovedWhileStillOpenIsGoneAtOnce) {
    put("/box", MemNode{true, "", 1000});
    const int dir = ::open((mnt_ + "/box").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(::rmdir((mnt_ + "/box").c_str()), 0);
    struct stat st {};
    EXPECT_NE(::stat((mnt_ + "/box").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    {
        std::ofstream made(mnt_ + "/box");
        made << "a file now";
    }
    ::close(dir);
    int error = 0;
    EXPECT_EQ(read_all(mnt_ + "/box", &error), "a file now");
    EXPECT_EQ(error, 0);
    // The folder goes at the last close, which the kernel hands over in its own time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool folder_left = false;
        {
            std::lock_guard lock(g_mem_mutex);
            for (const auto& [path, node] : g_mem) folder_left |= node.dir && path != "/";
        }
        if (!folder_left) break;
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the removed folder stays";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace mount_answers
}  // namespace orvo::test
