// Small readers of Google Drive's JSON replies that the backend's files share.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/helpers.h"
#include "common/records.h"
#include "connections/formats/decimal.h"

namespace orvo::gdrive {

// The reply as a JSON object; nullopt when it is not one.
inline std::optional<nlohmann::json> parse_object(const std::string& body) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// A member's text; "" when it is absent or not a string.
inline std::string string_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether a page of a files listing may leave items out: Drive says so with "incompleteSearch" (a search
// across several corpora it did not finish). A page that says so, or says it in other words than a boolean,
// cannot be taken for the folder's items.
inline bool incomplete_search(const nlohmann::json& page) {
    auto it = page.find("incompleteSearch");
    return it != page.end() && !(it->is_boolean() && !it->get<bool>());
}

// An id that can stand inside a query's quotes.
inline bool quotable(const std::string& id) {
    return id.find('\'') == std::string::npos && id.find('\\') == std::string::npos;
}

// A folder of the drive's own making (a shared drive, "Shared with Me"...), dated now.
inline RepoObject virtual_folder(const std::string& name, const std::string& id, int32_t permissions) {
    RepoObject o;
    o.name = name;
    o.id = id;
    o.isdir = 1;
    o.permissions = permissions;
    o.mtime = clamp_time(now_seconds());
    return o;
}

}  // namespace orvo::gdrive
