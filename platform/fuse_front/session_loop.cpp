// The request loop of a mount (see session_loop.h).
#define FUSE_USE_VERSION 34
#include "platform/fuse_front/session_loop.h"

#include <fuse3/fuse_lowlevel.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace orvo::fuse_front {

namespace {

// What libfuse reads the device into at once: its largest request (256 pages of data) and a page of header.
// The kernel never sends more, since libfuse bounds the session's largest write by the same figure.
size_t request_buffer_bytes() {
    static const size_t bytes = 257 * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

}  // namespace

SessionLoop::SessionLoop(fuse_session* se, Limits limits)
    : se_(se), limits_(limits), buffers_(request_buffer_bytes(), limits.idle_buffers) {}

int SessionLoop::threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

int SessionLoop::run() {
    std::unique_lock lock(mutex_);
    if (!start_thread()) return -EAGAIN;
    ended_cv_.wait(lock, [&] { return ended_; });
    lock.unlock();
    // No thread is started once the session has ended.
    for (std::thread& t : started_) t.join();
    started_.clear();
    return error_;
}

bool SessionLoop::start_thread() {
    // Signals stay with the threads that wait for them, as in the threads libfuse starts itself.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    bool started = true;
    try {
        started_.emplace_back([this] { serve(); });
        ++threads_;
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

void SessionLoop::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        turn_.wait(lock, [&] { return ended_ || readers_ < limits_.readers; });
        --waiting_;
        if (ended_) return;
        ++readers_;
        lock.unlock();
        std::optional<ReadBuffers::Lease> buffer(buffers_.take(request_buffer_bytes()));
        fuse_buf request{};
        request.mem = buffer->data();
        request.size = request_buffer_bytes();
        const int res = request.mem ? fuse_session_receive_buf(se_, &request) : -ENOMEM;
        lock.lock();
        --readers_;
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) {  // unmounted, told to exit, or the device failed
            if (res < 0) {
                error_ = res;
                fuse_session_exit(se_);
            }
            ended_ = true;
            turn_.notify_all();
            ended_cv_.notify_all();
            return;
        }
        // Once no thread reads the device, a waiting thread or a new one does. Otherwise this thread takes
        // the free place itself once it has served its request: a program's requests one after another wake
        // no thread besides the one the kernel wakes.
        if (readers_ == 0) {
            if (waiting_ > 0) {
                turn_.notify_one();
            } else if (threads_ < limits_.max_threads) {
                start_thread();  // without one, a thread that finishes its request reads the next one
            }
        }
        lock.unlock();
        fuse_session_process_buf(se_, &request);
        buffer.reset();  // back to the pool before this thread reads or waits again
        lock.lock();
    }
}

}  // namespace orvo::fuse_front
