// The retry policy's judgement and the pacer's waits.
#include "connections/pacer.h"

#include <algorithm>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"

namespace orvo {

// The result code decides first; the HTTP status counts only for codes not listed here. A LOCKED
// result is refused even if its status is in statuses, and an unlisted code with http_status 0 is
// not retried.
bool RetryPolicy::retryable(const ConnectionResult& r) const {
    switch (r.code) {
        case ConnectionResult::TRANSPORT_ERROR:
            return transport_codes.empty() || transport_codes.count(r.transport_code) > 0;
        case ConnectionResult::RATE_LIMITED:  // whatever the status that said so
            return true;
        case ConnectionResult::SUCCESS:
        case ConnectionResult::CANCELLED:
        case ConnectionResult::NOT_SUPPORTED:
        case ConnectionResult::CHANGED_ON_SERVER:
        case ConnectionResult::FORBIDDEN:
        case ConnectionResult::LOCKED:
        case ConnectionResult::TOO_LARGE:
            return false;
        default:
            return r.http_status > 0 && statuses.count(r.http_status) > 0;
    }
}

Pacer::Pacer(RetryPolicy policy, Pause pause, Random random)
    : policy_(std::move(policy)), pause_(std::move(pause)), random_(std::move(random)) {
    if (!pause_) pause_ = [](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    if (!random_) random_ = [](int64_t max) { return random_int(max); };
}

// The delay is read once, so the logged value and the wait agree even if another thread stores a
// new one in between.
void Pacer::before_call() {
    const int32_t delay = delay_ms.load();
    if (baseline_ms.load() < delay) LOG_HTTP(INFO) << "Sleeping for  " << delay;
    if (delay > 0) pause_(delay);
}

namespace {

// How many Pacer::call are running on this thread: an inner one neither waits nor retries.
thread_local int call_depth = 0;

// Counts by scope, so the depth also drops when remote_call throws. A copy would decrement twice
// for one increment, hence no copying.
struct CallDepth {
    CallDepth() { ++call_depth; }
    ~CallDepth() { --call_depth; }
    CallDepth(const CallDepth&) = delete;
    CallDepth& operator=(const CallDepth&) = delete;
};

}  // namespace

// With the default policy, attempt 0 gives 1000 ms plus 0..1000 and attempt 1 gives 2000 plus
// 0..1000; attempt 2 reaches the 4000 cap, which cuts off its jitter.
bool Pacer::after_failure(uint32_t attempt, int32_t retry_after_s, std::chrono::milliseconds budget) {
    const int64_t cap = policy_.max_backoff.count();
    const int64_t first = policy_.first_backoff.count();
    int64_t step = first;
    for (uint32_t i = 0; i < attempt && step < cap; ++i) step *= 2;  // no shift overflow for large attempts
    int64_t delay = std::min(step + random_(policy_.jitter.count()), cap);
    if (retry_after_s > 0) {
        if (retry_after_s > policy_.max_retry_after.count()) {
            LOG_HTTP(INFO) << "the server asks to wait " << retry_after_s << " s: not waiting";
            return false;
        }
        // Widened before multiplying, since the milliseconds may not fit in 32 bits. The result
        // may exceed max_backoff: 10 s waits 10000 ms despite a cap of 4000.
        const int64_t asked = int64_t{retry_after_s} * 1000;
        if (asked > budget.count()) return false;
        delay = std::max(delay, asked);
    }
    // A short budget trims our own back-off and still allows the retry; only a Retry-After beyond
    // it refuses.
    delay_ms.store(static_cast<int32_t>(std::min<int64_t>(delay, budget.count())));
    return true;
}

void Pacer::raise_baseline() {
    const int32_t step = static_cast<int32_t>(policy_.baseline_step.count());
    const int32_t max = static_cast<int32_t>(policy_.max_baseline.count());
    int32_t current = baseline_ms.load();
    int32_t next;
    do {
        next = std::min(current + step, max);
    } while (!baseline_ms.compare_exchange_weak(current, next));
    LOG_HTTP(INFO) << "Sleep baseline now " << next;
}

ConnectionResult Pacer::call(const std::function<ConnectionResult()>& remote_call) {
    if (call_depth > 0) return remote_call();  // the outer call retries and waits
    const CallDepth depth;
    ConnectionResult result;
    const int32_t tries = std::max(policy_.max_attempts, 1);
    for (int32_t attempt = 0; attempt < tries; ++attempt) {
        before_call();
        result = remote_call();
        if (result.ok()) {
            after_success();
            return result;
        }
        // The last try leaves here, before after_failure, so it stores no new delay.
        if (!policy_.retryable(result) || attempt + 1 == tries) break;
        LOG_HTTP(INFO) << "retrying after " << result.describe();
        if (!after_failure(static_cast<uint32_t>(attempt), result.retry_after_s)) break;
        // Starts with the second failure, so under the default three tries one call raises the
        // baseline at most once.
        if (attempt + 1 >= 2) raise_baseline();
    }
    return result;
}

}  // namespace orvo
