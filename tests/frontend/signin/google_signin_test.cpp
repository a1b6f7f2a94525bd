// The web UI's sign-in for the Google drive types, relayed through the real backend classes (their token
// endpoint and client credentials) to the fake Google token endpoint: a good code gives the tokens, a bad
// one the provider's error.
#include "connections/gcloud/fake_gcs.h"
#include "connections/gdrive/gdrive_connection.h"
#include "frontend/oauth_endpoints.h"
#include "frontend/web/web_fixture.h"

namespace orvo::test {
namespace {

class GoogleSignInTest : public WebServerTest {
  protected:
    void SetUp() override {
        WebServerTest::SetUp();
        ASSERT_FALSE(env_.cert.empty() || env_.ca.empty())
            << "the test CA is missing: run scripts/test.sh, or tests/servers/apache.start.sh and export the "
               "variables of $ORVO_TEST_TMP/servers.env";
        fake_ = std::make_unique<FakeGcs>(env_);
        fake_->oauth.client_id = find_drive_preset("gdrive")->client_id;
        fake_->start();
        start_server();  // the built-in token clients
    }
    void TearDown() override {
        if (fake_) fake_->stop();
        set_http_test_routing({});
        WebServerTest::TearDown();
    }
    ServersEnv env_;
    std::unique_ptr<FakeGcs> fake_;
};

TEST_F(GoogleSignInTest, BothTypesCompleteAgainstTheTokenEndpoint) {
    struct Case {
        std::string type;
        std::function<bool(HTTPConnection*)> own_class;  // the token client is the type's backend class
    };
    const std::vector<Case> cases = {
        {"gcloud", [](HTTPConnection* c) { return dynamic_cast<GCloudConnection*>(c) != nullptr; }},
        {"gdrive", [](HTTPConnection* c) { return dynamic_cast<GDriveConnection*>(c) != nullptr; }},
    };
    for (const Case& c : cases) {
        auto client = make_token_client(c.type);
        ASSERT_TRUE(client) << c.type;
        EXPECT_TRUE(c.own_class(client.get())) << c.type;
        fake_->log.clear();
        auto r = send("POST", "/oauth/authorize/" + c.type,
                      "grant_type=authorization_code&code=" + fake_->oauth.code +
                          "&client_id=" + fake_->oauth.client_id + "&redirect_uri=x",
                      "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << c.type;
        EXPECT_EQ(r->status, 200) << c.type << " " << r->body;
        auto reply = nlohmann::json::parse(r->body);
        EXPECT_EQ(reply.value("refresh_token", ""), fake_->oauth.refresh_token) << c.type;
        EXPECT_FALSE(reply.value("access_token", "").empty()) << c.type;
        auto sent = fake_->log.to("/oauth2/v4/token");
        ASSERT_EQ(sent.size(), 1u) << c.type;
        EXPECT_EQ(sent[0].host, FakeGcs::kHost);

        r = send("POST", "/oauth/authorize/" + c.type,
                 "grant_type=authorization_code&code=wrong&client_id=" + fake_->oauth.client_id,
                 "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << c.type;
        EXPECT_EQ(nlohmann::json::parse(r->body).value("error", ""), "invalid_grant");
    }
}

}  // namespace
}  // namespace orvo::test
