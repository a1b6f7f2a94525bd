// The nesting bound of the JSON answers a backend parses. The parser copes with any depth, but code that
// walks a value recursively (serialising it, comparing it) runs out of stack on a hostile answer nested a
// hundred thousand deep, so the transport refuses such an answer before anyone parses it. No service's
// answer nests deeper than a few dozen levels; XML answers are bounded by the XML parser (100 levels).
#pragma once

#include <cstddef>
#include <string_view>

namespace orvo {

inline constexpr size_t kMaxJsonNesting = 256;

// How deep the arrays and objects of a JSON text nest (brackets inside strings do not count); stops
// counting once past limit.
size_t json_nesting(std::string_view text, size_t limit = kMaxJsonNesting);

// True when the text starts (after white space) like a JSON array or object and nests deeper than limit.
bool json_too_deep(std::string_view text, size_t limit = kMaxJsonNesting);

}  // namespace orvo
