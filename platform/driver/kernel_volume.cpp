// The driver side of a mounted storage: request channel and the driver's file operations (see
// kernel_volume.h and README.md).
#include "platform/driver/kernel_volume.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/wide_text.h"
#include "platform/win_error.h"

namespace orvo::driver {

using win::fail;

// Carries file operations from calling threads to the library's worker threads and brings the
// replies back. KernelVolume fills a Request and passes it to VolumeChannel::submit, which queues
// a record on its own stack and blocks. A worker's exchange call delivers the reply to its
// previous request and returns with the next one. The channel's mutex_ guards the queue;
// files_mutex_ guards the table of open files, and a node's order mutex, taken before
// files_mutex_, keeps opens and closes of one file in sequence. Once the channel is closed and its
// last worker gone, the finished callback runs.
RequestOrigin RequestOrigin::current() {
    RequestOrigin o;
    o.process_id = static_cast<uint32_t>(getpid());
    o.thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    o.user_id = static_cast<uint32_t>(getuid());
    // Read once per process and then copied into every origin; when the file cannot be read the
    // name stays empty.
    static const std::u16string name = [] {
        std::ifstream comm("/proc/self/comm");
        std::string s;
        std::getline(comm, s);
        return std::u16string(s.begin(), s.end());
    }();
    o.process_name = name;
    return o;
}

// ============================================================================ channel

struct VolumeChannel::Pending {
    // Holds the request on the way in and is overwritten with the whole reply on the way back.
    Request request;
    // Points to an object of the submitting caller, which stays valid because submit() blocks
    // until the reply.
    const RequestOrigin* origin = nullptr;
    // Null for ordinary requests, whose names stage_names copies; otherwise the ready-made page
    // content and the request fields that point into it.
    const VolumeChannel::PagePlacement* placement = nullptr;
    uint32_t status = 0;
    // Set under the channel's mutex_ once the reply is in; a sleeping source waits on it, and needs no
    // lock to wake.
    std::atomic<bool> done{false};
    // Set once the worker no longer touches the record (after the wake-up): the source returns only then.
    std::atomic<bool> let_go{false};
    // Told, when the reply comes, whether it came within the source's spin window.
    VolumeChannel::RecentWaits* replies = nullptr;
    // Set before the record is queued; complete() compares the time of the reply with it.
    std::chrono::steady_clock::time_point spin_deadline;
};

namespace {

// How long a source waits for its reply, and an idle worker for the next request, before going to sleep:
// a request's round trip takes a few microseconds, much less than a sleep and a wake-up. A source waits
// longer: most replies (a lookup, a deletion marked in the table) come within that time, and a sleeping
// source costs a wake-up on every one of them. Only a few workers and a few sources (half the processors
// this process may run on, at most 4, each) spin at once, so that waiting threads never crowd out the
// threads that do the work; and a wait spins only while recent waits of its kind ended within the window
// (see RecentWaits): a read that waits on the network would only take a processor from the fetch.
constexpr auto kSourceSpin = std::chrono::microseconds(200);
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
// The affinity mask, when it can be read, replaces the hardware count. One usable processor gives
// 0, raised to 1; 6 give 3, and 16 give 8, cut to 4.
int max_spinning_workers() {
    static const int n = [] {
        unsigned usable = std::thread::hardware_concurrency();
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) usable = static_cast<unsigned>(CPU_COUNT(&set));
        return static_cast<int>(std::clamp(usable / 2, 1u, 4u));
    }();
    return n;
}

// Tells an x86 processor that this is a spin loop; on other architectures it does nothing.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until ready() or the deadline; true when ready.
template <class Ready>
bool spin_until(Ready ready, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The clock is read once per 32 checks, which keeps the checks close together.
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            cpu_relax();
        }
        // One last check, so that a condition that came true right at the deadline still counts.
        if (std::chrono::steady_clock::now() >= deadline) return ready();
    }
}

}  // namespace

// The state of one worker handle. current is set from the exchange that takes a request until the
// next exchange answers it or the handle is closed.
struct VolumeChannel::Worker {
    Pending* current = nullptr;                     // guarded by the channel's mutex_
    bool closed = false;                            // guarded by the channel's mutex_
    std::chrono::steady_clock::time_point taken{};  // when it took current (its own thread only)
};

