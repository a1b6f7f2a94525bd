// The buffer cache (see mcache.h). The region is reserved with mmap (PROT_NONE); a commit makes its pages
// readable and writable, a decommit gives them back (madvise) and protects them again.
#include "kvfs/umode/kvfsapi/icache/mcache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "kvfs/DriverLibraries/DrvSupLib/misc.h"
#include "platform/handles.h"
#include "platform/win_error.h"

namespace kvfs {

using namespace orvo::win;
namespace drv = orvo::driver;

namespace {

// Runs one process-wide region of reserved address space and commits or decommits runs of its
// pages on request. The first acquire with a positive size builds a Cache and starts its thread;
// later acquires just count users, and the release that brings the count to zero tears it down.
// Commands arrive in the shared block: the request event wakes the thread, carry_out works on the
// bitmap and page protection, and the result goes back in the block's address field before
// completion is signalled. The mutex covers the global pointer and user count, while the bitmap
// needs no lock because one thread serves the commands in turn.
struct Cache {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    uint32_t page_size = 0;
    uint32_t pages = 0;
    std::vector<uint32_t> bits;  // one bit per page, 1 = committed (commit thread only, and shutdown)
    RTL_BITMAP bitmap{};
    uint32_t hint = 0;
    drv::CacheCommand* command = nullptr;  // the shared one-page block
    Handle request_event = kInvalidHandle;
    Handle completion_event = kInvalidHandle;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Atomic because kvfs_cache_state reads it while the commit thread may be changing it.
    std::atomic<uint32_t> committed{0};
};

std::mutex g_state_mutex;  // serialises acquire, release and the state below
Cache* g_cache = nullptr;
int g_users = 0;

// Page 37, for example, is bit 5 of word 1.
bool page_bit(const Cache& c, uint32_t i) { return (c.bits[i / 32] >> (i % 32)) & 1; }

// The address field is input for a decommit and output for both operations, so it is read before
// the answer overwrites it.
void carry_out(Cache& c) {
    drv::CacheCommand& cmd = *c.command;
    if (cmd.operation == drv::CACHE_COMMIT) {
        uint64_t address = 0;
        uint32_t count = cmd.size / c.page_size;
        // The size must be a whole, non-zero number of pages: with 4096-byte pages, 8192 gives a
        // count of 2, while 5000 leaves a remainder and is answered with 0.
        if (count > 0 && cmd.size % c.page_size == 0) {
            uint32_t index = rtl_find_clear_bits_and_set(&c.bitmap, count, c.hint);
            if (index != 0xFFFFFFFF) {
                uint8_t* at = c.base + uint64_t{index} * c.page_size;
                if (mprotect(at, uint64_t{count} * c.page_size, PROT_READ | PROT_WRITE) == 0) {
                    address = reinterpret_cast<uint64_t>(at);
                    c.hint = index + count;
                    c.committed += count;
                } else {
                    // The run was marked before mprotect, so a failure must unmark it or those
                    // pages could never be handed out again.
                    rtl_clear_bits(&c.bitmap, index, count);
                }
            }
        }
        cmd.address = address;
    } else if (cmd.operation == drv::CACHE_DECOMMIT) {
        // Only a page-aligned run inside the region whose pages are all committed is given back.
        uint64_t base = reinterpret_cast<uint64_t>(c.base), address = cmd.address;
        uint32_t count = cmd.size / c.page_size;
        // The sum of start page and count is computed in 64 bits and cannot wrap. In a 32-page
        // region, a run of 2 starting at page 31 gives 33 and is refused.
        bool valid = count > 0 && cmd.size % c.page_size == 0 && address >= base && address < base + c.size &&
                     (address - base) % c.page_size == 0 && (address - base) / c.page_size + count <= c.pages;
        if (valid) {
            uint32_t index = static_cast<uint32_t>((address - base) / c.page_size);
            // One uncommitted page refuses the whole run before anything changes, so decommitting
            // the same run twice answers 0 the second time.
            for (uint32_t i = index; i < index + count && valid; ++i) valid = page_bit(c, i);
            if (valid) {
                rtl_clear_bits(&c.bitmap, index, count);
                uint8_t* at = c.base + uint64_t{index} * c.page_size;
                // Unlocking comes first because madvise with MADV_DONTNEED fails on locked pages.
                munlock(at, uint64_t{count} * c.page_size);
                madvise(at, uint64_t{count} * c.page_size, MADV_DONTNEED);
                mprotect(at, uint64_t{count} * c.page_size, PROT_NONE);
                c.committed -= count;
            }
        }
        cmd.address = valid ? address : 0;
    } else {
        cmd.address = 0;  // an unknown operation does nothing, but is still answered
    }
}

void commit_thread(Cache* c) {
    for (;;) {
        if (wait_for_single(c->request_event, INFINITE) != WAIT_OBJECT_0) return;
        if (c->stop.load()) return;
        carry_out(*c);
        set_event(c->completion_event);
    }
}

// Also takes a partly built cache, hence the checks. The thread must be joined or never started,
// since destroying a joinable std::thread ends the process.
void free_cache(Cache* c) {
    if (c->base) munmap(c->base, c->size);
    if (c->command) munmap(c->command, c->page_size);
    if (c->request_event != kInvalidHandle) close_handle(c->request_event);
    if (c->completion_event != kInvalidHandle) close_handle(c->completion_event);
    delete c;
}

Cache* initialise(int64_t size) {
    auto* c = new Cache;
    c->page_size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    const uint64_t granularity = 65536;
    void* block = mmap(nullptr, c->page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    c->command = block == MAP_FAILED ? nullptr : static_cast<drv::CacheCommand*>(block);
    c->request_event = create_event(false, false);
    c->completion_event = create_event(false, false);
    if (!c->command) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        report_last_error(kSourceMcache, 1);
        free_cache(c);
        return nullptr;
    }
    if (size < 0) {
        set_last_error(ERROR_INVALID_PARAMETER);
        free_cache(c);
        return nullptr;
    }
    // Rounds up to 64 KiB steps: 100000 becomes 131072, which is 32 pages of 4096 bytes.
    uint64_t bytes = (static_cast<uint64_t>(size) + granularity - 1) / granularity * granularity;
    // Keeps the page count within 32 bits.
    bytes = std::min<uint64_t>(bytes, uint64_t{c->page_size} * 0xFFFFFFFFu);
    void* region = MAP_FAILED;
    for (;;) {  // a region that cannot be reserved is tried one granularity step smaller
        region = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region != MAP_FAILED || bytes <= granularity) break;
        bytes -= granularity;
    }
    if (region == MAP_FAILED) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        report_last_error(kSourceMcache, 2);
        free_cache(c);
        return nullptr;
    }
    c->base = static_cast<uint8_t*>(region);
    c->size = bytes;
    c->pages = static_cast<uint32_t>(bytes / c->page_size);
    c->bits.assign((c->pages + 31) / 32, 0);
    rtl_initialize_bitmap(&c->bitmap, c->bits.data(), c->pages);
    c->hint = 0;
    try {
        // Started last, because the thread uses the bitmap, events and region without a lock.
        c->thread = std::thread(commit_thread, c);
    } catch (const std::system_error&) {
        set_last_error(ERROR_NO_SYSTEM_RESOURCES);
        free_cache(c);
        return nullptr;
    }
    return c;
}

