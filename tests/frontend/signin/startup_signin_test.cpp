// The start-up of an OAuth drive whose stored refresh token the provider refuses, against the fake Google
// token endpoint: the browser sign-in runs (played here by an HTTP client), the code it catches is exchanged
// at once, the new refresh token is written into the drives file, and the drive comes up signed in.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/drives_store.h"
#include "connections/gdrive/fake_gdrive.h"
#include "core/orvo.h"
#include "frontend/web/web_fixture.h"

namespace orvo::test {
namespace {

TEST(StartupSignInTest, CaughtCodeIsExchangedStoredAndTheDriveComesUp) {
    const ServersEnv env;
    ORVO_REQUIRE_SERVERS(env);
    const TempDir dir("startsignin");
    const std::string& root = dir.path;
    ASSERT_FALSE(root.empty());
    FakeDrive fake(env);
    fake.start();
    const std::string drives = root + "/favorites.json";
    std::ofstream(drives) << nlohmann::json::array({{{"name", "GD"},
                                                     {"type", "gdrive"},
                                                     {"id", "g1"},
                                                     {"username", "me@example.com"},
                                                     {"password", "a-revoked-refresh-token"}}})
                                 .dump();

    FILE* ui_in = std::fopen("/dev/null", "r");
    FILE* ui_out = std::fopen((root + "/ui.txt").c_str(), "w");
    OrvoOptions o;
    o.data_root = root + "/data";
    o.files_db.start_monitor = false;
    o.start_no_worker = true;
    o.ui_input = ui_in;
    o.ui_output = ui_out;
    std::thread browser;
    const int port = free_port();
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/oauth";
    o.prepare_connection = [&](Connection& c) {
        auto& http = dynamic_cast<HTTPConnection&>(c);
        http.first_auth_pause = std::chrono::milliseconds(0);
        http.sign_in_timeout = std::chrono::seconds(30);
        auto oauth = http.auth_as<OAuthAuth>();
        ASSERT_TRUE(oauth);
        OAuthAuth::Client client = oauth->client();
        client.redirect_uri = redirect;
        oauth->set_client(client);
        http.open_browser = [&](const std::string& address) {
            const std::string state = address.substr(address.find("&state=") + 7);
            browser = std::thread([&, state] {
                httplib::Client user("127.0.0.1", port);
                user.Get("/oauth?code=" + fake.oauth.code + "&state=" + state);
            });
        };
    };
    {
        Orvo orvo(o);
        orvo.settings = {
            {"type", "gdrive"}, {"id", "g1"}, {"username", "me@example.com"}, {"favoritesFile", drives}};
        EXPECT_NO_THROW(EXPECT_EQ(orvo.init(), 0));
        if (browser.joinable()) browser.join();
        ASSERT_TRUE(orvo.connection);
        EXPECT_EQ(orvo.connection->authorized.load(), 1);
        EXPECT_EQ(orvo.connection->setting("authorizationCode"), "");
        orvo.shutdown();
    }
    std::fclose(ui_in);
    std::fclose(ui_out);

    // The refused refresh, then the code's exchange; the new refresh token is the drive's stored one.
    const auto grants = fake.log.to("/oauth2/v4/token");
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_NE(grants[0].body.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_NE(grants[1].body.find("grant_type=authorization_code"), std::string::npos);
    EXPECT_EQ(read_drives_file(drives).at(0).value("password", ""), fake.oauth.refresh_token);
    fake.stop();
    set_http_test_routing({});
}

}  // namespace
}  // namespace orvo::test