namespace {

// Copies the request's input names into the worker's data page (as the driver's buffered transfer does)
// when they fit, so that the library finds them inside its own buffer.
void stage_names(ExchangeRecord& rec) {
    auto* page = reinterpret_cast<uint8_t*>(rec.buffer);
    size_t used = 0;
    auto stage = [&](uint64_t& ptr, size_t bytes) {
        // A null pointer, an empty name or one that no longer fits is left alone, and the request
        // then keeps the submitter's own address.
        if (!page || !ptr || !bytes || used + bytes > rec.buffer_size) return;
        std::memcpy(page + used, reinterpret_cast<const void*>(ptr), bytes);
        ptr = reinterpret_cast<uint64_t>(page + used);
        // Rounds up to 8 bytes so that the next name starts aligned: a 6-byte name puts the
        // following one at offset 8, a 10-byte name at offset 16.
        used += (bytes + 7) & ~size_t{7};
    };
    Request& r = rec.request;
    switch (r.common.type) {
        case REQ_CREATE:
            stage(r.create.name, r.create.name_bytes);
            break;
        case REQ_RENAME:
            stage(r.name.name, r.name.name_bytes);
            break;
        case REQ_SET_LABEL:
            // Only the low 16 bits of the length field count as the number of bytes here.
            stage(r.name.name, r.name.name_bytes & 0xFFFF);
            break;
        case REQ_QUERY_INFO:
            stage(r.info.name, r.info.name_bytes);
            stage(r.info.directory, r.info.directory_bytes);
            break;
        case REQ_LIST_DIRECTORY:
            stage(r.listing.name, r.listing.name_bytes);
            break;
        // Other requests keep their pointers; read and write data, for example, is reached at the
        // caller's address.
        default:
            break;
    }
}

}  // namespace

// The device file behind one worker handle. It keeps the channel alive and hands its worker_ state
// to exchange(). A handle belongs to one thread, because worker_.taken is written without the
// mutex.
class WorkerFile : public DeviceFile {
  public:
    explicit WorkerFile(std::shared_ptr<VolumeChannel> ch) : channel_(std::move(ch)) {}

    bool ioctl(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override {
        switch (code) {
            case IOCTL_CHANNEL_EXCHANGE:
                if (!in || in_len < sizeof(ExchangeRecord)) return fail(win::ERROR_INVALID_PARAMETER);
                // The record is both input and output: it brings the reply in and takes the next
                // request out, so the out buffer and the returned count are not used.
                return channel_->exchange(worker_, static_cast<ExchangeRecord*>(in));
            case IOCTL_CHANNEL_KEEP_ALIVE:
                if (!in || in_len < 4) return fail(win::ERROR_INVALID_PARAMETER);
                channel_->keep_alives_.fetch_add(1);
                return true;
            case IOCTL_CHANNEL_TOKEN:
            case IOCTL_CHANNEL_THREAD_TOKEN: {
                if (code == IOCTL_CHANNEL_THREAD_TOKEN && (!in || in_len < 4))
                    return fail(win::ERROR_INVALID_PARAMETER);
                if (!out || out_len < 8) return fail(win::ERROR_INSUFFICIENT_BUFFER);
                // The token describes whoever submitted the request this worker is holding;
                // between requests there is nobody to describe and the call fails.
                auto origin = current_origin();
                if (!origin) return fail(win::ERROR_INVALID_FUNCTION);
                // The token is simply the submitter's user id, widened to 8 bytes.
                uint64_t token = origin->user_id;
                std::memcpy(out, &token, 8);
                *returned = 8;
                return true;
            }
            case IOCTL_CHANNEL_PROCESS_NAME: {
                if (!in || in_len < 4) return fail(win::ERROR_INVALID_PARAMETER);
                auto origin = current_origin();
                if (!origin) return fail(win::ERROR_INVALID_FUNCTION);
                // Counts the terminator too: a name of 4 units needs 4 * 2 + 2 = 10 bytes. When
                // the buffer is too small the caller learns this number and can ask again.
                uint32_t needed = static_cast<uint32_t>(origin->process_name.size() * 2 + 2);
                if (!out || out_len < needed) {
                    *returned = needed;
                    return fail(win::ERROR_MORE_DATA);
                }
                std::memcpy(out, origin->process_name.c_str(), needed);
                *returned = needed;
                return true;
            }
            default:
                return fail(win::ERROR_INVALID_FUNCTION);
        }
    }

    void on_handle_closed() override { channel_->worker_closed(worker_); }

  private:
    // Returns a copy made under mutex_, since the origin belongs to the waiting source and may be
    // gone once the request is answered.
    std::optional<RequestOrigin> current_origin() {
        std::lock_guard lock(channel_->mutex_);
        if (!worker_.current || !worker_.current->origin) return std::nullopt;
        return *worker_.current->origin;
    }

    std::shared_ptr<VolumeChannel> channel_;
    VolumeChannel::Worker worker_;
};

// The device file behind the channel's own handle: it hands out worker handles and stores the
// initial number of workers. Closing it closes the channel, while worker handles remain open until
// they are closed themselves.
class ChannelRootFile : public DeviceFile {
  public:
    explicit ChannelRootFile(std::shared_ptr<VolumeChannel> ch) : channel_(std::move(ch)) {}

    bool ioctl(uint32_t code, void* in, uint32_t in_len, void* out, uint32_t out_len,
               uint32_t* returned) override {
        switch (code) {
            case IOCTL_CHANNEL_OPEN: {
                if (!out || out_len < 8) return fail(win::ERROR_INSUFFICIENT_BUFFER);
                if (channel_->closed()) return fail(win::ERROR_NOT_READY);
                Handle h = win::add_handle(channel_->open_worker());
                std::memcpy(out, &h, 8);
                *returned = 8;
                return true;
            }
            case IOCTL_CHANNEL_WORKERS: {
                if (!in || in_len < 4) return fail(win::ERROR_INVALID_PARAMETER);
                int32_t n;
                std::memcpy(&n, in, 4);
                channel_->initial_workers_.store(n);
                return true;
            }
            default:
                return fail(win::ERROR_INVALID_FUNCTION);
        }
    }

