// Shared pieces of the REST-JSON backends (B2, Google, OneDrive, Box, Dropbox, ...): a failed response
// turned into the error value with the message the service put in its JSON error body, and the paged
// listing loop: one request per page, each through the connection's pacer, a callback that takes the
// page's entries and names the next page's cursor.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connections/http/http_connection.h"

namespace orvo {

// The message of a JSON error body, from the members services use: "error" (a string, or an object with
// "message"), "message", "error_description", "error_summary", "code"; the start of the body when it is
// not JSON or names none of them.
std::string json_error_message(const std::string& body);

// Whether a refusal is a rate limit in words: a 403 whose error names the reason "userRateLimitExceeded" or
// "rateLimitExceeded" (Google's services), to be waited out like a 429.
bool rate_limit_refusal(int status, const std::string& body);

// The response as a result: success, or its status (or transport failure) with json_error_message; a rate
// limit in words is "rate limited" whatever its status.
ConnectionResult json_result(const HTTPConnectionResponse& response);

// One page's request for a cursor ("" for the first page).
using PageRequest = std::function<HTTPConnectionRequest(const std::string& cursor)>;
// Takes a page's parsed body: appends its entries to out and returns the next cursor, "" after the last
// page. May throw (a JSON type error): the listing then fails with the exception's text.
using PageReader = std::function<std::string(const nlohmann::json& page, std::vector<RepoObject>& out)>;

// Lists every page. Each page's request runs through conn.pacer() (retried as the policy says); a failed
// page fails the listing with its cause, a body that is not JSON or a cursor that repeats fails it with a
// message. out receives the entries of the pages read before a failure too; the caller decides.
//
// With a sink, a huge folder is never held whole: once a page is read and its JSON freed, the entries out
// holds go to the sink and out is emptied, for every page but the last; the last page's entries stay in
// out, for the caller to add what it lists besides (a virtual folder) and hand them over itself. A sink
// that returns false stops the listing (CANCELLED).
ConnectionResult list_json_pages(HTTPConnection& conn, const PageRequest& request, const PageReader& read,
                                 std::vector<RepoObject>& out, int authorize = 1,
                                 const Connection::ListingSink* sink = nullptr);

// A listdir_pages made of a listing that hands every page but its last to the sink and leaves the last in
// the vector it is given: that last page goes to the sink too.
ConnectionResult list_then_hand_rest(
    const Connection::ListingSink& sink,
    const std::function<ConnectionResult(std::vector<RepoObject>& rest)>& list);

}  // namespace orvo
