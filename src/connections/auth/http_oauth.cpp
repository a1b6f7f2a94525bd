// The OAuth 2.0 scheme: the refresh-token grant run by ensure_authorization, the authorisation-code exchange
// (for the web UI's sign-in and for a code caught by the browser sign-in, which is exchanged at once, applied
// and then forgotten), the failure step that starts a browser sign-in, and the token-update lines to the UI
// (a new refresh token reaches the drives file through them).
// Form values are URL-encoded; tokens and codes are never logged.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "common/ui_text.h"
#include "connections/formats/decimal.h"
#include "connections/formats/json_numbers.h"
#include "connections/http/http_connection.h"

namespace orvo {

namespace {

std::string form_value(const std::string& value) { return aws_uri_encode(value); }

// The longest lifetime a token reply may give (68 years): a longer one is no lifetime any service gives,
// and past 2^63 the expiry would wrap into a token that is always or never expired.
constexpr int64_t kMaxExpiresIn = INT32_MAX;

// "expires_in" as seconds: a whole number of seconds, or a string of digits from its start. Anything else (a
// string that does not start with a digit, a negative number, a fraction, one past kMaxExpiresIn) throws,
// like a reply that is not JSON, before any of the reply is applied.
int64_t expires_in_seconds(const nlohmann::json& v) {
    std::optional<int64_t> seconds;
    if (v.is_number()) {
        seconds = json_count(v);
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t digits = 0;
        while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
        if (digits > 0 && digits <= 18) seconds = parse_decimal(std::string_view(s).substr(0, digits));
    } else {
        return 0;
    }
    if (!seconds || *seconds > kMaxExpiresIn)
        throw std::invalid_argument("the token reply's expires_in is no lifetime: " + v.dump());
    return *seconds;
}

// An answer of the token endpoint that says nothing of the credentials: none at all, a server error or a
// rate limit, or an error the service calls passing. Only other answers may mean "sign in again".
bool transient_token_answer(const HTTPConnectionResponse& r) {
    if (r.code == 600 || r.code == 429 || (r.code >= 500 && r.code <= 599)) return true;
    if (r.success) return false;
    const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) return false;
    auto error = j.find("error");
    return error != j.end() && error->is_string() &&
           (*error == "temporarily_unavailable" || *error == "server_error");
}

void tell(const std::string& line) {
    if (Nativity* ui = ui_channel.load()) ui->tell_ui(line);
}

}  // namespace

// ---- the OAuth scheme

int32_t OAuthAuth::type() const { return HTTPConnection::AUTH_OAUTH; }

void OAuthAuth::set_client(Client client) {
    std::lock_guard lock(mutex_);
    client_ = std::move(client);
}

OAuthAuth::Client OAuthAuth::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

void OAuthAuth::set_tokens(std::string access, std::string refresh, int64_t expiry) {
    std::lock_guard lock(mutex_);
    access_token_ = std::move(access);
    refresh_token_ = std::move(refresh);
    token_expiry_ = expiry;
}

std::string OAuthAuth::access_token() const {
    std::lock_guard lock(mutex_);
    return access_token_;
}

std::string OAuthAuth::refresh_token() const {
    std::lock_guard lock(mutex_);
    return refresh_token_;
}

int64_t OAuthAuth::token_expiry() const {
    std::lock_guard lock(mutex_);
    return token_expiry_;
}

void OAuthAuth::apply(HTTPConnection&, HTTPConnectionRequest& req) {
    std::lock_guard lock(mutex_);
    if (!access_token_.empty()) req.headers["Authorization"] = "Bearer " + access_token_;
}

bool OAuthAuth::forget() {
    std::lock_guard lock(mutex_);
    if (client_.token_url.empty()) return false;  // a given token cannot be renewed
    token_expiry_ = 0;
    return true;
}