    // Closing the channel value ends the channel: the library does it when it stops its pool.
    void on_handle_closed() override { channel_->close(); }

  private:
    std::shared_ptr<VolumeChannel> channel_;
};

std::shared_ptr<DeviceFile> VolumeChannel::open_worker() {
    std::lock_guard lock(mutex_);
    // Balanced by worker_closed(); the finished callback waits for this count to return to 0.
    ++open_workers_;
    return std::make_shared<WorkerFile>(shared_from_this());
}

std::shared_ptr<DeviceFile> VolumeChannel::root_file() {
    return std::make_shared<ChannelRootFile>(shared_from_this());
}

int VolumeChannel::open_workers() const {
    std::lock_guard lock(mutex_);
    return open_workers_;
}

bool VolumeChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void VolumeChannel::on_finished(std::function<void()> callback) {
    std::unique_lock lock(mutex_);
    on_finished_ = std::move(callback);
    // The channel may already be closed and without workers when the callback arrives; without
    // this call nothing would run it then.
    maybe_finished(lock);
}

void VolumeChannel::maybe_finished(std::unique_lock<std::mutex>& lock) {
    if (!closed_ || open_workers_ > 0 || finished_ || !on_finished_) return;
    // Set before the mutex is released, so that a second caller coming in meanwhile returns above
    // and the callback runs once.
    finished_ = true;
    auto cb = on_finished_;
    // The callback runs unlocked and may call the channel again. Callers get the lock back, but
    // must expect that the state has changed in between.
    lock.unlock();
    cb();
    lock.lock();
}

// A null reply leaves the request as submitted, which is how close() and worker_closed() fail a
// request with a status alone.
void VolumeChannel::complete(Pending* p, const Request* reply, uint32_t status) {
    // Called under mutex_. The record lives on the source's stack: it stays until let_go is set.
    if (reply) p->request = *reply;
    // The reply and status are plain writes made before the release store of done; a source that
    // reads done with acquire therefore sees them complete.
    p->status = status;
    // Recorded here, while the channel surely exists: once let go, the source may be the last to use it.
    if (p->replies) p->replies->record(std::chrono::steady_clock::now() <= p->spin_deadline);
    p->done.store(true, std::memory_order_release);
    p->done.notify_one();  // no system call when the source is not asleep
    // done alone would not be enough: a source that saw it could return, and its stack record
    // vanish, while notify_one is still using the record.
    p->let_go.store(true, std::memory_order_release);
}

uint32_t VolumeChannel::submit(Request& request, const RequestOrigin& origin) {
    return submit(request, origin, nullptr);
}

uint32_t VolumeChannel::submit(Request& request, const RequestOrigin& origin,
                               const PagePlacement* placement) {
    // The queue and the worker hold a pointer to this local, so after it is queued the function
    // must not return before let_go is set.
    Pending p;
    p.request = request;
    p.origin = &origin;
    p.placement = placement;
    // Every wait is timed (by complete), a sleeping one too, so that a kind whose replies come soon again is
    // spun for again.
    RecentWaits& replies = replies_[std::min<size_t>(request.common.type, replies_.size() - 1)];
    p.replies = &replies;
    p.spin_deadline = std::chrono::steady_clock::now() + kSourceSpin;
    bool wake_worker = false;
    {
        std::lock_guard lock(mutex_);
        // Nothing has been queued yet, so the caller's request comes back unchanged.
        if (closed_) return win::ERROR_NOT_READY;
        queue_.push_back(&p);
        // The count includes this request. With one spinning worker, the first queued request
        // wakes nobody (1 > 1 is false), while a second wakes a sleeper if there is one (2 > 1).
        const int queued = queued_.fetch_add(1, std::memory_order_relaxed) + 1;
        // A spinning worker takes the request without a wake-up; only what the spinners cannot take wakes a
        // sleeping one. (A spinner that gives up checks the queue under mutex_ before it sleeps.)
        wake_worker = sleeping_workers_ > 0 && queued > spinning_workers_.load();
    }
    // Woken after the lock is let go, the worker does not wait for it at once.
    if (wake_worker) work_.notify_one();
    bool ready = false;
    if (replies.worth_spinning()) {
        // fetch_add returns the count before this source: with a limit of 4, a fifth one reads 4
        // and goes to sleep instead. The count is lowered again in either case.
        if (spinning_sources_.fetch_add(1) < max_spinning_workers())
            ready = spin_until([&] { return p.done.load(std::memory_order_acquire); }, p.spin_deadline);
        spinning_sources_.fetch_sub(1);
    }
    if (!ready) {
        while (!p.done.load(std::memory_order_acquire)) p.done.wait(false, std::memory_order_acquire);
    }
    // The worker's wake-up call follows the reply by a few instructions.
    while (!p.let_go.load(std::memory_order_acquire)) std::this_thread::yield();
    // The reply replaces the caller's whole request, so callers read their results from the
    // structure they submitted.
    request = p.request;
    return p.status;
}

// Ends the channel once; later calls return at once. Queued requests fail here, but one that a
// worker has already taken is answered by that worker's next exchange or by the closing of its
// handle.
void VolumeChannel::close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // A copy of closed_ that spinning workers can read without the mutex.
    closed_flag_.store(true);
    for (Pending* p : queue_) complete(p, nullptr, win::ERROR_NOT_READY);
    queue_.clear();
    queued_.store(0);
    // Sleeping workers wake, see closed_ and leave exchange() with ERROR_OPERATION_ABORTED.
    work_.notify_all();
    maybe_finished(lock);
}

