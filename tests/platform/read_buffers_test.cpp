// The mount's shared read buffers: the last one given back is lent first, at most `keep` wait idle, and a
// read larger than the buffers gets a mapping of its own.
#include "platform/fuse_front/read_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

namespace orvo::fuse_front {
namespace {

TEST(ReadBuffers, TheLastGivenBackIsLentFirstAndOnlyKeepWaitIdle) {
    constexpr size_t kBytes = 64 << 10;
    ReadBuffers pool(kBytes, 2);
    std::vector<char*> seen;
    {
        std::vector<ReadBuffers::Lease> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(pool.take(kBytes));
            ASSERT_NE(held.back().data(), nullptr);
            std::memset(held.back().data(), i, kBytes);  // the whole buffer is the caller's
            seen.push_back(held.back().data());
        }
        EXPECT_EQ(pool.mapped(), 4u);
        EXPECT_EQ(pool.idle(), 0u);
        while (!held.empty()) held.pop_back();  // the 4th and 3rd are kept, the others unmapped
    }
    EXPECT_EQ(pool.idle(), 2u);
    EXPECT_EQ(pool.mapped(), 2u);
    const ReadBuffers::Lease next = pool.take(4096);
    EXPECT_EQ(next.data(), seen[2]);  // given back last
    EXPECT_EQ(pool.idle(), 1u);

    // Larger than the pool's buffers: a mapping of its own, never kept.
    std::optional<ReadBuffers::Lease> large(pool.take(kBytes * 3));
    ASSERT_NE(large->data(), nullptr);
    std::memset(large->data(), 7, kBytes * 3);
    EXPECT_EQ(pool.mapped(), 2u);
    large.reset();
    EXPECT_EQ(pool.idle(), 1u);
}

}  // namespace
}  // namespace orvo::fuse_front
