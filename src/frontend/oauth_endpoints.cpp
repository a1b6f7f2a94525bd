// The token-request relay of the web UI's sign-in endpoints, and the choice of the backend object a sign-in
// goes through (the drive type's registered backend, or a bare connection with the type's preset).
#include "frontend/oauth_endpoints.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/http/http_connection.h"
#include "connections/registry.h"

namespace orvo {

namespace {

// Relays a browser's token request through a backend object and turns the outcome into an HTTP
// status with a JSON body. relay_token_request takes the backend from the given factory or from
// make_token_client, writes the settings, finishes the setup and only then sends the body.
// Refusals found on the way are worded here, while an answer that is a JSON object goes back to
// the page as received.
std::string error_body(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

OAuthReply not_available(const std::string& type) {
    return {501, error_body("sign-in for drives of type \"" + type + "\" is not available in this build")};
}

}  // namespace

const std::vector<std::string>& oauth_types() {
    static const std::vector<std::string> types = web_sign_in_types();
    return types;
}

std::string authorization_code(const std::string& body) {
    std::string code;
    // The last match wins, and a piece must begin with the key: code=a&xcode=b&code=c gives c.
    for (const std::string& piece : split(body, '&'))
        if (piece.starts_with("code=")) code = piece.substr(5);
    return code;
}

std::unique_ptr<HTTPConnection> make_token_client(const std::string& type) {
    const auto& types = oauth_types();
    if (std::find(types.begin(), types.end(), type) == types.end()) return nullptr;
    BackendChoice choice = create_backend(type, nullptr);
    // The cast comes before the release, so a backend that is not an HTTP connection stays owned
    // by choice and is freed with it, and the bare connection is tried instead.
    if (auto* http = dynamic_cast<HTTPConnection*>(choice.connection.get())) {
        choice.connection.release();
        return std::unique_ptr<HTTPConnection>(http);
    }
    // The backend class is not in this build: a bare connection with the type's endpoints and credentials.
    const DrivePreset* preset = find_drive_preset(type);
    if (!preset) return nullptr;
    auto bare = std::make_unique<BareHTTPConnection>();
    apply_preset(*bare, *preset);
    return bare;
}

bool sign_in_available(const std::string& type) {
    const DrivePreset* preset = find_drive_preset(type);
    return preset && backend_registered(preset->backend);
}

OAuthReply relay_token_request(const std::string& type, const std::string& body,
                               const OAuthBackendFactory& factory) {
    const auto& types = oauth_types();
    // Tells a known type whose backend is absent (501) from an unknown type, which goes on to a
    // null backend and 404. A given factory skips this test.
    if (!factory && std::find(types.begin(), types.end(), type) != types.end() && !sign_in_available(type))
        return not_available(type);
    std::unique_ptr<HTTPConnection> backend = factory ? factory(type) : make_token_client(type);
    if (!backend) return {404, error_body("no sign-in for drives of type \"" + type + "\"")};
    backend->set_setting("username", "oauth");
    if (const DrivePreset* preset = find_drive_preset(type); preset && !preset->web_sign_in_host.empty())
        backend->set_setting("host", preset->web_sign_in_host);
    backend->set_setting("type", type);
    backend->set_setting("authorizationCode", authorization_code(body));
    backend->finish_setup();
    auto oauth = backend->auth_as<OAuthAuth>();
    // Either URL is enough to go on; with both empty there is nowhere to send the code.
    if (!oauth || (oauth->client().token_url.empty() && oauth->client().code_token_url.empty()))
        return not_available(type);
    const std::string reply = backend->exchange_authorization_code(body);
    if (reply.empty()) {
        LOG_HTTP(WARNING) << "token request of a " << type << " sign-in failed: no answer";
        return {502, error_body("the sign-in could not reach the provider's token endpoint")};
    }
    // With exceptions off, unreadable text yields a discarded value, which is not an object, so it
    // takes the same 502 path as valid JSON such as an array.
    const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        LOG_HTTP(WARNING) << "token request of a " << type << " sign-in: the provider's answer is not JSON";
        return {502, error_body("the provider's token endpoint did not answer with JSON")};
    }
    // An object with neither key is a failure too: {} gives 400, since it brings no access token.
    if (parsed.contains("error") || !parsed.contains("access_token")) return {400, reply};
    return {200, reply};
}

}  // namespace orvo
