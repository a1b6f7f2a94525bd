// The two value records that cross between the backends and the drive core: RepoObject, the metadata of one
// file or folder (one row of FILES, LOCAL and REMOTE), and ConnectionResult, what every remote operation
// returns. Both are plain values copied by value.
#pragma once

#include <cstdint>
#include <string>

namespace orvo {

struct RepoObject {
    std::string name;          // last component of path
    std::string id;            // the service's id; "__cvtemp__" + 10 hex chars until the upload returns one
    std::string parent_id;     // id of the folder holding the entry
    std::string download_url;  // direct download address (OneDrive only); memory only
    std::string etag;
    int32_t mtime = 0;         // seconds since 1970 UTC
    int32_t atime = 0;         // memory only
    int64_t size = 0;
    int32_t isdir = 0;
    int32_t symlink = 0;
    int32_t deleted = 0;
    int32_t sync_state = 0;    // 0 normal, 1 kept offline
    int32_t permissions = 0;   // POSIX mode bits
    std::string operation;     // pending queued change, empty when none
    int64_t dirty = 0;         // 0 clean, -1 failed for good, else time of the last local change
    int64_t last_poll = 0;     // folders: time the listing was last fetched
    std::string cache_file;    // name in the cache directory; longer than 20 chars: a link file's content
    int64_t cached_size = 0;   // bytes held by the cache file from offset 0
    std::string path;          // full drive path, the key of the tables

    // Moves leave the source's strings empty and copy the numbers.
    RepoObject() = default;
    RepoObject(const RepoObject&) = default;
    RepoObject& operator=(const RepoObject&) = default;
    RepoObject(RepoObject&& other) noexcept;
    RepoObject& operator=(RepoObject&& other) noexcept;
    ~RepoObject() = default;

    bool operator==(const RepoObject&) const = default;
};

class ConnectionResult {
public:
    enum ResultCode : int32_t {
        FAILED = 0,
        TRANSPORT_ERROR = 1,  // no HTTP reply (transport pseudo-status 600)
        CONFLICT = 2,         // 409, 412
        CANCELLED = 3,        // an upload's cancel flag was set
        NOT_FOUND = 4,        // 404
        LOCKED = 5,           // 423
        RATE_LIMITED = 6,     // 429
        FORBIDDEN = 8,        // 403
        SERVER_ERROR = 9,     // 500..599
        SUCCESS = 10,
    };

    ConnectionResult() = default;
    explicit ConnectionResult(RepoObject object) : object(std::move(object)), code(SUCCESS) {}
    ConnectionResult(ResultCode code) : code(code) {}  // NOLINT: implicit from a code is intended
    explicit ConnectionResult(int http_status) : code(code_for_status(http_status)) {}
    ConnectionResult(const ConnectionResult&) = default;
    ConnectionResult& operator=(const ConnectionResult&) = default;
    ConnectionResult(ConnectionResult&&) = default;
    ConnectionResult& operator=(ConnectionResult&&) = default;
    virtual ~ConnectionResult() = default;

    void set_object(RepoObject o) {
        object = std::move(o);
        code = SUCCESS;
    }
    bool ok() const { return code == SUCCESS; }

    // Maps an HTTP status (or the transport's 600) to a result code.
    static int32_t code_for_status(int status);

    RepoObject object;
    int32_t code = FAILED;
};

class ConnectionResultSuccess : public ConnectionResult {
public:
    ConnectionResultSuccess() : ConnectionResult(SUCCESS) {}
};

class ConnectionResultError : public ConnectionResult {
public:
    ConnectionResultError() : ConnectionResult(FAILED) {}
    explicit ConnectionResultError(int http_status) : ConnectionResult(http_status) {}
};

}  // namespace orvo
