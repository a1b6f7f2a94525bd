// ThreadPool (futures, exceptions through futures, queue order, the global pool, draining on destruction)
// and LRUCache (capacity, eviction order, touch on get, replacement). The threaded cases share state only
// through the objects under test and their own mutexes, so a race inside them shows under TSan.
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/lru_cache.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPool, FuturesCarryResultsAndExceptions) {
    ThreadPool pool(2);
    EXPECT_EQ(pool.size(), 2u);
    auto sum = pool.enqueue([](int a, int b) { return a + b; }, 40, 2);
    auto text = pool.enqueue([](const std::string& s) { return s + "!"; }, std::string("done"));
    auto nothing = pool.enqueue([] {});
    // Shared, so this thread holds the task's state while it reads the exception (see thread_pool.h).
    auto fails = pool.enqueue([]() -> int { throw std::runtime_error("task failed"); }).share();
    EXPECT_EQ(sum.get(), 42);
    EXPECT_EQ(text.get(), "done!");
    nothing.get();
    try {
        fails.get();
        FAIL() << "the task's exception must reach its future";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
    // The worker that ran the failing task goes on working.
    EXPECT_EQ(pool.enqueue([] { return 7; }).get(), 7);
}

// Six blocking tasks on four workers: four run at once, the fifth and sixth start, in queue order, only
// as the first two finish.
TEST(ThreadPool, SixTasksOnFourWorkersStartInQueueOrder) {
    ThreadPool pool(4);
    std::mutex mutex;  // guards started and released
    std::condition_variable changed;
    std::vector<int> started;
    std::vector<bool> released(6, false);

    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) {
        done.push_back(pool.enqueue([&, i] {
            std::unique_lock lock(mutex);
            started.push_back(i);
            changed.notify_all();
            changed.wait(lock, [&] { return released[i]; });
        }));
    }
    auto wait_started = [&](size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return started.size() >= n; });
    };
    auto release = [&](int i) {
        std::lock_guard lock(mutex);
        released[i] = true;
        changed.notify_all();
    };

    ASSERT_TRUE(wait_started(4));
    {
        std::lock_guard lock(mutex);
        // Every worker is held by one of the first four tasks, so none can have taken a fifth.
        EXPECT_EQ(started.size(), 4u);
        EXPECT_EQ(std::set<int>(started.begin(), started.end()), (std::set<int>{0, 1, 2, 3}));
    }
    release(0);
    done[0].wait();
    ASSERT_TRUE(wait_started(5));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(started.size(), 5u);
        EXPECT_EQ(started[4], 4);
    }
    release(1);
    done[1].wait();
    ASSERT_TRUE(wait_started(6));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(started[5], 5);
    }
    for (int i = 2; i < 6; ++i) release(i);
    for (auto& f : done) f.get();
}

TEST(ThreadPool, ManyProducersAndDrainOnDestruction) {
    std::atomic<int> ran{0};
    std::vector<std::future<int>> results[4];
    {
        ThreadPool pool(3);
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < 250; ++i)
                    results[p].push_back(pool.enqueue([&ran, i] {
                        ran.fetch_add(1);
                        return i;
                    }));
            });
        }
        for (auto& t : producers) t.join();
    }  // destruction runs every queued task before the workers end
    EXPECT_EQ(ran.load(), 1000);
    for (auto& r : results)
        for (int i = 0; i < 250; ++i) EXPECT_EQ(r[i].get(), i);
}

TEST(ThreadPool, EnqueueOnStoppingPoolFailsAndQueuesNothing) {
    auto pool = std::make_unique<ThreadPool>(1);
    std::atomic<int> accepted{0}, ran{0};
    // This task keeps queueing until the pool refuses; the pool is being destroyed meanwhile.
    auto refusal = pool->enqueue([&, p = pool.get()]() -> std::string {
        for (;;) {
            try {
                p->enqueue([&ran] { ran.fetch_add(1); });
                accepted.fetch_add(1);
            } catch (const std::runtime_error& e) {
                return e.what();
            }
            std::this_thread::yield();
        }
    });
    pool.reset();
    EXPECT_EQ(refusal.get(), "enqueue on stopped ThreadPool");
    EXPECT_EQ(ran.load(), accepted.load()) << "every accepted task ran, nothing refused was queued";
}

