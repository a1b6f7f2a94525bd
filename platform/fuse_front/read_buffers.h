// ReadBuffers: the buffers the mount's read replies are filled in, shared by every worker thread of the
// mount.
//
// A read reply is up to a megabyte. Allocated per request, such a buffer ends up in the malloc arena of the
// worker thread that served it, and the arena keeps the pages once it is freed; since the kernel hands
// requests to the mount's workers in turn, every worker soon holds a megabyte of its own. Here the buffers
// are mapped once and handed from request to request, the last one given back first (its pages are the
// ones still resident), so the memory a mount keeps for reads is what its busiest moment had in flight,
// not a buffer per thread. At most `keep` idle buffers are kept; a further one is unmapped when it comes
// back. A request for more than the buffers' size gets a mapping of its own for its duration.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace orvo::fuse_front {

class ReadBuffers {
  public:
    // An anonymous mapping of `bytes`, unmapped with the object.
    class Mapping {
      public:
        Mapping() = default;
        explicit Mapping(size_t bytes);
        Mapping(Mapping&& o) noexcept;
        Mapping& operator=(Mapping&& o) noexcept;
        Mapping(const Mapping&) = delete;
        Mapping& operator=(const Mapping&) = delete;
        ~Mapping();
        char* data() const { return data_; }
        size_t size() const { return size_; }
        explicit operator bool() const { return data_ != nullptr; }

      private:
        char* data_ = nullptr;
        size_t size_ = 0;
    };

    // A buffer held for one request; goes back to the pool when dropped. data() is null when the memory
    // could not be mapped.
    class Lease {
      public:
        Lease(ReadBuffers* owner, Mapping m) : owner_(owner), mapping_(std::move(m)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        char* data() const { return mapping_.data(); }

      private:
        ReadBuffers* owner_;  // null: a mapping of the lease's own
        Mapping mapping_;
    };

    ReadBuffers(size_t buffer_bytes, size_t keep) : buffer_bytes_(buffer_bytes), keep_(keep) {}

    Lease take(size_t bytes);

    size_t idle() const;    // buffers kept for the next requests
    size_t mapped() const;  // the pool's buffers in existence, idle or lent

  private:
    void give_back(Mapping m);

    const size_t buffer_bytes_;
    const size_t keep_;
    mutable std::mutex mutex_;
    std::vector<Mapping> idle_;  // the last one given back at the end
    size_t mapped_ = 0;
};

}  // namespace orvo::fuse_front
