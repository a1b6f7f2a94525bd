// The multipart/related upload body of the Google APIs (Drive and Cloud Storage): a JSON metadata part and a
// media part, lines ended by a line feed alone, sent as head, content and tail so the content can stream
// from the cache file:
//   "--B\nContent-Type: application/json; charset=UTF-8\n\n" M "\n\n--B\n\n"  C  "\n--B--"
// The metadata JSON is compact, keys in ascending order, non-ASCII text unescaped; a text that is not UTF-8
// makes dump() throw nlohmann::json::type_error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvo {

inline std::string multipart_related_head(const std::string& boundary, const nlohmann::json& metadata) {
    return "--" + boundary + "\nContent-Type: application/json; charset=UTF-8\n\n" + metadata.dump() +
           "\n\n--" + boundary + "\n\n";
}

inline std::string multipart_related_tail(const std::string& boundary) { return "\n--" + boundary + "--"; }

}  // namespace orvo
