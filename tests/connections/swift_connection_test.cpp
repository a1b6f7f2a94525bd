// The Swift backend beyond the conformance suite: the setup from the drive settings, listing elements,
// the renewal of an expired v1 token, and the sign-ins that only fakes can play in front of the loopback
// Swift: Keystone v2.0 (password credentials, the catalogue's object-store endpoint by region, or the first
// one without a region), Rackspace (API-key credentials) and hubiC (an OAuth token that buys the Swift
// token and storage URL; the drive is the container "default").
#include <mutex>

#include "common/helpers.h"
#include "connections/object_store_test_support.h"

namespace orvo::test {
namespace {

TEST(SwiftSetup, SignInKindAndBasePath) {
    using H = HTTPConnection;
    struct Case {
        std::string type, host, remote_path, region;
        int auth;
        std::string auth_url, base, want_region;
    };
    const Case cases[] = {
        {"swift", "https://keystone.example/v2.0", "", "", H::AUTH_KEYSTONE,
         "https://keystone.example/v2.0/tokens", "", ""},
        {"swift", "http://127.0.0.1:8080/auth/v1.0", "c/dir", "", H::AUTH_SWIFT_V1,
         "http://127.0.0.1:8080/auth/v1.0", "/c/dir", ""},
        {"cloudfiles", "https://identity.api.rackspacecloud.com/v2.0", "", "LON", H::AUTH_KEYSTONE,
         "https://identity.api.rackspacecloud.com/v2.0/tokens", "", "LON"},
        {"hubic", "https://api.hubic.com", "/mine", "", H::AUTH_HUBIC, "https://api.hubic.com/tokens",
         "/default", ""},
        {"swift", "https://api.hubic.com", "", "", H::AUTH_HUBIC, "https://api.hubic.com/tokens", "/default",
         ""},
    };
    for (const auto& c : cases) {
        Settings s = {{"type", c.type}, {"host", c.host}, {"username", "u"}, {"password", "p"}};
        if (!c.remote_path.empty()) s["remotePath"] = c.remote_path;
        if (!c.region.empty()) s["region"] = c.region;
        SwiftConnection conn;
        conn.set_settings(s);
        conn.finish_setup();
        EXPECT_EQ(conn.auth_type.load(), c.auth) << c.host;
        EXPECT_EQ(conn.base_path, c.base) << c.host;
        EXPECT_EQ(conn.uses_ids.load(), 0);
        std::lock_guard lock(conn.credentials_mutex);
        EXPECT_EQ(conn.keystone_url, c.auth_url) << c.host;
        EXPECT_EQ(conn.keystone_region, c.want_region) << c.host;
        EXPECT_EQ(conn.keystone_tenant, "blank") << c.host;
        if (c.auth == H::AUTH_HUBIC) {
            EXPECT_EQ(conn.token_url, "https://api.hubic.com/oauth/token/");
            EXPECT_EQ(conn.keystone_secret, "") << "hubiC asks for no password";
        } else {
            EXPECT_EQ(conn.keystone_secret, "p");
        }
    }
}

TEST(SwiftListing, ElementsAsEntries) {
    struct Case {
        std::string json;
        std::string name;
        int isdir;
        int64_t size;
    };
    const Case cases[] = {
        {R"({"name":"c","count":3,"bytes":42})", "c", 1, 42},
        {R"({"subdir":"a/b/"})", "b", 1, 0},
        {R"({"subdir":"top/"})", "top", 1, 0},
        {R"({"name":"a/b/f.txt","bytes":5,"content_type":"text/plain","last_modified":"2024-01-02T03:04:05.123"})",
         "f.txt", 0, 5},
        {R"({"name":"a/d","bytes":0,"content_type":"application/directory","last_modified":"2024-01-02T03:04:05"})",
         "d", 1, 0},
        {R"({"name":"a/b/","bytes":0,"content_type":"application/directory","last_modified":"2024-01-02T03:04:05"})",
         "", 1, 0},
    };
    for (const auto& c : cases) {
        RepoObject o = SwiftConnection::ro_from_json(nlohmann::json::parse(c.json), 1000);
        EXPECT_EQ(o.name, c.name) << c.json;
        EXPECT_EQ(o.isdir, c.isdir) << c.json;
        EXPECT_EQ(o.size, c.size) << c.json;
        EXPECT_EQ(o.permissions, 0755) << c.json;
    }
    EXPECT_EQ(SwiftConnection::ro_from_json(nlohmann::json::parse(R"({"name":"f","bytes":1,
        "last_modified":"2024-01-02T03:04:05.123"})"),
                                            1000)
                  .mtime,
              1704164645);
    EXPECT_THROW(SwiftConnection::ro_from_json(nlohmann::json::parse(R"({"name":"f","bytes":"x"})"), 0),
                 nlohmann::json::exception);
}

// An expired v1 token is renewed once, and the request goes through; container names are escaped.
TEST(SwiftServer, ExpiredV1TokenIsRenewed) {
    const std::string why = swift_unavailable();
    ASSERT_TRUE(why.empty()) << why;
    auto conn = swift_connection(swift_settings(""));
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    {
        std::lock_guard lock(conn->credentials_mutex);
        conn->auth_token = "AUTH_tk0000expired";
    }
    out.clear();
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    EXPECT_NE(conn->get_auth_token(), "AUTH_tk0000expired");
    // Container names are escaped like any other name.
    const std::string odd = "orvo odd #?& ü " + std::to_string(getpid());
    ASSERT_TRUE(conn->mkdir(odd, "/", 0).ok());
    ASSERT_TRUE(put_file(*conn, "/" + odd + "/f.txt", "f").ok());
    out.clear();
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    EXPECT_TRUE(find_entry(out, odd));
    out.clear();
    ASSERT_TRUE(conn->listdir("/" + odd, "", out).ok());
    EXPECT_TRUE(find_entry(out, "f.txt"));
    EXPECT_TRUE(conn->remove("/" + odd + "/f.txt", "", false).ok());
    EXPECT_TRUE(conn->remove("/" + odd, "", true).ok());
}

// ---- sign-in fakes in front of the real Swift

// The real Swift's token (its v1 sign-in), handed out by the fakes.
std::string real_token() {
    auto conn = swift_connection(swift_settings(""));
    conn->ensure_authorization();
    return conn->get_auth_token();
}

class SwiftSignInTest : public FakeServerTest<> {
  protected:
    void SetUp() override {
        FakeServerTest<>::SetUp();
        const std::string why = swift_unavailable();
        ASSERT_TRUE(why.empty()) << why;
        token_ = real_token();
        ASSERT_FALSE(token_.empty());
        storage_ = env_or_empty("ORVO_SWIFT_STORAGE_URL");
        fake->server.Post("/v2.0/tokens", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++token_requests_;
            bodies_.push_back(nlohmann::json::parse(req.body));
            const nlohmann::json reply = {
                {"access",
                 {{"token", {{"id", token_}}},
                  {"serviceCatalog",
                   {{{"type", "compute"},
                     {"endpoints", {{{"region", "RegionOne"}, {"publicURL", "http://x/"}}}}},
                    {{"type", "object-store"},
                     {"endpoints",
                      {{{"region", "RegionOne"}, {"publicURL", storage_}},
                       {{"region", "RegionTwo"}, {"publicURL", storage_ + "-two"}}}}}}}}}};
            res.set_content(reply.dump(), "application/json");
        });
        fake->server.Post("/oauth/token/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            oauth_form_ = req.body;
            res.set_content(R"({"access_token":"AT","expires_in":3600,"token_type":"Bearer"})",
                            "application/json");
        });
        fake->server.Get(
            "/1.0/account/credentials", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                bearer_ = req.get_header_value("Authorization");
                res.set_content(
                    nlohmann::json{{"token", token_}, {"endpoint", storage_}, {"expires", "x"}}.dump(),
                    "application/json");
            });
        start({"keystone.orvo.test", "identity.api.rackspacecloud.com", "api.hubic.com"});
    }
    std::unique_ptr<SwiftConnection> signed_in(Settings s) {
        auto c = std::make_unique<SwiftConnection>();
        c->connect_timeout = std::chrono::seconds(5);
        c->auth_retry_step = std::chrono::milliseconds(10);
        c->first_auth_pause = std::chrono::milliseconds(0);
        c->set_settings(std::move(s));
        c->finish_setup();
        return c;
    }
    std::mutex mutex_;  // guards what the handlers record
    std::string token_, storage_, oauth_form_, bearer_;
    std::vector<nlohmann::json> bodies_;
    int token_requests_ = 0;
};

