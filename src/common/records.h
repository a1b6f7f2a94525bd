// The two value records that cross between the backends and the drive core: RepoObject, the metadata of one
// file or folder (one row of FILES, LOCAL and REMOTE), and ConnectionResult, what every remote operation
// returns. Both are plain values copied by value.
//
// A failure travels as one value from libcurl (or libssh2, or a backend's own check) to errno: the result's
// kind (`code`), the HTTP status that caused it (0 when none), the transport's code (libcurl's CURLcode or a
// backend library's error number, 0 when the transfer itself went through) and a message for the log line.
// result_errno() is the one place that turns it into a negative errno.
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
    int64_t mtime = 0;  // seconds since 1970 UTC
    int64_t atime = 0;  // memory only
    int64_t size = 0;
    int32_t isdir = 0;
    int32_t symlink = 0;
    int32_t deleted = 0;
    int32_t sync_state = 0;   // 0 normal, 1 kept offline
    int32_t permissions = 0;  // POSIX mode bits
    std::string operation;    // pending queued change, empty when none
    int64_t dirty = 0;        // 0 clean, -1 failed for good, else time of the last local change
    int64_t last_poll = 0;    // folders: time the listing was last fetched
    std::string cache_file;   // name in the cache directory; longer than 20 chars: a link file's content
    int64_t cached_size = 0;  // bytes held by the cache file from offset 0
    std::string path;         // full drive path, the key of the tables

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
        TRANSPORT_ERROR = 1,       // no HTTP reply (transport pseudo-status 600)
        CONFLICT = 2,              // 409, 412
        CANCELLED = 3,             // an upload's cancel flag was set
        NOT_FOUND = 4,             // 404
        LOCKED = 5,                // 423
        RATE_LIMITED = 6,          // 429
        INSUFFICIENT_STORAGE = 7,  // 507, or the service's own word for a full account
        FORBIDDEN = 8,             // 403
        SERVER_ERROR = 9,          // 500..599
        SUCCESS = 10,
        NOT_SUPPORTED = 11,  // the backend does not offer this operation (never retried)
        // The server holds another version than the one the change was based on (another client saved or
        // deleted it meanwhile): the change was not made, and sending it again would lose that version.
        CHANGED_ON_SERVER = 12,
        // 413: the server refuses an entity of this size (a body limit); asking again changes nothing.
        TOO_LARGE = 13,
    };

    ConnectionResult() = default;
    explicit ConnectionResult(RepoObject object) : object(std::move(object)), code(SUCCESS) {}
    ConnectionResult(ResultCode code) : code(code) {}  // NOLINT: implicit from a code is intended
    explicit ConnectionResult(int http_status)
        : code(code_for_status(http_status)), http_status(http_status) {}
    ConnectionResult(ResultCode code, std::string message) : code(code), message(std::move(message)) {}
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

    // A failure of the HTTP status with its message (the status's kind; status 600 is a transport failure).
    // A failure is never a success: a status that is no error (0 for a request that ended before a reply,
    // such as one stopped by a listing's bound, or a 2xx whose body was refused) gives FAILED.
    static ConnectionResult from_status(int status, std::string message);
    // A transfer that got no reply: the transport's own code and its text.
    static ConnectionResult from_transport(int transport_code, std::string message);
    // The result's name and, when known, its status, transport code and message ("not found (HTTP 404):
    // no such key"), for log lines.
    std::string describe() const;

    RepoObject object;
    int32_t code = FAILED;
    int32_t http_status = 0;     // the status that caused the result; 0 when none
    int32_t transport_code = 0;  // libcurl's (or another transport library's) code; 0 when none
    std::string message;         // what went wrong, for the log; empty on success
    int32_t retry_after_s = 0;   // the server asked to wait this long before another try (Retry-After)
};

// The name of a result code ("not found", "rate limited", ...).
const char* result_code_name(int32_t code);

// The one mapping of a result to errno, negative: 0 on success, -ENOENT not found, -EEXIST conflict,
// -EACCES forbidden, -EBUSY locked, -ENOTSUP not supported, -ENOSPC a full account, -EFBIG too large, -EIO
// for any other failure (transport, server, rate limited after the retries, cancelled).
int result_errno(const ConnectionResult& result);

class ConnectionResultSuccess : public ConnectionResult {
  public:
    ConnectionResultSuccess() : ConnectionResult(SUCCESS) {}
};

class ConnectionResultError : public ConnectionResult {
  public:
    ConnectionResultError() : ConnectionResult(FAILED) {}
    explicit ConnectionResultError(int http_status) : ConnectionResult(from_status(http_status, {})) {}
    ConnectionResultError(int http_status, std::string message)
        : ConnectionResult(from_status(http_status, std::move(message))) {}
};

// The result of an operation a backend does not offer.
class ConnectionResultNotSupported : public ConnectionResult {
  public:
    explicit ConnectionResultNotSupported(std::string what = {})
        : ConnectionResult(NOT_SUPPORTED,
                           what.empty() ? std::string("not supported") : what + " is not supported") {}
};

}  // namespace orvo
