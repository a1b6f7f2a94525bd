// A stop signal ends the daemon within its grace time even while the mount cannot unmount (a request held
// by a silent server): the queue is saved and the process exits 0.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "mount/mount_seam.h"

namespace orvo {
namespace {

TEST(StopDeadline, AStopSignalEndsTheProcessWithinItsGraceWhateverTheMountWaitsFor) {
    std::atomic<bool> held{true};
    std::atomic<int> saved{0};
    std::promise<int> exited;
    // A mount whose unmount waits for a request that does not end.
    set_mount_entry([&held](int, char**, const fuse_operations*, size_t, void*) {
        for (int i = 0; i < 1000 && held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    });
    set_stop_deadline(
        std::chrono::milliseconds(100), [&saved] { ++saved; },
        [&exited](int code) { exited.set_value(code); });
    fuse_operations ops{};
    auto mounted = std::async(std::launch::async, [&ops] {
        char name[] = "orvo";
        char* argv[] = {name, nullptr};
        return kvfs_fuse_main(1, argv, &ops, kFuseOperationSlots, nullptr);
    });
    const auto t0 = std::chrono::steady_clock::now();
    stop_requested_by_signal();
    auto result = exited.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(saved.load(), 1);  // the queue was saved before the end
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    held = false;
    mounted.get();
    set_mount_entry({});
    set_stop_deadline(std::chrono::milliseconds(5000), {});
    reset_unmount_request();
}

}  // namespace
}  // namespace orvo
