// Tests of the service entry: service names, the states a service reports (running while the drive is
// mounted, stopped only once it is unmounted, with the drive's result), a stop that goes through the
// mount's unmount, and the program started as a service by the control manager stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "connections/registry.h"
#include "core/fuse_ops.h"
#include "core/orvo.h"
#include "frontend/cmdline.h"
#include "frontend/drives/empty_backend.h"
#include "frontend/service_entry.h"
#include "mount/mount_seam.h"
#include "platform/services/scm.h"
#include "platform/services/scm_services.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace {

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        register_empty_type();
        root_ = test::make_scratch_dir("service");
        ASSERT_FALSE(root_.empty());
        std::filesystem::create_directories(root_ + "/config");
        std::filesystem::create_directories(root_ + "/mnt");
        ::setenv("ORVO_CONFIG_DIR", (root_ + "/config").c_str(), 1);
        ::setenv("ORVO_DATA_DIR", (root_ + "/data").c_str(), 1);
        ::setenv("ORVO_SERVICES_DIR", (root_ + "/services").c_str(), 1);
        std::ofstream(root_ + "/config/favorites.json")
            << R"([{"name":"Q","type":"emptytest","server":"h","username":"u","id":"q","mountpoint":")" +
                   root_ + R"(/mnt"}])";
        platform::clear_reported_statuses();
        reset_unmount_request();
        start_.start_worker_now = true;
        options_.tear_down = true;
        options_.orvo_options = &start_;
        set_service_main_options(options_);
    }
    void TearDown() override {
        ::unsetenv(platform::kServiceNameVariable);
        set_mount_entry({});
        set_unmount_hook({});
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    static std::vector<uint32_t> states() {
        std::vector<uint32_t> out;
        for (const auto& s : platform::reported_statuses()) out.push_back(s.current_state);
        return out;
    }

    std::string root_;
    OrvoOptions start_;
    MainOptions options_;
};

TEST(ServiceNames, NameGivesTheArguments) {
    using V = std::vector<std::string>;
    EXPECT_EQ(service_arguments("Corvimount"), (V{"orvo.exe", "--config"}));
    EXPECT_EQ(service_arguments("Corvimount (My Drive)"), (V{"orvo.exe", "--mount", "My Drive"}));
    EXPECT_EQ(service_arguments("Corvimount (a (b))"), (V{"orvo.exe", "--mount", "a (b)"}));
    for (const char* bad : {"", "C", "Corvi", "Corvimount ()", "Corvimount (x", "Other (x)", "Corvimount x)"})
        EXPECT_FALSE(service_arguments(bad)) << bad;
}

// A stop goes through the mount's unmount: "stopped" is reported only after the drive has gone.
TEST_F(ServiceTest, StopUnmountsBeforeReportingStopped) {
    std::mutex m;
    std::condition_variable cv;
    bool mounted = false, unmount = false;
    std::vector<std::string> events;
    set_unmount_hook([&] {
        std::lock_guard lock(m);
        unmount = true;
        cv.notify_all();
    });
    set_mount_entry([&](int, char**, const fuse_operations* ops, size_t, void*) {
        ops->init(nullptr);  // the drive is up: the service runs from here on
        std::unique_lock lock(m);
        mounted = true;
        events.push_back("mounted, states " + std::to_string(states().size()));
        cv.notify_all();
        cv.wait(lock, [&] { return unmount; });
        events.push_back("unmounted");
        return 0;
    });
    ::setenv(platform::kServiceNameVariable, "Corvimount (Q)", 1);
    std::thread stopper([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return mounted; });
        lock.unlock();
        platform::send_service_control(platform::SERVICE_CONTROL_STOP);
    });
    std::vector<std::string> args{"orvo"};
    std::vector<char*> argv{args[0].data(), nullptr};
    EXPECT_EQ(process_main(1, argv.data()), 0);
    stopper.join();
    EXPECT_EQ(states(), (std::vector<uint32_t>{platform::SERVICE_RUNNING, platform::SERVICE_STOP_PENDING,
                                               platform::SERVICE_STOPPED}));
    EXPECT_EQ(events, (std::vector<std::string>{"mounted, states 1", "unmounted"}));
    EXPECT_EQ(platform::reported_statuses().back().win32_exit_code, 0u);
}

// A drive that fails is reported stopped with its result, without ever running; a name of neither form runs
// nothing.
TEST_F(ServiceTest, FailedDriveAndBadNameReportStopped) {
    ::setenv(platform::kServiceNameVariable, "Corvimount (Missing)", 1);
    std::vector<std::string> args{"orvo"};
    std::vector<char*> argv{args[0].data(), nullptr};
    EXPECT_EQ(process_main(1, argv.data()), 1);
    auto reports = platform::reported_statuses();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].current_state, platform::SERVICE_STOPPED);
    EXPECT_EQ(reports[0].win32_exit_code, platform::ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(reports[0].service_exit_code, 2u);

    platform::clear_reported_statuses();
    ::setenv(platform::kServiceNameVariable, "Corvi", 1);
    EXPECT_EQ(process_main(1, argv.data()), 1);
    EXPECT_EQ(states(), (std::vector<uint32_t>{platform::SERVICE_STOPPED}));
}

// The program itself, started by the control manager stand-in as the service of a drive it cannot find: it
// never runs.
TEST_F(ServiceTest, ProgramStartedAsAService) {
    platform::ServiceProcess service(std::string(ORVO_BINARY_DIR) + "/orvo", {}, "Corvimount (Nope)",
                                     root_ + "/status.txt");
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 1);
    EXPECT_EQ(service.states(), (std::vector<uint32_t>{platform::SERVICE_STOPPED}));
}

}  // namespace
}  // namespace orvo::test
