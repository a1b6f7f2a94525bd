// The OneDrive-for-Business sign-in route of the web UI against the fake OneDrive service's token endpoint:
// the page's form goes to the Microsoft Online token endpoint unchanged, through the drive type's own
// backend, and the provider's tokens are answered.
#include "connections/onedrive/fake_onedrive.h"
#include "frontend/web/web_fixture.h"

namespace orvo::test {
namespace {

class OneDriveSignInTest : public WebServerTest {};

TEST_F(OneDriveSignInTest, BusinessCodeIsExchangedAtTheOnlineTokenEndpoint) {
    const ServersEnv env;
    ORVO_REQUIRE_SERVERS(env);
    FakeOneDrive fake(env);
    fake.start(env.ca);
    start_server();  // the types' own backends
    const std::string form =
        "grant_type=authorization_code&code=ABC&redirect_uri=http://127.0.0.1:28080/oauth";
    auto r = send("POST", "/oauth/authorize/onedrivebusiness", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const auto reply = body_of(r);
    EXPECT_TRUE(reply.contains("access_token")) << r->body;
    const auto tokens = fake.requests("POST", "/common/oauth2/token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].host, "login.microsoftonline.com");
    EXPECT_EQ(tokens[0].body, form);
    EXPECT_TRUE(fake.requests("", "/oauth20_token.srf").empty());
    fake.stop();
    set_http_test_routing({});
}

}  // namespace
}  // namespace orvo::test