TEST(ThreadPool, GlobalPoolHasFourWorkers) {
    ThreadPool& pool = global_pool();
    EXPECT_EQ(&pool, &global_pool());
    EXPECT_EQ(pool.size(), 4u);
    std::mutex mutex;  // guards ids
    std::set<std::thread::id> ids;
    std::vector<std::future<std::thread::id>> futures;
    for (int i = 0; i < 20; ++i) futures.push_back(pool.enqueue([] { return std::this_thread::get_id(); }));
    for (auto& f : futures) {
        std::lock_guard lock(mutex);
        ids.insert(f.get());
    }
    EXPECT_LE(ids.size(), 4u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

// ------------------------------------------------------------------------------------------ LRUCache

TEST(LRUCache, EvictionOrderAndTouch) {
    LRUCache<int64_t, int> cache(6);
    for (int64_t k = 0; k <= 6; ++k) cache.put(k, static_cast<int>(k * 10));
    EXPECT_EQ(cache.size(), 6u);
    EXPECT_FALSE(cache.exists(0)) << "the least recently used key goes first";
    for (int64_t k = 1; k <= 6; ++k) EXPECT_TRUE(cache.exists(k)) << k;

    EXPECT_EQ(cache.get(1), 10);  // touches 1
    cache.put(7, 70);
    EXPECT_TRUE(cache.exists(1));
    EXPECT_FALSE(cache.exists(2)) << "2 is now the least recently used";

    // exists() does not touch: 3 stays the oldest.
    EXPECT_TRUE(cache.exists(3));
    cache.put(8, 80);
    EXPECT_FALSE(cache.exists(3));
}

TEST(LRUCache, ReplaceKeepsSizeAndMovesToFront) {
    LRUCache<std::string, std::string> cache(3);
    cache.put("a", "1");
    cache.put("b", "2");
    cache.put("c", "3");
    cache.put("a", "one");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get("a"), "one");
    cache.put("d", "4");
    EXPECT_FALSE(cache.exists("b"));
    EXPECT_TRUE(cache.exists("a"));
    cache.erase("a");
    cache.erase("missing");
    EXPECT_EQ(cache.size(), 2u);
}

TEST(LRUCache, MissingKeyFails) {
    LRUCache<int64_t, int> empty(6);
    try {
        empty.get(1);
        FAIL() << "get of an absent key must fail";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "There is no such key in cache");
    }
    LRUCache<int64_t, int> none(0);
    none.put(1, 1);
    EXPECT_EQ(none.size(), 0u) << "a cache of capacity 0 keeps nothing";
}

TEST(LRUCache, EvictedSharedValueLivesWhileHeld) {
    LRUCache<int64_t, std::shared_ptr<std::string>> blocks(1);
    blocks.put(0, std::make_shared<std::string>("block 0"));
    std::shared_ptr<std::string> held = blocks.get(0);
    blocks.put(1, std::make_shared<std::string>("block 1"));
    EXPECT_FALSE(blocks.exists(0));
    EXPECT_EQ(*held, "block 0");
    EXPECT_EQ(held.use_count(), 1);
}

// Readers take "exists then get" as one step under the cache's lock while writers put and erase.
TEST(LRUCache, ConcurrentUse) {
    LRUCache<int64_t, std::shared_ptr<int64_t>> cache(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int64_t i = 0; i < 3000; ++i) {
                const int64_t key = (i + t) % 10;
                if (t % 2) {
                    cache.put(key, std::make_shared<int64_t>(key));
                    if (i % 7 == 0) cache.erase(key);
                } else {
                    auto lock = cache.lock();
                    if (cache.exists(key)) {
                        if (*cache.get(key) != key) std::abort();
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(cache.size(), 6u);
}

}  // namespace
}  // namespace orvo
