// The S3 backend against a fake Amazon S3 (cpp-httplib, HTTPS with the test CA, reached through the routing
// seam) for what the loopback Swift cannot do: a bucket in another region (301 with "x-amz-bucket-region"
// and the regional host), and answers that break the rules: listings without "IsTruncated", bodies that do
// not parse, pages that do not move on, failing version listings, completions that carry an error document
// and initiations without an UploadId.
#include <mutex>

#include "common/helpers.h"
#include "common/nativity.h"
#include "connections/object_store_test_support.h"
#include "support/scripted_ui.h"

namespace orvo::test {
namespace {

std::string list_body(const std::vector<std::string>& keys, const char* truncated,
                      const std::string& next = {}) {
    std::string b =
        "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    for (const auto& k : keys)
        b += "<Contents><Key>" + k +
             "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><Size>3</Size>"
             "</Contents>";
    if (truncated) b += std::string("<IsTruncated>") + truncated + "</IsTruncated>";
    if (!next.empty()) b += "<NextMarker>" + next + "</NextMarker>";
    return b + "</ListBucketResult>";
}

class S3FakeTest : public FakeServerTest<> {
  protected:
    void SetUp() override {
        FakeServerTest<>::SetUp();
        fake->server.Get(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            const std::string bucket = req.matches[1];
            const std::string host = req.get_header_value("Host");
            seen.push_back(host + " " + bucket + " marker=" + req.get_param_value("marker") +
                           " region=" + req.get_header_value("x-amz-bucket-region"));
            const bool regional = starts_with(host, "s3-eu-west-1.");
            if (bucket == "moved" && !regional) {
                res.status = 301;
                res.set_header("x-amz-bucket-region", "eu-west-1");
                return;
            }
            if (bucket == "moved") {
                signed_for_region =
                    req.get_header_value("Authorization").find("/eu-west-1/s3/") != std::string::npos;
                res.set_content(list_body({"a.txt"}, "false"), "application/xml");
            } else if (bucket == "noregion") {
                res.status = 301;
            } else if (bucket == "loop") {
                res.status = 301;
                res.set_header("x-amz-bucket-region", "eu-west-1");
            } else if (bucket == "pages") {
                if (req.get_param_value("marker").empty())
                    res.set_content(list_body({"a", "b"}, "true"), "application/xml");
                else
                    res.set_content(list_body({"c"}, "false"), "application/xml");
            } else if (bucket == "untruncated") {
                res.set_content(list_body({"a"}, nullptr), "application/xml");
            } else if (bucket == "garbage") {
                res.set_content("<ListBucketResult><Contents>", "application/xml");
            } else if (bucket == "stuck") {
                res.set_content(list_body({}, "true", "same"), "application/xml");
            } else if (bucket == "versions") {
                res.status = 500;
            } else if (bucket == "paged" && req.has_param("versions")) {
                // Two versions of "f" a page, three pages, from the markers of the page before.
                const std::string marker = req.get_param_value("version-id-marker");
                const int from = marker.empty() ? 1 : std::stoi(marker.substr(1)) + 1;
                std::string b = "<ListVersionsResult>";
                for (int v = from; v < from + 2 && v <= 5; ++v)
                    b += "<Version><Key>f</Key><VersionId>v" + std::to_string(v) + "</VersionId><Size>" +
                         std::to_string(v) +
                         "</Size><LastModified>2024-01-02T03:04:05.000Z</LastModified></Version>";
                const int last = std::min(from + 1, 5);
                if (last < 5)
                    b += "<IsTruncated>true</IsTruncated><NextKeyMarker>f</"
                         "NextKeyMarker><NextVersionIdMarker>v" +
                         std::to_string(last) + "</NextVersionIdMarker>";
                else
                    b += "<IsTruncated>false</IsTruncated>";
                res.set_content(b + "</ListVersionsResult>", "application/xml");
            }
        });
        fake->server.Post(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            const std::string bucket = req.matches[1];
            if (req.has_param("uploads")) {
                ++initiations;
                res.set_content(bucket == "noid"
                                    ? "<InitiateMultipartUploadResult></InitiateMultipartUploadResult>"
                                    : "<InitiateMultipartUploadResult><UploadId>U1</UploadId>"
                                      "</InitiateMultipartUploadResult>",
                                "application/xml");
                return;
            }
            completion = req.body;
            res.set_content("<?xml version=\"1.0\"?>\n\n<Error><Code>InternalError</Code></Error>",
                            "application/xml");
        });
        fake->server.Put(R"(/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            ++parts;
            res.set_header("ETag", "\"etag-" + req.get_param_value("partNumber") + "\"");
        });
        // Deletions answer as their key says (status, error code); any other key: 204.
        fake->server.Delete(R"(/([^/]+)/(.+))", [](const httplib::Request& req, httplib::Response& res) {
            static const std::map<std::string, std::pair<int, std::string>> answers = {
                {"ok200", {200, ""}},
                {"gone", {404, "NoSuchKey"}},
                {"busy", {409, "OperationAborted"}},
                {"denied", {403, "AccessDenied"}},
                {"expired", {400, "ExpiredToken"}}};
            const auto it = answers.find(req.matches[2]);
            res.status = it == answers.end() ? 204 : it->second.first;
            if (it != answers.end() && !it->second.second.empty())
                res.set_content("<Error><Code>" + it->second.second + "</Code></Error>", "application/xml");
        });
        start({"s3.amazonaws.com", "s3-eu-west-1.amazonaws.com"});
        conn_ = std::make_unique<S3Connection>();
        conn_->connect_timeout = std::chrono::seconds(5);
        conn_->first_auth_pause = std::chrono::milliseconds(0);
        conn_->multipart_threshold = 1000;
        conn_->part_size = 1000;
        conn_->set_settings({{"username", "AK"}, {"password", "SK"}});
        conn_->finish_setup();
    }
    std::mutex mutex;  // guards everything the handlers record
    std::vector<std::string> seen;
    bool signed_for_region = false;
    int initiations = 0, parts = 0;
    std::string completion;
    std::unique_ptr<S3Connection> conn_;
};

