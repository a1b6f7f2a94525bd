// The web UI's sign-in for Dropbox drives, relayed through DropboxConnection,
// which has no refresh endpoint: the code exchange goes to Dropbox's own token
// endpoint (the fake's), a good code gives the tokens, a bad one the provider's
// error.
#include "connections/dropbox/dropbox_connection.h"
#include "connections/dropbox/fake_dropbox.h"
#include "frontend/oauth_endpoints.h"
#include "frontend/web/web_fixture.h"

namespace orvo::test {
namespace {

class DropboxSignInTest : public WebServerTest {
  protected:
    void SetUp() override {
        WebServerTest::SetUp();
        ASSERT_FALSE(env_.cert.empty() || env_.ca.empty())
            << "the test CA is missing: run scripts/test.sh, or "
               "tests/servers/apache.start.sh and export the "
               "variables of $ORVO_TEST_TMP/servers.env";
        fake_ = std::make_unique<FakeDropbox>(env_);
        fake_->start();
        start_server();  // the built-in token clients
    }
    void TearDown() override {
        if (fake_) fake_->stop();
        set_http_test_routing({});
        WebServerTest::TearDown();
    }
    ServersEnv env_;
    std::unique_ptr<FakeDropbox> fake_;
};

TEST_F(DropboxSignInTest, TheCodeIsExchangedAtDropboxTokenEndpoint) {
    auto client = make_token_client("dropbox");
    ASSERT_TRUE(client);
    EXPECT_TRUE(dynamic_cast<DropboxConnection*>(client.get()));
    const std::string form =
        "grant_type=authorization_code&code=" + fake_->oauth.code + "&redirect_uri=x&client_id=";
    auto r = send("POST", "/oauth/authorize/dropbox", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    auto reply = nlohmann::json::parse(r->body);
    EXPECT_FALSE(reply.value("access_token", "").empty());
    auto sent = fake_->log.to("/oauth2/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, FakeDropbox::kApiHost);
    EXPECT_EQ(sent[0].body, form) << "the page's form goes to the provider as it was posted";

    r = send("POST", "/oauth/authorize/dropbox", "grant_type=authorization_code&code=wrong",
             "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(nlohmann::json::parse(r->body).value("error", ""), "invalid_grant");
}

}  // namespace
}  // namespace orvo::test
