// The web UI's sign-in for Box drives, relayed through BoxConnection (its token endpoint and client
// credentials) to the fake Box token endpoint: a good code gives the tokens, a bad one the provider's error.
#include "connections/box/box_connection.h"
#include "connections/box/fake_box.h"
#include "frontend/oauth_endpoints.h"
#include "frontend/web/web_fixture.h"

namespace orvo::test {
namespace {

// Each test gets its own fake provider and a running web server. A form posted to the server's
// sign-in route is then checked from both ends: in the reply, and in the fake's request log. The
// fake is configured and started before the server, and TearDown stops it before the base fixture
// is torn down.
class BoxSignInTest : public WebServerTest {
  protected:
    void SetUp() override {
        WebServerTest::SetUp();
        ASSERT_FALSE(env_.cert.empty() || env_.ca.empty())
            << "the test CA is missing: run scripts/test.sh, or tests/servers/apache.start.sh and export the "
               "variables of $ORVO_TEST_TMP/servers.env";
        fake_ = std::make_unique<FakeBox>(env_);
        fake_->oauth.client_id = BoxConnection::kClientId;
        fake_->start();
        start_server();  // the built-in token clients
    }
    void TearDown() override {
        // A failed assertion in SetUp leaves fake_ null, and GoogleTest still runs TearDown then.
        if (fake_) fake_->stop();
        set_http_test_routing({});
        WebServerTest::TearDown();
    }
    ServersEnv env_;
    std::unique_ptr<FakeBox> fake_;
};

TEST_F(BoxSignInTest, TheCodeIsExchangedAtBoxTokenEndpoint) {
    auto client = make_token_client("box");
    ASSERT_TRUE(client);
    // The cast gives null for another class, so this proves that "box" resolves to its own
    // backend.
    EXPECT_TRUE(dynamic_cast<BoxConnection*>(client.get()));
    const std::string form = "grant_type=authorization_code&code=" + fake_->oauth.code +
                             "&client_id=" + BoxConnection::kClientId + "&redirect_uri=x";
    auto r = send("POST", "/oauth/authorize/box", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    auto reply = nlohmann::json::parse(r->body);
    EXPECT_EQ(reply.value("refresh_token", ""), fake_->oauth.refresh_token);
    // A missing member reads as "" and fails here instead of throwing.
    EXPECT_FALSE(reply.value("access_token", "").empty());
    // Read before the second post: the log is not cleared in between, so a later count could
    // include the refused exchange.
    auto sent = fake_->log.to("/api/oauth2/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, FakeBox::kTokenHost);
    EXPECT_EQ(sent[0].body, form) << "the page's form goes to the provider as it was posted";

    r = send("POST", "/oauth/authorize/box",
             "grant_type=authorization_code&code=wrong&client_id=" + std::string(BoxConnection::kClientId),
             "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(nlohmann::json::parse(r->body).value("error", ""), "invalid_grant");
}

}  // namespace
}  // namespace orvo::test
