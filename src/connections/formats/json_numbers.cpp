// Whole numbers of the services' JSON replies (json_numbers.h).
#include "connections/formats/json_numbers.h"

#include <cmath>

namespace orvo {

// Turns a JSON number into an int64_t without a lossy cast, by how the parser stored it: unsigned,
// signed or floating. json_count adds the refusal of negatives, and json_count_or_throw turns that
// refusal into an exception.
std::optional<int64_t> json_integer(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const uint64_t n = v.get<uint64_t>();
        if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    // is_number_integer also holds for unsigned values, so those had to be range-checked and
    // returned above.
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // [-2^63, 2^63): every whole double there converts exactly.
        if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0)
            return std::nullopt;
        // 3.0 arrives here and gives 3; 1.5 differs from its floor and was refused.
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<int64_t> json_count(const nlohmann::json& v) {
    const auto n = json_integer(v);
    if (!n || *n < 0) return std::nullopt;
    return n;
}

int64_t json_count_or_throw(const nlohmann::json& v, const char* what) {
    if (const auto n = json_count(v)) return *n;
    throw nlohmann::json::out_of_range::create(406, std::string(what) + " is no count: " + v.dump(), &v);
}

}  // namespace orvo
