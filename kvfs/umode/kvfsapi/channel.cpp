// The worker pool of the driver request channel (see channel.h).
#include "kvfs/umode/kvfsapi/channel.h"

#include <unistd.h>

#include <algorithm>

#include "platform/driver/device.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
using namespace orvo::driver;

namespace {

// Set while a worker serves the pool and null on other threads, which is how kvfs_current_worker
// tells them apart.
thread_local kvfs_worker* t_worker = nullptr;

void worker_main(kvfs_worker* w);

std::unique_ptr<kvfs_worker> make_worker(kvfs_worker_pool* pool) {
    auto w = std::make_unique<kvfs_worker>();
    w->pool = pool;
    w->page.reset(new (std::nothrow) uint8_t[pool->buffer_size]);
    if (!w->page) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    w->exchange.buffer_size = pool->buffer_size;
    w->exchange.buffer = reinterpret_cast<uint64_t>(w->page.get());
    try {
        // The thread starts at once but waits at the gate in worker_main until resume is called,
        // so the remaining fields and the pool's lists can be filled in first.
        w->thread = std::thread(worker_main, w.get());
    } catch (const std::system_error&) {
        set_last_error(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    w->thread_id = w->thread.get_id();
    return w;
}

// The flag is set under the gate's lock and tested by the waiting worker, so a resume that comes
// before the wait isn't lost. With cancel the worker returns without touching the pool.
void resume(kvfs_worker* w, bool cancel) {
    std::lock_guard g(w->gate);
    w->resumed = true;
    w->cancelled = cancel;
    w->gate_changed.notify_all();
}

// Returns once the worker has tried to open its channel, whether or not that succeeded.
void wait_started(kvfs_worker* w) {
    std::unique_lock g(w->gate);
    w->gate_changed.wait(g, [&] { return w->started; });
}

// One more worker while every worker is busy (called by a worker that just received a request).
void grow(kvfs_worker_pool* pool) {
    {
        std::lock_guard l(pool->lock);
        if (pool->count >= pool->maximum || (pool->state & POOL_STOPPING)) return;
    }
    auto w = make_worker(pool);
    if (!w) return;
    kvfs_worker* raw = w.get();
    bool linked = false;
    {
        std::lock_guard l(pool->lock);
        // The worker was made without the lock, so the limits are tested again. With a count of 7
        // and a maximum of 8, two threads may both pass the first test; one links its worker and
        // the other cancels its own.
        if (pool->count < pool->maximum && !(pool->state & POOL_STOPPING)) {
            pool->workers.push_back(raw);
            ++pool->count;
            pool->all.push_back(std::move(w));
            linked = true;
        }
    }
    if (linked) {
        // Resumed only after linking, because a worker that ends takes itself off the list and
        // lowers the count.
        resume(raw, false);
        wait_started(raw);
    } else {  // another worker grew the pool first
        resume(raw, true);
        // The thread must be joined before w is destroyed: destroying a joinable std::thread ends
        // the process.
        raw->thread.join();
    }
}

void worker_main(kvfs_worker* w) {
    {
        std::unique_lock g(w->gate);
        w->gate_changed.wait(g, [&] { return w->resumed; });
        if (w->cancelled) return;
    }
    kvfs_worker_pool* pool = w->pool;
    int64_t channel = -1;
    uint32_t returned = 0;
    bool opened = device_io_control(static_cast<Handle>(pool->channel), IOCTL_CHANNEL_OPEN, nullptr, 0,
                                    &channel, 8, &returned);
    w->channel = opened ? channel : -1;
    {
        std::lock_guard g(w->gate);
        w->started = true;
        w->gate_changed.notify_all();
    }
    t_worker = w;
    bool serve = opened;
    if (serve && pool->worker_started) serve = pool->worker_started(pool->volume) == 0;
    if (serve) {
        // The first exchange has no earlier request to answer. After that, each exchange carries
        // the status that the dispatcher returned for the previous one.
        w->exchange.status = 0;
        while (device_io_control(w->channel, IOCTL_CHANNEL_EXCHANGE, &w->exchange, sizeof w->exchange,
                                 nullptr, 0, &returned)) {
            int count;
            {
                std::lock_guard l(pool->lock);
                count = pool->count;
            }
            // This worker isn't in busy yet, hence the + 1: with 4 workers and 3 busy, it is the
            // last free one. The pool grows before the dispatch, so a long request doesn't leave
            // the channel without a waiting worker.
            if (pool->busy.load() + 1 == count) grow(pool);
            pool->busy.fetch_add(1);
            w->exchange.status = pool->dispatcher(pool, pool->volume, &w->exchange);
            pool->busy.fetch_sub(1);
        }
    }
    // The channel is closed: leave the pool.
    bool last;
    // Copied while the pool surely exists, as it may be gone once the last worker has called
    // ended.
    kvfs_pool_ended_callback ended = pool->pool_ended;
    kvfs_volume_context* volume = pool->volume;
    {
        std::lock_guard l(pool->lock);
        std::erase(pool->workers, w);
        last = --pool->count == 0;
        // Called with pool->lock held, and not for the last worker, for which pool_ended is called
        // instead.
        if (!last && pool->worker_ending) pool->worker_ending(volume);
    }
    t_worker = nullptr;
    int64_t own_channel = w->channel;
    w->channel = -1;
    if (last && ended) {
        ended(pool, volume);  // may free the pool and this worker: touch neither afterwards
    }
    if (own_channel != -1) close_handle(own_channel);
}

}  // namespace

// Zero or less asks for the default. With 2 processors the defaults are 4 initial and 8 maximum
// workers; with 8 processors a requested maximum of 100 is cut to 64. The initial number never
// exceeds the maximum.
kvfs_pool_sizes kvfs_pool_sizing(int minimum, int maximum, int processors) {
    int n = std::max(processors, 1);
    int max = maximum > 0 ? maximum : 4 * n;
    max = std::min(max, 8 * n);
    int initial = minimum > 0 ? minimum : (n < 5 ? 4 : n);
    initial = std::min(initial, max);
    return {initial, max};
}

kvfs_worker_pool* kvfs_pool_create(int minimum, int maximum) {
    auto pool = std::make_unique<kvfs_worker_pool>();
    auto sizes = kvfs_pool_sizing(minimum, maximum, static_cast<int>(std::thread::hardware_concurrency()));
    pool->initial = sizes.initial;
    pool->maximum = sizes.maximum;
    pool->buffer_size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < pool->initial; ++i) {
        auto w = make_worker(pool.get());
        if (!w) {
            // Freeing the half-built pool stops the workers already made, and the error set by
            // make_worker has to survive that.
            LastErrorKeeper keep;
            kvfs_pool_free(pool.release());
            return nullptr;
        }
        pool->workers.push_back(w.get());
        pool->all.push_back(std::move(w));
        ++pool->count;
    }
    return pool.release();
}

int kvfs_pool_start(kvfs_worker_pool* pool, uint64_t channel, kvfs_volume_context* volume,
                    kvfs_dispatcher dispatcher, kvfs_pool_ended_callback pool_ended,
                    kvfs_worker_started_callback worker_started, kvfs_worker_ending_callback worker_ending) {
    if (!pool || pool->signature != kPoolSignature || !dispatcher) return fail(ERROR_INVALID_PARAMETER);
    std::vector<kvfs_worker*> workers;
    {
        std::lock_guard l(pool->lock);
        if (pool->state & (POOL_STARTED | POOL_STOPPING)) return fail(ERROR_INVALID_FUNCTION);
        pool->state |= POOL_STARTED;
        pool->channel = channel;
        pool->volume = volume;
        pool->dispatcher = dispatcher;
        pool->pool_ended = pool_ended;
        pool->worker_started = worker_started;
        pool->worker_ending = worker_ending;
        // A copy, since resumed workers change the list themselves when they grow the pool or
        // leave it. The fields above must be set before the first resume, as worker_main reads
        // them.
        workers = pool->workers;
    }
    int32_t initial = pool->initial;
    device_io_control(static_cast<Handle>(channel), IOCTL_CHANNEL_WORKERS, &initial, 4, nullptr, 0, nullptr);
    for (auto* w : workers) resume(w, false);
    for (auto* w : workers) wait_started(w);
    return 1;
}

void kvfs_pool_stop(kvfs_worker_pool* pool) {
    if (!pool) return;
    bool started;
    {
        std::lock_guard l(pool->lock);
        // A second caller returns at once, without waiting for the first; kvfs_pool_free does the
        // waiting. The flag also keeps grow from linking new workers.
        if (pool->state & POOL_STOPPING) return;
        pool->state |= POOL_STOPPING;
        started = pool->state & POOL_STARTED;
    }
    if (started && pool->channel) close_handle(static_cast<Handle>(pool->channel));
    std::vector<kvfs_worker*> all;
    {
        std::lock_guard l(pool->lock);
        // Taken from all, not workers: a worker that has left the pool still has a thread to join.
        // The joins run without the lock, which ending workers need.
        for (auto& w : pool->all) all.push_back(w.get());
    }
    for (auto* w : all) {
        // In a pool that never started, the workers still wait at the gate and would never end
        // without this.
        if (!started) resume(w, true);
        if (!w->thread.joinable()) continue;
        if (w->thread_id == std::this_thread::get_id()) {
            w->thread.detach();  // the calling worker ends by itself
        } else {
            w->thread.join();
        }
    }
    std::lock_guard l(pool->lock);
    pool->stopped = true;
    pool->stopped_changed.notify_all();
}

void kvfs_pool_free(kvfs_worker_pool* pool) {
    if (!pool) return;
    kvfs_pool_stop(pool);
    {
        // Another thread may still be stopping it: wait until that stop has finished.
        std::unique_lock l(pool->lock);
        pool->stopped_changed.wait(l, [&] { return pool->stopped; });
    }
    delete pool;
}

int kvfs_pool_worker_count(kvfs_worker_pool* pool) {
    std::lock_guard l(pool->lock);
    return pool->count;
}

kvfs_worker* kvfs_current_worker() { return t_worker; }

}  // namespace kvfs
