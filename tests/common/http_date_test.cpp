// HTTP dates: the three forms a recipient reads, impossible dates refused, the form we write, Retry-After.
#include "common/http_date.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

// Every accepted spelling goes through parse_http_date and must give the same Unix time for the
// same instant; a missing weekday, surrounding blanks and UTC in place of GMT are tolerated.
TEST(HttpDate, ReadsTheThreeForms) {
    const std::pair<const char*, int64_t> good[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},     {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},          {"06 Nov 1994 08:49:37 GMT", 784111777},
        {"  Wed, 29 Feb 2012 00:00:00 UTC ", 1330473600},
    };
    // A failed parse turns into -1, which equals none of the expected times, so it shows up as a
    // mismatch.
    for (auto [text, want] : good) EXPECT_EQ(parse_http_date(text).value_or(-1), want) << text;
    for (const char* bad :
         {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 32 Nov 1994 08:49:37 GMT",
          "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
          "Sun, 06 Nov 1994 08:49:37 GMT trailing",
          // days the calendar does not have, and fields with a sign
          "Sat, 29 Feb 2023 00:00:00 GMT", "Tue, 31 Apr 2024 00:00:00 GMT", "Sun, 06 Nov 1994 -1:49:37 GMT",
          "Sun, 06 Nov 1994 08:-4:37 GMT", "Sun, 06 Nov 1994 08:49:-7 GMT", "Sun Nov -6 08:49:37 1994"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;
}

TEST(HttpDate, WritesImfFixdateThatReadsBack) {
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The round trip covers the epoch itself, 29 February 2000 and the largest signed 32-bit time.
    // An empty result would not compare equal even to 0.
    for (int64_t t : {0LL, 951782400LL, 2147483647LL}) EXPECT_EQ(parse_http_date(format_http_date(t)), t);
}

TEST(HttpDate, RetryAfterIsSecondsOrADate) {
    // The current time is passed in, so the results don't depend on the clock: 08:50:37 less
    // 08:49:37 gives 60.
    const int64_t now = 784111777;
    EXPECT_EQ(parse_retry_after("120", now), 120);
    EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:50:37 GMT", now), 60);
    EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:00:00 GMT", now), 0);  // already passed
    EXPECT_FALSE(parse_retry_after("soon", now));
    EXPECT_FALSE(parse_retry_after("", now));
}

}  // namespace
}  // namespace orvo
