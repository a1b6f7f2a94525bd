// The OAuth sign-in endpoints of the web UI ("/oauth/authorize/<type>"): the page runs the authorisation-
// code flow in the browser and posts the token request here, since it cannot call the provider's token
// endpoint itself; the daemon relays it through a backend object of that type (token endpoint and client
// credentials of the backend) and answers the provider's reply. Nothing is kept and the drives file is not
// touched.
//
// Status: 200 with the provider's reply; 400 with the provider's reply when that is an error object
// ({"error": ...}); 502 with {"error": "<text>"} when the request failed or the provider's answer is not
// JSON; 501 when this build has no backend for the type or knows no token endpoint for it. Never 200 for a
// failure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvo {

class HTTPConnection;

// Creates the backend object a sign-in of the type is relayed through (before its settings are written and
// finish_setup runs); null for a type without sign-in.
using OAuthBackendFactory = std::function<std::unique_ptr<HTTPConnection>(const std::string& type)>;

// The types with an endpoint: those the drive-type table marks for the web UI's sign-in.
const std::vector<std::string>& oauth_types();

// The code of a form-encoded token request: the rest of the last piece that begins with "code=" (as sent,
// not decoded); "" when there is none.
std::string authorization_code(const std::string& body);

// The backend of the sign-in type with its preset (token endpoint, client credentials); when this build has
// no backend class for the type, a bare HTTP connection with the preset. Null for other types.
std::unique_ptr<HTTPConnection> make_token_client(const std::string& type);

struct OAuthReply {
    int status = 200;
    std::string body;  // JSON
};

// Whether a drive of the sign-in type can be mounted by this build (its backend class is in it): only then
// does its endpoint relay token requests; the others answer 501, not available in this build.
bool sign_in_available(const std::string& type);

// Relays one token request (with the built-in clients, only for a type whose sign-in is available):
// settings "username" = "oauth", ("host" for quillstore), "type", "authorizationCode"; finish_setup;
// exchange_authorization_code with the body as received.
OAuthReply relay_token_request(const std::string& type, const std::string& body,
                               const OAuthBackendFactory& factory);

}  // namespace orvo
