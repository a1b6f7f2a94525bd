// Account authorisation of the object stores that exchange long-lived credentials for a session token:
// Backblaze B2 (b2_authorize_account), OpenStack Keystone v2.0 (password or Rackspace API-key credentials)
// and hubiC (Swift credentials fetched with an OAuth token). Each runs under auth_mutex from
// ensure_authorization; the token it stores is dropped and fetched again when a request meets 401.
#include <stdexcept>

#include "common/log.h"
#include "connections/http/http_connection.h"

namespace orvo {

// ---- B2

int32_t B2Auth::type() const { return HTTPConnection::AUTH_B2; }

void B2Auth::set_key(std::string key_id, std::string application_key) {
    std::lock_guard lock(mutex_);
    key_id_ = std::move(key_id);
    application_key_ = std::move(application_key);
}

std::string B2Auth::key_id() const {
    std::lock_guard lock(mutex_);
    return key_id_;
}

nlohmann::json B2Auth::account() const {
    std::lock_guard lock(mutex_);
    return account_;
}

void B2Auth::set_account(nlohmann::json account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

// A null account gets past the early return in obtain(), which then asks for a new one; the key id
// and application key stay for that request.
bool B2Auth::forget() {
    set_account(nullptr);
    return true;
}

void B2Auth::obtain(HTTPConnection& conn) {
    std::string user, key;
    {
        std::lock_guard lock(mutex_);
        if (account_.is_object() || (account_.is_array() && account_.size() > 1)) return;
        // The setting replaces the key id given to set_key() each time an account is fetched. It
        // is read with mutex_ held, which fits the order of scheme mutex first, settings lock
        // second.
        if (conn.has_setting("port")) key_id_ = conn.setting("port");
        user = key_id_;
        key = application_key_;
    }
    // This request only signs with the key; other threads keep signing with the account's token.
    HttpLogin basic(HTTPConnection::AUTH_BASIC, user, key);
    HTTPConnectionRequest req(HTTPConnection::kB2AuthorizeUrl);
    // The request borrows a pointer to this local object, which must outlive the _perform call
    // below. mutex_ is already released, so apply() on other threads does not wait for the
    // network.
    req.authorize_with = &basic;
    HTTPConnectionResponse r = conn._perform(std::move(req), 0, 0);
    if (!r.success) {
        LOG_HTTP(ERROR) << "B2 account authorisation failed: " << r.result().describe();
        return;
    }
    // The reply is parsed before anything is stored: one that is not JSON throws here and leaves
    // both the account and the authorised mark as they were.
    set_account(nlohmann::json::parse(r.body));
    conn.authorized = 1;
}

void B2Auth::apply(HTTPConnection&, HTTPConnectionRequest& req) {
    if (req.headers.find("Authorization") != req.headers.end()) return;  // the backend signed it itself
    std::lock_guard lock(mutex_);
    // Before the first account arrives, or after forget(), the request gets no Authorization
    // header from here.
    if (!account_.is_object()) return;
    auto it = account_.find("authorizationToken");
    if (it != account_.end() && it->is_string()) req.headers["Authorization"] = it->get<std::string>();
}

// ---- Keystone

int32_t KeystoneAuth::type() const { return HTTPConnection::AUTH_KEYSTONE; }

void KeystoneAuth::set_account(Account account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

KeystoneAuth::Account KeystoneAuth::account() const {
    std::lock_guard lock(mutex_);
    return account_;
}

std::string KeystoneAuth::storage_url() const {
    std::lock_guard lock(mutex_);
    return storage_url_;
}

bool KeystoneAuth::forget() {
    // The empty token makes obtain() ask again; the old storage URL stays readable until a new one
    // replaces it.
    set_token("");
    return true;
}

void KeystoneAuth::obtain(HTTPConnection& conn) {
    Account a;
    {
        std::lock_guard lock(mutex_);
        if (!token_.empty()) return;
        // The account is copied so that the network call below runs without the mutex.
        a = account_;
    }
    HTTPConnectionRequest req(a.url);
    req.method = "POST";
    req.no_authorization = true;
    // The service is told apart by its domain in the URL. Rackspace takes the secret as an API key
    // and gets no tenant name; other servers get it as a password together with the tenant.
    if (a.url.find(HTTPConnection::kRackspaceDomain) != std::string::npos) {
        req.json = {
            {"auth", {{"RAX-KSKEY:apiKeyCredentials", {{"username", a.user}, {"apiKey", a.secret}}}}}};
    } else {
        req.json = {{"auth",
                     {{"passwordCredentials", {{"username", a.user}, {"password", a.secret}}},
                      {"tenantName", a.tenant}}}};
    }
    HTTPConnectionResponse r = conn._perform(std::move(req), 0, 0);
    const nlohmann::json reply = nlohmann::json::parse(r.body);  // an error page throws: retried
    // A refusal in JSON ends here without an exception, and the connection is not marked
    // authorised.
    if (!r.success || !reply.is_object() || !reply.contains("access")) {
        LOG_HTTP(ERROR) << "Keystone authorisation failed: " << r.result().describe();
        return;
    }
    const nlohmann::json& access = reply.at("access");
    // A missing member throws here, before any field of the scheme has changed.
    std::string token = access.at("token").at("id").get<std::string>();
    // With region "DFW" and endpoints in ORD, DFW and DFW, chosen ends as the third URL and first
    // as the ORD one. regions is collected for the error text below.
    std::string chosen, first;
    std::vector<std::string> regions;
    if (access.is_object() && access.contains("serviceCatalog") && access["serviceCatalog"].is_array()) {
        for (const auto& service : access["serviceCatalog"]) {
            if (!service.is_object() || service.value("type", "") != "object-store" ||
                !service.contains("endpoints"))
                continue;
            for (const auto& endpoint : service["endpoints"]) {
                if (!endpoint.is_object() || !endpoint.contains("publicURL")) continue;
                std::string public_url = endpoint.at("publicURL").get<std::string>();
                std::string endpoint_region = endpoint.value("region", "");
                regions.push_back(endpoint_region);
                if (first.empty()) first = public_url;
                if (endpoint_region == a.region) chosen = public_url;  // the last match wins
            }
        }
    }
    // The first endpoint stands in when no region was asked for: with ORD and DFW listed and an
    // empty region, ORD is used. A named region that is not listed must fail instead, or data
    // would go to a different region.
    if (chosen.empty() && a.region.empty()) chosen = first;
    if (chosen.empty()) {
        // No usable endpoint: keep no token, so a later attempt asks again.
        std::string known;
        // The separator is added once there is text before it, so ORD and DFW give "ORD, DFW".
        for (const auto& r2 : regions) known += (known.empty() ? "" : ", ") + r2;
        throw std::runtime_error("Keystone lists no object-store endpoint for region \"" + a.region +
                                 "\" (regions: " + (known.empty() ? "none" : known) + ")");
    }
    {
        // The token and its storage URL are replaced under one lock, and the connection is marked
        // authorised after both are in place.
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
        storage_url_ = std::move(chosen);
    }
    conn.authorized = 1;
}

// ---- hubiC

int32_t HubicAuth::type() const { return HTTPConnection::AUTH_HUBIC; }

std::string HubicAuth::storage_url() const {
    std::lock_guard lock(mutex_);
    return storage_url_;
}

bool HubicAuth::forget() {
    set_token("");
    // The OAuth access token is dropped along with the Swift token, so both steps of obtain() run
    // again. The refresh token is kept because the renewal needs it.
    oauth_.set_tokens("", oauth_.refresh_token(), 0);
    return true;
}

void HubicAuth::obtain(HTTPConnection& conn) {
    if (!token().empty()) return;
    // Saved because the OAuth step marks the connection authorised once it has its own token,
    // which is not yet enough for Swift requests.
    const int32_t was_authorized = conn.authorized.load();
    oauth_.obtain(conn);
    const std::string access = oauth_.access_token();
    // "invalid" is the mark apply_token_reply() leaves when a reply held no access token, so it
    // must not be sent as a bearer token.
    if (access.empty() || access == "invalid") {
        conn.authorized = was_authorized;
        return;
    }
    HTTPConnectionRequest req(HTTPConnection::kHubicCredentialsUrl);
    // This request is signed with the OAuth token in place of this object's own Swift token, which
    // is still empty here.
    req.authorize_with = &oauth_;
    HTTPConnectionResponse r = conn._perform(std::move(req), 0, 0);
    // Until Swift credentials are in hand the connection is not usable; the next call tries again.
    conn.authorized = was_authorized;
    if (!r.success) {
        LOG_HTTP(ERROR) << "hubiC credentials request failed (" << r.code << ")";
        if (r.code == 401) oauth_.set_tokens(access, oauth_.refresh_token(), 0);  // refresh it next time
        return;
    }
    // A reply that is not JSON throws here, after the authorised mark was put back to its earlier
    // value.
    const nlohmann::json reply = nlohmann::json::parse(r.body);
    if (!reply.is_object() || !reply.contains("token")) {
        LOG_HTTP(ERROR) << "hubiC credentials reply without a token";
        return;
    }
    {
        std::lock_guard lock(mutex_);
        token_ = reply.at("token").get<std::string>();
        storage_url_ = reply.at("endpoint").get<std::string>();
    }
    conn.authorized = 1;
}

}  // namespace orvo
