/*
 * Decides whether a write may go ahead by reducing the tag seen earlier and the tag held now to a
 * bare form and comparing them as text.
 */
#include "connections/stored_version.h"

#include "common/log.h"

namespace orvo {

std::string bare_version_tag(const std::string& tag) {
    std::string t = tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag;
    // W/"abc" and "abc" both become abc. The length check keeps a lone quote, which is both front
    // and back, from being cut as a pair.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
}

std::string size_time_tag(int64_t size, int64_t mtime) {
    return std::to_string(size) + "@" + std::to_string(mtime);
}

bool same_stored_version(const RepoObject& base, const RepoObject& now) {
    const std::string was = bare_version_tag(base.etag);
    const std::string is = bare_version_tag(now.etag);
    return was.empty() || is.empty() || was == is;
}

ConnectionResult stored_version_result(const std::string& path, const RepoObject& base,
                                       const ConnectionResult& lookup, const std::optional<RepoObject>& now) {
    // This comes before the test of now: a failed lookup can leave now empty too, and would
    // otherwise be reported as a file that is gone.
    if (!lookup.ok()) return lookup;
    if (!now) return ConnectionResult(ConnectionResult::NOT_FOUND, path + " is no longer on the server");
    if (same_stored_version(base, *now)) return ConnectionResultSuccess();
    LOG_HTTP(WARNING) << path << " changed on the server: version " << base.etag << " seen, " << now->etag
                      << " held now";
    return ConnectionResult(ConnectionResult::CHANGED_ON_SERVER,
                            path + " is no longer the version " + base.etag + " on the server");
}

}  // namespace orvo