std::string OAuthAuth::token_request(HTTPConnection& conn, const std::string& url, const std::string& form) {
    // Only the body decides. A passing failure is tried again as the pacer allows; one that lasts gives an
    // empty body (nothing learnt: the credentials stay as they are, no sign-in).
    std::string body;
    (void)conn.pacer().call([&] {
        HTTPConnectionRequest req(url);
        req.method = "POST";
        req.body = form;
        req.content_type = "application/x-www-form-urlencoded";
        req.no_authorization = true;
        HTTPConnectionResponse r = conn._perform(std::move(req), 0, 0);
        if (transient_token_answer(r)) {
            body.clear();
            LOG_HTTP(WARNING) << "the token endpoint is unavailable (" << r.code << ")";
            return ConnectionResult::from_transport(0, "the token endpoint is unavailable");
        }
        body = std::move(r.body);
        return ConnectionResult(ConnectionResult::SUCCESS);
    });
    return body;
}

std::string OAuthAuth::sign_in(HTTPConnection& conn) {
    Nativity* ui = ui_channel.load();
    if (!ui) {
        LOG_HTTP(ERROR) << "OAuth sign-in needed, but no UI is attached";
        return {};
    }
    SignInOptions options;
    options.redirect_uri = client().redirect_uri;
    options.timeout = conn.sign_in_timeout;
    options.open_browser = conn.open_browser;
    options.on_listening = conn.on_sign_in_listening;
    ui->set_sign_in_runner([options](const std::string& drive_type) {
        SignInOptions o = options;
        o.drive_type = drive_type;
        return browser_sign_in(o);
    });
    std::string code = ui->tell_ui("CORVIMOUNT_CONNECT_OAUTHFAILURE");
    LOG_HTTP(INFO) << (code.empty() ? "sign-in brought no authorisation code" : "sign-in brought a code");
    conn.set_setting("authorizationCode", code);
    return code;
}

OAuthAuth::Grant OAuthAuth::redeem_code(HTTPConnection& conn) {
    std::string reply = exchange_code(conn, "");
    if (reply.empty()) return Grant::unanswered;  // not reached: keep the code for the next attempt
    conn.set_setting("authorizationCode", "");    // a code is good for one exchange only
    return apply_token_reply(conn, reply) ? Grant::accepted : Grant::refused;
}

void OAuthAuth::sign_in_and_redeem(HTTPConnection& conn) {
    // The code the user just gave is exchanged now, so the start-up that asked goes on signed in; a refused
    // one ends this attempt (the next attempt signs in again).
    if (!sign_in(conn).empty()) redeem_code(conn);
}

bool OAuthAuth::apply_token_reply(HTTPConnection& conn, const std::string& body) {
    const nlohmann::json reply = nlohmann::json::parse(body);  // throws on a reply that is not JSON
    const bool object = reply.is_object();
    std::optional<int64_t> lifetime;  // read first: a reply with a wrong one is applied in no part
    if (auto it = object ? reply.find("expires_in") : reply.end(); it != reply.end())
        lifetime = expires_in_seconds(*it);
    auto token = object ? reply.find("access_token") : reply.end();
    // A token goes into a header and a UI line: a reply whose token holds a line end or another control
    // character is refused as a whole.
    bool unusable = false;
    for (const char* key : {"access_token", "refresh_token"})
        if (auto it = object ? reply.find(key) : reply.end(); it != reply.end() && it->is_string())
            unusable = unusable || has_control_character(it->get_ref<const std::string&>());
    const bool accepted = !unusable && object && token != reply.end() && token->is_string();
    if (accepted) {
        std::string value = token->get<std::string>();
        {
            std::lock_guard lock(mutex_);
            access_token_ = value;
        }
        conn.authorized = 1;
        conn.update_access_token(value);
    } else {
        // Its body may echo secrets: it is not logged.
        LOG_HTTP(ERROR) << (unusable ? "the token endpoint sent a token holding a control character: refused"
                                     : "token endpoint refused the credentials");
        std::lock_guard lock(mutex_);
        access_token_ = "invalid";
        refresh_token_ = "invalid";
    }
    if (!object || unusable) return accepted;
    if (lifetime) {
        std::lock_guard lock(mutex_);
        token_expiry_ = now_seconds() + *lifetime - 120;
    }
    if (auto it = reply.find("refresh_token"); it != reply.end() && it->is_string()) {
        std::string value = it->get<std::string>();
        {
            std::lock_guard lock(mutex_);
            refresh_token_ = value;
        }
        conn.update_refresh_token(value);
    }
    return accepted;
}

