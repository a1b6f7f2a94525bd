// AWS signatures checked byte for byte against AWS's published worked examples (canonical request, string to
// sign and signature), and the canonicalisation rules the transport relies on.
#include "common/aws_signing.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

constexpr std::time_t k20130524 = 1369353600;  // 2013-05-24T00:00:00Z
constexpr std::time_t k20150830 = 1440938160;  // 2015-08-30T12:36:00Z

struct Req {
    QueryMap query;
    HeaderMap headers;
    AwsRequest view(const std::string& method, const std::string& url, const std::string& content_type = {}) {
        return AwsRequest{method, url, &query, &headers, content_type};
    }
};

TEST(AwsV4, PublishedRangedGetExample) {
    Req r;
    r.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                 {"Range", "bytes=0-9"},
                 {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                 {"x-amz-date", "20130524T000000Z"}};
    AwsRequest req = r.view("GET", "https://examplebucket.s3.amazonaws.com/test.txt");
    EXPECT_EQ(aws_v4_canonical_request(req),
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(aws_v4_string_to_sign(req, k20130524, "us-east-1", "s3"),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(aws_v4_signature(req, k20130524, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"),
              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

    // The full signer adds the date itself and signs it with the same time.
    Req s;
    s.headers = {
        {"host", "examplebucket.s3.amazonaws.com"},
        {"Range", "bytes=0-9"},
        {"x-amz-content-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
    AwsRequest signing = s.view("GET", "https://examplebucket.s3.amazonaws.com/test.txt");
    aws_sign_v4(signing, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "s3",
                "us-east-1", k20130524);
    EXPECT_EQ(s.headers["x-amz-date"], "20130524T000000Z");
    EXPECT_EQ(s.headers["Authorization"],
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    // Signing again (a retry) gives the same value: the old Authorization is not signed.
    aws_sign_v4(signing, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "s3",
                "us-east-1", k20130524);
    EXPECT_NE(s.headers["Authorization"].find("f0e8bdb87c96"), std::string::npos);
}

TEST(AwsV4, PublishedGetVanillaExample) {
    Req r;
    r.headers = {{"host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    AwsRequest req = r.view("GET", "https://example.amazonaws.com");  // empty path: canonical URI "/"
    EXPECT_EQ(aws_v4_canonical_request(req),
              "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(aws_v4_string_to_sign(req, k20150830, "us-east-1", "service"),
              "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
              "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
    EXPECT_EQ(
        aws_v4_signature(req, k20150830, "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"),
        "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(AwsV4, QueryAndHeaderCanonicalisation) {
    Req r;
    r.query = {{"prefix", "a b/c"}, {"delimiter", "/"}, {"empty", ""}};
    r.headers = {{"host", "h"}, {"X-Custom", "  spaced  value  "}};
    AwsRequest req = r.view("GET", "https://h/bucket/key?ignored=1");
    EXPECT_EQ(aws_v4_canonical_query(req), "delimiter=%2F&empty=&prefix=a%20b%2Fc");
    EXPECT_EQ(aws_v4_canonical_headers(req), "host:h\nx-custom:spaced  value\n");
    EXPECT_EQ(aws_v4_signed_headers(req), "host;x-custom");
    EXPECT_EQ(aws_v4_canonical_uri(req), "/bucket/key");
}

// The published version 2 examples: Date written as the example has it, resource path-style or
// virtual-hosted (the bucket is the host's first label, not the first path component).
TEST(AwsV2, PublishedExamples) {
    const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    struct Case {
        std::string method, url, content_type, date, string_to_sign, signature;
    } cases[] = {
        {"GET", "https://s3.amazonaws.com/awsexamplebucket1/photos/puppy.jpg", "",
         "Tue, 27 Mar 2007 19:36:42 +0000",
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/awsexamplebucket1/photos/puppy.jpg",
         "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
        {"GET", "https://johnsmith.s3.amazonaws.com/photos/puppy.jpg", "", "Tue, 27 Mar 2007 19:36:42 +0000",
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg",
         "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
        {"PUT", "https://johnsmith.s3.amazonaws.com/photos/puppy.jpg", "image/jpeg",
         "Tue, 27 Mar 2007 21:15:45 +0000",
         "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
         "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
    };
    for (const auto& c : cases) {
        Req r;
        r.headers = {{"Date", c.date}};
        AwsRequest req = r.view(c.method, c.url, c.content_type);
        std::string bucket = aws_v2_virtual_host_bucket(URLParts(c.url));
        EXPECT_EQ(aws_v2_string_to_sign(req, bucket), c.string_to_sign) << c.url;
        EXPECT_EQ(aws_v2_authorization(req, "AKIAIOSFODNN7EXAMPLE", secret, bucket),
                  "AWS AKIAIOSFODNN7EXAMPLE:" + c.signature)
            << c.url;
    }
}

TEST(AwsV2, SubResourcesAndAmzHeaders) {
    struct Case {
        std::string url;
        QueryMap query;
        std::string resource;
    } cases[] = {
        {"https://s3.orvo.test/b/k?uploads",
         {{"partNumber", "3"}, {"uploadId", "U"}, {"versionId", "V"}},
         "/b/k?uploads?versionId=V"},
        {"https://s3.orvo.test/b/k",
         {{"partNumber", "3"}, {"uploadId", "U"}},
         "/b/k?partNumber=3&uploadId=U"},
        {"https://s3.orvo.test/b/k", {{"uploadId", "U"}}, "/b/k?uploadId=U"},
        {"https://s3.orvo.test/b/", {{"versions", ""}}, "/b/?versions"},
    };
    for (auto& c : cases) {
        Req r;
        r.query = c.query;
        EXPECT_EQ(aws_v2_resource(r.view("GET", c.url), ""), c.resource) << c.url;
    }
    Req r;
    r.headers = {{"X-Amz-Meta-B", " two "}, {"x-amz-acl", "private"}, {"Content-MD5", "x"}};
    EXPECT_EQ(aws_v2_amz_headers(r.view("PUT", "https://s3.orvo.test/b/k")),
              "x-amz-acl:private\nx-amz-meta-b:two\n");
    EXPECT_EQ(aws_v2_date(1175024202), "Tue, 27 Mar 2007 19:36:42 GMT");
}

TEST(URLPartsTest, Splits) {
    struct Case {
        std::string url, scheme, host, path, query;
    } cases[] = {
        {"HTTPS://Example.COM:8443/Mixed/Path?a=1&b=2", "https", "example.com:8443", "/Mixed/Path",
         "a=1&b=2"},
        {"https://host.example", "https", "host.example", "", ""},
        {"NoScheme", "noscheme", "", "", ""},
        {"https://host?x=1", "https", "host?x=1", "", ""},
    };
    for (const auto& c : cases) {
        URLParts p(c.url);
        EXPECT_EQ(p.scheme, c.scheme) << c.url;
        EXPECT_EQ(p.host, c.host) << c.url;
        EXPECT_EQ(p.path, c.path) << c.url;
        EXPECT_EQ(p.query, c.query) << c.url;
    }
}

TEST(HeaderMapTest, NamesCompareCaseInsensitively) {
    HeaderMap h{{"Content-Range", "bytes 0-1/2"}};
    EXPECT_EQ(h.count("content-range"), 1u);
    h["CONTENT-RANGE"] = "x";
    EXPECT_EQ(h.size(), 1u);
    EXPECT_EQ(h.begin()->second, "x");
}

}  // namespace
}  // namespace orvo
