// The simple schemes: libcurl HTTP authentication with a user name and password (HttpLogin, which narrows
// "any" to the scheme of the server's first challenge), the API-version header, and a given Swift token.
#include "common/helpers.h"
#include "common/log.h"
#include "connections/http/http_connection.h"

namespace orvo {

using H = HTTPConnection;

HttpLogin::HttpLogin(int32_t type, std::string user, std::string password)
    : type_(type), user_(std::move(user)), password_(std::move(password)) {}

// The lock is needed even for this read, because challenge() can change the type while requests
// run on other threads.
int32_t HttpLogin::type() const {
    std::lock_guard lock(mutex_);
    return type_;
}

void HttpLogin::obtain(HTTPConnection& conn) { conn.authorized = 1; }

// Both fields change under one lock, so apply() cannot pair a new user name with an old password.
void HttpLogin::set_login(std::string user, std::string password) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
    password_ = std::move(password);
}

std::string HttpLogin::user() const {
    std::lock_guard lock(mutex_);
    return user_;
}

std::string HttpLogin::password() const {
    std::lock_guard lock(mutex_);
    return password_;
}

void HttpLogin::challenge(const std::string& www) {
    std::lock_guard lock(mutex_);
    // Narrowing happens once: after "Digest realm=..." the type is AUTH_DIGEST and a later "Basic"
    // challenge changes nothing. A challenge that matches none of the four names leaves the type
    // at "any", so a later one can still settle it.
    if (type_ != H::AUTH_ANY) return;
    if (starts_with(www, "Basic"))
        type_ = H::AUTH_BASIC;
    else if (starts_with(www, "Negotiate"))
        type_ = H::AUTH_NEGOTIATE;
    else if (starts_with(www, "Digest"))
        type_ = H::AUTH_DIGEST;
    else if (starts_with(www, "NTLM"))
        type_ = H::AUTH_NTLM;
}

void HttpLogin::apply(HTTPConnection&, HTTPConnectionRequest& req) {
    // Held to the end of the method: the c_str() pointers below point into user_ and password_,
    // which set_login() must not replace while libcurl copies them.
    std::lock_guard lock(mutex_);
    // A type without a case below keeps this value, which turns HTTP authentication off even
    // though a name and password are still set.
    long mask = CURLAUTH_NONE;
    switch (type_) {
        case H::AUTH_BASIC:
            mask = CURLAUTH_BASIC;
            break;
        case H::AUTH_DIGEST:
            mask = CURLAUTH_DIGEST;
            break;
        case H::AUTH_NTLM:
            mask = CURLAUTH_NTLM;
            break;
        case H::AUTH_ANY:
            // The cast matters because curl_easy_setopt takes variable arguments and reads this
            // option as a long, while the constant is unsigned.
            mask = static_cast<long>(CURLAUTH_ANY);
            break;
        case H::AUTH_NEGOTIATE:
            LOG_HTTP(INFO) << "doing negotiate";
            mask = CURLAUTH_NEGOTIATE;
            break;
        default:
            break;
    }
    CURL* curl = req.curl.get();
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, mask);
    // libcurl copies both strings.
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
}

int32_t ApiVersionAuth::type() const { return H::AUTH_API_VERSION; }

void ApiVersionAuth::apply(HTTPConnection&, HTTPConnectionRequest& req) {
    static const std::string kVersion = "1";
    req.headers.insert_or_assign("X-Api-Version", kVersion);
}

int32_t SwiftTokenAuth::type() const { return H::AUTH_SWIFT_V1; }

void SwiftTokenAuth::apply(HTTPConnection&, HTTPConnectionRequest& req) {
    // token() takes mutex_ itself, so this method must not hold it: the mutex is not recursive.
    // KeystoneAuth and HubicAuth inherit this method and differ in how they fill the token.
    req.headers["X-Auth-Token"] = token();
}

void SwiftTokenAuth::set_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

std::string SwiftTokenAuth::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

}  // namespace orvo
