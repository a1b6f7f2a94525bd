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
    c.pacer.after_failure(0, 1'000'000);
    EXPECT_EQ(c.pacer.delay_ms.load(), 3'600'000);  // cut to the policy's longest wait
    c.pacer.before_call();
    EXPECT_EQ(c.pauses, std::vector<int32_t>{3'600'000});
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

}  // namespace
}  // namespace orvo
