// Retry policy and pacer: which failures of a backend are worth another try, how often and how long to wait
// (RetryPolicy, plain data each backend sets), and the one Pacer every remote call goes through: a delay
// before each call, exponential back-off with jitter after a retryable failure (a server's Retry-After wins
// when it asks for longer), a slowly rising baseline while failures persist, and back to the baseline after
// a success.
//
// Waits are bounded and never nest: a server that asks for a wait longer than max_retry_after is not waited
// for (the call fails as rate limited at once, and the shared delay keeps its value), a caller may bound the
// wait further by its own deadline, and a call made while another call of this thread is being retried tries
// once (the outer call does the retrying and the waiting).
//
// Thread-safe: the delays are atomics shared by every thread that talks to the service; a lost update only
// changes the length of one wait. The pacer never holds a lock while it sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>

#include "common/records.h"

namespace orvo {

struct RetryPolicy {
    // HTTP statuses worth another try (a rate-limited or a server error result carries them).
    std::set<int32_t> statuses{429, 500, 502, 503, 504};
    // Transport codes worth another try (libcurl's CURLcode values, or a backend library's numbers);
    // empty: every transport failure is.
    std::set<int32_t> transport_codes;
    int32_t max_attempts = 3;                       // tries in all, the first included
    std::chrono::milliseconds first_backoff{1000};  // doubled per attempt
    std::chrono::milliseconds max_backoff{4000};
    std::chrono::milliseconds jitter{1000};       // 0..jitter added to each back-off
    std::chrono::milliseconds baseline_step{50};  // added to the baseline while failures persist
    std::chrono::milliseconds max_baseline{2000};
    // The longest Retry-After waited for; a server asking for longer is not waited for at all.
    std::chrono::seconds max_retry_after{30};

    // Whether the failure is worth another try under this policy (never for success, a cancel, a refusal
    // or "not supported").
    bool retryable(const ConnectionResult& result) const;
};

class Pacer {
  public:
    // pause waits the given milliseconds (tests count instead of sleeping); random_ms(n) gives 0..n.
    using Pause = std::function<void(int32_t ms)>;
    using Random = std::function<int64_t(int64_t max)>;
    explicit Pacer(RetryPolicy policy = {}, Pause pause = {}, Random random = {});
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    void set_policy(const RetryPolicy& policy) { policy_ = policy; }
    const RetryPolicy& policy() const { return policy_; }
    void set_pause(Pause pause) { pause_ = std::move(pause); }

    // Waits the current delay (none while it is 0).
    void before_call();
    // After a failed attempt n (0 for the first): the delay becomes first_backoff * 2^n plus jitter, at
    // most max_backoff and at most budget; a Retry-After asking for longer wins. Answers false, and leaves
    // the delay as it was, when the server asks for more than max_retry_after or than budget: the caller
    // gives up instead of waiting.
    bool after_failure(uint32_t attempt, int32_t retry_after_s = 0,
                       std::chrono::milliseconds budget = std::chrono::milliseconds::max());
    // After a success: back to the baseline.
    void after_success() { delay_ms.store(baseline_ms.load()); }
    // Failures persist: the baseline rises by one step, up to max_baseline.
    void raise_baseline();

    // Runs one remote call under the policy: waits before each try, retries what the policy calls
    // retryable up to max_attempts tries in all, and returns the last result (with its cause). Inside
    // another call of this thread it tries once, without waiting.
    ConnectionResult call(const std::function<ConnectionResult()>& remote_call);

    std::atomic<int32_t> delay_ms{0};
    std::atomic<int32_t> baseline_ms{0};

  private:
    RetryPolicy policy_;
    Pause pause_;
    Random random_;
};

}  // namespace orvo
