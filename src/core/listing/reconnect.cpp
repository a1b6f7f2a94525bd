// Reconnector: the tries of a drive that went offline, with their back-off.
#include "core/listing/reconnect.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "common/log.h"
#include "connections/http/http_connection.h"

namespace orvo {

namespace {
std::atomic<Reconnector*> daemon_reconnector{nullptr};
}  // namespace

void ask_for_reconnect() {
    if (Reconnector* r = daemon_reconnector.load()) r->ask();
}

Reconnector::Reconnector(std::function<void()> try_server, std::function<void()> back_online,
                         ReconnectOptions options)
    : try_server_(std::move(try_server)), back_online_(std::move(back_online)), options_(options) {
    Reconnector* none = nullptr;
    // Only an empty slot is taken, so a second instance leaves the first in place; the destructor
    // likewise clears the slot only if it holds this instance.
    daemon_reconnector.compare_exchange_strong(none, this);
    thread_ = std::thread([this] { run(); });
}

Reconnector::~Reconnector() {
    Reconnector* self = this;
    daemon_reconnector.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that run() cannot check its wait condition, miss the change and
        // then sleep through the notify.
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Reconnector::ask() {
    if (online.load() != 0) return;
    {
        std::lock_guard lock(mutex_);
        asked_ = true;
    }
    cv_.notify_all();
}

int Reconnector::tries() const {
    std::lock_guard lock(mutex_);
    return tries_;
}

void Reconnector::run() {
    using Clock = std::chrono::steady_clock;
    bool offline = false;
    std::chrono::milliseconds wait = options_.first_wait;
    Clock::time_point last_try{};
    Clock::time_point next_try{};
    std::unique_lock<std::mutex> lock(mutex_);
    mutex_.assert_held();
    for (;;) {
        // The timeout matters as much as the notify: nothing signals a change of the online flag,
        // so each tick looks at it.
        cv_.wait_for(lock, options_.tick, [this]() REQUIRES(mutex_) { return stopping_ || asked_; });
        if (stopping_) return;
        const bool asked = asked_;
        asked_ = false;
        if (online.load() != 0) {
            offline = false;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (!offline) {  // just went offline: the request that found it so was the first try
            offline = true;
            wait = options_.first_wait;
            last_try = now;
            next_try = now + wait;
        }
        // An ask can only bring the try forward. With a first_wait of 2 s, a last try at 100 s and
        // the next due at 160 s, it moves to 102 s. The earlier time stays in next_try, so
        // clearing asked_ loses nothing.
        if (asked) next_try = std::min(next_try, last_try + options_.first_wait);
        if (now < next_try) continue;
        ++tries_;
        // Unlocked so that ask() and tries() do not block during a slow try; the destructor's join
        // still waits for it to end.
        lock.unlock();
        try {
            try_server_();
        } catch (const std::exception& e) {
            LOG_HTTP(WARNING) << "Reconnect try failed: " << e.what();
        } catch (...) {
            LOG_HTTP(WARNING) << "Reconnect try failed";
        }
        const bool back = online.load() != 0;
        if (back) {
            LOG_HTTP(INFO) << "The server answers again: online";
            try {
                back_online_();
            } catch (const std::exception& e) {
                LOG_HTTP(WARNING) << "Refresh after reconnecting failed: " << e.what();
            }
        }
        lock.lock();
        mutex_.assert_held();
        // Taken after the try, so its own duration does not shorten the wait.
        last_try = Clock::now();
        if (back) {
            offline = false;
            continue;
        }
        // With the default options the waits run 2, 4, 8, 16, 32, then 60 s.
        wait = std::min(wait * 2, options_.longest_wait);
        next_try = last_try + wait;
        LOG_HTTP(INFO) << "Still offline; next try in " << wait.count() / 1000 << " s";
    }
}

}  // namespace orvo
