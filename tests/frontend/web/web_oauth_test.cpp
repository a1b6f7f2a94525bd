// The sign-in endpoints of the web UI against a fake token endpoint (cpp-httplib over TLS on loopback, with
// the provider's host routed to it through the transport's test seam): the body is relayed unchanged, the
// code is taken from the last "code=" piece, provider errors and failed transfers get error statuses.
#include <atomic>
#include <mutex>

#include "connections/http/http_connection.h"
#include "frontend/oauth_endpoints.h"
#include "web_fixture.h"

namespace orvo::test {
namespace {

using nlohmann::json;

// A backend that records the settings it was set up with and sends its token request to the fake.
class RecordingClient : public BareHTTPConnection {
  public:
    // type "dropbox" gets only the code endpoint, as its backend does.
    RecordingClient(const std::string& type, Settings* seen) : seen_(seen) {
        OAuthAuth::Client client;
        (type == "dropbox" ? client.code_token_url : client.token_url) =
            "https://token.orvo.test/" + type + "/token";
        client.client_id = "cid";
        auth_as<OAuthAuth>()->set_client(client);
        connect_timeout = std::chrono::seconds(2);
    }
    void finish_setup() override {
        HTTPConnection::finish_setup();
        *seen_ = settings();
    }

  private:
    Settings* seen_;
};

class OAuthEndpointTest : public WebServerTest {
  protected:
    void SetUp() override {
        WebServerTest::SetUp();
        const char* cert = std::getenv("ORVO_TEST_CERT");
        const char* key = std::getenv("ORVO_TEST_KEY");
        ca_ = std::getenv("ORVO_TEST_CA") ? std::getenv("ORVO_TEST_CA") : "";
        ASSERT_TRUE(cert && key && !ca_.empty())
            << "the test CA is missing: run scripts/test.sh, or tests/servers/apache.start.sh and export the "
               "variables of $ORVO_TEST_TMP/servers.env";
        fake_ = std::make_unique<httplib::SSLServer>(cert, key);
        fake_->set_keep_alive_max_count(1);  // no idle connection holds up the stop
        fake_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(req.path);
                bodies_.push_back(req.body);
            }
            res.status = reply_status_;
            res.set_content(reply_body_, "application/json");
        });
        fake_port_ = fake_->bind_to_any_port("127.0.0.1");
        fake_thread_ = std::thread([this] { fake_->listen_after_bind(); });
        for (int i = 0; i < 500 && !fake_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void TearDown() override {
        if (fake_) fake_->stop();  // absent when SetUp stopped at a missing test CA
        if (fake_thread_.joinable()) fake_thread_.join();
        set_http_test_routing({});
        WebServerTest::TearDown();
    }
    void route(const std::vector<std::string>& hosts) {
        HttpTestRouting r;
        for (const auto& h : hosts)
            r.connect_to.push_back(h + ":443:127.0.0.1:" + std::to_string(fake_port_));
        r.ca_file = ca_;
        set_http_test_routing(r);
    }
    httplib::Result sign_in(const std::string& type, const std::string& body) {
        return send("POST", "/oauth/authorize/" + type, body, "application/x-www-form-urlencoded");
    }

    // The server with backends that send their token requests to the fake.
    void start_relaying() {
        route({"token.orvo.test"});
        start_server(
            [this](const std::string& type) { return std::make_unique<RecordingClient>(type, &seen_); });
    }

    Settings seen_;
    std::string ca_;
    std::unique_ptr<httplib::SSLServer> fake_;
    int fake_port_ = 0;
    std::thread fake_thread_;
    std::mutex mutex_;  // guards paths_ and bodies_
    std::vector<std::string> paths_, bodies_;
    std::atomic<int> reply_status_{200};
    std::string reply_body_ = R"({"access_token":"at","expires_in":3600,"refresh_token":"rt"})";
};

TEST(OAuthCode, TakenFromTheLastPieceThatBeginsWithCode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"grant_type=authorization_code&code=ABC&redirect_uri=x", "ABC"},
        {"code=one&code=two", "two"},
        {"xcode=1&a=b", ""},
        {"", ""},
        {"code=a%2Fb", "a%2Fb"},
    };
    for (const auto& [body, code] : cases) EXPECT_EQ(authorization_code(body), code) << body;
}

TEST(OAuthPresets, EveryTypeHasItsClient) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"gdrive", "/oauth2/v4/token", ""},   {"gcloud", "/oauth2/v4/token", ""},
        {"box", "/api/oauth2/token", ""},     {"dropbox", "", "/oauth2/token"},
        {"clouddrive", "/auth/o2/token", ""},
    };
    for (const auto& [type, token_path, code_path] : cases) {
        auto client = make_token_client(type);
        ASSERT_TRUE(client) << type;
        ASSERT_TRUE(client->auth_as<OAuthAuth>()) << type;
        const OAuthAuth::Client c = client->auth_as<OAuthAuth>()->client();
        EXPECT_TRUE(token_path.empty() ? c.token_url.empty() : c.token_url.ends_with(token_path)) << type;
        EXPECT_TRUE(code_path.empty() ? c.code_token_url.empty() : c.code_token_url.ends_with(code_path))
            << type;
        EXPECT_EQ(client->auth_type(), HTTPConnection::AUTH_OAUTH);
    }
    for (const std::string type : {"onedrivebusiness", "quillstore"})
        EXPECT_TRUE(make_token_client(type)) << type;
    EXPECT_FALSE(make_token_client("webdav"));
    EXPECT_EQ(oauth_types().size(), 7u);
}

