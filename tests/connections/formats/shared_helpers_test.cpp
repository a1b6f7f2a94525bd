// The helpers the backends share: decimal numbers of replies, XML lookups by local name, JSON error bodies as
// the error value, and the paged REST-JSON listing against a loopback server (pages, cursor, a failed page, a
// repeating cursor).
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "connections/formats/decimal.h"
#include "connections/formats/rest_json.h"
#include "connections/formats/xml_helpers.h"
#include "connections/http/http_test_support.h"

namespace orvo {
namespace {

using test::FakeServer;
using test::ServersEnv;

// Compares the parsers and the error mapping with tables of inputs and expected values, then runs
// list_json_pages() against a scripted server. The PagedListing fixture holds the server, the
// connection and two callbacks: one puts the cursor into the request, the other takes the entries
// of a page and returns the next cursor. A test calls serve() first, which points the host name at
// the new server's port, then list(); TearDown() clears the routing.
TEST(Decimal, DigitsOnlyAndWithinSixtyFourBits) {
    struct Case {
        std::string text;
        std::optional<int64_t> value;
    };
    // Leading zeros are plain decimal, so "007" is 7. The literal with the NUL is split because
    // "\02" would be one octal escape, and its length of 3 keeps the "2" behind the NUL in the
    // string.
    const Case cases[] = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},  // one past the largest
        {"123456789012345678901234567890", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"-0", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\n", std::nullopt},
        {"12abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit
        {std::string("1\0"
                     "2",
                     3),
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << "\"" << c.text << "\"";
    // Times are held to 0 through INT32_MAX: -1 gives 0, and 2147483648 gives 2147483647 instead
    // of wrapping to a negative number.
    const std::pair<int64_t, int32_t> times[] = {{-1, 0},
                                                 {INT64_MIN, 0},
                                                 {0, 0},
                                                 {1700000000, 1700000000},
                                                 {INT32_MAX, INT32_MAX},
                                                 {int64_t{INT32_MAX} + 1, INT32_MAX},
                                                 {INT64_MAX, INT32_MAX}};
    for (const auto& [in, out] : times) EXPECT_EQ(clamp_time(in), out) << in;
}

TEST(XmlHelpers, MatchByLocalName) {
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse("<D:multistatus xmlns:D='DAV:'><D:response><D:href> /a </D:href></D:response>"
                        "<response><href>/b</href><x/></response><lp1:response/></D:multistatus>"),
              tinyxml2::XML_SUCCESS);
    const auto* root = doc.RootElement();
    EXPECT_EQ(xml_local_name(root), "multistatus");
    auto responses = xml_children(root, "response");
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(xml_child_text(responses[0], "href"), "/a");
    EXPECT_EQ(xml_text(xml_child(responses[1], "href")), "/b");
    EXPECT_EQ(xml_child(responses[2], "href"), nullptr);
    // A null element gives an empty text or list, so a lookup can be chained on a child that may
    // be absent, such as the null just above.
    EXPECT_EQ(xml_child_text(nullptr, "href"), "");
    EXPECT_TRUE(xml_children(nullptr, "x").empty());
}

TEST(RestJson, ErrorBodiesBecomeTheMessage) {
    // A message wins over its code, and a code is used where it stands alone. A string error is
    // joined with its description. CR and LF each become one blank, hence the two in the last
    // case.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"error":{"code":"itemNotFound","message":"The item does not exist"}})",
         "The item does not exist"},
        {R"({"error":"invalid_grant","error_description":"Token expired"})", "invalid_grant: Token expired"},
        {R"({"status":400,"code":"bad_request","message":"Bad file name"})", "Bad file name"},
        {R"({"error_summary":"path/not_found/.."})", "path/not_found/.."},
        {R"({"code":"no_such_file"})", "no_such_file"},
        {"<html>Bad\r\nGateway</html>", "<html>Bad  Gateway</html>"},
    };
    for (auto [body, want] : cases) EXPECT_EQ(json_error_message(body), want) << body;
    HTTPConnectionResponse r;
    r.code = 404;
    r.body = R"({"message":"gone"})";
    ConnectionResult result = json_result(r);
    EXPECT_EQ(result.code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(result.http_status, 404);
    EXPECT_EQ(result.message, "gone");
    // The body still says "gone" from the case above, yet the message must come from r.error:
    // after a transport failure the body is not the cause.
    r.code = 600;
    r.transport_code = 7;
    r.error = "Couldn't connect to server";
    result = json_result(r);
    EXPECT_EQ(result.code, ConnectionResult::TRANSPORT_ERROR);
    EXPECT_EQ(result.transport_code, 7);
    EXPECT_EQ(result.message, "Couldn't connect to server");
}

class PagedListing : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env);
        test::route({{"api.orvo.test", 0}}, env.ca);
    }
    void TearDown() override { set_http_test_routing({}); }
    void serve(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        server = std::make_unique<FakeServer>(env);
        server->server.Get("/list", std::move(handler));
        server->start();
        // The port is read after start(), and this route takes the place of the one to port 0 from
        // SetUp().
        test::route({{"api.orvo.test", server->port}}, env.ca);
    }
    ConnectionResult list(std::vector<RepoObject>& out) {
        return list_json_pages(
            conn,
            [](const std::string& cursor) {
                return HTTPConnectionRequest("https://api.orvo.test/list", {{"cursor", cursor}});
            },
            [](const nlohmann::json& page, std::vector<RepoObject>& entries) {
                // at() and get() throw on a missing "items" or an element that is no string; the
                // case "unexpected shape" relies on the listing turning that into FAILED.
                for (const auto& item : page.at("items")) {
                    RepoObject o;
                    o.name = item.get<std::string>();
                    entries.push_back(o);
                }
                return page.value("next", std::string());
            },
            out);
    }
    ServersEnv env;
    std::unique_ptr<FakeServer> server;
    test::TestHTTPConnection conn{""};
};

