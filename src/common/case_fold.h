// Names compared without regard to case, as the services that ignore case compare them: every letter of
// Unicode folds (simple case folding, one code point to one), not only ASCII.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// The name with every code point replaced by its simple case fold ("Über" and "über" give one key, as do
// "Σ", "σ" and "ς"). Bytes that are not UTF-8 are kept as they are.
std::string fold_case(std::string_view name);

}  // namespace orvo
