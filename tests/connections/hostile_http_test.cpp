// Hostile HTTP servers: a fake S3 endpoint and a fake JSON cloud API whose listings never end, cycle,
// trickle, grow past every size or nest a hundred thousand deep. Each case runs one listing inside small
// bounds and checks the error the program sees, that it came within the time bound and that what it read
// stayed within the byte bound.
#include <atomic>
#include <map>
#include <mutex>

#include "connections/formats/json_nesting.h"
#include "connections/formats/listing_bounds.h"
#include "connections/formats/rest_json.h"
#include "connections/object_store_test_support.h"

namespace orvo::test {
namespace {

std::string hostile_page(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                         bool truncated, const std::string& next = {}) {
    std::string b = "<?xml version=\"1.0\"?><ListBucketResult>";
    for (const auto& k : keys)
        b += "<Contents><Key>" + k +
             "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><Size>1</Size>"
             "</Contents>";
    for (const auto& p : prefixes) b += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
    b += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
    if (!next.empty()) b += "<NextMarker>" + next + "</NextMarker>";
    return b + "</ListBucketResult>";
}

std::string nested(size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

ListingLimits small_limits() {
    ListingLimits l;
    l.pages = 20;
    l.entries = 1000;
    l.bytes = 256 * 1024;
    return l;
}

class HostileServerTest : public FakeServerTest<> {
  protected:
    void SetUp() override {
        FakeServerTest<>::SetUp();
        // Every answer is chosen by the bucket (S3) or the path (JSON) and the page's marker.
        fake->server.Get(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string kind = req.matches[1];
            const std::string marker =
                req.has_param("marker") ? req.get_param_value("marker") : req.get_param_value("cursor");
            ++requests;
            {
                std::lock_guard lock(replies_mutex);
                if (auto it = replies.find(kind + "|" + marker); it != replies.end()) {
                    res.set_content(it->second, "application/xml");
                    return;
                }
            }
            if (kind == "cycle") {  // m1, m2, m1, ...
                const std::string next = marker == "m1" ? "m2" : "m1";
                res.set_content(hostile_page({"k" + next}, {}, true, next), "application/xml");
            } else if (kind == "paged") {  // three pages: k1, k2, k3
                const int page = marker.empty() ? 1 : std::stoi(marker.substr(1)) + 1;
                const std::string next = page < 3 ? "p" + std::to_string(page) : "";
                res.set_content(hostile_page({"k" + std::to_string(page)}, {}, page < 3, next),
                                "application/xml");
            } else if (kind == "endless") {  // a new marker on every page
                const std::string next = "n" + std::to_string(requests.load());
                res.set_content(hostile_page({next}, {}, true, next), "application/xml");
            } else if (kind == "trickle") {  // one byte at a time, never idle long enough to look stalled
                res.set_chunked_content_provider("application/xml", [this](size_t, httplib::DataSink& sink) {
                    for (int i = 0; i < 100 && !release; ++i) {
                        sink.write(" ", 1);
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    return false;
                });
            } else if (kind == "huge") {  // one page far over the listing's bytes
                res.set_content(
                    hostile_page(std::vector<std::string>(20000, "a-rather-long-key-name"), {}, false),
                    "application/xml");
            } else if (kind == "deepxml") {
                std::string b = "<ListBucketResult>";
                for (int i = 0; i < 100000; ++i) b += "<a>";
                res.set_content(b, "application/xml");
            } else if (kind == "prefixes") {
                // Listing "dir/": a prefix outside the folder, the folder's own, one too deep, one good.
                res.set_content(hostile_page({"dir/f"}, {"other/x/", "dir/", "dir/a/b/", "dir/sub/"}, false),
                                "application/xml");
            } else if (kind == "deepjson") {
                res.set_content("{\"entries\":" + nested(100000, '[', ']') + "}", "application/json");
            } else if (kind == "newcursor") {
                res.set_content("{\"entries\":[],\"cursor\":\"c" + std::to_string(requests.load()) + "\"}",
                                "application/json");
            }
        });
        start({"s3.amazonaws.com"});
        s3 = std::make_unique<S3Connection>();
        s3->connect_timeout = std::chrono::seconds(5);
        s3->first_auth_pause = std::chrono::milliseconds(0);
        s3->set_settings({{"username", "AK"}, {"password", "SK"}});
        s3->finish_setup();
    }
    void TearDown() override {
        release = true;
        FakeServerTest<>::TearDown();
    }
    ConnectionResult list_json(const std::string& kind) {
        std::vector<RepoObject> out;
        return list_json_pages(
            conn,
            [kind](const std::string& cursor) {
                return HTTPConnectionRequest("https://s3.amazonaws.com/" + kind, {{"cursor", cursor}});
            },
            [](const nlohmann::json& page, std::vector<RepoObject>&) {
                return page.value("cursor", std::string());
            },
            out, 0);
    }
    std::atomic<int> requests{0};
    std::atomic<bool> release{false};
    std::mutex replies_mutex;                    // guards replies
    std::map<std::string, std::string> replies;  // by "<bucket>|<marker>": the answer to that page
    std::unique_ptr<S3Connection> s3;
};

TEST_F(HostileServerTest, EveryListingEndsWithItsErrorWithinItsBounds) {
    struct Case {
        const char* kind;
        bool json;
        const char* error;               // a part of the message the listing fails with
        std::chrono::milliseconds time;  // the listing's time bound (long where another bound is meant)
    };
    const std::chrono::milliseconds lasting(20000), short_bound(800);
    const Case cases[] = {
        {"cycle", false, "", lasting},  // the backend's own check (below): a marker seen before
        {"endless", false, "has more than 20 pages", lasting},
        {"trickle", false, "took longer than 800 ms", short_bound},
        {"huge", false, "is larger than 262144 bytes", lasting},
        {"deepxml", false, "", lasting},  // the XML parser's own bound
        {"deepjson", true, "nested deeper than 256 levels", lasting},
        {"newcursor", true, "has more than 20 pages", lasting},
    };
    for (const Case& c : cases) {
        requests = 0;
        const auto t0 = std::chrono::steady_clock::now();
        ListingLimits limits = small_limits();
        limits.time = c.time;
        ListingScope bounds(c.kind, limits);
        std::vector<RepoObject> out;
        const ConnectionResult r =
            c.json ? list_json(c.kind) : s3->listdir(std::string("/") + c.kind, "", out);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(r.ok()) << c.kind;
        EXPECT_TRUE(out.empty()) << c.kind;
        // The bound's own words, or the backend's for an answer refused whole.
        const std::string said = bounds.why() + " / " + r.describe();
        EXPECT_NE(said.find(c.error), std::string::npos) << c.kind << ": " << said;
        EXPECT_LT(took, c.time + std::chrono::seconds(2)) << c.kind;
        EXPECT_LE(requests.load(), 21) << c.kind;
    }
}

// Without any bounds of a caller, a marker that comes back is still a cycle.
TEST_F(HostileServerTest, AMarkerCycleEndsWithoutBounds) {
    std::vector<RepoObject> out;
    EXPECT_FALSE(s3->listdir("/cycle", "", out).ok());
    EXPECT_EQ(requests.load(), 3);  // m1, m2 and m1 again
}

// A paged listing hands each page over as it comes; one that fails after some pages fails, and a caller that
// stops it ends it at once.
TEST_F(HostileServerTest, PagesGoToTheCallerAsTheyCome) {
    std::vector<std::vector<std::string>> pages;
    bool more = true;
    const Connection::ListingSink sink = [&](std::vector<RepoObject>& page) {
        std::vector<std::string> names;
        for (const auto& o : page) names.push_back(o.name);
        pages.push_back(names);
        return more;
    };
    ASSERT_TRUE(s3->listdir_pages("/paged", "", sink).ok());
    EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"k1"}, {"k2"}, {"k3"}}));

    pages.clear();
    EXPECT_FALSE(s3->listdir_pages("/cycle", "", sink).ok());  // km1, km2, then m1 again
    EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"km1"}, {"km2"}}));

    pages.clear();
    requests = 0;
    more = false;
    EXPECT_EQ(s3->listdir_pages("/paged", "", sink).code, ConnectionResult::CANCELLED);
    EXPECT_EQ(pages.size(), 1u);
    EXPECT_EQ(requests.load(), 1);
}

