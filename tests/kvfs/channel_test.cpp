// Tests of the request channel's worker pool: sizing, growth while every worker is busy, the end of the
// pool at unmount, and stopping.
#include <chrono>
#include <future>
#include <thread>

#include "test_app.h"

namespace kvfs_test {
namespace {

using namespace orvo::win;

TEST(PoolSizing, FollowsTheProcessorCount) {
    struct Case {
        int minimum, maximum, processors, initial, cap;
    } cases[] = {
        {0, 0, 2, 4, 8},                       // few processors: 4 workers, up to 4 per processor
        {0, 0, 8, 8, 32},                      // more: one per processor
        {0, 100, 8, 8, 64},                    // a maximum above 8 per processor is cut
        {50, 10, 8, 10, 10},                   // a minimum above the maximum starts the maximum
        {3, 0, 1, 3, 4},     {0, 0, 0, 4, 4},  // an unknown processor count counts as one
    };
    for (auto& c : cases) {
        auto s = kvfs_pool_sizing(c.minimum, c.maximum, c.processors);
        EXPECT_EQ(s.initial, c.initial) << c.minimum << "/" << c.maximum << "/" << c.processors;
        EXPECT_EQ(s.maximum, c.cap) << c.minimum << "/" << c.maximum << "/" << c.processors;
    }
}

TEST(Pool, StoppingAnUnstartedPoolTwiceDoesNothingTheSecondTime) {
    kvfs_worker_pool* pool = kvfs_pool_create(3, 5);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(kvfs_pool_worker_count(pool), 3);
    kvfs_pool_stop(pool);
    kvfs_pool_stop(pool);
    EXPECT_TRUE(pool->stopped);
    kvfs_pool_free(pool);
}

class ChannelTest : public DriverTest {};

TEST_F(ChannelTest, GrowsByOneWorkerPerBusyRequestUpToItsMaximum) {
    TestApp app;
    app.add_file(u"\\f", "0123456789");
    RawMount m;
    m.mount(&app, TestApp::callbacks(), 1, 3);
    KernelVolume* kv = m.kernel.get();
    KernelFile f;
    ASSERT_EQ(kv->open(u"\\f", FILE_OPEN, 1, 0, &f), 0u);
    kvfs_worker_pool* pool = m.volume->pool.load();
    ASSERT_NE(pool, nullptr);
    // The first request reached the only worker, which grew the pool.
    EXPECT_EQ(kvfs_pool_worker_count(pool), 2);
    {
        std::lock_guard l(app.mutex);
        app.block = true;
    }
    std::vector<std::future<uint32_t>> reads;
    auto start_read = [&] {
        reads.push_back(std::async(std::launch::async, [&] {
            char buf[4];
            uint32_t done;
            return kv->read(f, 0, buf, 4, &done);
        }));
    };
    auto wait_blocked = [&](int n) {
        for (int i = 0; i < 5000 && app.blocked.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(app.blocked.load(), n);
    };
    start_read();
    wait_blocked(1);
    EXPECT_EQ(kvfs_pool_worker_count(pool), 2);  // one worker busy, one idle
    start_read();
    wait_blocked(2);
    EXPECT_EQ(kvfs_pool_worker_count(pool), 3);  // the last idle worker took it: one more was made
    start_read();
    wait_blocked(3);
    EXPECT_EQ(kvfs_pool_worker_count(pool), 3);  // at its maximum
    app.release_blocked();
    for (auto& r : reads) EXPECT_EQ(r.get(), 0u);
    EXPECT_EQ(kv->close(f), 0u);
    EXPECT_EQ(m.kernel->channel().initial_workers(), 1);
}

TEST_F(ChannelTest, UnmountEndsThePoolAndReleasesTheVolume) {
    TestApp app;
    app.add_file(u"\\f", "x");
    RawMount m;
    m.mount(&app, TestApp::callbacks(), 4, 8);
    KernelFile f;
    ASSERT_EQ(m.kernel->open(u"\\f", FILE_OPEN, 1, 0, &f), 0u);  // left open: the pool's end closes it
    auto kernel = m.kernel;
    m.unmount();  // waits for the termination event, set once every worker channel is gone
    EXPECT_EQ(app.storage_closed, 1);
    EXPECT_EQ(app.calls.back(), "close 1");
    EXPECT_EQ(kernel->channel().open_workers(), 0);
    char buf[1];
    uint32_t done;
    EXPECT_EQ(kernel->read(f, 0, buf, 1, &done), ERROR_NOT_READY);
}

TEST_F(ChannelTest, CallerQueriesAnswerFromTheRequestSource) {
    TestApp app;
    app.add_file(u"\\f", "x");
    RawMount m;
    auto cb = TestApp::callbacks();
    static uint64_t seen_token;
    static std::u16string seen_name;
    cb.can_file_be_deleted = [](void*, kvfs_file_context*, kvfs_handle_context*) -> uint32_t {
        kvfs_worker* w = kvfs_current_worker();
        uint32_t returned = 0;
        device_io_control(w->channel, IOCTL_CHANNEL_TOKEN, nullptr, 0, &seen_token, 8, &returned);
        int32_t pid = 1;
        char16_t name[64] = {};
        device_io_control(w->channel, IOCTL_CHANNEL_PROCESS_NAME, &pid, 4, name, sizeof name, &returned);
        seen_name.assign(name, returned / 2 - 1);
        return 0;
    };
    m.mount(&app, cb);
    KernelFile f;
    ASSERT_EQ(m.kernel->open(u"\\f", FILE_OPEN, 1, 0, &f), 0u);
    RequestOrigin origin{4242, 7, 1234, u"editor"};
    Request r{};
    r.common.type = REQ_CAN_DELETE;
    r.common.file_context = f.file_context;
    r.common.handle_context = f.handle_context;
    EXPECT_EQ(m.kernel->submit(r, origin), 0u);
    EXPECT_EQ(seen_token, 1234u);
    EXPECT_EQ(seen_name, u"editor");
    m.kernel->close(f);
}

// Several sources at once, each with its own files: every reply reaches its own request.
TEST_F(ChannelTest, ConcurrentSourcesGetTheirOwnReplies) {
    TestApp app;
    for (int i = 0; i < 8; ++i)
        app.add_file(u"\\f" + std::u16string(1, static_cast<char16_t>(u'0' + i)),
                     std::string(64, static_cast<char>('a' + i)));
    RawMount m;
    m.mount(&app, TestApp::callbacks(), 2, 16);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            std::u16string path = u"\\f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
            KernelFile f;
            if (m.kernel->open(path, FILE_OPEN, 1, 0, &f) != 0) {
                ++wrong;
                return;
            }
            for (int k = 0; k < 200; ++k) {
                char buf[64];
                uint32_t done = 0;
                if (m.kernel->read(f, k % 32, buf, 16, &done) != 0 || done != 16 || buf[0] != 'a' + i)
                    ++wrong;
            }
            m.kernel->close(f);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kvfs_test
