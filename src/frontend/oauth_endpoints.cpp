// The token-request relay of the web UI's sign-in endpoints, and the built-in token clients that carry
// each sign-in type's token endpoint and client credentials.
#include "frontend/oauth_endpoints.h"

#include <nlohmann/json.hpp>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/http_connection.h"

namespace orvo {

namespace {

// The Quillstore service's server address, handed to its backend as the setting "host".
constexpr const char* kQuillstoreServer = "http://quillstore.local:8000";

struct TokenPreset {
    const char* type;
    const char* token_url;       // refresh and code grants
    const char* code_token_url;  // code grant only (Dropbox)
    const char* client_id;
    const char* client_secret;
};

constexpr TokenPreset kPresets[] = {
    {"onedrivebusiness", "https://login.microsoftonline.com/common/oauth2/token", "", "", ""},
    {"box", "https://app.box.com/api/oauth2/token", "", "q4n8v2k6x0m3t7p1w5z9c3h7r1b5d9f2",
     "Wm9QrT2vXs7LpK4dYh6FnB3jZc8GaE5u"},
    {"quillstore", "http://quillstore.local:8000/oauth/token", "",
     "3b8e1d6f9a2c5e7b0d4f8a1c3e6b9d2f5a7c0e3b8d1f4a6c9e2b5d7f0a3c6e94",
     "a7d3f9e1c5b2084d6e3a9f7c1b5d2e8a4f6c0b3d9e7a1c5f2b8d4e6a0c3f9b71"},
    {"gdrive", "https://www.googleapis.com/oauth2/v4/token", "",
     "4719305528316-k2j9d8s7a6f5g4h3j2k1l0z9x8c7v6b5.apps.googleusercontent.com", "Kq7-RmWz2LdP_hvna41TY_c9"},
    {"gcloud", "https://www.googleapis.com/oauth2/v4/token", "",
     "4719305528316-k2j9d8s7a6f5g4h3j2k1l0z9x8c7v6b5.apps.googleusercontent.com", "Kq7-RmWz2LdP_hvna41TY_c9"},
    {"dropbox", "", "https://api.dropboxapi.com/oauth2/token", "", ""},
};

const TokenPreset* preset_of(const std::string& type) {
    for (const auto& p : kPresets)
        if (type == p.type) return &p;
    return nullptr;
}

// An HTTP connection that only trades codes for tokens.
class TokenClient : public HTTPConnection {
  public:
    explicit TokenClient(const TokenPreset& p) {
        auth_type = AUTH_OAUTH;
        token_url = p.token_url;
        code_token_url = p.code_token_url;
        client_id = p.client_id;
        client_secret = p.client_secret;
    }
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override {
        return unsupported();
    }
    ConnectionResult mkdir(std::string, std::string, int32_t) override { return unsupported(); }
    ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>,
                            std::atomic<bool>*) override {
        return unsupported();
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return unsupported();
    }
    ConnectionResult remove(std::string, std::string, bool) override { return unsupported(); }
    std::shared_ptr<HTTPDownloadHandle> open(std::string, std::string, uint64_t) override { return nullptr; }
};

std::string error_body(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

}  // namespace

const std::vector<std::string>& oauth_types() {
    static const std::vector<std::string> types = {"onedrivebusiness", "box",    "quillstore",
                                                   "gdrive",           "gcloud", "dropbox"};
    return types;
}

std::string authorization_code(const std::string& body) {
    std::string code;
    for (const std::string& piece : split(body, '&'))
        if (piece.starts_with("code=")) code = piece.substr(5);
    return code;
}

std::unique_ptr<HTTPConnection> make_token_client(const std::string& type) {
    const TokenPreset* p = preset_of(type);
    if (!p) return nullptr;
    return std::make_unique<TokenClient>(*p);
}

OAuthReply relay_token_request(const std::string& type, const std::string& body,
                               const OAuthBackendFactory& factory) {
    std::unique_ptr<HTTPConnection> backend = factory ? factory(type) : make_token_client(type);
    if (!backend) return {404, error_body("no sign-in for drives of type \"" + type + "\"")};
    backend->set_setting("username", "oauth");
    if (type == "quillstore") backend->set_setting("host", kQuillstoreServer);
    backend->set_setting("type", type);
    backend->set_setting("authorizationCode", authorization_code(body));
    backend->finish_setup();
    const std::string reply = backend->exchange_authorization_code(body);
    if (reply.empty()) {
        LOG_HTTP(WARNING) << "token request of a " << type << " sign-in failed: no answer";
        return {502, error_body("the sign-in could not reach the provider's token endpoint")};
    }
    const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        LOG_HTTP(WARNING) << "token request of a " << type << " sign-in: the provider's answer is not JSON";
        return {502, error_body("the provider's token endpoint did not answer with JSON")};
    }
    if (parsed.contains("error") || !parsed.contains("access_token")) return {400, reply};
    return {200, reply};
}

}  // namespace orvo