// One call both answers and fetches, which saves a trip per request. The answer goes first, so it
// reaches its source even when the channel has been closed since and the fetch fails.
bool VolumeChannel::exchange(Worker& w, ExchangeRecord* rec) {
    std::unique_lock lock(mutex_);
    if (w.current) {  // the reply to the previous request
        complete(w.current, &rec->request, rec->status);
        w.current = nullptr;
    }
    // A worker back from a long request (one that waited on the network) does not spin: its source needs
    // the processor to act on the reply before the next request comes.
    const bool quick = std::chrono::steady_clock::now() - w.taken < kSourceSpin;
    if (queue_.empty() && !closed_ && !w.closed) {
        // The count is raised under mutex_, where submit() reads it. A worker that is not going to
        // spin keeps the mutex until it has lowered the count again, so submit() never takes it
        // for a spinner.
        if (spinning_workers_.fetch_add(1) < max_spinning_workers() && quick) {
            lock.unlock();
            // Runs without the mutex and therefore looks only at the two atomics. Another worker
            // may take the request first, so the result is ignored and the wait below decides
            // again.
            spin_until([&] { return queued_.load(std::memory_order_relaxed) > 0 || closed_flag_.load(); },
                       std::chrono::steady_clock::now() + kWorkerSpin);
            lock.lock();
        }
        // The worker changes from spinning to sleeping under one hold of the mutex. A request
        // queued during the spin is found by the predicate below, and the worker then does not
        // sleep at all.
        spinning_workers_.fetch_sub(1);
        ++sleeping_workers_;
        work_.wait(lock, [&] { return closed_ || w.closed || !queue_.empty(); });
        --sleeping_workers_;
    }
    // close() has already failed and emptied the queue. If only this handle was closed, the queued
    // requests stay for the other workers.
    if (closed_ || w.closed) return fail(win::ERROR_OPERATION_ABORTED);
    Pending* p = queue_.front();
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    // Recorded before the mutex is released, so that worker_closed() can fail this request if the
    // handle is closed from now on.
    w.current = p;
    lock.unlock();
    // The next exchange measures from here; a request that took less than the 200 microseconds of
    // kSourceSpin allows this worker to spin again.
    w.taken = std::chrono::steady_clock::now();
    // Read without the mutex, since the source stays blocked in submit() until this request is
    // completed.
    rec->request = p->request;
    if (p->placement) {
        auto* page = reinterpret_cast<uint8_t*>(rec->buffer);
        std::memcpy(page, p->placement->bytes.data(),
                    std::min<size_t>(p->placement->bytes.size(), rec->buffer_size));
        // Each listed offset names an 8-byte request field that holds a position within the page.
        // Adding the page address makes it a pointer: position 0x10 in a page at 0x7000 becomes
        // 0x7010.
        for (size_t offset : p->placement->pointer_offsets) {
            // An entry that would reach past the end of the request is skipped.
            if (offset + 8 > sizeof(Request)) continue;
            uint64_t value;
            // Copied with memcpy because an offset need not be aligned.
            std::memcpy(&value, rec->request.bytes + offset, 8);
            value += rec->buffer;
            std::memcpy(rec->request.bytes + offset, &value, 8);
        }
    } else {
        stage_names(*rec);
    }
    return true;
}

void VolumeChannel::worker_closed(Worker& w) {
    std::unique_lock lock(mutex_);
    w.closed = true;
    if (w.current) {  // the worker went away in the middle of a request
        // Without this the source would wait forever, since no further exchange comes from this
        // worker to answer it.
        complete(w.current, nullptr, win::ERROR_OPERATION_ABORTED);
        w.current = nullptr;
    }
    --open_workers_;
    // All workers share one condition variable, so all are woken to make sure that the one just
    // closed notices.
    work_.notify_all();
    maybe_finished(lock);
}

// ============================================================================ volume

namespace {

// Makes the keys of files_: paths that fold to the same text share one node, so lookups and
// insertions must both go through it.
const auto& fold = platform::fold_ascii;

Request make_request(RequestType type, uint16_t sub = 0, uint32_t version = 0) {
    // Starts from zeros, so fields that an operation does not fill are sent as 0 or null.
    Request r{};
    r.common.type = type;
    r.common.sub_type = sub;
    r.common.version = version;
    return r;
}

// Both values come from the create reply and tell the library which open file and which handle a
// request is about.
void set_contexts(Request& r, const KernelFile& f) {
    r.common.file_context = f.file_context;
    r.common.handle_context = f.handle_context;
}

template <class T>
uint64_t ptr(T* p) {
    return reinterpret_cast<uint64_t>(p);
}

}  // namespace

