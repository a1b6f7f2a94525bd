// The nesting bound of JSON answers (see json_nesting.h).
#include "connections/formats/json_nesting.h"

namespace orvo {

// Counts open brackets in a single pass over the raw characters, with no parsing and no recursion,
// so deep text costs no stack. json_too_deep runs that count only on text that starts like an
// array or object. Nothing here checks that the JSON is valid.
size_t json_nesting(std::string_view text, size_t limit) {
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            // With limit 2, "[[[[" stops at the third bracket and returns 3, which is enough for
            // json_too_deep's comparison.
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

bool json_too_deep(std::string_view text, size_t limit) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || (text[start] != '[' && text[start] != '{')) return false;
    return json_nesting(text.substr(start), limit) > limit;
}

}  // namespace orvo
