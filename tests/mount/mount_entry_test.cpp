// The mount entry over the installed driver: the Linux directory shows the volume exactly while the driver
// holds a mount point naming it, the Explorer label carries the process's desktop session, and a machine
// without the driver (or with the driver installed but not running) gets its message and no mount.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kvfs/filesystem/kvfs_filesystem.h"
#include "mount/kvfs_handlers.h"
#include "mount/kvfs_mount.h"
#include "mount/memory_table.h"
#include "mount/mount_seam.h"
#include "platform/desktop/message_box.h"
#include "platform/driver/stand_in_driver.h"
#include "platform/fuse_front/fuse_front.h"
#include "platform/mountpoints.h"
#include "platform/registry.h"
#include "platform/services/logon.h"
#include "platform/services/registry_services.h"
#include "support/installed_driver.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace {

namespace drv = orvo::driver;
using kvfs::EKVFSError;

bool fuse_usable() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 && std::system("command -v fusermount3 >/dev/null") == 0;
}

template <class F>
bool within(std::chrono::seconds limit, F pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool lists_hello(const std::string& dir) {
    std::error_code ec;
    return std::filesystem::exists(dir + "/hello", ec);
}

// The kernel's read-ahead of the file system mounted at dir, in KiB (-1 when unknown).
int read_ahead_kib(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return -1;
    std::ifstream setting("/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                          std::to_string(minor(st.st_dev)) + "/read_ahead_kb");
    int kib = -1;
    setting >> kib;
    return kib;
}

// A fresh machine: an empty registry, no driver loaded, drive letters under a scratch root.
class MountEntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard lock(g_mem_mutex);
            g_mem = {{"/", MemNode{true, "", 1000}}, {"/hello", MemNode{false, "hello", 1000}}};
            g_fail.clear();
        }
        root_ = make_scratch_dir("orvo-mount-entry");
        platform::set_drives_root(root_ + "/drives");
        std::filesystem::create_directories(root_ + "/drives");
        fresh_machine();
    }
    void TearDown() override {
        platform::set_process_session_id(std::nullopt);
        fresh_machine();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    static void fresh_machine() {
        drv::StandInDriver::instance().stop();
        platform::reg_clear();
        platform::clear_recorded_message_boxes();
        reset_unmount_request();
    }
    // Runs the entry for the mount path on a thread of its own.
    std::future<int> start(const std::string& mount_path) {
        args_ = {"orvo", "-f", "-id=d1", "-volname=vol", mount_path};
        argv_.clear();
        for (auto& a : args_) argv_.push_back(a.data());
        return std::async(std::launch::async, [this] {
            return kvfs_bridge_main(static_cast<int>(argv_.size()), argv_.data(), &table_,
                                    kFuseOperationSlots, nullptr);
        });
    }

    std::string root_;
    fuse_operations table_ = mem_table();
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

TEST_F(MountEntryTest, TheDirectoryShowsTheVolumeWhileTheDriverHoldsItsMountPoint) {
    if (!fuse_usable()) GTEST_SKIP() << "no usable FUSE on this machine";
    install_driver();
    platform::set_process_session_id(7);
    const std::string mnt = root_ + "/mnt";
    std::filesystem::create_directories(mnt);
    auto result = start(mnt);
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return lists_hello(mnt); }))
        << "no mount; the entry ended: "
        << (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready);

    // Run by root, the front raises the mount's read-ahead from the kernel's 128 KiB to 1 MiB.
    if (::geteuid() == 0) {
        EXPECT_EQ(read_ahead_kib(mnt), 1024);
    }

    // The label names the session the stand-in reports.
    auto label = platform::reg_get_value(
        platform::Hive::CurrentUser,
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\##Corvimount#d1-7",
        u"_LabelFromReg");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->as_string(), u"vol");

    kvfs::KvfsFileSystem& fs = file_system();
    const uint32_t id = static_cast<uint32_t>(fs.StorageId());
    auto st = drv::StandInDriver::instance().state(id);
    ASSERT_TRUE(st);
    ASSERT_EQ(st->mount_points.size(), 1u);
    const drv::StoredMountPoint mp = st->mount_points[0];

    // Taken out of the driver's table: the directory no longer shows the volume; put back: it does again.
    fs.DeleteMountPoint(0);
    EXPECT_FALSE(fuse_front::is_mount_point(mnt));
    EXPECT_FALSE(lists_hello(mnt));
    fs.AddMountPoint(mp.name, 0x40000, nullptr);
    EXPECT_TRUE(lists_hello(mnt));
    // A second mount point on the same directory shares it; the directory stays until both are gone.
    fs.AddMountPoint(mp.name + u"2", 0x40000, nullptr);
    fs.DeleteMountPoint(1);
    EXPECT_TRUE(lists_hello(mnt));

    // A directory that another file system holds refuses the mount point, and the driver drops it.
    try {
        fs.AddMountPoint(u"\\proc;;share", 0x40000, nullptr);
        ADD_FAILURE() << "a mount point on /proc was accepted";
    } catch (const EKVFSError& e) {
        EXPECT_EQ(e.Code(), 183u);
    }
    EXPECT_EQ(drv::StandInDriver::instance().state(id)->mount_points.size(), 1u);

    // Unmounted from outside: the storage is ejected and the entry ends with 0.
    ASSERT_EQ(std::system(("fusermount3 -u '" + mnt + "'").c_str()), 0);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_FALSE(fuse_front::is_mount_point(mnt));
    EXPECT_FALSE(fuse_front::serving(mnt));
    EXPECT_FALSE(drv::StandInDriver::instance().state(id)->mounted);
}

// Without the installed driver the entry reports it and mounts nothing: no service at all, and a service
// that is installed but does not run (a reboot pending).
TEST_F(MountEntryTest, AMissingDriverIsReportedAndNothingIsMounted) {
    struct Case {
        bool installed;
        const char16_t* caption;
    };
    const Case cases[] = {
        {false, u"Cannot initizialize filesystm driver"},
        {true, u"Cannot mount Corvimount - Sorry!"},
    };
    for (const Case& c : cases) {
        fresh_machine();
        if (c.installed) {
            install_driver();
            platform::scm_set_state(u"kvfs6", platform::SERVICE_STOPPED);
        }
        const std::string mnt = root_ + "/mnt";
        std::filesystem::create_directories(mnt);
        auto result = start(mnt);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(result.get(), -1) << c.installed;
        auto boxes = platform::recorded_message_boxes();
        ASSERT_EQ(boxes.size(), 1u) << c.installed;
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_FALSE(drv::StandInDriver::instance().running());
        EXPECT_FALSE(fuse_front::is_mount_point(mnt));
    }
}

}  // namespace
}  // namespace orvo::test