KernelVolume::KernelVolume(uint32_t storage_id, const MountRecord& record,
                           std::shared_ptr<VolumeChannel> channel)
    : storage_id_(storage_id), record_(record), channel_(std::move(channel)) {}

uint32_t KernelVolume::submit(Request& request, const RequestOrigin& origin) {
    return channel_->submit(request, origin);
}

uint32_t KernelVolume::submit_in_page(Request& request, const VolumeChannel::PagePlacement& placement) {
    // A local is enough here, as submit() returns only when the worker is done with it.
    RequestOrigin origin = RequestOrigin::current();
    return channel_->submit(request, origin, &placement);
}

std::shared_ptr<KernelVolume::FileNode> KernelVolume::node(std::u16string_view path, bool create) {
    std::lock_guard lock(files_mutex_);
    auto key = fold(path);
    auto it = files_.find(key);
    if (it != files_.end()) return it->second;
    if (!create) return nullptr;
    auto n = std::make_shared<FileNode>();
    files_.emplace(key, n);
    return n;
}

// Removes the entry that open() made for a path whose open then failed; one with open handles
// stays. A thread already waiting for that node finds it gone and starts over.
void KernelVolume::forget_if_unused(std::u16string_view path) {
    std::lock_guard lock(files_mutex_);
    auto it = files_.find(fold(path));
    if (it != files_.end() && it->second->handles == 0) files_.erase(it);
}

int KernelVolume::open_handle_count() const {
    std::lock_guard lock(files_mutex_);
    int n = 0;
    // Counts only nodes still in the table; handles of a file taken out by unname_open are not
    // included.
    for (auto& [k, f] : files_) n += f->handles;
    return n;
}

int64_t KernelVolume::known_size(std::u16string_view path) const {
    std::lock_guard lock(files_mutex_);
    auto it = files_.find(fold(path));
    // -1 means that the path has no entry in the table, which differs from an open file of size 0.
    return it == files_.end() ? -1 : it->second->size.load();
}

uint32_t KernelVolume::open(std::u16string_view path, uint16_t disposition, uint32_t desired_access,
                            uint16_t attributes, KernelFile* out, uint16_t share_access) {
    if (path.empty() || path[0] != u'\\') return win::ERROR_INVALID_NAME;
    for (;;) {
        // The node is made before anyone knows whether the file exists, because its order mutex
        // must already be held while the library is asked.
        auto n = node(path, true);
        // Waited for without files_mutex_: the holder of order takes files_mutex_ in open and
        // close, and waiting with it held would deadlock.
        std::unique_lock order(n->order);
        {
            // A last close may have retired this node while we waited for it: take the live one.
            std::lock_guard lock(files_mutex_);
            auto it = files_.find(fold(path));
            if (it == files_.end() || it->second != n) continue;
        }
        uint32_t st = open_locked(n, path, disposition, desired_access, attributes, share_access, out);
        order.unlock();
        if (st != 0) forget_if_unused(path);
        return st;
    }
}

// Moves the entries below a renamed folder; files_mutex_ must be held. From "\a" to "\b", the key
// "\a\x" keeps its part from position 2 and becomes "\b\x".
void KernelVolume::rekey_below(const std::u16string& from, const std::u16string& to) {
    // The added backslash keeps "\ab" from being taken for something below "\a".
    const std::u16string prefix = from + u'\\';
    std::vector<std::pair<std::u16string, std::shared_ptr<FileNode>>> moved;
    // The map is sorted, so the keys that share the prefix are adjacent, starting at lower_bound.
    // They are collected first and inserted afterwards, so the loop does not meet its own new
    // keys.
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = files_.erase(it);
    }
    for (auto& [key, node] : moved) files_[key] = std::move(node);
}

// Searches by node and not by path, because a rename may have moved the node since its handle was
// opened. Needs files_mutex_; a node no longer in the table is no error.
void KernelVolume::forget_node(const std::shared_ptr<FileNode>& n) {
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->second == n) {
            files_.erase(it);
            return;
        }
    }
}

