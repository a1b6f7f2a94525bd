// The shared data buffers of the FUSE front (see request_buffers.h).
#include "platform/fuse_front/request_buffers.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvo::fuse_front {

namespace {

// Large buffers in use at once; a request that finds them all taken waits for one. A cold sequential read
// has its kernel read-ahead send up to five requests of nearly 1 MiB, which wait for the same download, so
// the bytes of more than two would sit in memory before their turn without coming sooner. The request
// threads wait holding nothing the requests with a buffer need (those are in the driver).
constexpr size_t kLargeAtOnce = 2;

struct Pool {
    std::mutex mutex;
    std::condition_variable given_back;
    std::vector<std::unique_ptr<char[]>> free;  // the last one given back at the end; guarded by mutex
    size_t taken = 0;                           // guarded by mutex
};

// Never destroyed: a request thread may give a buffer back while the process's static objects go.
Pool& pool() {
    static Pool* p = new Pool;  // NOLINT(cppcoreguidelines-owning-memory): never destroyed
    return *p;
}

}  // namespace

RequestBuffer::RequestBuffer(size_t size) {
    if (size <= kSmallRequest || size > kLargestRequest) {
        data_ = std::make_unique_for_overwrite<char[]>(size);
        return;
    }
    pooled_ = true;
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    p.given_back.wait(lock, [&] { return p.taken < kLargeAtOnce; });
    ++p.taken;
    if (!p.free.empty()) {
        data_ = std::move(p.free.back());
        p.free.pop_back();
        return;
    }
    lock.unlock();
    data_ = std::make_unique_for_overwrite<char[]>(kLargestRequest);
}

RequestBuffer::~RequestBuffer() {
    if (!pooled_) return;
    Pool& p = pool();
    {
        std::lock_guard lock(p.mutex);
        --p.taken;
        p.free.push_back(std::move(data_));
    }
    p.given_back.notify_one();
}

}  // namespace orvo::fuse_front
