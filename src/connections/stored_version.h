// The version a replacement or a deletion was based on, compared with what the service holds just before
// the write: the check of backends whose service has no conditional request (or one a server may ignore).
// What is left is the window between the look and the write: another client's save that lands in it is
// replaced or deleted as before.
#pragma once

#include <optional>
#include <string>

#include "common/records.h"

namespace orvo {

// A version tag as compared: without a weak mark ("W/") and without its quotes.
std::string bare_version_tag(const std::string& tag);

// How a service's listing tells one version of a file from another.
struct VersionRule {
    // The service stamps a file with the time it stored it (preserves_mtime clear): a time listed up to
    // this many seconds after the one the drive recorded is the same version (the drive's own listings
    // take it so too); otherwise the times must agree exactly.
    bool stamps_times = false;
    int32_t stamp_tolerance_s = 30;
    // The service gives a file a new id with every version (B2's file ids): ids are compared too.
    bool new_id_per_version = false;
};

// Whether `now`, as the service lists the file now, is the version `base` describes: the same tag where both
// carry one; else the same id (where ids change with versions), size and time. A base that carries neither
// tag nor time (never listed) is taken as the version there.
bool same_stored_version(const RepoObject& base, const RepoObject& now, const VersionRule& rule);

// The result of that check: SUCCESS when the service still holds base's version, NOT_FOUND when the file is
// gone (now is nullopt), CHANGED_ON_SERVER otherwise. A failed look (lookup not ok) is passed on as it is.
ConnectionResult stored_version_result(const std::string& path, const RepoObject& base,
                                       const ConnectionResult& lookup, const std::optional<RepoObject>& now,
                                       const VersionRule& rule);

}  // namespace orvo