TEST_F(PagedListing, FollowsTheCursorToTheLastPage) {
    // Three requests are made: the empty cursor brings "a" and "b", "p2" brings "c", and "p3" an
    // empty page. That page has no "next", so the cursor comes back empty and the listing ends.
    serve([](const httplib::Request& req, httplib::Response& res) {
        const std::string cursor = req.get_param_value("cursor");
        if (cursor.empty())
            res.set_content(R"({"items":["a","b"],"next":"p2"})", "application/json");
        else if (cursor == "p2")
            res.set_content(R"({"items":["c"],"next":"p3"})", "application/json");
        else
            res.set_content(R"({"items":[]})", "application/json");
    });
    std::vector<RepoObject> out;
    ASSERT_TRUE(list(out).ok());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].name, "c");
}

TEST_F(PagedListing, FailuresCarryTheirCause) {
    struct Case {
        const char* what;
        int status;
        const char* second_page;
        int32_t code;
        const char* message;  // null: any message
        size_t entries;       // taken before the failure
    };
    // The first page brings "a", so 1 is the count when the second one fails. With the repeated
    // cursor the second page's "x" is already taken when its "p2" is found to be the one just
    // used, which makes 2.
    const Case cases[] = {
        {"refused page", 403, R"({"error":{"message":"no access to this folder"}})",
         ConnectionResult::FORBIDDEN, "no access to this folder", 1},
        {"page not JSON", 200, "<html>", ConnectionResult::FAILED, "listing page is not JSON: <html>", 1},
        {"cursor repeats", 200, R"({"items":["x"],"next":"p2"})", ConnectionResult::FAILED,
         "listing cursor repeats: p2", 2},
        {"unexpected shape", 200, R"({"items":[1]})", ConnectionResult::FAILED, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve([&](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("cursor").empty()) {
                res.set_content(R"({"items":["a"],"next":"p2"})", "application/json");
                return;
            }
            res.status = c.status;
            res.set_content(c.second_page, "application/json");
        });
        std::vector<RepoObject> out;
        ConnectionResult r = list(out);
        EXPECT_EQ(r.code, c.code);
        // Without an expected message the text is compared with itself and passes; the next check
        // still demands that there is one.
        EXPECT_EQ(r.message, c.message ? c.message : r.message);
        EXPECT_FALSE(r.message.empty());
        EXPECT_EQ(out.size(), c.entries);
        server->stop();
    }
}

}  // namespace
}  // namespace orvo
