// The driver request channel: a pool of worker threads per mounted storage, each blocking in one device
// I/O control that hands back the reply to its previous request and receives the next one, and handing
// every request to the dispatcher. The pool grows by one worker whenever a request arrives while every
// other worker is busy, up to its maximum, and ends when the driver closes the channels at unmount: the last
// worker to leave calls the pool-ended callback.
//
// Flat-layer contract: functions return non-zero/non-null for success; zero/null with the thread's last
// error otherwise.
//
// Locks: kvfs_worker_pool::lock guards the worker list, the counts and the state bits (the busy count is
// atomic). It is never held while a worker serves a request or while a thread is joined.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kvfs/umode/kvfsapi/kvfs_types.h"
#include "platform/driver/protocol.h"

namespace kvfs {

using kvfs_dispatcher = uint32_t (*)(kvfs_worker_pool* pool, kvfs_volume_context* volume,
                                     orvo::driver::ExchangeRecord* exchange);
using kvfs_pool_ended_callback = void (*)(kvfs_worker_pool* pool, kvfs_volume_context* volume);
using kvfs_worker_started_callback = uint32_t (*)(kvfs_volume_context* volume);
using kvfs_worker_ending_callback = void (*)(kvfs_volume_context* volume);

struct kvfs_worker {
    uint32_t signature = kWorkerSignature;
    kvfs_worker_pool* pool = nullptr;
    std::thread thread;
    std::thread::id thread_id;
    int64_t channel = -1;
    // started and resume gates (the thread is created "suspended" until resumed)
    std::mutex gate;  // guards started, resumed, cancelled
    std::condition_variable gate_changed;
    bool started = false;
    bool resumed = false;
    bool cancelled = false;
    std::unique_ptr<uint8_t[]> page;
    orvo::driver::ExchangeRecord exchange{};
};

struct kvfs_worker_pool {
    uint32_t signature = kPoolSignature;
    uint64_t channel = 0;
    uint32_t buffer_size = 0;
    kvfs_dispatcher dispatcher = nullptr;
    kvfs_pool_ended_callback pool_ended = nullptr;
    kvfs_worker_started_callback worker_started = nullptr;
    kvfs_worker_ending_callback worker_ending = nullptr;
    kvfs_volume_context* volume = nullptr;
    std::mutex lock;                                // guards workers, all, count, state
    std::vector<kvfs_worker*> workers;              // serving workers
    std::vector<std::unique_ptr<kvfs_worker>> all;  // every worker made, freed with the pool
    int count = 0;
    int initial = 0;
    int maximum = 0;
    std::atomic<int> busy{0};
    uint32_t state = 0;    // POOL_STARTED, POOL_STOPPING
    bool stopped = false;  // kvfs_pool_stop has finished
    std::condition_variable stopped_changed;
};
constexpr uint32_t POOL_STARTED = 0x1, POOL_STOPPING = 0x2;

struct kvfs_pool_sizes {
    int initial;
    int maximum;
};
// The pool's sizes for the given minimum and maximum (0 = default) on a machine of `processors`.
kvfs_pool_sizes kvfs_pool_sizing(int minimum, int maximum, int processors);

// Creates the pool and its initial workers, suspended; null on failure.
kvfs_worker_pool* kvfs_pool_create(int minimum, int maximum);
int kvfs_pool_start(kvfs_worker_pool* pool, uint64_t channel, kvfs_volume_context* volume,
                    kvfs_dispatcher dispatcher, kvfs_pool_ended_callback pool_ended,
                    kvfs_worker_started_callback worker_started, kvfs_worker_ending_callback worker_ending);
// Closes the channel value and waits for every worker to end (suspended workers are cancelled). A second
// stop does nothing. Called from a worker of the pool, that worker is left to end by itself.
void kvfs_pool_stop(kvfs_worker_pool* pool);
// Stops the pool when needed and frees it.
void kvfs_pool_free(kvfs_worker_pool* pool);
// Workers of the pool right now.
int kvfs_pool_worker_count(kvfs_worker_pool* pool);

// The worker of the calling thread (null outside the pool's threads).
kvfs_worker* kvfs_current_worker();

}  // namespace kvfs