// Opens the file while the caller holds the node's order mutex. It asks for the file's information
// first, settles the disposition from that, and counts the handle only after the library has
// accepted the create.
uint32_t KernelVolume::open_locked(const std::shared_ptr<FileNode>& node_ptr, std::u16string_view path,
                                   uint16_t disposition, uint32_t access, uint16_t attributes, uint16_t share,
                                   KernelFile* out) {
    FileNode& n = *node_ptr;
    uint16_t disp = disposition;
    int64_t size = 0;
    // The root is not queried: it is taken to be a directory of size 0.
    uint32_t found_attributes = path == u"\\" ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if (path != u"\\") {
        FileInfoRecord info{};
        uint32_t st = query_info(path, &info);
        bool exists = st == 0;
        // Only "not found" means that the file is missing; any other failure ends the open instead
        // of leading to a create.
        if (!exists && st != win::ERROR_FILE_NOT_FOUND && st != win::ERROR_PATH_NOT_FOUND) return st;
        if (exists && disp == FILE_CREATE) return win::ERROR_FILE_EXISTS;
        if (!exists && (disp == FILE_OPEN || disp == FILE_OVERWRITE)) return win::ERROR_FILE_NOT_FOUND;
        // The remaining dispositions may create a missing file, so the library is asked for a
        // plain create.
        if (!exists && disp <= FILE_OVERWRITE_IF) disp = FILE_CREATE;
        bool truncates = disp == FILE_SUPERSEDE || disp == FILE_OVERWRITE || disp == FILE_OVERWRITE_IF;
        // A file opened as it is starts with its reported size; a new or truncated one starts at
        // 0.
        size = exists && !truncates ? info.end_of_file : 0;
        if (exists) found_attributes = info.attributes;
    }
    std::u16string name(path);
    uint32_t ids[2] = {RequestOrigin::current().process_id, RequestOrigin::current().thread_id};
    Request r = make_request(REQ_CREATE, SUB_FILE, 3);
    {
        std::lock_guard lock(files_mutex_);
        // A node that is already open sends the context from its earlier create.
        r.create.file_context = n.file_context;
    }
    r.create.desired_access = access;
    r.create.share_access = share;
    r.create.disposition = disp;
    r.create.attributes = attributes;
    // Includes the terminator: "\a" has 2 units and gives 2 * 2 + 2 = 6 bytes.
    r.create.name_bytes = static_cast<uint32_t>(name.size() * 2 + 2);
    r.create.name = ptr(name.c_str());
    r.create.ids = ptr(ids);
    uint32_t st = submit(r);
    if (st != 0) return st;
    {
        std::lock_guard lock(files_mutex_);
        n.file_context = r.create_reply.file_context;
        ++n.handles;
    }
    n.size.store(size);
    *out = KernelFile{name,
                      r.create_reply.file_context,
                      r.create_reply.handle_context,
                      false,
                      false,
                      node_ptr,
                      found_attributes};
    return 0;
}

uint32_t KernelVolume::read(KernelFile& f, int64_t position, void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (position < 0) return win::ERROR_INVALID_PARAMETER;
    if (auto n = node_of(f)) {
        int64_t size = n->size.load();
        // Answered from the tracked size without a request; at or past the end only an empty read
        // succeeds.
        if (position >= size) return length == 0 ? 0 : win::ERROR_HANDLE_EOF;
        // Cuts the read at the end of the file: with size 100, a read of 50 at position 90 asks
        // for 10.
        length = static_cast<uint32_t>(std::min<int64_t>(length, size - position));
    }
    Request r = make_request(REQ_READ);
    set_contexts(r, f);
    r.read.position = position;
    r.read.length = length;
    r.read.buffer = ptr(buffer);
    uint32_t st = submit(r);
    *done = r.read.bytes_read;
    return st;
}

uint32_t KernelVolume::write(KernelFile& f, int64_t position, const void* buffer, uint32_t length,
                             uint32_t* done) {
    Request r = make_request(REQ_WRITE);
    set_contexts(r, f);
    r.write.position = static_cast<uint64_t>(position);
    r.write.length = length;
    r.write.buffer = ptr(buffer);
    uint32_t st = submit(r);
    *done = r.write.bytes_written;
    if (auto n = node_of(f)) {
        int64_t end = position + *done, cur = n->size.load();
        // Only ever raises the size, also with several writers: a failed exchange reloads cur and
        // the comparison is made again. At size 100, 20 bytes written at 90 make it 110, while 10
        // bytes at 50 change nothing.
        while (end > cur && !n->size.compare_exchange_weak(cur, end)) {
        }
    }
    return st;
}

uint32_t KernelVolume::cleanup(KernelFile& f) {
    if (!(record_.capabilities & MOUNT_CAP_CLEANUP)) {  // the mount asked for no cleanup requests
        f.cleaned_up = true;
        return 0;
    }
    auto n = node_of(f);
    std::unique_lock<std::mutex> order;
    if (n) order = std::unique_lock(n->order);
    Request r = make_request(REQ_CLEANUP, SUB_FILE);
    set_contexts(r, f);
    // Set whatever the answer is, so that close() does not send a second cleanup.
    f.cleaned_up = true;
    return submit(r);
}