void OAuthAuth::obtain(HTTPConnection& conn) {
    std::string token, refresh;
    int64_t expiry = 0;
    Client c;
    {
        std::lock_guard lock(mutex_);
        token = access_token_;
        expiry = token_expiry_;
        refresh = refresh_token_;
        c = client_;
    }
    // A usable token is kept; one marked "invalid" is replaced even before its old expiry.
    if (!token.empty() && token != "invalid" && (c.token_url.empty() || now_seconds() < expiry)) {
        conn.authorized = 1;
        return;
    }

    if (!conn.setting("authorizationCode").empty()) {
        if (redeem_code(conn) == Grant::refused) sign_in_and_redeem(conn);
        return;
    }

    if (c.token_url.empty()) {
        std::string given = conn.ask_credentials();
        // A token goes into a header: one holding a control character is refused like a missing one.
        const bool bad = given.empty() || given == "invalid" || has_control_character(given);
        {
            std::lock_guard lock(mutex_);
            access_token_ = bad ? "invalid" : given;
        }
        if (bad) {
            conn.update_access_token("invalid");
            sign_in_and_redeem(conn);
            return;
        }
        conn.update_access_token(given);
        conn.authorized = 1;
        return;
    }

    bool fail = false;
    if (refresh.empty()) {
        refresh = conn.ask_credentials();
        fail = token == "invalid" || refresh == "invalid" || refresh.empty();
    } else {
        if (token == "invalid" || refresh == "invalid") refresh = conn.ask_credentials();
        fail = (token == "invalid" && refresh == "invalid") || refresh.empty();
    }
    {
        std::lock_guard lock(mutex_);
        refresh_token_ = refresh;
    }
    if (fail) {
        sign_in_and_redeem(conn);
        return;
    }

    std::string res = c.resource;
    if (res == "oauth") {
        res = conn.setting("username");
        std::lock_guard lock(mutex_);
        client_.resource = res;
    }
    std::string form = "client_id=" + form_value(c.client_id);
    if (!c.client_secret.empty()) form += "&client_secret=" + form_value(c.client_secret);
    form += "&refresh_token=" + form_value(refresh);
    if (!c.scope.empty()) form += "&scope=" + form_value(c.scope);
    if (!res.empty()) form += "&resource=" + form_value(res);
    form += "&grant_type=refresh_token";

    std::string reply = token_request(conn, c.token_url, form);
    if (reply.empty()) return;
    if (!apply_token_reply(conn, reply)) sign_in_and_redeem(conn);
}

std::string OAuthAuth::exchange_code(HTTPConnection& conn, std::string body) {
    Client c;
    {
        std::lock_guard lock(mutex_);
        // A service that exchanges codes at an address of its own and has no refresh endpoint.
        if (client_.token_url.empty() && !client_.code_token_url.empty())
            client_.token_url = client_.code_token_url;
        c = client_;
    }
    if (body.empty()) {
        body = "client_id=" + form_value(c.client_id);
        if (!c.client_secret.empty()) body += "&client_secret=" + form_value(c.client_secret);
        body += "&redirect_uri=" + form_value(c.redirect_uri);
        body += "&grant_type=authorization_code&code=" + form_value(conn.setting("authorizationCode"));
    }
    return token_request(conn, c.token_url, body);
}

// ---- UI lines

void HTTPConnection::update_access_token(std::string token) {
    tell("CORVIMOUNT_UPDATE_ACCESS_TOKEN:" + token);
}
void HTTPConnection::update_api_endpoint(std::string url) { tell("CORVIMOUNT_UPDATE_API_ENDPOINT:" + url); }
void HTTPConnection::update_refresh_token(std::string token) {
    tell("CORVIMOUNT_UPDATE_REFRESH_TOKEN:" + token);
}

}  // namespace orvo
