// OAuth 2.0 tokens: the refresh-token grant run by ensure_authorization, the authorisation-code exchange
// (for the web UI's sign-in and for a code caught by the browser sign-in, which is applied and then
// forgotten), the token-update lines to the UI, and the failure step that starts a browser sign-in.
// Form values are URL-encoded; tokens and codes are never logged.
#include <cctype>
#include <cstdlib>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/http_connection.h"
#include "nativity.h"

namespace orvo {

namespace {

std::string form_value(const std::string& value) { return aws_uri_encode(value); }

// "expires_in" as seconds: a number, or a string read as a decimal integer from its start (a string that
// does not start with a digit throws, like a reply that is not JSON).
int64_t expires_in_seconds(const nlohmann::json& v) {
    if (v.is_number()) return v.get<int64_t>();
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0])))
            throw std::invalid_argument("expires_in is not a number");
        return std::strtoll(s.c_str(), nullptr, 10);
    }
    return 0;
}

void tell(const std::string& line) {
    if (Nativity* ui = ui_channel.load()) ui->tell_ui(line);
}

}  // namespace

void HTTPConnection::update_access_token(std::string token) {
    tell("CORVIMOUNT_UPDATE_ACCESS_TOKEN:" + token);
}
void HTTPConnection::update_api_endpoint(std::string url) { tell("CORVIMOUNT_UPDATE_API_ENDPOINT:" + url); }
void HTTPConnection::update_refresh_token(std::string token) {
    tell("CORVIMOUNT_UPDATE_REFRESH_TOKEN:" + token);
}

std::string HTTPConnection::token_request(const std::string& url, const std::string& form) {
    HTTPConnectionRequest req(url);
    req.method = "POST";
    req.body = form;
    req.content_type = "application/x-www-form-urlencoded";
    req.auth_override = kNoAuthorization;
    // Only the body decides; a transport failure gives an empty body.
    return _perform(std::move(req), 0, 0).body;
}

void HTTPConnection::oauth_failure() {
    Nativity* ui = ui_channel.load();
    if (!ui) {
        LOG_HTTP(ERROR) << "OAuth sign-in needed, but no UI is attached";
        return;
    }
    SignInOptions options;
    options.redirect_uri = redirect_uri;
    options.timeout = sign_in_timeout;
    options.open_browser = open_browser;
    options.on_listening = on_sign_in_listening;
    ui->set_sign_in_runner([options](const std::string& drive_type) {
        SignInOptions o = options;
        o.drive_type = drive_type;
        return browser_sign_in(o);
    });
    std::string code = ui->tell_ui("CORVIMOUNT_CONNECT_OAUTHFAILURE");
    LOG_HTTP(INFO) << (code.empty() ? "sign-in brought no authorisation code" : "sign-in brought a code");
    set_setting("authorizationCode", code);
}

void HTTPConnection::apply_token_reply(const std::string& body) {
    const nlohmann::json reply = nlohmann::json::parse(body);  // throws on a reply that is not JSON
    const bool object = reply.is_object();
    auto token = object ? reply.find("access_token") : reply.end();
    if (object && token != reply.end() && token->is_string()) {
        std::string value = token->get<std::string>();
        {
            std::lock_guard lock(credentials_mutex);
            access_token = value;
        }
        authorized = 1;
        update_access_token(value);
    } else {
        LOG_HTTP(ERROR) << "token endpoint refused the credentials";
        oauth_failure();
        std::lock_guard lock(credentials_mutex);
        access_token = "invalid";
        refresh_token = "invalid";
    }
    if (!object) return;
    if (auto it = reply.find("expires_in"); it != reply.end()) {
        int64_t seconds = expires_in_seconds(*it);
        std::lock_guard lock(credentials_mutex);
        token_expiry = now_seconds() + seconds - 120;
    }
    if (auto it = reply.find("refresh_token"); it != reply.end() && it->is_string()) {
        std::string value = it->get<std::string>();
        {
            std::lock_guard lock(credentials_mutex);
            refresh_token = value;
        }
        update_refresh_token(value);
    }
}

void HTTPConnection::refresh_oauth_token() {
    std::string token, url, refresh;
    int64_t expiry = 0;
    {
        std::lock_guard lock(credentials_mutex);
        token = access_token;
        url = token_url;
        expiry = token_expiry;
        refresh = refresh_token;
    }
    // A usable token is kept; one marked "invalid" is replaced even before its old expiry.
    if (!token.empty() && token != "invalid" && (url.empty() || now_seconds() < expiry)) return;

    if (!setting("authorizationCode").empty()) {
        std::string reply = exchange_authorization_code("");
        if (reply.empty()) return;             // not reached: keep the code for the next attempt
        set_setting("authorizationCode", "");  // a code is good for one exchange only
        apply_token_reply(reply);
        return;
    }

    if (url.empty()) {
        std::string given = ask_credentials();
        {
            std::lock_guard lock(credentials_mutex);
            access_token = (given.empty() || given == "invalid") ? "invalid" : given;
        }
        if (given.empty() || given == "invalid") {
            update_access_token("invalid");
            oauth_failure();
            return;
        }
        update_access_token(given);
        authorized = 1;
        return;
    }

    bool fail = false;
    if (refresh.empty()) {
        refresh = ask_credentials();
        fail = token == "invalid" || refresh == "invalid" || refresh.empty();
    } else {
        if (token == "invalid" || refresh == "invalid") refresh = ask_credentials();
        fail = (token == "invalid" && refresh == "invalid") || refresh.empty();
    }
    {
        std::lock_guard lock(credentials_mutex);
        refresh_token = refresh;
    }
    if (fail) {
        oauth_failure();
        return;
    }

    std::string res = resource;
    if (res == "oauth") {
        res = setting("username");
        std::lock_guard lock(credentials_mutex);
        resource = res;
    }
    std::string form = "client_id=" + form_value(client_id);
    if (!client_secret.empty()) form += "&client_secret=" + form_value(client_secret);
    form += "&refresh_token=" + form_value(refresh);
    if (!scope.empty()) form += "&scope=" + form_value(scope);
    if (!res.empty()) form += "&resource=" + form_value(res);
    form += "&grant_type=refresh_token";

    std::string reply = token_request(url, form);
    if (reply.empty()) return;
    apply_token_reply(reply);
}

std::string HTTPConnection::exchange_authorization_code(std::string body) {
    std::string url;
    {
        std::lock_guard lock(credentials_mutex);
        // A service that exchanges codes at an address of its own and has no refresh endpoint.
        if (token_url.empty() && !code_token_url.empty()) token_url = code_token_url;
        url = token_url;
    }
    if (body.empty()) {
        body = "client_id=" + form_value(client_id);
        if (!client_secret.empty()) body += "&client_secret=" + form_value(client_secret);
        body += "&redirect_uri=" + form_value(redirect_uri);
        body += "&grant_type=authorization_code&code=" + form_value(setting("authorizationCode"));
    }
    return token_request(url, body);
}

}  // namespace orvo