uint32_t KernelVolume::close(KernelFile& f, uint32_t flags, const CloseTimes* times) {
    if (f.closed) return win::ERROR_INVALID_HANDLE;
    // cleanup() locks the node's order mutex itself, so it must run before this function takes it;
    // the mutex is not recursive.
    if (!f.cleaned_up) cleanup(f);
    auto n = node_of(f);
    std::unique_lock<std::mutex> order;
    if (n) order = std::unique_lock(n->order);
    Request r = make_request(REQ_CLOSE, SUB_FILE, times ? 1 : 0);
    set_contexts(r, f);
    r.close.allocation_size = -1;
    r.close.times = ptr(times);
    if (n) {
        std::lock_guard lock(files_mutex_);
        // handles still includes this one, so 1 means the last. Only that close asks for the
        // deletion; earlier ones leave the file to the remaining handles.
        if (n->delete_pending && n->handles == 1) flags |= CLOSE_DELETE;
    }
    r.close.flags = flags;
    uint32_t st = submit(r);
    // The handle is used up and uncounted even when the library reports an error; a second close
    // gets ERROR_INVALID_HANDLE.
    f.closed = true;
    if (n) {
        std::lock_guard lock(files_mutex_);
        if (--n->handles <= 0) {
            n->file_context = 0;
            // The node is retired while order is still held, which is why open() checks after its
            // wait that the node is still in the table.
            forget_node(n);
        }
    }
    return st;
}

// Frees the name without changing the node's handle count; the next open of the path starts with a
// new node.
void KernelVolume::unname_open(std::u16string_view path) {
    std::lock_guard lock(files_mutex_);
    files_.erase(fold(path));
}

int64_t KernelVolume::open_size(const KernelFile& f) {
    auto n = node_of(f);
    return n ? n->size.load() : 0;
}

bool KernelVolume::take_back_deferred_delete(std::u16string_view path) {
    std::lock_guard lock(files_mutex_);
    auto it = files_.find(fold(path));
    if (it == files_.end() || !it->second->delete_pending) return false;
    // Cleared before the last close looks at it, so that close no longer adds CLOSE_DELETE. The
    // name is released as well.
    it->second->delete_pending = false;
    files_.erase(it);
    return true;
}

// Asks the library whether the file may be deleted and only then marks the node. The deletion
// itself is requested by the last close.
uint32_t KernelVolume::set_delete_pending(KernelFile& f) {
    Request r = make_request(REQ_CAN_DELETE);
    set_contexts(r, f);
    uint32_t st = submit(r);
    if (st == 0)
        if (auto n = node_of(f)) {
            std::lock_guard lock(files_mutex_);
            n->delete_pending = true;
        }
    return st;
}

// Deletes through an ordinary open, mark and close. If another handle is still open, a return of 0
// means that the file is marked and goes with the last handle. The handle is closed even when the
// marking is refused.
uint32_t KernelVolume::remove(std::u16string_view path) {
    KernelFile f;
    uint32_t st = open(path, FILE_OPEN, 0x10000 /* DELETE */, 0, &f);
    if (st != 0) return st;
    st = set_delete_pending(f);
    cleanup(f);
    uint32_t cst = close(f);
    // The refusal of the deletion takes precedence over an error of the close.
    return st != 0 ? st : cst;
}

uint32_t KernelVolume::rename(std::u16string_view path, std::u16string_view new_path) {
    if (new_path.empty() || new_path[0] != u'\\') return win::ERROR_INVALID_NAME;
    KernelFile f;
    uint32_t st = open(path, FILE_OPEN, 0x10000, 0, &f);
    if (st != 0) return st;
    std::u16string target(new_path);
    auto n = node_of(f);
    {
        // Held only for this block, since cleanup() and close() below lock the same mutex.
        std::unique_lock<std::mutex> order;
        if (n) order = std::unique_lock(n->order);
        Request r = make_request(REQ_RENAME);
        set_contexts(r, f);
        r.name.name_bytes = static_cast<uint32_t>(target.size() * 2 + 2);
        r.name.name = ptr(target.c_str());
        st = submit(r);
        if (st == 0) {  // the open file, and every open file below a folder, now lives under its new name
            std::lock_guard lock(files_mutex_);
            if (n) {
                // The old key is removed before the node goes in under the new one, replacing any
                // entry there. The files below follow under the same lock, so no open sees a
                // half-renamed tree.
                forget_node(n);
                files_[fold(target)] = n;
            }
            rekey_below(fold(path), fold(target));
            f.path = target;
        }
    }
    cleanup(f);
    close(f);
    // Only the result of the rename counts; errors of the cleanup and close are dropped.
    return st;
}

uint32_t KernelVolume::query_info(std::u16string_view path, FileInfoRecord* out, std::u16string* long_name) {
    size_t slash = path.rfind(u'\\');
    if (slash == std::u16string_view::npos) return win::ERROR_INVALID_NAME;
    // Splits at the last backslash: "\a\b.txt" gives folder "\a" and name "b.txt". For "\x" the
    // backslash at 0 is kept, so the folder is "\" and not empty.
    std::u16string dir(path.substr(0, slash == 0 ? 1 : slash));
    std::u16string name(path.substr(slash + 1));
    // The limit is in bytes, hence the halving to UTF-16 units, with one unit to spare.
    std::vector<char16_t> long_buf(record_.max_name_bytes / 2 + 1);
    Request r = make_request(REQ_QUERY_INFO);
    r.info.name_bytes = static_cast<uint16_t>(name.size() * 2);
    r.info.flags = 0x2;
    r.info.output = ptr(out);
    r.info.name = ptr(name.c_str());
    r.info.directory_bytes = static_cast<uint16_t>(dir.size() * 2);
    r.info.directory = ptr(dir.c_str());
    r.info.buffer96 = ptr(long_buf.data());
    uint32_t st = submit(r);
    if (st == 0 && long_name)
        long_name->assign(long_buf.data(), std::min<size_t>(r.info.length92 / 2, long_buf.size()));
    return st;
}

