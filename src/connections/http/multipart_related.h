// The multipart/related upload body of the Google APIs (Drive and Cloud Storage): a JSON metadata part and a
// media part, sent as head, content and tail so the content can stream from the cache file. The first form
// ends its lines with a line feed alone and gives the media part no headers:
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

// The same body as RFC 2046 writes it, lines ended by CRLF, the media part with its own Content-Type:
//   "--B\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" M "\r\n--B\r\nContent-Type: T\r\n\r\n"  C
//   "\r\n--B--\r\n"
inline std::string multipart_related_crlf_head(const std::string& boundary, const nlohmann::json& metadata,
                                               const std::string& media_type) {
    return "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadata.dump() +
           "\r\n--" + boundary + "\r\nContent-Type: " + media_type + "\r\n\r\n";
}

inline std::string multipart_related_crlf_tail(const std::string& boundary) {
    return "\r\n--" + boundary + "--\r\n";
}

}  // namespace orvo
