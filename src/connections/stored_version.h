// The version a replacement or a deletion was based on, compared with what the service holds just before
// the write: the check of backends whose service has no conditional request (or one a server may ignore).
// What is left is the window between the look and the write: another client's save that lands in it is
// replaced or deleted as before.
//
// The version the drive saw is the tag of its row (RepoObject::etag), which a listing fills and a local edit
// leaves as it is (the row's size and time are the local file's by then). A service without a tag of its own
// lists one made of the file's size and time (size_time_tag).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/records.h"

namespace orvo {

// A version tag as compared: without a weak mark ("W/") and without its quotes.
std::string bare_version_tag(const std::string& tag);

// The version tag of a file on a service that has none: its size and time as listed. Another save shows in
// it unless it keeps both (to the listing's precision).
std::string size_time_tag(int64_t size, int64_t mtime);

// Whether `now`, as the service holds the file now, is the version `base` describes: the same tag. A base
// without a tag (a file this drive uploaded whose answer gave none, not listed since) names no version: any
// is taken as it, and the change goes without a condition.
bool same_stored_version(const RepoObject& base, const RepoObject& now);

// The result of that check: SUCCESS when the service still holds base's version, NOT_FOUND when the file is
// gone (now is nullopt), CHANGED_ON_SERVER otherwise. A failed look (lookup not ok) is passed on as it is.
ConnectionResult stored_version_result(const std::string& path, const RepoObject& base,
                                       const ConnectionResult& lookup, const std::optional<RepoObject>& now);

}  // namespace orvo