// Only a prefix one level below the folder's own names a subfolder.
TEST_F(HostileServerTest, CommonPrefixesOutsideTheFolderOrItsOwnAreIgnored) {
    std::vector<RepoObject> out;
    ASSERT_TRUE(s3->listdir("/prefixes/dir", "", out).ok());
    std::vector<std::string> names;
    for (const auto& o : out) names.push_back(o.name + (o.isdir ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"f", "sub/"}));
}

// Listing pages whose IsTruncated is written in each form XML Schema allows (and in capitals) are read as
// they say; a page whose IsTruncated says neither fails the listing rather than ending it as whole. An
// entry without a time has the listing's.
TEST_F(HostileServerTest, EveryFormOfIsTruncatedIsReadAndNoOtherEndsTheListing) {
    const auto page = [](const std::string& key, const std::string& truncated) {
        return "<ListBucketResult><Contents><Key>" + key +
               "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><Size>1</Size></Contents>" +
               "<IsTruncated>" + truncated + "</IsTruncated></ListBucketResult>";
    };
    struct Case {
        std::string truncated;
        bool ok;
        size_t entries;
    };
    const Case cases[] = {
        {"true", true, 2},   {"True", true, 2},  {"1", true, 2},    {" true\n", true, 2},
        {"TRUE", true, 2},   {"false", true, 1}, {"0", true, 1},    {"False", true, 1},
        {"maybe", false, 0}, {"", false, 0},     {"yes", false, 0},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(replies_mutex);
            replies = {{"forms|", page("k1", c.truncated)}, {"forms|k1", page("k2", "false")}};
        }
        std::vector<RepoObject> out;
        const ConnectionResult r = s3->listdir("/forms", "", out);
        EXPECT_EQ(r.ok(), c.ok) << "[" << c.truncated << "] " << r.describe();
        EXPECT_EQ(out.size(), c.entries) << "[" << c.truncated << "]";
    }
    {
        std::lock_guard lock(replies_mutex);
        replies = {{"untimed|",
                    "<ListBucketResult><Contents><Key>k</Key><Size>1</Size></Contents>"
                    "<IsTruncated>false</IsTruncated></ListBucketResult>"}};
    }
    std::vector<RepoObject> out;
    ASSERT_TRUE(s3->listdir("/untimed", "", out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(static_cast<double>(out[0].mtime), static_cast<double>(now_seconds()), 60);
}

TEST(JsonNesting, DepthCountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        size_t depth;
    };
    const Case cases[] = {
        {"{}", 1}, {R"({"a":[1,{"b":[]}]})", 4}, {R"({"a":"[[[[{{{{"})", 1}, {R"({"a":"\"[[[","b":[[]]})", 3},
        {"42", 0}, {nested(300, '[', ']'), 257},  // counting stops past the limit
    };
    for (const Case& c : cases) EXPECT_EQ(json_nesting(c.text), c.depth) << c.text;
    EXPECT_TRUE(json_too_deep("  " + nested(257, '{', '}')));
    EXPECT_FALSE(json_too_deep(nested(256, '[', ']')));
    EXPECT_FALSE(json_too_deep("<" + nested(1000, '[', ']')));  // not JSON: the XML parser's own bound
}

}  // namespace
}  // namespace orvo::test
