// The web UI's sign-in for Quillstore drives, relayed through QuillstoreConnection (its token endpoint on the
// service's own address and its client credentials) to the fake Quillstore token endpoint, reached as the
// service's fixed address through the connect-to seam: a good code gives the tokens, a bad one the
// provider's error.
#include "connections/quillstore/fake_quillstore.h"
#include "frontend/oauth_endpoints.h"
#include "frontend/web/web_fixture.h"

namespace orvo::test {
namespace {

class QuillstoreSignInTest : public WebServerTest {
  protected:
    void SetUp() override {
        WebServerTest::SetUp();
        ORVO_REQUIRE_SERVERS(ServersEnv());
        fake_.oauth.client_id = find_drive_preset("quillstore")->client_id;
        fake_.start();
        HttpTestRouting routing;
        routing.connect_to.push_back("quillstore.local:443:127.0.0.1:" + std::to_string(fake_.port));
        routing.ca_file = fake_.ca();
        set_http_test_routing(routing);
        start_server();  // the built-in token clients
    }
    void TearDown() override {
        fake_.stop();
        set_http_test_routing({});
        WebServerTest::TearDown();
    }
    FakeQuillstore fake_{ServersEnv()};
};

TEST_F(QuillstoreSignInTest, TheCodeIsExchangedAtTheServiceTokenEndpoint) {
    auto client = make_token_client("quillstore");
    ASSERT_TRUE(client);
    EXPECT_TRUE(dynamic_cast<QuillstoreConnection*>(client.get()));
    struct Case {
        std::string code;
        int status;
        std::string member;  // of the reply
    };
    for (const Case& c : {Case{fake_.oauth.code, 200, "refresh_token"}, Case{"wrong", 400, "error"}}) {
        fake_.log.clear();
        const std::string form = "grant_type=authorization_code&code=" + c.code +
                                 "&client_id=" + fake_.oauth.client_id + "&redirect_uri=x";
        auto r = send("POST", "/oauth/authorize/quillstore", form, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << c.code;
        EXPECT_EQ(r->status, c.status) << c.code << " " << r->body;
        EXPECT_TRUE(nlohmann::json::parse(r->body).contains(c.member)) << r->body;
        auto sent = fake_.log.to("/oauth/token");
        ASSERT_EQ(sent.size(), 1u) << c.code;
        EXPECT_EQ(sent[0].host, "quillstore.local");
        EXPECT_EQ(sent[0].body, form);
    }
}

}  // namespace
}  // namespace orvo::test