// Keystone v2.0: password credentials with the tenant; the object-store endpoint of the region, or the
// first one without a region; an expired token is fetched again once.
TEST_F(SwiftSignInTest, KeystoneV2) {
    auto conn = signed_in({{"type", "swift"},
                           {"host", "https://keystone.orvo.test/v2.0"},
                           {"username", "alice"},
                           {"password", "pw"},
                           {"tenant", "project"}});
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    EXPECT_EQ(conn->get_storage_url(), storage_);
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(bodies_.size(), 1u);
        EXPECT_EQ(bodies_[0]["auth"]["passwordCredentials"]["username"], "alice");
        EXPECT_EQ(bodies_[0]["auth"]["passwordCredentials"]["password"], "pw");
        EXPECT_EQ(bodies_[0]["auth"]["tenantName"], "project");
    }
    conn->mkdir(kSwiftTestContainer, "/", 0);  // the container may exist already
    ASSERT_TRUE(
        put_file(*conn, "/" + std::string(kSwiftTestContainer) + "/keystone.txt", "via keystone").ok());
    {
        std::lock_guard lock(conn->credentials_mutex);
        conn->auth_token = "AUTH_tk0000expired";
    }
    out.clear();
    ASSERT_TRUE(conn->listdir("/" + std::string(kSwiftTestContainer), "", out).ok());
    EXPECT_TRUE(find_entry(out, "keystone.txt"));
    EXPECT_TRUE(conn->remove("/" + std::string(kSwiftTestContainer) + "/keystone.txt", "", false).ok());
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(token_requests_, 2);
    }

    auto regional = signed_in({{"type", "swift"},
                               {"host", "https://keystone.orvo.test/v2.0"},
                               {"username", "alice"},
                               {"password", "pw"},
                               {"region", "RegionTwo"}});
    regional->ensure_authorization();
    EXPECT_EQ(regional->get_storage_url(), storage_ + "-two");
}

