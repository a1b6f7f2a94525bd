// Unicode simple case folding by ICU (see case_fold.h).
#include "common/case_fold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace orvo {

std::string fold_case(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {  // not UTF-8: the bytes stay
            out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            continue;
        }
        const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        uint8_t buf[U8_MAX_LENGTH];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(buf, n, U8_MAX_LENGTH, folded, error);
        if (error)  // a fold that cannot be written (never for a valid character): the bytes stay
            out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        else
            out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace orvo
