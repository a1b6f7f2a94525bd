// The JSON API of the web UI over the drives file and the per-drive services (routes under "/api/"), and
// the reply and body helpers the web server's other routes share. Registered by WebServer; see web_server.h
// for the security rules and the status codes.
//
// Limits of a drive sent by the page (each refusal is a 400 naming the field; the file stays as it was): a
// field's value nests at most kMaxFieldDepth arrays or objects, and a field (its name and its value written
// compactly) takes at most kMaxFieldBytes. The drives file itself never grows past kMaxDrivesFileBytes
// (common/drives_store.h): a change that would pass it is refused with 413.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "frontend/services.h"

namespace orvo {

// Every request body counts against this cap while it is read.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
inline constexpr int kMaxFieldDepth = 8;
inline constexpr size_t kMaxFieldBytes = 64 * 1024;

// What the API shows in place of a stored secret; sent back unchanged, it keeps the stored value.
inline constexpr const char* kSecretMask = "********";

// A JSON body with the status; "Content-Type" application/json.
void reply_json(httplib::Response& res, int status, const nlohmann::json& body, int indent = 1);
// {"error": text} (and "field" when not empty) with the status.
void reply_error(httplib::Response& res, int status, const std::string& text, const std::string& field = "");

// The entry as the API shows it: every secret replaced by the mask.
nlohmann::json masked_drive(nlohmann::json entry);

// A route that gets its request body read for it: every byte, chunked or not and after any content
// decoding, counts against kMaxBodyBytes as it arrives. Past the cap the request is answered 413 and its
// connection closed, and nothing more of the body is kept; a body that cannot be read is answered 400.
using BodyHandler =
    std::function<void(const httplib::Request& req, const std::string& body, httplib::Response& res)>;
httplib::Server::HandlerWithContentReader with_body(BodyHandler handler);

void register_drives_api(httplib::Server& server, DriveServices& services);

}  // namespace orvo
