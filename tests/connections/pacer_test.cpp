// The retry policy and the pacer, on a counted clock: which failures are retried, how long each wait is,
// Retry-After, the baseline, and that the last failure comes back with its cause.
#include "connections/pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvo {
namespace {

struct CountedPacer {
    std::vector<int32_t> pauses;
    Pacer pacer{RetryPolicy{}, [this](int32_t ms) { pauses.push_back(ms); },
                [](int64_t) { return int64_t{0}; }};
};

TEST(RetryPolicy, WhatIsRetried) {
    RetryPolicy policy;
    policy.transport_codes = {7, 28};
    const std::pair<ConnectionResult, bool> cases[] = {
        {ConnectionResult::from_status(429, ""), true},
        {ConnectionResult::from_status(503, ""), true},
        {ConnectionResult::from_status(501, ""), false},  // server error outside the list
        {ConnectionResult::from_status(404, ""), false},
        {ConnectionResult::from_status(403, ""), false},
        {ConnectionResult::from_status(423, ""), false},
        {ConnectionResult::from_transport(7, "refused"), true},
        {ConnectionResult::from_transport(60, "certificate"), false},
        {ConnectionResult(ConnectionResult::RATE_LIMITED), true},  // a backend's own rate limit
        {ConnectionResult(ConnectionResult::CANCELLED), false},
        {ConnectionResultNotSupported(), false},
        {ConnectionResultSuccess(), false},
    };
    for (const auto& [result, retried] : cases)
        EXPECT_EQ(policy.retryable(result), retried) << result.describe();
    EXPECT_TRUE(RetryPolicy{}.retryable(ConnectionResult::from_transport(60, "")));  // empty list: every code
}

TEST(Pacer, BackoffDoublesUpToItsCapAndRetryAfterWins) {
    CountedPacer c;
    const std::pair<uint32_t, int32_t> steps[] = {{0, 1000}, {1, 2000}, {2, 4000}, {9, 4000}, {1000, 4000}};
    for (auto [attempt, want] : steps) {
        c.pacer.after_failure(attempt);
        EXPECT_EQ(c.pacer.delay_ms.load(), want) << attempt;
    }
    c.pacer.after_failure(0, 30);
    EXPECT_EQ(c.pacer.delay_ms.load(), 30'000);
    // A server asking for longer than the policy's longest wait, or a wait past the caller's budget, is not
    // waited for: the caller gives up and the delay stays as it was.
    EXPECT_FALSE(c.pacer.after_failure(0, 1'000'000));
    EXPECT_FALSE(c.pacer.after_failure(0, 31));
    EXPECT_FALSE(c.pacer.after_failure(0, 5, std::chrono::milliseconds(4000)));
    EXPECT_EQ(c.pacer.delay_ms.load(), 30'000);
    EXPECT_TRUE(
        c.pacer.after_failure(5, 0, std::chrono::milliseconds(1500)));  // the back-off fits the budget
    EXPECT_EQ(c.pacer.delay_ms.load(), 1500);
    EXPECT_TRUE(c.pacer.after_failure(0, 30));
    EXPECT_EQ(c.pacer.delay_ms.load(), 30'000);
    c.pacer.before_call();
    EXPECT_EQ(c.pauses, std::vector<int32_t>{30'000});
    c.pacer.after_success();
    EXPECT_EQ(c.pacer.delay_ms.load(), 0);
    for (int i = 0; i < 100; ++i) c.pacer.raise_baseline();
    EXPECT_EQ(c.pacer.baseline_ms.load(), 2000);
    c.pacer.after_success();
    EXPECT_EQ(c.pacer.delay_ms.load(), 2000);
}

TEST(Pacer, CallRetriesWhatThePolicySaysAndKeepsTheCause) {
    struct Case {
        const char* what;
        std::vector<ConnectionResult> answers;
        int calls;
        int32_t code;
        std::vector<int32_t> pauses;
    };
    const std::vector<Case> cases = {
        {"success at once", {ConnectionResultSuccess()}, 1, ConnectionResult::SUCCESS, {}},
        {"retried then success",
         {ConnectionResult::from_status(503, "busy"), ConnectionResultSuccess()},
         2,
         ConnectionResult::SUCCESS,
         {1000}},
        {"permanent failure is not retried",
         {ConnectionResult::from_status(404, "gone")},
         1,
         ConnectionResult::NOT_FOUND,
         {}},
        {"gives up after three tries",
         {ConnectionResult::from_transport(7, "a"), ConnectionResult::from_transport(7, "b"),
          ConnectionResult::from_transport(7, "c"), ConnectionResultSuccess()},
         3,
         ConnectionResult::TRANSPORT_ERROR,
         {1000, 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CountedPacer p;
        int calls = 0;
        ConnectionResult r = p.pacer.call([&] { return c.answers[static_cast<size_t>(calls++)]; });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(r.code, c.code);
        if (c.calls == 3) {
            EXPECT_EQ(r.message, "c");
        }
        EXPECT_EQ(p.pauses, c.pauses);
    }
}

// Retry-After over the cap ends the call at once; a call inside a call is tried once, so the waits of the two
// never add up.
TEST(Pacer, RetryAfterIsBoundedAndCallsDoNotNest) {
    auto limited = [](int32_t seconds) {
        ConnectionResult r = ConnectionResult::from_status(429, "slow down");
        r.retry_after_s = seconds;
        return r;
    };
    {
        CountedPacer p;
        int calls = 0;
        ConnectionResult r = p.pacer.call([&] {
            ++calls;
            return limited(999'999);
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(r.code, ConnectionResult::RATE_LIMITED);
        EXPECT_TRUE(p.pauses.empty());
        EXPECT_EQ(p.pacer.delay_ms.load(), 0);
    }
    {
        CountedPacer p;
        int inner = 0;
        ConnectionResult r = p.pacer.call([&] {
            return p.pacer.call([&] {
                ++inner;
                return limited(2);
            });
        });
        EXPECT_EQ(inner, 3);  // the outer call's three tries, one each
        EXPECT_EQ(r.code, ConnectionResult::RATE_LIMITED);
        EXPECT_EQ(p.pauses, (std::vector<int32_t>{2000, 2000}));
    }
}

}  // namespace
}  // namespace orvo