void shut_down(Cache* c) {
    // Stop is set before the wake-up; otherwise the thread could miss it, wait again and leave
    // join blocked.
    c->stop.store(true);
    set_event(c->request_event);
    c->thread.join();
    free_cache(c);
}

}  // namespace

bool kvfs_cache_acquire(int64_t size) {
    std::lock_guard lock(g_state_mutex);
    if (g_cache) {
        ++g_users;
        return true;
    }
    // Succeeds without creating a cache or counting a user, so true does not mean that a cache
    // exists.
    if (size <= 0) return true;
    g_cache = initialise(size);
    if (!g_cache) return false;
    g_users = 1;
    return true;
}

void kvfs_cache_release() {
    Cache* to_free = nullptr;
    {
        std::lock_guard lock(g_state_mutex);
        if (!g_cache || --g_users > 0) return;
        to_free = g_cache;
        g_cache = nullptr;
        g_users = 0;
    }
    // Runs outside the mutex, so other callers do not wait for the join; the global pointer is
    // already null, and an acquire meanwhile builds a separate cache.
    shut_down(to_free);
}

// The record borrows the cache's events and command block, which are closed and unmapped at
// shutdown, so its user must keep the cache acquired while it is in use.
std::unique_ptr<drv::CacheHandleRecord> kvfs_cache_new_handle() {
    std::lock_guard lock(g_state_mutex);
    if (!g_cache) return nullptr;
    auto h = std::make_unique<drv::CacheHandleRecord>();
    h->request_event = g_cache->request_event;
    h->completion_event = g_cache->completion_event;
    h->region_size = static_cast<int64_t>(g_cache->size);
    h->command_block = reinterpret_cast<uint64_t>(g_cache->command);
    return h;
}

kvfs_cache_info kvfs_cache_state() {
    std::lock_guard lock(g_state_mutex);
    kvfs_cache_info info;
    if (!g_cache) return info;
    info.initialised = true;
    info.users = g_users;
    info.base = reinterpret_cast<uint64_t>(g_cache->base);
    info.size = g_cache->size;
    info.pages = g_cache->pages;
    info.committed = g_cache->committed.load();
    return info;
}

}  // namespace kvfs
