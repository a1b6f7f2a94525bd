// RepoObject moves and the HTTP-status-to-result-code mapping.
#include "common/records.h"

namespace orvo {

RepoObject::RepoObject(RepoObject&& o) noexcept { *this = std::move(o); }

RepoObject& RepoObject::operator=(RepoObject&& o) noexcept {
    if (this == &o) return *this;
    auto take = [](std::string& dst, std::string& src) {
        dst = std::move(src);
        src.clear();  // a moved-from string is unspecified; callers rely on it being empty
    };
    take(name, o.name);
    take(id, o.id);
    take(parent_id, o.parent_id);
    take(download_url, o.download_url);
    take(etag, o.etag);
    take(operation, o.operation);
    take(cache_file, o.cache_file);
    take(path, o.path);
    mtime = o.mtime;
    atime = o.atime;
    size = o.size;
    isdir = o.isdir;
    symlink = o.symlink;
    deleted = o.deleted;
    sync_state = o.sync_state;
    permissions = o.permissions;
    dirty = o.dirty;
    last_poll = o.last_poll;
    cached_size = o.cached_size;
    return *this;
}

int32_t ConnectionResult::code_for_status(int status) {
    if (status < 299) return SUCCESS;
    switch (status) {
        case 403: return FORBIDDEN;
        case 404: return NOT_FOUND;
        case 409:
        case 412: return CONFLICT;
        case 423: return LOCKED;
        case 429: return RATE_LIMITED;
        case 600: return TRANSPORT_ERROR;
        default: break;
    }
    if (status >= 500 && status <= 599) return SERVER_ERROR;
    return FAILED;
}

}  // namespace orvo
