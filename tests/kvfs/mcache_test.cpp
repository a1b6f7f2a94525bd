// Tests of the buffer cache: its users, and the commands the driver sends through the cache handle
// (commit, decommit, bad ranges, unknown operations).
#include "kvfs/umode/kvfsapi/icache/mcache.h"

#include "test_app.h"

namespace kvfs_test {
namespace {

using namespace orvo::win;

TEST(BufferCache, UsersKeepItAlive) {
    EXPECT_TRUE(kvfs_cache_acquire(0));
    EXPECT_FALSE(kvfs_cache_state().initialised);
    EXPECT_EQ(kvfs_cache_new_handle(), nullptr);
    ASSERT_TRUE(kvfs_cache_acquire(100000));
    ASSERT_TRUE(kvfs_cache_acquire(0));
    auto info = kvfs_cache_state();
    EXPECT_TRUE(info.initialised);
    EXPECT_EQ(info.users, 2);
    EXPECT_EQ(info.size, 131072u);  // rounded up to the allocation granularity
    kvfs_cache_release();
    EXPECT_TRUE(kvfs_cache_state().initialised);
    kvfs_cache_release();
    EXPECT_FALSE(kvfs_cache_state().initialised);
    kvfs_cache_release();  // nothing left: no effect
}

class BufferCacheTest : public InstalledDriverTest {
  protected:
    void SetUp() override {
        InstalledDriverTest::SetUp();
        ASSERT_TRUE(kvfs_initialize("Corvimount5"));
        ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &id));
        ASSERT_TRUE(kvfs_set_storage_mode(id, 2, 65536));  // 16 pages of 4 KiB
        page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
        pages = kvfs_cache_state().pages;
    }
    void TearDown() override {
        kvfs_set_storage_mode(id, 1, 0);
        InstalledDriverTest::TearDown();
    }
    StandInDriver& d() { return StandInDriver::instance(); }
    uint32_t id = 0, page = 0, pages = 0;
};

TEST_F(BufferCacheTest, CommitsAndDecommitsRuns) {
    auto info = kvfs_cache_state();
    uint64_t a = d().cache_commit(id, 2 * page);
    ASSERT_EQ(a, info.base);
    auto* bytes = reinterpret_cast<uint8_t*>(a);
    bytes[0] = 1;
    bytes[2 * page - 1] = 2;  // the committed pages are usable
    uint64_t b = d().cache_commit(id, page);
    EXPECT_EQ(b, a + 2 * page);
    EXPECT_EQ(kvfs_cache_state().committed, 3u);
    // Larger than any free run: no address, nothing changes.
    EXPECT_EQ(d().cache_commit(id, pages * page), 0u);
    EXPECT_EQ(kvfs_cache_state().committed, 3u);
    // A decommit clears exactly its run.
    ASSERT_TRUE(d().cache_decommit(id, a, 2 * page));
    EXPECT_EQ(kvfs_cache_state().committed, 1u);
    // The search resumes after the last commit and wraps around to the freed run.
    uint64_t rest = d().cache_commit(id, (pages - 3) * page);
    EXPECT_EQ(rest, b + page);
    EXPECT_EQ(d().cache_commit(id, 2 * page), a);
    EXPECT_EQ(kvfs_cache_state().committed, pages);
}

TEST_F(BufferCacheTest, BadCommandsAreAnsweredWithoutEffect) {
    uint64_t a = d().cache_commit(id, page);
    ASSERT_NE(a, 0u);
    struct Case {
        uint64_t address;
        uint32_t size;
    } cases[] = {
        {a + 1, page},                       // not aligned
        {a, page + 1},                       // not a whole number of pages
        {a - page, page},                    // before the region
        {a + pages * page, page},            // after it
        {a + (pages - 1) * page, 2 * page},  // running past its end
        {a + page, page},                    // inside it, but not committed
        {a, 0},
    };
    for (auto& c : cases) {
        EXPECT_TRUE(d().cache_decommit(id, c.address, c.size));  // completion is signalled
        EXPECT_EQ(kvfs_cache_state().committed, 1u);
    }
    EXPECT_TRUE(d().cache_command(id, 7, 5000));    // an unknown operation is answered too
    EXPECT_EQ(d().cache_commit(id, page + 1), 0u);  // a size that is not whole pages
    EXPECT_EQ(kvfs_cache_state().committed, 1u);
}

}  // namespace
}  // namespace kvfs_test
