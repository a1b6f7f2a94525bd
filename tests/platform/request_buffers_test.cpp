// The FUSE front's shared request buffers: a large buffer given back is the next one taken (the last given
// back first), a third large one waits until one of the two in use is given back and holds its bytes, and a
// small request (or one beyond the largest) gets a buffer of its own without waiting.
#include "platform/fuse_front/request_buffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace orvo::fuse_front {
namespace {

TEST(RequestBuffers, TheLastGivenBackIsTakenFirst) {
    const char* first = nullptr;
    const char* second = nullptr;
    {
        RequestBuffer a(kSmallRequest + 1), b(kLargestRequest);
        first = a.data();
        second = b.data();
        EXPECT_NE(first, second);
    }
    // b went back first, a last.
    RequestBuffer c(kLargestRequest);
    EXPECT_EQ(c.data(), first);
    RequestBuffer d(kLargestRequest);
    EXPECT_EQ(d.data(), second);
}

TEST(RequestBuffers, AThirdLargeBufferWaitsForOneGivenBack) {
    std::optional<RequestBuffer> a(kLargestRequest), b(kLargestRequest);
    std::memset(a->data(), 'a', kLargestRequest);
    std::memset(b->data(), 'b', kLargestRequest);
    const char* given_back = b->data();
    std::atomic<bool> taken{false};
    const char* third = nullptr;
    std::thread taker([&] {
        RequestBuffer c(kLargestRequest);
        third = c.data();
        taken = true;
        std::memset(c.data(), 'c', kLargestRequest);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken);
    b.reset();
    taker.join();
    EXPECT_EQ(third, given_back);
    EXPECT_EQ(a->data()[0], 'a');
    EXPECT_EQ(a->data()[kLargestRequest - 1], 'a');
}

TEST(RequestBuffers, SmallAndOversizedRequestsGetTheirOwnWithoutWaiting) {
    RequestBuffer a(kLargestRequest), b(kLargestRequest);
    RequestBuffer small(4096), oversized(kLargestRequest + 4096);
    for (const char* p : {small.data(), oversized.data()}) {
        EXPECT_NE(p, a.data());
        EXPECT_NE(p, b.data());
    }
    small.data()[4095] = 1;
    oversized.data()[kLargestRequest + 4095] = 1;
}

}  // namespace
}  // namespace orvo::fuse_front
