// Staged upload names.
#include "connections/staged_upload.h"

#include <algorithm>

#include "common/helpers.h"

namespace orvo {

namespace {

constexpr std::string_view kStagedSuffix = ".orvo-part";
constexpr size_t kTagLength = 10;
constexpr size_t kMaxName = 255;

}  // namespace

bool is_staged_upload_tag(std::string_view s) {
    return s.size() == kTagLength && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

std::string staged_upload_name(std::string_view name, std::string_view tag) {
    // With a ten-character tag this leaves 255 - 2 - 10 - 10 = 233 bytes for the name; the 2 are
    // the dots.
    const size_t room = kMaxName - 2 - tag.size() - kStagedSuffix.size();
    std::string out = ".";
    out += name.substr(0, std::min(name.size(), room));
    out += '.';
    out += tag;
    out += kStagedSuffix;
    return out;
}

bool is_staged_upload_name(std::string_view name) {
    // The minimum of 22 bytes leaves at least 12 once the suffix is off, so the index of the dot
    // before the tag is never below 1.
    if (name.size() < 2 + kTagLength + kStagedSuffix.size() || name.front() != '.' ||
        !name.ends_with(kStagedSuffix))
        return false;
    name.remove_suffix(kStagedSuffix.size());
    return name[name.size() - kTagLength - 1] == '.' &&
           is_staged_upload_tag(name.substr(name.size() - kTagLength));
}

std::string staged_upload_tag(std::string_view cache_file) {
    // Without a slash, find_last_of gives npos, and adding 1 wraps to 0: the whole string is the
    // base name.
    const std::string_view base = cache_file.substr(cache_file.find_last_of('/') + 1);
    // A random tag differs from call to call, so only a cache-file tag leads a later attempt back
    // to the same staged name.
    return is_staged_upload_tag(base) ? std::string(base) : random_hex_string(kTagLength);
}

}  // namespace orvo