// A 301 names the bucket's region: the map learns it and the listing runs once more against the regional
// host, signed for that region and carrying the header.
TEST_F(S3FakeTest, RegionRedirectIsFollowedOnce) {
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn_->listdir("/moved", "", out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "a.txt");
    EXPECT_EQ(s3_bucket_region("moved"), "eu-west-1");
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "s3.amazonaws.com moved marker= region=");
    EXPECT_EQ(seen[1], "s3-eu-west-1.amazonaws.com moved marker= region=eu-west-1");
    EXPECT_TRUE(signed_for_region);
}

// A 301 without a region fails and leaves the map alone; one that keeps coming is followed once only.
TEST_F(S3FakeTest, BadRedirectsFail) {
    std::vector<RepoObject> out;
    EXPECT_FALSE(conn_->listdir("/noregion", "", out).ok());
    EXPECT_EQ(s3_bucket_region("noregion"), "us-east-1");
    EXPECT_FALSE(conn_->listdir("/loop", "", out).ok());
    EXPECT_TRUE(out.empty());
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(S3FakeTest, ListingPagesAndBrokenAnswers) {
    struct Case {
        std::string bucket;
        bool ok;
        size_t entries;
    };
    const Case cases[] = {
        {"pages", true, 3}, {"untruncated", false, 0}, {"garbage", false, 0}, {"stuck", false, 0}};
    for (const auto& c : cases) {
        std::vector<RepoObject> out;
        EXPECT_EQ(conn_->listdir("/" + c.bucket, "", out).ok(), c.ok) << c.bucket;
        EXPECT_EQ(out.size(), c.entries) << c.bucket << ": a failed listing reports no entries";
    }
    std::lock_guard lock(mutex);
    // Without NextMarker the next page starts after the page's last key.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1], "s3.amazonaws.com pages marker=b region=");
}

TEST_F(S3FakeTest, FailedVersionListingIsAFailure) {
    ui_disabled = 0;
    std::vector<RepoObject> out;
    ConnectionResult r = conn_->listdir("/versions/.versions/f", "!!!/versions/f", out);
    ui_disabled = 1;
    EXPECT_FALSE(r.ok());
}

// A version listing is read page by page, from the key and version-id markers of the page before.
TEST_F(S3FakeTest, VersionListingsFollowEveryPage) {
    ui_disabled = 0;
    std::vector<RepoObject> out;
    ConnectionResult r = conn_->listdir("/paged/.versions/f", "!!!/paged/f", out);
    ui_disabled = 1;
    ASSERT_TRUE(r.ok()) << r.describe();
    std::vector<std::string> names;
    for (const auto& o : out) names.push_back(o.name);
    EXPECT_EQ(names, (std::vector<std::string>{"f - v1", "f - v2", "f - v3", "f - v4", "f - v5"}));
}

// Any 2xx to a DELETE is a success. With requireMFA, new temporary credentials are asked for only when the
// service refused the ones it got; the result carries the status and the service's message.
TEST_F(S3FakeTest, DeletionAnswersAndWhenCredentialsAreAskedAgain) {
    struct Case {
        const char* key;
        int32_t code;
        int32_t status;
        bool asks;
    };
    const Case cases[] = {
        {"ok200", ConnectionResult::SUCCESS, 0, false},     {"ok204", ConnectionResult::SUCCESS, 0, false},
        {"gone", ConnectionResult::NOT_FOUND, 404, false},  {"busy", ConnectionResult::CONFLICT, 409, false},
        {"denied", ConnectionResult::FORBIDDEN, 403, true}, {"expired", ConnectionResult::FAILED, 400, true}};
    conn_->set_settings({{"username", "AK"}, {"password", "SK"}, {"requireMFA", "true"}});
    conn_->proxy_asked = 1;  // the UI is asked only for credentials
    for (const auto& c : cases) {
        ScriptedUi ui(std::map<std::string, std::vector<std::string>>{
            {"CORVIMOUNT_TEMPORARY_CREDENTIALS", {"TK|TS|TT"}}});
        const ConnectionResult r = conn_->remove(std::string("/b/") + c.key, "", false);
        EXPECT_EQ(r.code, c.code) << c.key << ": " << r.describe();
        EXPECT_EQ(r.http_status, c.status) << c.key;
        if (c.status) {
            EXPECT_NE(r.message.find("<Code>"), std::string::npos) << c.key << ": " << r.message;
        }
        EXPECT_EQ(ui.lines_with("CORVIMOUNT_TEMPORARY_CREDENTIALS").size(), c.asks ? 1u : 0u) << c.key;
    }
}

// A completion answered 200 with an error document fails the upload; so does an initiation without an
// UploadId, before any part is sent.
TEST_F(S3FakeTest, MultipartFailuresInTheBody) {
    const std::string bytes = pattern(2500);
    ConnectionResult r = put_file(*conn_, "/b/big.bin", bytes);
    EXPECT_FALSE(r.ok());
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(parts, 3);
        EXPECT_EQ(completion,
                  "<CompleteMultipartUpload>\n"
                  "<Part>\n<PartNumber>1</PartNumber>\n<ETag>\"etag-1\"</ETag>\n</Part>\n"
                  "<Part>\n<PartNumber>2</PartNumber>\n<ETag>\"etag-2\"</ETag>\n</Part>\n"
                  "<Part>\n<PartNumber>3</PartNumber>\n<ETag>\"etag-3\"</ETag>\n</Part>\n"
                  "</CompleteMultipartUpload>\n");
        parts = 0;
        initiations = 0;
    }
    EXPECT_FALSE(put_file(*conn_, "/noid/big.bin", bytes).ok());
    std::lock_guard lock(mutex);
    EXPECT_EQ(parts, 0);
    EXPECT_EQ(initiations, 6) << "each try initiates again, up to the limit of failed tries";
}

}  // namespace
}  // namespace orvo::test
