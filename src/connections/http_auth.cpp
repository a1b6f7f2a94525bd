// Request authorisation: ensure_authorization (the proxy question, the scheme of the connection's type,
// three attempts, the start-up calls after the first success), authorize_request (the header, signature or
// libcurl HTTP-authentication setting of a type) and the renewal of an expired token after a 401.
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/http_connection.h"
#include "nativity.h"

namespace orvo {

namespace {

// The host as libcurl sends it in the Host header: a default port written in the URL is left out.
std::string host_as_sent(const URLParts& url) {
    // The value goes into the AWS signature, so it has to match the Host header on the wire. With
    // https, "files.example:443" loses its last 4 characters and becomes "files.example"; with
    // http the same text keeps its port.
    if (url.scheme == "https" && ends_with(url.host, ":443")) return url.host.substr(0, url.host.size() - 4);
    if (url.scheme == "http" && ends_with(url.host, ":80")) return url.host.substr(0, url.host.size() - 3);
    return url.host;
}

// Sent as x-amz-content-sha256 on the KMS branch of authorize_request whatever the body is, so
// that branch only suits requests whose body has this hash.
constexpr const char* kKmsPayloadHash = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

}  // namespace

// No reply from the UI counts as an empty answer, and that answer overwrites the stored proxyurl.
std::string HTTPConnection::ask_proxy_url() {
    Nativity* ui = ui_channel.load();
    if (!ui) return setting("proxyurl");  // no UI to ask: keep what the settings hold
    std::string answer =
        ui->ask(std::string("CORVIMOUNT_PROXY_URL:") + kProxyQuestionHost).value_or(std::string());
    trim(answer);
    set_setting("proxyurl", answer);
    return answer;
}

// reauthorize_after_401 calls this while it already holds auth_mutex, so the same thread locks it
// twice; the mutex has to stay recursive.
void HTTPConnection::ensure_authorization() {
    std::lock_guard lock(auth_mutex);
    const bool was_authorized = authorized.load() == 1;
    if (proxy_asked.load() == 0) {
        std::string proxy = ask_proxy_url();
        proxy_asked = 1;
        LOG_HTTP(INFO) << "proxy: " << (proxy.empty() ? std::string("none") : mask_secrets(proxy));
    }
    // Anything thrown is retried: after the first failure the wait is one auth_retry_step, after
    // the second two, and the third is passed to the caller. A scheme that logs its failure and
    // returns ends the loop too, without setting authorized.
    for (int attempt = 0;;) {
        try {
            switch (auth_type.load()) {
                case AUTH_OAUTH:
                    refresh_oauth_token();
                    break;
                case AUTH_API_VERSION:
                case AUTH_SWIFT_V1:
                    break;
                case AUTH_KEYSTONE:
                    authorize_keystone();
                    break;
                case AUTH_HUBIC:
                    fetch_hubic_credentials();
                    break;
                case AUTH_B2:
                    authorize_b2();
                    break;
                case AUTH_AWS_V2:
                case AUTH_AWS_V4:
                case AUTH_AWS_V4_US_EAST_1:
                case AUTH_BASIC:
                case AUTH_DIGEST:
                case AUTH_NTLM:
                case AUTH_ANY:
                case AUTH_NEGOTIATE:
                case AUTH_NONE:
                    // These types put their credentials on each request in authorize_request, so
                    // there is nothing to fetch beforehand.
                    authorized = 1;
                    break;
                default:
                    throw -1;
            }
            break;
        } catch (...) {
            if (++attempt >= 3) throw;
            std::this_thread::sleep_for(auth_retry_step * attempt);
        }
    }
    // Runs only on the step from unauthorised to authorised, not on a token renewal. It must
    // follow the loop, because these calls may send requests that need the new credentials.
    if (!was_authorized && authorized.load() == 1) {
        std::this_thread::sleep_for(first_auth_pause);
        resolve_root_path();
        (void)root_id();
        (void)quota();
    }
}

// The generation is the one the refused request was sent under. If two requests of generation 5
// both meet a 401, the first moves it to 6 and renews; the second finds 6, skips the renewal and
// just reports whether the connection is authorised.
bool HTTPConnection::reauthorize_after_401(uint64_t generation) {
    std::lock_guard lock(auth_mutex);
    if (auth_generation_.load() == generation) {
        {
            std::lock_guard creds(credentials_mutex);
            switch (auth_type.load()) {
                case AUTH_OAUTH:
                    if (token_url.empty()) return false;  // a given token cannot be renewed
                    // An expiry of 0 makes refresh_oauth_token treat the token it still holds as
                    // used up.
                    token_expiry = 0;
                    break;
                case AUTH_KEYSTONE:
                    auth_token.clear();
                    break;
                case AUTH_HUBIC:
                    // Both go: a remaining auth_token would make fetch_hubic_credentials return at
                    // once, and a remaining access_token could be used again to ask for the Swift
                    // credentials.
                    auth_token.clear();
                    access_token.clear();
                    break;
                case AUTH_B2:
                    b2_account = nullptr;
                    break;
                default:
                    return false;
            }
        }
        // credentials_mutex is released by now, since the functions behind ensure_authorization
        // lock it themselves.
        ++auth_generation_;
        LOG_HTTP(INFO) << "401: renewing the credentials";
        ensure_authorization();
    }
    return authorized.load() == 1;
}

void HTTPConnection::authorize_request(HTTPConnectionRequest& req) {
    // An override of 0 or more wins over the connection's type, which lets the B2 login use Basic
    // and the hubiC credentials request use OAuth while other requests keep their scheme.
    const int32_t type = req.auth_override >= 0 ? req.auth_override : auth_type.load();
    if (type == kNoAuthorization) return;
    CURL* curl = req.curl.get();
    std::unique_lock creds(credentials_mutex);
    switch (type) {
        case AUTH_OAUTH:
            if (!access_token.empty()) req.headers["Authorization"] = "Bearer " + access_token;
            return;
        case AUTH_API_VERSION:
            req.headers["X-Api-Version"] = "1";
            return;
        case AUTH_SWIFT_V1:
        case AUTH_KEYSTONE:
        case AUTH_HUBIC:
            req.headers["X-Auth-Token"] = auth_token;
            return;
        case AUTH_B2:
            // A header the caller has set stays, because B2 upload addresses come with a token of
            // their own.
            if (req.headers.find("Authorization") == req.headers.end() && b2_account.is_object()) {
                auto it = b2_account.find("authorizationToken");
                if (it != b2_account.end() && it->is_string())
                    req.headers["Authorization"] = it->get<std::string>();
            }
            return;
        case AUTH_AWS_V2: {
            const std::string access = aws_access_key, secret = aws_secret_key;
            // The keys are copied first so that the signing runs without holding the lock.
            creds.unlock();
            URLParts url(req.url);
            // Host and Accept are added only so the signature can cover them. They are erased
            // afterwards because libcurl writes both itself, with these same values.
            req.headers["host"] = host_as_sent(url);
            req.headers["Accept"] = "*/*";
            AwsRequest aws{req.method, req.url, &req.query, &req.headers, req.content_type};
            aws_sign_v2(aws, access, secret);
            req.headers.erase("host");
            req.headers.erase("Accept");
            return;
        }
        case AUTH_AWS_V4:
        case AUTH_AWS_V4_US_EAST_1: {
            const std::string access = aws_access_key, secret = aws_secret_key, session = aws_session_token;
            creds.unlock();
            URLParts url(req.url);
            // The x-amz-bucket-region header wins, then the region setting, then us-east-1.
            // AUTH_AWS_V4_US_EAST_1 skips the setting but still follows the header.
            std::string region = "us-east-1";
            auto bucket_region = req.headers.find("x-amz-bucket-region");
            std::string configured = type == AUTH_AWS_V4 ? setting("region") : std::string();
            if (bucket_region != req.headers.end())
                region = bucket_region->second;
            else if (!configured.empty())
                region = configured;
            req.headers["host"] = host_as_sent(url);
            if (type == AUTH_AWS_V4 && starts_with(req.url, "https://kms.")) {
                req.headers.erase("Accept");
                req.headers.erase("Expect");
                req.headers.erase("x-amz-bucket-region");
                req.headers["x-amz-content-sha256"] = kKmsPayloadHash;
                AwsRequest aws{req.method, req.url, &req.query, &req.headers, req.content_type};
                aws_sign_v4(aws, access, secret, "kms", region);
                req.headers.erase("host");
                // Set after the signing, so it is not among the headers handed to aws_sign_v4.
                req.headers["Accept"] = "";
                return;
            }
            req.headers["Accept"] = "*/*";
            // S3 accepts this in place of a body hash, so an upload can stream without being read
            // once beforehand.
            req.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
            // Has to be in place before aws_sign_v4 runs, as temporary credentials need the
            // session token signed.
            if (!session.empty()) req.headers["x-amz-security-token"] = session;
            AwsRequest aws{req.method, req.url, &req.query, &req.headers, req.content_type};
            aws_sign_v4(aws, access, secret, "s3", region);
            req.headers.erase("host");
            req.headers.erase("Accept");
            return;
        }
        case AUTH_BASIC:
        case AUTH_DIGEST:
        case AUTH_NTLM:
        case AUTH_ANY:
        case AUTH_NEGOTIATE:
        case AUTH_NONE: {
            long mask = CURLAUTH_NONE;
            switch (type) {
                case AUTH_BASIC:
                    mask = CURLAUTH_BASIC;
                    break;
                case AUTH_DIGEST:
                    mask = CURLAUTH_DIGEST;
                    break;
                case AUTH_NTLM:
                    mask = CURLAUTH_NTLM;
                    break;
                case AUTH_ANY:
                    // libcurl defines CURLAUTH_ANY as an unsigned long, while the variadic
                    // curl_easy_setopt expects a long for this option.
                    mask = static_cast<long>(CURLAUTH_ANY);
                    break;
                case AUTH_NEGOTIATE:
                    LOG_HTTP(INFO) << "doing negotiate";
                    mask = CURLAUTH_NEGOTIATE;
                    break;
                default:
                    break;
            }
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, mask);
            // libcurl copies both strings.
            curl_easy_setopt(curl, CURLOPT_USERNAME, http_user.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, http_password.c_str());
            return;
        }
        default:
            throw -1;
    }
}

}  // namespace orvo
