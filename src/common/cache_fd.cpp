// CacheFD and ChunkQueue.
#include "common/cache_fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/hashes.h"

namespace orvo {

// The chunk is queued as it is, even when empty; read() passes over empty ones. Spare capacity
// left in it can later be filled by append(), which writes into the last queued chunk.
void ChunkQueue::push(std::vector<char> chunk) {
    std::lock_guard lock(mutex_);
    buffered_ += static_cast<int64_t>(chunk.size());
    chunks_.push_back(std::move(chunk));
}

namespace {
// reserve() asks for this much per slab, and read() recognises a reusable slab by exactly this
// capacity, so the two uses must stay in step.
constexpr size_t kSlabSize = 1 << 20;
constexpr size_t kSpareSlabs = 2;
}  // namespace

// Gathers enough capacity before copying a byte: room in the last queued chunk, then spare slabs,
// then one new slab for whatever remains. With 40 bytes free and n = 100, one slab is added, 40
// bytes go into the old chunk and 60 into the slab.
void ChunkQueue::append(const char* data, size_t n) {
    std::lock_guard lock(mutex_);
    // Room first, so that a failed allocation appends nothing.
    size_t room = chunks_.empty() ? 0 : chunks_.back().capacity() - chunks_.back().size();
    std::vector<std::vector<char>> fresh;
    while (room < n) {
        std::vector<char> slab;
        if (!spare_.empty()) {
            slab = std::move(spare_.back());
            spare_.pop_back();
            slab.clear();
        } else {
            // One slab covers the whole remainder: 3 MiB into an empty queue without spares makes
            // a single 3 MiB slab, which read() later frees instead of keeping, since its capacity
            // is not kSlabSize.
            slab.reserve(std::max(kSlabSize, n - room));
        }
        room += slab.capacity();
        fresh.push_back(std::move(slab));
    }
    const size_t first = chunks_.empty() ? 0 : chunks_.size() - 1;  // the last chunk's room comes first
    for (auto& slab : fresh) chunks_.push_back(std::move(slab));
    buffered_ += static_cast<int64_t>(n);
    for (size_t i = first; n > 0; ++i) {
        std::vector<char>& chunk = chunks_[i];
        const size_t take = std::min(n, chunk.capacity() - chunk.size());
        // take never exceeds the free capacity, so this insert does not reallocate and cannot fail
        // halfway through the append.
        chunk.insert(chunk.end(), data, data + take);
        data += take;
        n -= take;
    }
}

// Drains current_ first, then takes chunks from the front, so one call can cross chunk borders.
// With chunks of 10 and 5 bytes, a read of 12 returns 12, leaves offset_ at 2 in the second chunk
// and buffered_ at 3. It returns 0 when nothing is queued.
int64_t ChunkQueue::read(char* buf, uint64_t n) {
    std::lock_guard lock(mutex_);
    uint64_t moved = 0;
    while (moved < n) {
        if (offset_ == 0 && current_.empty()) {
            if (chunks_.empty()) break;
            current_ = std::move(chunks_.front());
            chunks_.pop_front();
            if (current_.empty()) continue;  // a zero-length chunk moves nothing
        }
        size_t take = std::min<uint64_t>(current_.size() - offset_, n - moved);
        std::memcpy(buf + moved, current_.data() + offset_, take);
        offset_ += take;
        moved += take;
        if (offset_ == current_.size()) {
            // A slab is kept for the next appends; any other chunk is freed as soon as it is read.
            if (current_.capacity() == kSlabSize && spare_.size() < kSpareSlabs)
                spare_.push_back(std::move(current_));
            std::vector<char>().swap(current_);
            offset_ = 0;
        }
    }
    if (chunks_.empty()) chunks_.shrink_to_fit();
    buffered_ -= static_cast<int64_t>(moved);
    return static_cast<int64_t>(moved);
}

int64_t ChunkQueue::peek(char* buf, uint64_t skip, uint64_t n) const {
    std::lock_guard lock(mutex_);
    uint64_t copied = 0;
    // Uses up skip across the pieces before copying. With 4 bytes left in current_, a next chunk
    // of 10, skip 6 and n 5, the first piece lowers skip to 2 and the copy starts at byte 2 of the
    // next chunk.
    const auto visit = [&](const char* data, uint64_t size) {
        if (skip >= size) {
            skip -= size;
            return;
        }
        const uint64_t take = std::min(size - skip, n - copied);
        std::memcpy(buf + copied, data + skip, take);
        copied += take;
        skip = 0;
    };
    if (!current_.empty()) visit(current_.data() + offset_, current_.size() - offset_);
    for (auto it = chunks_.begin(); it != chunks_.end() && copied < n; ++it) visit(it->data(), it->size());
    return static_cast<int64_t>(copied);
}

int64_t ChunkQueue::buffered() const {
    std::lock_guard lock(mutex_);
    return buffered_;
}

void ChunkQueue::clear() {
    std::lock_guard lock(mutex_);
    chunks_.clear();
    spare_.clear();
    std::vector<char>().swap(current_);
    offset_ = 0;
    buffered_ = 0;
}

// Holds the mutex to the end of the enclosing scope. The mutex is recursive, so a method holding
// it can call another that locks again, as read_stream_kept does with pwrite.
#define ORVO_LOCKED std::lock_guard lock(mutex_)

void CacheFD::set_fd(int64_t fd) {
    ORVO_LOCKED;
    fd_ = fd;
}
int64_t CacheFD::get_fd() const {
    ORVO_LOCKED;
    return fd_;
}
void CacheFD::add_open() {
    ORVO_LOCKED;
    ++open_count_;
    changed_.notify_all();
}
// The count stops at zero, so a surplus release does not make it negative.
int32_t CacheFD::release_open() {
    ORVO_LOCKED;
    if (open_count_ > 0) --open_count_;
    changed_.notify_all();
    return open_count_;
}
int32_t CacheFD::open_count() const {
    ORVO_LOCKED;
    return open_count_;
}
// wait_while_upload_reads tests writers_, uploading_ and transfer_; whatever changes one of them
// must notify, or the waiter sleeps on until its limit.
void CacheFD::add_writer() {
    ORVO_LOCKED;
    ++writers_;
    changed_.notify_all();
}
int32_t CacheFD::release_writer() {
    ORVO_LOCKED;
    if (writers_ > 0) --writers_;
    changed_.notify_all();
    return writers_;
}
int32_t CacheFD::writers() const {
    ORVO_LOCKED;
    return writers_;
}
void CacheFD::set_path(std::string path) {
    ORVO_LOCKED;
    path_ = std::move(path);
}
std::string CacheFD::get_path() const {
    ORVO_LOCKED;
    return path_;
}
int64_t CacheFD::get_mtime() const {
    ORVO_LOCKED;
    return mtime_;
}
void CacheFD::set_mtime(int64_t t) {
    ORVO_LOCKED;
    mtime_ = t;
}
int64_t CacheFD::get_size() const {
    ORVO_LOCKED;
    return size_;
}
void CacheFD::set_size(int64_t s) {
    ORVO_LOCKED;
    size_ = s;
}
void CacheFD::set_uploading(int32_t v) {
    ORVO_LOCKED;
    uploading_ = v;
    changed_.notify_all();
}
int32_t CacheFD::uploading() const {
    ORVO_LOCKED;
    return uploading_;
}
void CacheFD::set_upload_failed(int32_t v) {
    ORVO_LOCKED;
    upload_failed_ = v;
}
int32_t CacheFD::upload_failed() const {
    ORVO_LOCKED;
    return upload_failed_;
}
void CacheFD::set_uploaded_bytes(int64_t v) {
    ORVO_LOCKED;
    uploaded_bytes_ = v;
}
int64_t CacheFD::uploaded_bytes() const {
    ORVO_LOCKED;
    return uploaded_bytes_;
}
void CacheFD::set_done_writing(int32_t v) {
    ORVO_LOCKED;
    done_writing_ = v;
}
int32_t CacheFD::done_writing() const {
    ORVO_LOCKED;
    return done_writing_;
}
bool CacheFD::has_transfer() const {
    ORVO_LOCKED;
    return transfer_ != nullptr;
}
// The returned pointer shares ownership: its holder can go on using the queue after this object
// has detached or replaced it.
std::shared_ptr<ChunkQueue> CacheFD::transfer() const {
    ORVO_LOCKED;
    return transfer_;
}

std::shared_ptr<ChunkQueue> CacheFD::attach_transfer(int64_t size) {
    ORVO_LOCKED;
    transfer_ = std::make_shared<ChunkQueue>();
    size_ = size;
    stream_start_ = size;
    changed_.notify_all();
    return transfer_;
}

// The smaller value counts when the file has shrunk below the stream's start. Attached at 100, a
// file grown to 250 gives 100; one cut to 40 gives 40.
int64_t CacheFD::file_part_end() const {
    ORVO_LOCKED;
    return transfer_ ? std::min(stream_start_, size_) : size_;
}

// The caller's own writer must still be counted, hence writers_ <= 1. The caller must not already
// hold mutex(): the wait unlocks one level only, and an outer lock would keep other threads from
// changing the state awaited.
bool CacheFD::wait_while_upload_reads(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return !(uploading_ && transfer_ && writers_ <= 1); });
}

