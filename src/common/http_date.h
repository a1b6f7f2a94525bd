// HTTP dates (RFC 9110): the IMF-fixdate that servers send in Last-Modified, Date and WebDAV's
// getlastmodified ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 and asctime forms a recipient
// must still read, and the delta-seconds or date of a Retry-After header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// Seconds since 1970 UTC, or nullopt when the text is none of the three forms (or names an impossible day).
std::optional<int64_t> parse_http_date(std::string_view text);
// The IMF-fixdate of the time.
std::string format_http_date(int64_t seconds);
// A Retry-After value as seconds to wait from now: delta-seconds, or a date (0 when it has passed);
// nullopt when it is neither.
std::optional<int64_t> parse_retry_after(std::string_view text, int64_t now);

}  // namespace orvo
