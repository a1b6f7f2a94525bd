// AWS signature versions 2 and 4, the case-insensitive header order and the URL splitter.
#include "common/aws_signing.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "common/hashes.h"

namespace orvo {

namespace {

// Signs HTTP requests for AWS, either with the older HMAC-SHA1 scheme or with version 4 and
// HMAC-SHA256. Both signing calls work alike: they drop an earlier Authorization header, write the
// date header, build a canonical text from the method, URL, query and headers, and store its keyed
// hash in Authorization. The helpers share no state and take everything from the request, so
// whatever is to be signed must be in it before the call.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

std::string trimmed(std::string_view s) {
    size_t b = s.find_first_not_of(' ');
    // Text made only of spaces gives an empty string; without this check b would be npos and
    // substr would throw.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(' ');
    return std::string(s.substr(b, e - b + 1));
}

std::tm utc(std::time_t t) {
    std::tm tm{};
    // gmtime_r fills the caller's buffer, so threads can sign at the same time, which gmtime's
    // shared buffer would not allow.
    gmtime_r(&t, &tm);
    return tm;
}

std::string header_or_empty(const AwsRequest& req, std::string_view name) {
    auto it = req.headers->find(name);
    return it == req.headers->end() ? std::string() : it->second;
}

// Answers a pointer so that callers can tell an absent parameter (null) from one with an empty
// value, as in "?versions". A request without a query map counts as having no parameters.
const std::string* query_value(const AwsRequest& req, const std::string& name) {
    if (!req.query) return nullptr;
    auto it = req.query->find(name);
    return it == req.query->end() ? nullptr : &it->second;
}

}  // namespace

// Compares lower-cased bytes as unsigned values, and a name that is a prefix of another comes
// first: "X-Amz" sorts before "x-amz-date". "Host" and "host" are equivalent, so a map with this
// order holds just one of them.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(lower(a[i]));
        auto cb = static_cast<unsigned char>(lower(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

URLParts::URLParts(const std::string& url) {
    size_t sep = url.find("://");
    if (sep == std::string::npos) {
        scheme = lowered(url);
        return;
    }
    scheme = lowered(std::string_view(url).substr(0, sep));
    size_t host_start = sep + 3;
    size_t slash = url.find('/', host_start);
    host = lowered(std::string_view(url).substr(
        host_start, slash == std::string::npos ? std::string::npos : slash - host_start));
    if (slash == std::string::npos) return;
    size_t q = url.find('?', slash);
    path = url.substr(slash, q == std::string::npos ? std::string::npos : q - slash);
    if (q != std::string::npos) query = url.substr(q + 1);
}

// Percent-encodes each byte outside the unreserved set, with the upper-case hex digits AWS
// expects. A slash is encoded too: 0x2F gives hex[2] and hex[15], so "a/b" becomes "a%2Fb", and a
// space becomes "%20", not "+".
std::string aws_uri_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// ---- version 2

std::string aws_v2_date(std::time_t t) {
    // Fixed English names keep the date independent of the process locale; time 0 gives "Thu, 01
    // Jan 1970 00:00:00 GMT".
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string aws_v2_amz_headers(const AwsRequest& req) {
    std::string out;
    for (const auto& [name, value] : *req.headers) {
        std::string lname = lowered(name);
        // The test runs on the lower-cased name, so "X-Amz-Acl:  private" is also taken and signed
        // as "x-amz-acl:private".
        if (lname.rfind("x-amz", 0) != 0) continue;
        out += lname + ":" + trimmed(value) + "\n";
    }
    return out;
}

// Finds the bucket in a virtual-hosted name: "b.s3.eu-west-1.amazonaws.com:443" loses its port,
// ".s3." is found at 1, and "b" is returned. Path-style hosts such as "s3.amazonaws.com" and hosts
// outside the domain give an empty string.
std::string aws_v2_virtual_host_bucket(const URLParts& url) {
    const std::string& host = url.host;
    static constexpr std::string_view domain = ".amazonaws.com";
    size_t colon = host.find(':');
    std::string_view name = std::string_view(host).substr(0, colon);
    if (name.size() <= domain.size() || name.substr(name.size() - domain.size()) != domain) return {};
    size_t best = std::string_view::npos;
    // The rightmost marker wins because a bucket name may contain one itself:
    // "a.s3.b.s3-eu-west-1.amazonaws.com" has them at 1 and 6, giving "a.s3.b".
    for (std::string_view marker : {".s3.", ".s3-"}) {
        size_t pos = name.rfind(marker);
        if (pos != std::string_view::npos && (best == std::string_view::npos || pos > best)) best = pos;
    }
    if (best == std::string_view::npos || best == 0) return {};
    return std::string(name.substr(0, best));
}

std::string aws_v2_resource(const AwsRequest& req, const std::string& bucket) {
    URLParts url(req.url);
    std::string out;
    // A virtual-hosted bucket is missing from the path, so it is put back in front: bucket "b" and
    // path "/k" sign as "/b/k". For path-style URLs the bucket is already in the path.
    if (!bucket.empty()) out += "/" + bucket;
    out += url.path.empty() && bucket.empty() ? "/" : url.path;
    if (url.query.rfind("uploads", 0) == 0) {
        // partNumber is tested before uploadId because a part upload carries both, and both must
        // be signed, in this order.
        out += "?uploads";
    } else if (const std::string* part = query_value(req, "partNumber")) {
        const std::string* upload = query_value(req, "uploadId");
        out += "?partNumber=" + *part + "&uploadId=" + (upload ? *upload : std::string());
    } else if (const std::string* upload = query_value(req, "uploadId")) {
        out += "?uploadId=" + *upload;
    }
    if (const std::string* version = query_value(req, "versionId")) out += "?versionId=" + *version;
    if (query_value(req, "versions")) out += "?versions";
    return out;
}

std::string aws_v2_string_to_sign(const AwsRequest& req, const std::string& bucket) {
    // The blank second line is the Content-MD5 slot. The Date header is read from the request, so
    // it must be set before this runs.
    return req.method + "\n" + "\n" + req.content_type + "\n" + header_or_empty(req, "Date") + "\n" +
           aws_v2_amz_headers(req) + aws_v2_resource(req, bucket);
}

std::string aws_v2_authorization(const AwsRequest& req, const std::string& access_key,
                                 const std::string& secret_key, const std::string& bucket) {
    std::string mac = hmac_sha1(secret_key, aws_v2_string_to_sign(req, bucket), 0);
    return "AWS " + access_key + ":" + base64_encode(mac);
}

void aws_sign_v2(AwsRequest& req, const std::string& access_key, const std::string& secret_key,
                 std::time_t now) {
    std::string bucket = aws_v2_virtual_host_bucket(URLParts(req.url));
    req.headers->erase("Authorization");  // a request signed again must not sign its old signature
    (*req.headers)["Date"] = aws_v2_date(now);
    (*req.headers)["Authorization"] = aws_v2_authorization(req, access_key, secret_key, bucket);
}

void aws_sign_v2(AwsRequest& req, const std::string& access_key, const std::string& secret_key) {
    aws_sign_v2(req, access_key, secret_key, std::time(nullptr));
}

// ---- version 4

std::string aws_v4_date_stamp(std::time_t t) {
    std::tm tm = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

std::string aws_v4_amz_date(std::time_t t) {
    std::tm tm = utc(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string aws_v4_canonical_uri(const AwsRequest& req) {
    URLParts url(req.url);
    // The path is signed exactly as it stands in the URL, so it must already have the encoding
    // that is sent.
    return url.path.empty() ? "/" : url.path;
}

std::string aws_v4_canonical_query(const AwsRequest& req) {
    std::string out;
    if (!req.query) return out;
    for (const auto& [name, value] : *req.query) {
        if (!out.empty()) out += '&';
        // Only the value is encoded here; the name goes in unchanged. Prefix "a/b" gives
        // "prefix=a%2Fb".
        out += name + "=" + aws_uri_encode(value);
    }
    return out;
}

std::string aws_v4_canonical_headers(const AwsRequest& req) {
    std::string out;
    for (const auto& [name, value] : *req.headers) out += lowered(name) + ":" + trimmed(value) + "\n";
    return out;
}

// Walks the same map as aws_v4_canonical_headers, so names and header lines come in the same
// order, as the signature requires; for example "host;x-amz-date".
std::string aws_v4_signed_headers(const AwsRequest& req) {
    std::string out;
    for (const auto& entry : *req.headers) {
        if (!out.empty()) out += ';';
        out += lowered(entry.first);
    }
    return out;
}

std::string aws_v4_canonical_request(const AwsRequest& req) {
    auto it = req.headers->find("x-amz-content-sha256");
    // Without the header the payload counts as empty, so a request with a body must carry its hash
    // in x-amz-content-sha256 before signing.
    std::string payload = it != req.headers->end() ? it->second : sha256_hex("");
    return req.method + "\n" + aws_v4_canonical_uri(req) + "\n" + aws_v4_canonical_query(req) + "\n" +
           aws_v4_canonical_headers(req) + "\n" + aws_v4_signed_headers(req) + "\n" + payload;
}

std::string aws_v4_scope(std::time_t t, const std::string& region, const std::string& service) {
    return aws_v4_date_stamp(t) + "/" + region + "/" + service + "/" + AWS4_REQUEST;
}

std::string aws_v4_string_to_sign(const AwsRequest& req, std::time_t t, const std::string& region,
                                  const std::string& service) {
    // The full time and the scope's day come from the same t; two clock readings around midnight
    // could name different days and spoil the signature.
    return "AWS4-HMAC-SHA256\n" + aws_v4_amz_date(t) + "\n" + aws_v4_scope(t, region, service) + "\n" +
           sha256_hex(aws_v4_canonical_request(req));
}

std::string aws_v4_signature(const AwsRequest& req, std::time_t t, const std::string& secret_key,
                             const std::string& region, const std::string& service) {
    // Each digest is the key of the next step, which ties the signing key to one day, region and
    // service. The order is fixed by AWS, and the scope must name the same values.
    std::string k_date = hmac_sha256(AWS4 + secret_key, aws_v4_date_stamp(t), 0);
    std::string k_region = hmac_sha256(k_date, region, 0);
    std::string k_service = hmac_sha256(k_region, service, 0);
    std::string k_signing = hmac_sha256(k_service, AWS4_REQUEST, 0);
    return hmac_sha256(k_signing, aws_v4_string_to_sign(req, t, region, service), 1);
}

std::string aws_v4_authorization(const AwsRequest& req, std::time_t t, const std::string& access_key,
                                 const std::string& secret_key, const std::string& region,
                                 const std::string& service) {
    return "AWS4-HMAC-SHA256 Credential=" + access_key + "/" + aws_v4_scope(t, region, service) +
           ", SignedHeaders=" + aws_v4_signed_headers(req) +
           ", Signature=" + aws_v4_signature(req, t, secret_key, region, service);
}

// Signs every header in the map at this point, so set the others first and leave them unchanged
// afterwards. The date is stored before the signature is computed because it is one of the signed
// headers.
void aws_sign_v4(AwsRequest& req, const std::string& access_key, const std::string& secret_key,
                 const std::string& service, const std::string& region, std::time_t now) {
    req.headers->erase("Authorization");  // a request signed again must not sign its old signature
    (*req.headers)["x-amz-date"] = aws_v4_amz_date(now);
    (*req.headers)["Authorization"] = aws_v4_authorization(req, now, access_key, secret_key, region, service);
}

void aws_sign_v4(AwsRequest& req, const std::string& access_key, const std::string& secret_key,
                 const std::string& service, const std::string& region) {
    aws_sign_v4(req, access_key, secret_key, service, region, std::time(nullptr));
}

}  // namespace orvo
