// The JSON API of the web UI over the drives file and the per-drive services (routes under "/api/"), and
// the reply helpers the web server's other routes share. Registered by WebServer; see web_server.h for the
// security rules and the status codes.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "frontend/services.h"

namespace orvo {

// What the API shows in place of a stored secret; sent back unchanged, it keeps the stored value.
inline constexpr const char* kSecretMask = "********";

// A JSON body with the status; "Content-Type" application/json.
void reply_json(httplib::Response& res, int status, const nlohmann::json& body, int indent = 1);
// {"error": text} (and "field" when not empty) with the status.
void reply_error(httplib::Response& res, int status, const std::string& text, const std::string& field = "");

// The entry as the API shows it: every secret replaced by the mask.
nlohmann::json masked_drive(nlohmann::json entry);

void register_drives_api(httplib::Server& server, DriveServices& services);

}  // namespace orvo