// Zero means either no queue or an empty one; has_transfer tells them apart.
int64_t CacheFD::buffered_bytes() const {
    ORVO_LOCKED;
    return transfer_ ? transfer_->buffered() : 0;
}

int64_t CacheFD::read_stream(char* buf, uint64_t n) {
    ORVO_LOCKED;
    return transfer_ ? transfer_->read(buf, n) : 0;
}

// Peeks, writes, and only then consumes, so a failed write leaves the bytes queued. With size 100
// and 30 bytes buffered, the write starts at offset 70; it ends at or before the size, so pwrite
// does not raise it.
int64_t CacheFD::read_stream_kept(char* buf, uint64_t n) {
    ORVO_LOCKED;
    if (!transfer_) return 0;
    // The writer pushes and grows the size under this lock: the queue's first byte is at size - buffered.
    const int64_t at = size_ - transfer_->buffered();
    const int64_t copied = transfer_->peek(buf, 0, n);
    if (copied <= 0) return copied;
    if (pwrite(buf, static_cast<uint64_t>(copied), at) < 0) return -1;
    return transfer_->read(buf, static_cast<uint64_t>(copied));
}

// Moves the queue out in pieces of at most 1 MiB, holding the lock throughout. With size 3 MiB and
// 2.5 MiB buffered, the pieces land at 0.5, 1.5 and 2.5 MiB, as each read lowers buffered(). On
// failure, the pieces already written have left the queue and the rest stays in it.
bool CacheFD::keep_stream_locally() {
    ORVO_LOCKED;
    if (!transfer_) return true;
    std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(transfer_->buffered(), 1 << 20)));
    while (transfer_->buffered() > 0) {
        const int64_t at = size_ - transfer_->buffered();
        const int64_t copied = transfer_->peek(buf.data(), 0, buf.size());
        if (copied <= 0 || pwrite(buf.data(), static_cast<uint64_t>(copied), at) < 0) return false;
        transfer_->read(buf.data(), static_cast<uint64_t>(copied));
    }
    transfer_.reset();
    changed_.notify_all();
    return true;
}

