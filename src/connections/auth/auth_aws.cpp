// AWS request signing as a scheme: signature version 2, version 4 (with the key-management variant) and
// version 4 fixed to us-east-1. The signatures themselves are common/aws_signing.
#include "common/aws_signing.h"
#include "common/helpers.h"
#include "connections/http/http_connection.h"

namespace orvo {

namespace {

// The host as libcurl sends it in the Host header: a default port written in the URL is left out.
std::string host_as_sent(const URLParts& url) {
    // The suffix is cut by its length, so "example.com:443" loses its last 4 characters and
    // becomes "example.com". Any other port stays, as does 443 on http or 80 on https, because the
    // signed host must match the one that goes out.
    if (url.scheme == "https" && ends_with(url.host, ":443")) return url.host.substr(0, url.host.size() - 4);
    if (url.scheme == "http" && ends_with(url.host, ":80")) return url.host.substr(0, url.host.size() - 3);
    return url.host;
}

constexpr const char* kKmsPayloadHash = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

}  // namespace

AwsAuth::AwsAuth(int32_t type) : type_(type) {}

// Signing needs no network exchange, so the connection counts as authorised at once, whatever the
// keys hold.
void AwsAuth::obtain(HTTPConnection& conn) { conn.authorized = 1; }

void AwsAuth::set_keys(std::string access_key, std::string secret_key, std::string session_token) {
    std::lock_guard lock(mutex_);
    access_key_ = std::move(access_key);
    secret_key_ = std::move(secret_key);
    session_token_ = std::move(session_token);
}

std::string AwsAuth::access_key() const {
    std::lock_guard lock(mutex_);
    return access_key_;
}

void AwsAuth::apply(HTTPConnection& conn, HTTPConnectionRequest& req) {
    std::string access, secret, session;
    {
        // The keys are copied out together, so one signature cannot mix old and new keys when
        // set_keys runs on another thread, and signing runs without the mutex.
        std::lock_guard lock(mutex_);
        access = access_key_;
        secret = secret_key_;
        session = session_token_;
    }
    URLParts url(req.url);
    if (type_ == HTTPConnection::AUTH_AWS_V2) {
        // The signer reads the request's own header map, so host and Accept are put there for
        // signing and erased afterwards; libcurl writes its own Host line.
        req.headers["host"] = host_as_sent(url);
        req.headers["Accept"] = "*/*";
        AwsRequest aws{req.method, req.url, &req.query, &req.headers, req.content_type};
        aws_sign_v2(aws, access, secret);
        req.headers.erase("host");
        req.headers.erase("Accept");
        return;
    }
    std::string region = "us-east-1";
    auto bucket_region = req.headers.find("x-amz-bucket-region");
    std::string configured = type_ == HTTPConnection::AUTH_AWS_V4 ? conn.setting("region") : std::string();
    // The region is copied because the KMS branch erases this header. A header of "eu-west-1"
    // beats a setting of "eu-central-1".
    if (bucket_region != req.headers.end())
        region = bucket_region->second;
    else if (!configured.empty())
        region = configured;
    req.headers["host"] = host_as_sent(url);
    if (type_ == HTTPConnection::AUTH_AWS_V4 && starts_with(req.url, "https://kms.")) {
        req.headers.erase("Accept");
        req.headers.erase("Expect");
        req.headers.erase("x-amz-bucket-region");
        req.headers["x-amz-content-sha256"] = kKmsPayloadHash;
        AwsRequest aws{req.method, req.url, &req.query, &req.headers, req.content_type};
        aws_sign_v4(aws, access, secret, "kms", region);
        req.headers.erase("host");
        // Set after signing, so the signer did not see this entry.
        req.headers["Accept"] = "";
        return;
    }
    req.headers["Accept"] = "*/*";
    // This S3 literal says that the signature does not cover the body, which therefore need not be
    // hashed first.
    req.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
    // Added before signing so that the signer sees it; long-lived keys have no session token and
    // send no such header.
    if (!session.empty()) req.headers["x-amz-security-token"] = session;
    AwsRequest aws{req.method, req.url, &req.query, &req.headers, req.content_type};
    aws_sign_v4(aws, access, secret, "s3", region);
    req.headers.erase("host");
    req.headers.erase("Accept");
}

}  // namespace orvo
