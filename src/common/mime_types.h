// The fixed extension-to-MIME-type table that uploads use to label their content. Keys are lower-case
// extensions with their dot (".pdf"); lookups are exact and case-sensitive.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

extern const std::map<std::string, std::string, std::less<>> mime_types;

// The type for the text from the last '.' of name (dot included); nullopt when there is no dot or no entry.
std::optional<std::string> mime_type_for(std::string_view name);

}  // namespace orvo
