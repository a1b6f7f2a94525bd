// Account authorisation of the object stores that exchange long-lived credentials for a session token:
// Backblaze B2 (b2_authorize_account), OpenStack Keystone v2.0 (password or Rackspace API-key credentials)
// and hubiC (Swift credentials fetched with an OAuth token). Each runs under auth_mutex from
// ensure_authorization; the token it stores is dropped and fetched again when a request meets 401.
// hubiC connections keep the type AUTH_HUBIC throughout: the OAuth requests override it per request.
#include <stdexcept>

#include "common/log.h"
#include "connections/http_connection.h"

namespace orvo {

void HTTPConnection::authorize_b2() {
    {
        std::lock_guard lock(credentials_mutex);
        if (b2_account.is_object() || (b2_account.is_array() && b2_account.size() > 1)) return;
        if (has_setting("port")) http_user = setting("port");
    }
    HTTPConnectionRequest req(kB2AuthorizeUrl);
    req.auth_override = AUTH_BASIC;  // this request only: other threads keep signing with the B2 token
    HTTPConnectionResponse r = _perform(std::move(req), 0, 0);
    if (!r.success) {
        LOG_HTTP(ERROR) << "B2 account authorisation failed (" << r.code << ")";
        return;
    }
    nlohmann::json account = nlohmann::json::parse(r.body);
    {
        std::lock_guard lock(credentials_mutex);
        b2_account = std::move(account);
    }
    authorized = 1;
}

void HTTPConnection::authorize_keystone() {
    std::string user, secret, tenant, url, region;
    {
        std::lock_guard lock(credentials_mutex);
        if (!auth_token.empty()) return;
        user = keystone_user;
        secret = keystone_secret;
        tenant = keystone_tenant;
        url = keystone_url;
        region = keystone_region;
    }
    HTTPConnectionRequest req(url);
    req.method = "POST";
    if (url.find(kRackspaceDomain) != std::string::npos) {
        req.json = {{"auth", {{"RAX-KSKEY:apiKeyCredentials", {{"username", user}, {"apiKey", secret}}}}}};
    } else {
        req.json = {
            {"auth",
             {{"passwordCredentials", {{"username", user}, {"password", secret}}}, {"tenantName", tenant}}}};
    }
    HTTPConnectionResponse r = _perform(std::move(req), 0, 0);
    const nlohmann::json reply = nlohmann::json::parse(r.body);  // an error page throws: retried
    if (!r.success || !reply.is_object() || !reply.contains("access")) {
        LOG_HTTP(ERROR) << "Keystone authorisation failed (" << r.code << ")";
        return;
    }
    const nlohmann::json& access = reply.at("access");
    std::string token = access.at("token").at("id").get<std::string>();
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
                if (endpoint_region == region) chosen = public_url;  // the last match wins
            }
        }
    }
    if (chosen.empty() && region.empty()) chosen = first;
    if (chosen.empty()) {
        // No usable endpoint: keep no token, so a later attempt asks again.
        std::string known;
        for (const auto& r2 : regions) known += (known.empty() ? "" : ", ") + r2;
        throw std::runtime_error("Keystone lists no object-store endpoint for region \"" + region +
                                 "\" (regions: " + (known.empty() ? "none" : known) + ")");
    }
    {
        std::lock_guard lock(credentials_mutex);
        auth_token = std::move(token);
        storage_url = std::move(chosen);
    }
    authorized = 1;
}

void HTTPConnection::fetch_hubic_credentials() {
    {
        std::lock_guard lock(credentials_mutex);
        if (!auth_token.empty()) return;
    }
    const int32_t was_authorized = authorized.load();
    refresh_oauth_token();
    if (get_access_token().empty() || get_access_token() == "invalid") {
        authorized = was_authorized;
        return;
    }
    HTTPConnectionRequest req(kHubicCredentialsUrl);
    req.auth_override = AUTH_OAUTH;
    HTTPConnectionResponse r = _perform(std::move(req), 0, 0);
    // Until Swift credentials are in hand the connection is not usable; the next call tries again.
    authorized = was_authorized;
    if (!r.success) {
        LOG_HTTP(ERROR) << "hubiC credentials request failed (" << r.code << ")";
        if (r.code == 401) {
            std::lock_guard lock(credentials_mutex);
            token_expiry = 0;  // the OAuth token was refused: refresh it next time
        }
        return;
    }
    const nlohmann::json reply = nlohmann::json::parse(r.body);
    if (!reply.is_object() || !reply.contains("token")) {
        LOG_HTTP(ERROR) << "hubiC credentials reply without a token";
        return;
    }
    {
        std::lock_guard lock(credentials_mutex);
        auth_token = reply.at("token").get<std::string>();
        storage_url = reply.at("endpoint").get<std::string>();
    }
    authorized = 1;
}

}  // namespace orvo
