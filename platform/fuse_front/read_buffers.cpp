// The shared read buffers of a mount (see read_buffers.h).
#include "platform/fuse_front/read_buffers.h"

#include <sys/mman.h>

#include <utility>

namespace orvo::fuse_front {

// Lends page mappings to requests and takes them back for reuse. take() wraps an idle mapping, or
// a new one, in a Lease whose destructor returns it through give_back(). One mutex guards the idle
// list and the count, while mmap and munmap run outside it. A failed mmap yields a null mapping,
// which is neither counted nor returned.
ReadBuffers::Mapping::Mapping(size_t bytes) {
    if (bytes == 0) bytes = 1;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<char*>(p);
    size_ = bytes;
}

ReadBuffers::Mapping::Mapping(Mapping&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

ReadBuffers::Mapping& ReadBuffers::Mapping::operator=(Mapping&& o) noexcept {
    if (this != &o) {
        // Takes over the old pages, so that they are unmapped at the end of this block rather than
        // leaked.
        Mapping gone(std::move(*this));
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

ReadBuffers::Mapping::~Mapping() {
    if (data_) ::munmap(data_, size_);
}

// A moved-from lease keeps its owner pointer but its mapping is null, so testing both prevents a
// second return.
ReadBuffers::Lease::~Lease() {
    if (owner_ && mapping_) owner_->give_back(std::move(mapping_));
}

ReadBuffers::Lease ReadBuffers::take(size_t bytes) {
    if (bytes > buffer_bytes_) return Lease(nullptr, Mapping(bytes));
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            Mapping m = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(m));
        }
    }
    Mapping m(buffer_bytes_);
    if (!m) return Lease(nullptr, Mapping());
    std::lock_guard lock(mutex_);
    ++mapped_;
    return Lease(this, std::move(m));
}

void ReadBuffers::give_back(Mapping m) {
    Mapping surplus;  // unmapped after the lock is let go
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) {
        idle_.push_back(std::move(m));
    } else {
        surplus = std::move(m);
        --mapped_;
    }
}

size_t ReadBuffers::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

size_t ReadBuffers::mapped() const {
    std::lock_guard lock(mutex_);
    return mapped_;
}

}  // namespace orvo::fuse_front
