// The connection dispatcher of web_dispatch.h.
#include "frontend/web_dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>

namespace orvo {

ConnectionDispatcher::ConnectionDispatcher(DispatchOptions options, Serve serve)
    : options_(options), serve_(std::move(serve)) {
    // Both ends are non-blocking: the drain loop in wait_for_heads() ends when the pipe is empty,
    // and admit() never blocks on a full one, which already holds bytes that wake the poll.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    waiter_ = std::thread([this] { wait_for_heads(); });
    for (size_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { work(); });
}

ConnectionDispatcher::~ConnectionDispatcher() {
    // The threads must be joined before the pipe is closed, since the waiting thread polls and
    // reads it.
    shutdown();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

void ConnectionDispatcher::admit(int sock) {
    {
        std::lock_guard lock(mutex_);
        // Once this is set, the waiting thread may have made its last sweep of admitted_, so a
        // socket queued now could stay open with no owner.
        if (stop_waiting_) {
            ::close(sock);
            return;
        }
        // The deadline is fixed here and never renewed, so sending a byte now and then does not
        // extend it.
        admitted_.push_back({sock, {}, std::chrono::steady_clock::now() + options_.head_deadline});
    }
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &one, 1);
}

void ConnectionDispatcher::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    {
        std::lock_guard lock(mutex_);
        stop_waiting_ = true;
    }
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &one, 1);
    // The waiting thread can still queue jobs until it is joined. Setting stop_working_ earlier
    // could let the workers leave with those jobs unserved.
    if (waiter_.joinable()) waiter_.join();
    {
        std::lock_guard lock(mutex_);
        stop_working_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

ConnectionDispatcher::HeadState ConnectionDispatcher::read_head(Waiting& w) const {
    std::array<char, 4096> buffer{};
    for (;;) {
        // While max_head_bytes is above zero, room is too, because a head that reaches the limit
        // has already returned complete. A zero room would make recv return 0, which reads as a
        // closed peer.
        const size_t room = std::min(buffer.size(), options_.max_head_bytes - w.head.size());
        const ssize_t n = ::recv(w.sock, buffer.data(), room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HeadState::waiting;
        if (n <= 0) {
            ::close(w.sock);  // closed or failed before a whole head: nothing to answer
            return HeadState::closed;
        }
        // Only the new bytes (and the three before them) can complete the head's end.
        const size_t from = w.head.size() < 3 ? 0 : w.head.size() - 3;
        w.head.append(buffer.data(), static_cast<size_t>(n));
        // The head may carry the first bytes of the body after the blank line; they travel with
        // the job.
        if (w.head.find("\r\n\r\n", from) != std::string::npos || w.head.size() >= options_.max_head_bytes)
            return HeadState::complete;
        // A short read suggests the socket is drained. Bytes that arrive meanwhile are reported by
        // the next poll.
        if (static_cast<size_t>(n) < room) return HeadState::waiting;
    }
}

void ConnectionDispatcher::wait_for_heads() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> polled;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_waiting_) break;
            for (auto& w : admitted_) waiting.push_back(std::move(w));
            admitted_.clear();
        }
        // Too many waiting: the oldest go first.
        if (waiting.size() > options_.max_waiting) {
            // New connections are appended and survivors keep their order, so the oldest are in
            // front: with 515 waiting and a limit of 512, indexes 0 to 2 are closed.
            const size_t extra = waiting.size() - options_.max_waiting;
            for (size_t i = 0; i < extra; ++i) ::close(waiting[i].sock);
            waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(extra));
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::seconds(60);
        for (const auto& w : waiting) next = std::min(next, w.deadline);
        polled.assign(1, pollfd{wake_[0], POLLIN, 0});
        for (const auto& w : waiting) polled.push_back({w.sock, POLLIN, 0});
        // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. A passed
        // deadline is clamped to zero, as a negative timeout would wait forever.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, now - now));
        const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) break;
        if (polled[0].revents) {
            char drained[64];
            while (::read(wake_[0], drained, sizeof drained) > 0) {
            }
        }
        const auto after = std::chrono::steady_clock::now();
        std::vector<Waiting> still;
        std::vector<Job> done;
        for (size_t i = 0; i < waiting.size(); ++i) {
            Waiting& w = waiting[i];
            // Slot 0 is the pipe, hence i + 1. Hang-ups and errors also set revents, and recv then
            // tells how the connection ended.
            const HeadState state = polled[i + 1].revents != 0 ? read_head(w) : HeadState::waiting;
            if (state == HeadState::closed) continue;
            // Tested before the deadline, so a head completed in this pass is served even if its
            // time has just run out.
            if (state == HeadState::complete) {
                done.push_back({w.sock, std::move(w.head)});
                continue;
            }
            if (after >= w.deadline) {
                ::close(w.sock);
                continue;
            }
            still.push_back(std::move(w));
        }
        waiting = std::move(still);
        if (!done.empty()) {
            {
                std::lock_guard lock(mutex_);
                for (auto& j : done) jobs_.push_back(std::move(j));
            }
            work_ready_.notify_all();
        }
    }
    for (const auto& w : waiting) ::close(w.sock);
    std::lock_guard lock(mutex_);
    for (const auto& w : admitted_) ::close(w.sock);
    admitted_.clear();
}

void ConnectionDispatcher::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            mutex_.assert_held();
            work_ready_.wait(lock, [this] {
                mutex_.assert_held();
                return !jobs_.empty() || stop_working_;
            });
            // An empty queue after the wait means stop_working_ is set; until then, remaining jobs
            // are served first.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs without the lock, so a slow connection holds up neither the queue nor other
        // workers.
        serve_(job.sock, std::move(job.head));
    }
}

}  // namespace orvo
