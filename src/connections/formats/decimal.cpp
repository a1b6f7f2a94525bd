// Decimal numbers of the services' replies (see decimal.h).
#include "connections/formats/decimal.h"

#include <algorithm>
#include <charconv>
#include <climits>

namespace orvo {

std::optional<int64_t> parse_decimal(std::string_view text) {
    // from_chars takes a leading '-' and nothing else that is not a digit: refused here so that only
    // digits pass.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    int64_t n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, n, 10);
    if (error != std::errc() || stop != end) return std::nullopt;
    return n;
}

int32_t clamp_time(int64_t seconds) {
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, INT32_MAX));
}

}  // namespace orvo