// Asks for the pattern "*" in the folder named by its open contexts, not by its path, and passes
// the library's status on unchanged.
uint32_t KernelVolume::is_directory_empty(KernelFile& directory) {
    FileInfoRecord out{};
    std::u16string star = u"*";
    Request r = make_request(REQ_QUERY_INFO);
    r.info.directory_context = directory.file_context;
    r.info.handle_context = directory.handle_context;
    r.info.name_bytes = 2;
    r.info.output = ptr(&out);
    r.info.name = ptr(star.c_str());
    return submit(r);
}

uint32_t KernelVolume::set_basic_info(KernelFile& f, const BasicInfo& info) {
    // The request takes the address of a local copy, so the caller's constant structure is not
    // exposed to writes.
    BasicInfo copy = info;
    Request r = make_request(REQ_SET_ATTRIBUTES);
    set_contexts(r, f);
    r.set_attributes.info = ptr(&copy);
    return submit(r);
}

uint32_t KernelVolume::set_size(KernelFile& f, int64_t allocation_size, int64_t end_of_file) {
    Request r = make_request(REQ_SET_SIZE);
    set_contexts(r, f);
    r.set_size.allocation_size = allocation_size;
    r.set_size.end_of_file = end_of_file;
    uint32_t st = submit(r);
    // A negative end_of_file leaves the tracked size as it is; so does a failure.
    if (st == 0 && end_of_file >= 0)
        if (auto n = node_of(f)) n->size.store(end_of_file);
    return st;
}

uint32_t KernelVolume::list_directory(KernelFile& directory, uint32_t info_class, uint32_t flags,
                                      std::u16string_view name, void* buffer, uint32_t length,
                                      uint32_t* written, uint32_t skip_count) {
    // A view need not end in a zero, so the name is copied; the copy lives until submit() returns.
    std::u16string n(name);
    Request r = make_request(REQ_LIST_DIRECTORY, 0, 2);
    r.listing.handle_context = directory.handle_context;
    r.listing.skip_count = skip_count;
    r.listing.info_class = info_class;
    r.listing.flags = flags;
    // Carries the capacity in and, after the reply, the number of bytes written.
    r.listing.buffer_bytes = length;
    r.listing.buffer = ptr(buffer);
    r.listing.name_bytes = static_cast<uint32_t>(n.size() * 2);
    r.listing.name = n.empty() ? 0 : ptr(n.c_str());
    uint32_t st = submit(r);
    *written = r.listing.buffer_bytes;
    return st;
}

uint32_t KernelVolume::volume_size(int64_t* total_sectors, int64_t* free_sectors) {
    Request r = make_request(REQ_VOLUME_SIZE, SUB_VOLUME);
    // If the channel is closed, the request comes back with its zeros and both results are 0.
    uint32_t st = submit(r);
    *total_sectors = r.volume_size.total_sectors;
    *free_sectors = r.volume_size.free_sectors;
    return st;
}

uint32_t KernelVolume::volume_info(uint32_t* volume_id, std::u16string* label) {
    char16_t buf[32] = {};
    Request r = make_request(REQ_VOLUME_INFO);
    r.volume_info.want_label = label ? 1 : 0;
    r.volume_info.label = ptr(buf);
    uint32_t st = submit(r);
    *volume_id = r.volume_info.volume_id;
    // The reported length is in bytes and is cut to the 32 units of buf, so a larger value cannot
    // read past it.
    if (label) label->assign(buf, std::min<size_t>(r.volume_info.label_bytes / 2, 32));
    return st;
}

uint32_t KernelVolume::set_label(std::u16string_view label) {
    std::u16string copy(label);
    Request r = make_request(REQ_SET_LABEL);
    // The length leaves out the terminator, whereas rename() and open_locked() include it.
    r.name.name_bytes = static_cast<uint32_t>(copy.size() * 2);
    r.name.name = ptr(copy.c_str());
    return submit(r);
}

uint32_t KernelVolume::fs_control(uint32_t code, const void* in, uint32_t in_len, void* out, uint32_t out_len,
                                  uint32_t* returned) {
    Request r = make_request(REQ_FS_CONTROL);
    r.fs_control.control_code = code;
    r.fs_control.input_bytes = in_len;
    r.fs_control.input = ptr(in);
    r.fs_control.output_bytes = out_len;
    r.fs_control.output = ptr(out);
    uint32_t st = submit(r);
    // The field held the size of the output buffer and now holds the count from the reply; callers
    // that do not need it pass null.
    if (returned) *returned = r.fs_control.output_bytes;
    return st;
}

}  // namespace orvo::driver
