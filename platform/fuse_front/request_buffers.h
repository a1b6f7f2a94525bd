// The data buffers of the FUSE front's large reads and writes (a read's reply, a write's bytes taken out of
// the request pipe), shared by every session's request threads: at most two at once, a request finding both
// in use waits for one. A buffer goes back to the pool when its request is answered and the next request
// takes the one given back last, so that these bytes never take more than two buffers, whatever the
// requests in flight, the request threads or malloc's arenas (which would each keep the largest freed).
#pragma once

#include <cstddef>
#include <memory>

namespace orvo::fuse_front {

// The largest request the kernel sends a session (its read and write size: libfuse's 256 pages).
constexpr size_t kLargestRequest = size_t{1} << 20;
// A request up to this size gets a buffer of its own at once (random reads, small files).
constexpr size_t kSmallRequest = size_t{64} << 10;

// A buffer of at least the size asked for, held until destroyed (a large one may wait). Not zeroed. A
// thread holds one large buffer at a time.
class RequestBuffer {
  public:
    explicit RequestBuffer(size_t size);
    ~RequestBuffer();
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;

    char* data() { return data_.get(); }

  private:
    std::unique_ptr<char[]> data_;
    bool pooled_ = false;  // a buffer of kLargestRequest that goes back to the pool
};

}  // namespace orvo::fuse_front
