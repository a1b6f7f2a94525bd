// The transport's side of authorisation: the connection's scheme object, ensure_authorization (the proxy
// question, the scheme's obtain with three attempts, the start-up calls after the first success),
// authorize_request (the scheme dresses the request) and the renewal of expired credentials after a 401.
// The schemes themselves live in auth_*.cpp and http_oauth.cpp.
#include <stdexcept>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/http/http_connection.h"

namespace orvo {

std::shared_ptr<Authorization> make_authorization(int32_t type) {
    using H = HTTPConnection;
    switch (type) {
        case H::AUTH_OAUTH:
            return std::make_shared<OAuthAuth>();
        case H::AUTH_API_VERSION:
            return std::make_shared<ApiVersionAuth>();
        case H::AUTH_SWIFT_V1:
            return std::make_shared<SwiftTokenAuth>();
        case H::AUTH_KEYSTONE:
            return std::make_shared<KeystoneAuth>();
        case H::AUTH_HUBIC:
            return std::make_shared<HubicAuth>();
        case H::AUTH_B2:
            return std::make_shared<B2Auth>();
        case H::AUTH_AWS_V2:
        case H::AUTH_AWS_V4:
        case H::AUTH_AWS_V4_US_EAST_1:
            return std::make_shared<AwsAuth>(type);
        case H::AUTH_BASIC:
        case H::AUTH_DIGEST:
        case H::AUTH_NTLM:
        case H::AUTH_ANY:
        case H::AUTH_NEGOTIATE:
        case H::AUTH_NONE:
            return std::make_shared<HttpLogin>(type);
        default:
            return nullptr;
    }
}

void HTTPConnection::set_authorization(std::shared_ptr<Authorization> scheme) {
    std::lock_guard lock(scheme_mutex_);
    scheme_ = std::move(scheme);
}

std::shared_ptr<Authorization> HTTPConnection::authorization() const {
    std::lock_guard lock(scheme_mutex_);
    return scheme_;
}

int32_t HTTPConnection::auth_type() const {
    auto scheme = authorization();
    return scheme ? scheme->type() : -1;
}

void HTTPConnection::set_auth_type(int32_t type) { set_authorization(make_authorization(type)); }

std::string HTTPConnection::exchange_authorization_code(std::string body) {
    auto oauth = auth_as<OAuthAuth>();
    return oauth ? oauth->exchange_code(*this, std::move(body)) : std::string();
}

std::string HTTPConnection::ask_proxy_url() {
    Nativity* ui = ui_channel.load();
    if (!ui) return setting("proxyurl");  // no UI to ask: keep what the settings hold
    std::string answer =
        ui->ask(std::string("CORVIMOUNT_PROXY_URL:") + kProxyQuestionHost).value_or(std::string());
    trim(answer);
    set_setting("proxyurl", answer);
    return answer;
}

void HTTPConnection::ensure_authorization() {
    std::lock_guard lock(auth_mutex);
    const bool was_authorized = authorized.load() == 1;
    if (proxy_asked.load() == 0) {
        std::string proxy = ask_proxy_url();
        proxy_asked = 1;
        LOG_HTTP(INFO) << "proxy: " << (proxy.empty() ? std::string("none") : mask_secrets(proxy));
    }
    for (int attempt = 0;;) {
        try {
            std::shared_ptr<Authorization> scheme = authorization();
            if (!scheme) throw std::invalid_argument("the connection has no authorisation scheme");
            scheme->obtain(*this);
            break;
        } catch (...) {
            if (++attempt >= 3) throw;
            std::this_thread::sleep_for(auth_retry_step * attempt);
        }
    }
    if (authorized.load() == 1 && !started_up_.load() && !starting_up_) run_start_up(was_authorized);
}

void HTTPConnection::run_start_up(bool retry) {
    // auth_mutex is held. The first failure of the start-up calls (the root walk above all) leaves this
    // call; later attempts, at most one per start_up_retry, are logged and retried until one succeeds.
    const auto now = std::chrono::steady_clock::now();
    if (retry && now < next_start_up_) return;
    if (!retry) std::this_thread::sleep_for(first_auth_pause);
    starting_up_ = true;  // the start-up's own requests pass through ensure_authorization untouched
    try {
        resolve_root_path();
        (void)root_id();
        (void)quota();
    } catch (const std::exception& e) {
        starting_up_ = false;
        next_start_up_ = now + start_up_retry;
        if (!retry) throw;
        LOG_HTTP(ERROR) << "start-up of the connection failed again, retried later: " << e.what();
        return;
    }
    starting_up_ = false;
    started_up_ = true;
}

bool HTTPConnection::reauthorize_after_401(uint64_t generation) {
    std::lock_guard lock(auth_mutex);
    if (auth_generation_.load() == generation) {
        std::shared_ptr<Authorization> scheme = authorization();
        if (!scheme || !scheme->forget()) return false;
        ++auth_generation_;
        LOG_HTTP(INFO) << "401: renewing the credentials";
        ensure_authorization();
    }
    return authorized.load() == 1;
}

void HTTPConnection::authorize_request(HTTPConnectionRequest& req) {
    if (req.no_authorization) return;
    if (req.authorize_with) {
        req.authorize_with->apply(*this, req);
        return;
    }
    std::shared_ptr<Authorization> scheme = authorization();
    if (!scheme) throw std::invalid_argument("the connection has no authorisation scheme");
    scheme->apply(*this, req);
}

}  // namespace orvo