TEST_F(OAuthEndpointTest, TheBodyIsRelayedUnchangedAndTheReplyAnswered) {
    start_relaying();
    const std::string body = "grant_type=authorization_code&code=ABC&redirect_uri=x";
    auto r = sign_in("gdrive", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, reply_body_);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    std::lock_guard lock(mutex_);
    ASSERT_EQ(bodies_.size(), 1u);
    EXPECT_EQ(bodies_[0], body);
    EXPECT_EQ(paths_[0], "/gdrive/token");
}

TEST_F(OAuthEndpointTest, DropboxUsesItsCodeEndpoint) {
    start_relaying();
    auto r = sign_in("dropbox", "code=Z");
    EXPECT_EQ(r->status, 200) << r->body;
    std::lock_guard lock(mutex_);
    ASSERT_EQ(paths_.size(), 1u);
    EXPECT_EQ(paths_[0], "/dropbox/token");
}

TEST_F(OAuthEndpointTest, SettingsOfTheBackendAndAnEmptyBody) {
    start_relaying();
    Settings& seen = seen_;
    auto r = sign_in("quillstore", "a=b&code=C1&code=C2");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seen["username"], "oauth");
    EXPECT_EQ(seen["type"], "quillstore");
    EXPECT_EQ(seen["authorizationCode"], "C2");
    EXPECT_FALSE(seen["host"].empty());

    // An empty body: the backend builds its own form, with an empty code.
    r = sign_in("box", "");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(seen["authorizationCode"], "");
    EXPECT_FALSE(seen.count("host"));
    std::lock_guard lock(mutex_);
    ASSERT_EQ(bodies_.size(), 2u);
    EXPECT_NE(bodies_[1].find("grant_type=authorization_code"), std::string::npos) << bodies_[1];
    EXPECT_NE(bodies_[1].find("client_id=cid"), std::string::npos) << bodies_[1];
}

TEST_F(OAuthEndpointTest, FailuresGetErrorStatuses) {
    start_relaying();
    reply_status_ = 400;
    reply_body_ = R"({"error":"invalid_grant","error_description":"Bad code"})";
    auto r = sign_in("gcloud", "code=bad");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(json::parse(r->body)["error"], "invalid_grant");

    reply_status_ = 200;
    reply_body_ = "<html>oops</html>";
    r = sign_in("gdrive", "code=x");
    EXPECT_EQ(r->status, 502);
    EXPECT_FALSE(json::parse(r->body)["error"].get<std::string>().empty());

    // The provider cannot be reached at all.
    HttpTestRouting unreachable;
    unreachable.connect_to.push_back("token.orvo.test:443:127.0.0.1:1");
    unreachable.ca_file = ca_;
    set_http_test_routing(unreachable);
    r = sign_in("gdrive", "code=x");
    EXPECT_EQ(r->status, 502);
    EXPECT_FALSE(json::parse(r->body)["error"].get<std::string>().empty());

    r = sign_in("nosuchtype", "code=x");
    EXPECT_EQ(r->status, 404);
}

// With the built-in clients, a type whose backend this build has relays its sign-in (here to a provider that
// cannot be reached: 502); every sign-in type of the web page has its backend in this build.
TEST_F(OAuthEndpointTest, OnlyTypesWithABackendInThisBuildSignIn) {
    HttpTestRouting nowhere;
    nowhere.connect_to.push_back("www.googleapis.com:443:127.0.0.1:1");
    nowhere.ca_file = ca_;
    set_http_test_routing(nowhere);
    start_server();
    for (const std::string& type : oauth_types()) EXPECT_TRUE(sign_in_available(type)) << type;
    EXPECT_FALSE(sign_in_available("no-such-type"));
    for (const std::string type : {"gdrive", "gcloud"}) {
        SCOPED_TRACE(type);
        auto r = sign_in(type, "code=x");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
    }
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(bodies_.empty());
}

TEST_F(OAuthEndpointTest, ATypeWithoutTokenEndpointIsRefused) {
    start_server([](const std::string&) { return std::make_unique<BareHTTPConnection>(); });
    auto r = sign_in("onedrivebusiness", "code=x");
    EXPECT_EQ(r->status, 501);
    EXPECT_NE(json::parse(r->body)["error"].get<std::string>().find("onedrivebusiness"), std::string::npos);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(bodies_.empty());
}

}  // namespace
}  // namespace orvo::test
