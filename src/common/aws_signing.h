// AWS request signing, signature versions 2 (HMAC-SHA1) and 4 (HMAC-SHA256), over a transport-neutral view of
// one request. Also home of the two small types the transport shares with the signer: the header map, whose
// names compare case-insensitively (HTTP/2 servers answer in lower case), and URLParts, the URL splitter.
//
// The signers only read and add headers; they keep no state and take no lock. Every function that reads the
// clock has an overload taking the time, so tests check the published examples byte for byte.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

namespace orvo {

// Orders names by their lower-case bytes, so "Range" and "range" are one key.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};
using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;
using QueryMap = std::map<std::string, std::string>;

// Splits "scheme://host/path?query": scheme and host lower-cased, path and query unchanged. Without "://"
// the whole text (lower-cased) is the scheme. The query is looked for only after the path begins.
struct URLParts {
    URLParts() = default;
    explicit URLParts(const std::string& url);
    std::string scheme;
    std::string host;
    std::string path;
    std::string query;
};

// What the signers read of a request, and the headers they write.
struct AwsRequest {
    std::string method;
    std::string url;           // without the query map (a query written into the URL stays here)
    const QueryMap* query;     // parameter -> unencoded value
    HeaderMap* headers;        // the request's headers; the signers add theirs here
    std::string content_type;  // the body's Content-Type, "" when none
};

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (upper-case hex), as curl_easy_escape does.
std::string aws_uri_encode(std::string_view text);

// ---- version 2
std::string aws_v2_date(std::time_t t);  // "%a, %d %b %Y %H:%M:%S GMT", C locale, UTC
std::string aws_v2_amz_headers(const AwsRequest& req);
// The bucket of the canonical resource: the host's first label for a virtual-hosted Amazon S3 host,
// otherwise "" (a path-style URL already carries the bucket in its path).
std::string aws_v2_virtual_host_bucket(const URLParts& url);
std::string aws_v2_resource(const AwsRequest& req, const std::string& bucket);
std::string aws_v2_string_to_sign(const AwsRequest& req, const std::string& bucket);
std::string aws_v2_authorization(const AwsRequest& req, const std::string& access_key,
                                 const std::string& secret_key, const std::string& bucket);
// Sets "Date" and "Authorization".
void aws_sign_v2(AwsRequest& req, const std::string& access_key, const std::string& secret_key);
void aws_sign_v2(AwsRequest& req, const std::string& access_key, const std::string& secret_key,
                 std::time_t now);

// ---- version 4
std::string aws_v4_date_stamp(std::time_t t);  // %Y%m%d
std::string aws_v4_amz_date(std::time_t t);    // %Y%m%dT%H%M%SZ
std::string aws_v4_canonical_uri(const AwsRequest& req);
std::string aws_v4_canonical_query(const AwsRequest& req);
std::string aws_v4_canonical_headers(const AwsRequest& req);
std::string aws_v4_signed_headers(const AwsRequest& req);
std::string aws_v4_canonical_request(const AwsRequest& req);
std::string aws_v4_scope(std::time_t t, const std::string& region, const std::string& service);
std::string aws_v4_string_to_sign(const AwsRequest& req, std::time_t t, const std::string& region,
                                  const std::string& service);
std::string aws_v4_signature(const AwsRequest& req, std::time_t t, const std::string& secret_key,
                             const std::string& region, const std::string& service);
std::string aws_v4_authorization(const AwsRequest& req, std::time_t t, const std::string& access_key,
                                 const std::string& secret_key, const std::string& region,
                                 const std::string& service);
// Sets "x-amz-date" and "Authorization" (the date header is signed too).
void aws_sign_v4(AwsRequest& req, const std::string& access_key, const std::string& secret_key,
                 const std::string& service, const std::string& region);
void aws_sign_v4(AwsRequest& req, const std::string& access_key, const std::string& secret_key,
                 const std::string& service, const std::string& region, std::time_t now);

}  // namespace orvo
