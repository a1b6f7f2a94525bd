// The multipart/form-data upload body of Box and Cloud Drive: a part holding JSON (Box: "attributes",
// Cloud Drive: "metadata"), then the file part with the content (the services read the JSON before the
// content, and Box refuses the other order), lines ended by CRLF, sent as head, content and tail so the
// content can stream from the cache file:
//   "--B\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n" J
//   "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"N\"\r\nContent-Type: T\r\n\r\n"  C
//   "\r\n--B--\r\n"
// A double quote, CR or LF in the file name is percent-encoded (as browsers do), so a name cannot end its
// header line or its quoted text. The JSON is compact, keys in ascending order; a text that is not UTF-8
// makes dump() throw nlohmann::json::type_error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvo {

// The fixed boundary of the form-data and multipart/related bodies this system sends.
inline constexpr const char* kFormBoundary = "====hhEoslafUrHlflxMft1dBAGoewDwjrq3Kuoa";

inline std::string form_data_quoted(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

inline std::string form_data_head(const std::string& part, const std::string& filename,
                                  const std::string& content_type) {
    return std::string("--") + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" +
           form_data_quoted(part) + "\"; filename=\"" + form_data_quoted(filename) +
           "\"\r\nContent-Type: " + content_type + "\r\n\r\n";
}

// The JSON part, then the file part's head: all that comes before the content.
inline std::string form_data_json_then_file(const std::string& json_part, const nlohmann::json& json,
                                            const std::string& file_part, const std::string& filename,
                                            const std::string& content_type) {
    return std::string("--") + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" +
           form_data_quoted(json_part) + "\"\r\n\r\n" + json.dump() + "\r\n" +
           form_data_head(file_part, filename, content_type);
}

// What follows the content: the closing boundary.
inline std::string form_data_end() { return std::string("\r\n--") + kFormBoundary + "--\r\n"; }

inline std::string form_data_content_type() {
    return std::string("multipart/form-data; boundary=\"") + kFormBoundary + "\"";
}

}  // namespace orvo
