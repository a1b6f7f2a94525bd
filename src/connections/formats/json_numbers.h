// Numbers in the services' JSON replies: a size, a length, a count or a time is taken only when the reply
// holds a whole number that fits. A negative size, a fraction ("1.5") or a number past 64 bits ("1e300")
// is refused rather than cast (a cast of such a double is undefined, and a negative size would show as
// 2^64 - n bytes).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace orvo {

// A whole number of the reply: an integer, or a double whose value is whole and within 64 bits. nullopt for
// anything else (a string, a fraction, an infinity, a number out of range).
std::optional<int64_t> json_integer(const nlohmann::json& v);

// The same, and not negative: a size, a count, an offset, a number of seconds to come.
std::optional<int64_t> json_count(const nlohmann::json& v);

// json_count's value, else a nlohmann::json::out_of_range naming what ("size") and the value: for a
// converter whose callers take a reply that throws for one that is not well formed.
int64_t json_count_or_throw(const nlohmann::json& v, const char* what);

}  // namespace orvo