TEST_F(SwiftSignInTest, RackspaceApiKey) {
    auto conn = signed_in({{"type", "cloudfiles"},
                           {"host", "https://identity.api.rackspacecloud.com/v2.0"},
                           {"username", "bob"},
                           {"password", "api-key"}});
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    std::lock_guard lock(mutex_);
    ASSERT_EQ(bodies_.size(), 1u);
    EXPECT_EQ(bodies_[0]["auth"]["RAX-KSKEY:apiKeyCredentials"]["username"], "bob");
    EXPECT_EQ(bodies_[0]["auth"]["RAX-KSKEY:apiKeyCredentials"]["apiKey"], "api-key");
}

// hubiC: the stored password is the refresh token; its access token buys the Swift credentials, and the
// drive shows the container "default".
TEST_F(SwiftSignInTest, Hubic) {
    auto admin = swift_connection(swift_settings(""));
    admin->mkdir("default", "/", 0);
    ASSERT_TRUE(put_file(*admin, "/default/hubic.txt", "hubic").ok());
    auto conn = signed_in({{"type", "hubic"},
                           {"host", "https://api.hubic.com"},
                           {"username", "carol"},
                           {"password", "REFRESH"}});
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    EXPECT_TRUE(find_entry(out, "hubic.txt"));
    EXPECT_TRUE(admin->remove("/default/hubic.txt", "", false).ok());
    std::lock_guard lock(mutex_);
    EXPECT_NE(oauth_form_.find("refresh_token=REFRESH"), std::string::npos) << oauth_form_;
    EXPECT_NE(oauth_form_.find("grant_type=refresh_token"), std::string::npos) << oauth_form_;
    EXPECT_EQ(bearer_, "Bearer AT");
}

}  // namespace
}  // namespace orvo::test