// Repeats short reads until n bytes or the end of the file, so a count below n means the end was
// reached. An error after some bytes still returns -1. The descriptor is fetched once and this
// method holds no lock during the I/O.
int64_t CacheFD::pread(char* buf, uint64_t n, int64_t offset) const {
    int64_t fd = get_fd();
    uint64_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(static_cast<int>(fd), buf + done, n - done, offset + static_cast<int64_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}

// Loops over partial writes. When it fails, size_ is left alone, even if some bytes had already
// reached the file.
int64_t CacheFD::pwrite(const char* buf, uint64_t n, int64_t offset) {
    int64_t fd = get_fd();
    uint64_t done = 0;
    while (done < n) {
        ssize_t r = ::pwrite(static_cast<int>(fd), buf + done, n - done, offset + static_cast<int64_t>(done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) {  // no progress: give up instead of spinning
            errno = EIO;
            return -1;
        }
        done += static_cast<uint64_t>(r);
    }
    ORVO_LOCKED;
    // The maximum keeps a write inside the file from shrinking the size: 100 bytes at offset 200
    // of a 1000-byte file leave it at 1000.
    size_ = std::max<int64_t>(size_, offset + static_cast<int64_t>(done));
    return static_cast<int64_t>(done);
}

// Keeps the lock for the whole hash, so size_ stays fixed while other callers of the locked
// methods wait. A size of 300000 is read as 131072, 131072 and 37856 bytes.
std::string CacheFD::sha1() const {
    ORVO_LOCKED;
    SHA1 hash;
    std::vector<char> buf(0x20000);
    for (int64_t off = 0; off < size_;) {
        uint64_t piece = std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - off);
        int64_t r = pread(buf.data(), piece, off);
        if (r <= 0) break;
        hash.update(buf.data(), static_cast<uint64_t>(r));
        off += r;
    }
    return hash.hex_digest();
}

#undef ORVO_LOCKED

}  // namespace orvo
