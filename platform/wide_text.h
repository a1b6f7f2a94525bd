// Small helpers for the UTF-16 names of the Windows stand-ins: ASCII case folding and comparison (object,
// registry and device names ignore ASCII case), and decimal and ASCII text as UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::platform {

constexpr char16_t ascii_lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

inline std::u16string fold_ascii(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

inline bool starts_with_ascii_ci(std::u16string_view s, std::u16string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
    return true;
}

inline bool equal_ascii_ci(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && starts_with_ascii_ci(a, b);
}

// ASCII (or Latin-1) text as UTF-16, one unit per byte.
inline std::u16string widen_ascii(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// UTF-8 <-> UTF-16; each ill-formed sequence or unpaired surrogate becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);
bool is_valid_utf8(std::string_view s);

inline std::u16string decimal_u16(uint64_t n) { return widen_ascii(std::to_string(n)); }

}  // namespace orvo::platform
