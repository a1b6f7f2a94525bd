// The web UI's sign-in for Amazon Cloud Drive drives, relayed through CloudDriveConnection (the Amazon token
// endpoint and its client credentials) to the fake Amazon token endpoint: a good code gives the tokens, a
// bad one the provider's error.
#include "connections/clouddrive/fake_clouddrive.h"
#include "frontend/oauth_endpoints.h"
#include "frontend/web/web_fixture.h"

namespace orvo::test {
namespace {

class CloudDriveSignInTest : public WebServerTest {
  protected:
    void SetUp() override {
        WebServerTest::SetUp();
        ASSERT_FALSE(env_.cert.empty() || env_.ca.empty())
            << "the test CA is missing: run scripts/test.sh, or tests/servers/apache.start.sh and export the "
               "variables of $ORVO_TEST_TMP/servers.env";
        fake_ = std::make_unique<FakeCloudDrive>(env_);
        fake_->oauth.client_id = find_drive_preset("clouddrive")->client_id;
        fake_->start();
        start_server();  // the built-in token clients
    }
    void TearDown() override {
        if (fake_) fake_->stop();
        set_http_test_routing({});
        WebServerTest::TearDown();
    }
    ServersEnv env_;
    std::unique_ptr<FakeCloudDrive> fake_;
};

TEST_F(CloudDriveSignInTest, TheCodeIsExchangedAtTheAmazonTokenEndpoint) {
    auto client = make_token_client("clouddrive");
    ASSERT_TRUE(client);
    EXPECT_TRUE(dynamic_cast<CloudDriveConnection*>(client.get()));
    struct Case {
        std::string code;
        int status;
        std::string member;  // of the reply
    };
    for (const Case& c : {Case{fake_->oauth.code, 200, "refresh_token"}, Case{"wrong", 400, "error"}}) {
        fake_->log.clear();
        const std::string form = "grant_type=authorization_code&code=" + c.code +
                                 "&client_id=" + fake_->oauth.client_id + "&redirect_uri=x";
        auto r = send("POST", "/oauth/authorize/clouddrive", form, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << c.code;
        EXPECT_EQ(r->status, c.status) << c.code << " " << r->body;
        EXPECT_TRUE(nlohmann::json::parse(r->body).contains(c.member)) << r->body;
        auto sent = fake_->log.to("/auth/o2/token");
        ASSERT_EQ(sent.size(), 1u) << c.code;
        EXPECT_EQ(sent[0].host, FakeCloudDrive::kTokenHost);
        EXPECT_EQ(sent[0].body, form);
    }
}

}  // namespace
}  // namespace orvo::test
