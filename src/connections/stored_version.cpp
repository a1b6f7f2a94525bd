#include "connections/stored_version.h"

#include <cstdlib>

#include "common/log.h"

namespace orvo {

std::string bare_version_tag(const std::string& tag) {
    std::string t = tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

bool same_stored_version(const RepoObject& base, const RepoObject& now, const VersionRule& rule) {
    const std::string was = bare_version_tag(base.etag);
    const std::string is = bare_version_tag(now.etag);
    if (!was.empty() && !is.empty()) return was == is;
    if (rule.new_id_per_version && !base.id.empty() && !now.id.empty() && base.id != now.id) return false;
    if (base.mtime == 0 && was.empty()) return true;
    if (now.size != base.size) return false;
    if (base.mtime == 0) return true;
    if (rule.stamps_times) return now.mtime <= static_cast<int64_t>(base.mtime) + rule.stamp_tolerance_s;
    return now.mtime == base.mtime;
}

ConnectionResult stored_version_result(const std::string& path, const RepoObject& base,
                                       const ConnectionResult& lookup, const std::optional<RepoObject>& now,
                                       const VersionRule& rule) {
    if (!lookup.ok()) return lookup;
    if (!now) return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is no longer on the server");
    if (same_stored_version(base, *now, rule)) return ConnectionResultSuccess();
    LOG_HTTP(WARNING) << path << " changed on the server: " << base.size << " bytes at " << base.mtime
                      << (base.etag.empty() ? "" : " tagged " + base.etag) << " seen, " << now->size
                      << " bytes at " << now->mtime << (now->etag.empty() ? "" : " tagged " + now->etag)
                      << " held now";
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the version the drive saw on the server");
}

}  // namespace orvo
