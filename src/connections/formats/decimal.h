// Numbers in the services' replies: sizes, lengths, times and counts written as decimal text, and times
// brought into the 32-bit range of a listing entry. Every backend reads them through these, so that one
// rule holds for what a reply may say.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvo {

// The whole text as an unsigned decimal number: digits only (no sign, no blanks, no other characters, not
// empty), at most INT64_MAX. nullopt for anything else.
std::optional<int64_t> parse_decimal(std::string_view text);

// Seconds as the 32-bit time of an entry: a time before 1970 is 0, one past 2038 the last second.
int32_t clamp_time(int64_t seconds);

}  // namespace orvo
