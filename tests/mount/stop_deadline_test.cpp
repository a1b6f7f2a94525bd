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

// What the deadline's thread records: static, so that the thread may end after the test.
std::atomic<int> saved_queues{0};
std::atomic<int> exit_code{-1};

TEST(StopDeadline, AStopSignalEndsTheProcessWithinItsGraceWhateverTheMountWaitsFor) {
    std::atomic<bool> held{true};
    // A mount whose unmount waits for a request that does not end.
    set_mount_entry([&held](int, char**, const fuse_operations*, size_t, void*) {
        for (int i = 0; i < 1000 && held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    });
    set_stop_deadline(
        std::chrono::milliseconds(100), [] { ++saved_queues; }, [](int code) { exit_code = code; });
    fuse_operations ops{};
    auto mounted = std::async(std::launch::async, [&ops] {
        char name[] = "orvo";
        char* argv[] = {name, nullptr};
        return kvfs_fuse_main(1, argv, &ops, kFuseOperationSlots, nullptr);
    });
    const auto t0 = std::chrono::steady_clock::now();
    stop_requested_by_signal();
    for (int i = 0; i < 300 && exit_code.load() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(exit_code.load(), 0);
    EXPECT_EQ(saved_queues.load(), 1);  // the queue was saved before the end
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    held = false;
    mounted.get();
    set_mount_entry({});
    set_stop_deadline(std::chrono::milliseconds(5000), {});
    reset_unmount_request();
}

}  // namespace
}  // namespace orvo
