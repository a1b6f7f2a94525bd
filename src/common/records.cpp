// RepoObject moves, the HTTP-status-to-result-code mapping and the one result-to-errno mapping.
#include "common/records.h"

#include <cerrno>

namespace orvo {

// The members first take their defaults, then the move assignment fills them, so both moves share
// one field list.
RepoObject::RepoObject(RepoObject&& o) noexcept { *this = std::move(o); }

// The fields are moved by hand, unlike the defaulted copies and comparison. A field added to
// RepoObject must be added here too, or a move silently drops its value.
RepoObject& RepoObject::operator=(RepoObject&& o) noexcept {
    // Without this check a self-move would end with src.clear() wiping the object's own strings.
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
    // Status 0 also counts as success here, so a caller reporting a failure must go through
    // from_status, which corrects that.
    if (status < 299) return SUCCESS;
    switch (status) {
        case 403:
            return FORBIDDEN;
        case 404:
            return NOT_FOUND;
        case 409:
        case 412:
            return CONFLICT;
        case 423:
            return LOCKED;
        case 413:
            return TOO_LARGE;
        case 429:
            return RATE_LIMITED;
        case 507:
            return INSUFFICIENT_STORAGE;
        case 600:
            return TRANSPORT_ERROR;
        default:
            break;
    }
    // The switch runs first, so 507 has already returned INSUFFICIENT_STORAGE, while 503 reaches
    // this range and gives SERVER_ERROR. The pseudo-status 600 lies outside it and needs its own
    // case.
    if (status >= 500 && status <= 599) return SERVER_ERROR;
    return FAILED;
}

ConnectionResult ConnectionResult::from_status(int status, std::string message) {
    ConnectionResult r(status);
    // Only the code is overridden and http_status stays as given: status 200 with the message "bad
    // body" is described as "failed (HTTP 200): bad body".
    if (r.code == SUCCESS) r.code = FAILED;
    r.message = std::move(message);
    return r;
}

ConnectionResult ConnectionResult::from_transport(int transport_code, std::string message) {
    // Passing the enum value selects the constructor that leaves http_status at 0, so describe()
    // prints the transport code without an HTTP part.
    ConnectionResult r(TRANSPORT_ERROR, std::move(message));
    r.transport_code = transport_code;
    return r;
}

// Takes a plain integer because ConnectionResult stores its code as int32_t. A new ResultCode
// without a case here is logged as "unknown result".
const char* result_code_name(int32_t code) {
    switch (code) {
        case ConnectionResult::FAILED:
            return "failed";
        case ConnectionResult::TRANSPORT_ERROR:
            return "transport error";
        case ConnectionResult::CONFLICT:
            return "conflict";
        case ConnectionResult::CANCELLED:
            return "cancelled";
        case ConnectionResult::NOT_FOUND:
            return "not found";
        case ConnectionResult::LOCKED:
            return "locked";
        case ConnectionResult::RATE_LIMITED:
            return "rate limited";
        case ConnectionResult::INSUFFICIENT_STORAGE:
            return "insufficient storage";
        case ConnectionResult::FORBIDDEN:
            return "forbidden";
        case ConnectionResult::SERVER_ERROR:
            return "server error";
        case ConnectionResult::SUCCESS:
            return "success";
        case ConnectionResult::NOT_SUPPORTED:
            return "not supported";
        case ConnectionResult::CHANGED_ON_SERVER:
            return "changed on the server";
        case ConnectionResult::TOO_LARGE:
            return "too large";
        default:
            return "unknown result";
    }
}

std::string ConnectionResult::describe() const {
    std::string text = result_code_name(code);
    // 600 means that no HTTP reply came, so it is not printed as a status; the name "transport
    // error" already says so.
    if (http_status > 0 && http_status != 600) text += " (HTTP " + std::to_string(http_status) + ")";
    if (transport_code != 0) text += " (transport code " + std::to_string(transport_code) + ")";
    if (!message.empty()) text += ": " + message;
    return text;
}

// Only the code decides; the HTTP status and transport code are not consulted.
int result_errno(const ConnectionResult& result) {
    switch (result.code) {
        case ConnectionResult::SUCCESS:
            return 0;
        case ConnectionResult::NOT_FOUND:
            return -ENOENT;
        case ConnectionResult::CONFLICT:
            return -EEXIST;
        case ConnectionResult::FORBIDDEN:
            return -EACCES;
        case ConnectionResult::LOCKED:
            return -EBUSY;
        case ConnectionResult::NOT_SUPPORTED:
            return -ENOTSUP;
        case ConnectionResult::INSUFFICIENT_STORAGE:
            return -ENOSPC;
        case ConnectionResult::TOO_LARGE:
            return -EFBIG;
        // CHANGED_ON_SERVER ends here as well, so it yields -EIO where CONFLICT yields -EEXIST.
        default:
            return -EIO;
    }
}

}  // namespace orvo
