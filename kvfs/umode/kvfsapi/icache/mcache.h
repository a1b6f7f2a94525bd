// The buffer cache: a process-wide region of reserved address space in which the driver, in storage mode
// 2, has pages committed and decommitted on demand. The driver writes a command into a shared one-page
// block and signals the request event; the cache's commit thread carries it out and signals completion.
// Every command is answered: a commit with the address of a fresh run of pages (0 when none is free), a
// decommit only for a page-aligned run that lies inside the region and is committed, anything else with
// no effect; the completion event is signalled in every case.
//
// Contract: acquire returns false (with the last error) only when the cache cannot be made. Thread-safe.
// Locks: g_state_mutex serialises acquire and release; the commit thread alone changes the page bitmap.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/driver/protocol.h"

namespace kvfs {

// A user of the cache: an initialised cache gains one; without a cache, a size above 0 makes one of that
// size (rounded up to the allocation granularity); a size of 0 or less with no cache does nothing.
bool kvfs_cache_acquire(int64_t size);
// The last user shuts the cache down.
void kvfs_cache_release();
// The record handed to the driver (events, region size, command block); null without a cache.
std::unique_ptr<orvo::driver::CacheHandleRecord> kvfs_cache_new_handle();

// For tests: whether a cache exists, its users, its size in pages and the committed pages.
struct kvfs_cache_info {
    bool initialised = false;
    int users = 0;
    uint64_t base = 0;
    uint64_t size = 0;
    uint32_t pages = 0;
    uint32_t committed = 0;
};
kvfs_cache_info kvfs_cache_state();

}  // namespace kvfs
