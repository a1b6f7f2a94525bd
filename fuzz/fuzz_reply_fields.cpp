// libFuzzer target: the fields of replies read as text: HTTP dates, ISO 8601 times, Content-Range, decimal
// sizes, Retry-After, XML booleans. Each is read or refused without a fault; a date read is one the
// calendar has (it writes back as the same time), a range start or a size is not negative.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/helpers.h"
#include "common/http_date.h"
#include "connections/formats/decimal.h"
#include "connections/formats/xml_helpers.h"
#include "connections/http/http_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto t = orvo::parse_http_date(text)) {
        if (*t < 0 || orvo::parse_http_date(orvo::format_http_date(*t)) != *t) std::abort();
    }
    if (const int32_t t = orvo::parse_iso8601_time(text); t != orvo::kBadTime) {
        (void)orvo::format_iso8601(t);
    }
    if (orvo::content_range_start(text) < -1) std::abort();
    if (const auto n = orvo::parse_decimal(text); n && *n < 0) std::abort();
    (void)orvo::parse_retry_after(text, 1'700'000'000);
    (void)orvo::retry_after_seconds(text);
    (void)orvo::xml_boolean(text);
    return 0;
}
