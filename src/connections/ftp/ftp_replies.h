// How the FTP backend reads the outcome of a request (success, a permanent refusal by the server, a failure
// as the seam's error value), and the record of an entry a change made.
#pragma once

#include <curl/curl.h>

#include <string>

#include "common/helpers.h"
#include "common/records.h"
#include "connections/http/http_connection.h"

namespace orvo {

// The transfer went through: libcurl fails an FTP transfer on any reply of 400 or more, so a reply code
// below it (226 after a listing, 257 after MKD, 250 after RNTO...) is a success, and so is a request on a
// reused connection that needed no command at all (no reply: code 0).
inline bool ftp_ok(const HTTPConnectionResponse& r) { return r.success != 0; }

// The server answered the command with a permanent refusal (5xx: a name it does not take, a rename onto a
// file it will not do, no permission): the same request fails again. A refused login (530) is no answer to
// the command. libcurl does not always keep the reply code of a refused STOR or post-transfer command (on a
// connection it opened for the request): its own code says the server refused it.
inline bool ftp_refused(const HTTPConnectionResponse& r) {
    if (r.success != 0) return false;
    if (r.reply == 0) return r.transport_code == CURLE_UPLOAD_FAILED || r.transport_code == CURLE_QUOTE_ERROR;
    return r.reply >= 500 && r.reply <= 599 && r.reply != 530;
}

// A failed request as the seam's error value: libcurl's code and text, and the server's reply code.
inline ConnectionResult ftp_failure(const HTTPConnectionResponse& r) {
    ConnectionResult out(ConnectionResult::FAILED, r.error.empty() ? "refused" : r.error);
    out.transport_code = r.transport_code;
    out.http_status = r.reply ? r.reply : (r.code == 600 ? 0 : r.code);
    if (out.http_status) out.message = "reply " + std::to_string(out.http_status) + ": " + out.message;
    return out;
}

namespace ftp {

// The record of an entry a change made (an FTP server answers with no record of its own).
inline RepoObject record(std::string name, const std::string& path, bool isdir, int64_t size) {
    RepoObject o;
    o.name = std::move(name);
    o.id = path;  // the path is the entry's id: the queue replaces a temporary id by it
    o.isdir = isdir ? 1 : 0;
    o.size = size;
    o.mtime = clamp_time(now_seconds());
    o.permissions = 0755;
    return o;
}

}  // namespace ftp

}  // namespace orvo
