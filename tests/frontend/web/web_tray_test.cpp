// The drive manager's tray icon over the notification-icon stand-in: its menu and command ids, what can be
// chosen, the record of choices, a failed creation, and Quit stopping the web server only after the
// request in flight was answered.
#include <cstdio>
#include <filesystem>

#include "frontend/tray.h"
#include "web_fixture.h"

namespace orvo::test {
namespace {

using nlohmann::json;

TEST(Tray, MenuChoicesAndTheirRecord) {
    platform::NotifyIcon icon;
    int opened = 0, quit = 0;
    {
        TrayIcon tray(icon, {[&] { ++opened; }, [&] { ++quit; }});
        ASSERT_TRUE(tray.start());
        const std::vector<std::pair<int, std::string>> menu = {
            {1000, "Corvimount Server Edition"}, {1001, "-"}, {1002, "Open"}, {1003, "Quit"}};
        EXPECT_EQ(icon.open_menu(), menu);
        EXPECT_FALSE(icon.choose(0));     // clicked outside the menu
        EXPECT_FALSE(icon.choose(1000));  // the title cannot be chosen
        EXPECT_FALSE(icon.choose(1001));  // nor the separator
        EXPECT_FALSE(icon.choose(1004));
        EXPECT_TRUE(icon.choose(1002));
        EXPECT_TRUE(icon.choose(1002));
        EXPECT_EQ(opened, 2);
        EXPECT_EQ(icon.open_menu(), menu);  // rebuilt after Open, the same items

        testing::internal::CaptureStdout();
        EXPECT_TRUE(icon.choose(1003));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "quit cb\n");
        EXPECT_EQ(quit, 1);
        EXPECT_FALSE(icon.shown());
        EXPECT_TRUE(icon.open_menu().empty());
    }
    EXPECT_EQ(icon.chosen(), (std::vector<std::string>{"Open", "Open", "Quit"}));
}

TEST(Tray, FailedCreationLeavesNoIcon) {
    platform::NotifyIcon icon;
    icon.set_fail_create(true);
    TrayIcon tray(icon, {});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tray.start());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to create tray\n");
    EXPECT_FALSE(icon.shown());
    EXPECT_FALSE(icon.choose(1003));
}

TEST_F(WebServerTest, QuitLetsTheRequestInFlightFinish) {
    // A drive whose process takes a moment to stop, so its DELETE is still running when Quit comes; it says
    // when it was asked to stop (the request is in flight then).
    const std::string slow = tmp_.path + "/slow";
    const std::string stopping = tmp_.path + "/stopping";
    write_script(
        slow,
        "trap ': > \"" + stopping +
            "\"; sleep 1; exit 0' TERM\n: > \"$ORVO_SERVICE_READY_FILE\"\nwhile :; do sleep 0.05; done\n");
    services_ = std::make_unique<DriveServices>(*manager_, slow, std::chrono::milliseconds(3000));
    start_server();
    const std::string id = add_drive("Work");
    ASSERT_EQ(send_json("PUT", "/api/drives/" + id, {{"action", "mount"}})->status, 200);
    ASSERT_EQ(wait_status(id, "running"), "running");

    platform::NotifyIcon icon;
    TrayIcon tray(icon, {{}, [this] { server_->stop(); }});
    ASSERT_TRUE(tray.start());
    int status = 0;
    std::thread request([&] {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_bearer_token_auth(server_->token().c_str());
        c.set_read_timeout(10);
        auto r = c.Delete(("/api/drives/" + id).c_str(), {{"Origin", origin()}});
        status = r ? r->status : -1;
    });
    for (int i = 0; i < 500 && !std::filesystem::exists(stopping); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(stopping)) << "the DELETE never asked the drive's process to stop";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(icon.choose(1003));
    testing::internal::GetCapturedStdout();
    thread_.join();  // serve() has returned
    request.join();
    EXPECT_EQ(status, 204);
    EXPECT_EQ(drives_json(), json::array());
    EXPECT_TRUE(manager_->list().empty());
}

}  // namespace
}  // namespace orvo::test

namespace orvo::test {
namespace {

TEST_F(WebServerTest, ConfigModeServesUntilTheTraysQuit) {
    OpenedPages opened;
    ConfigServerOptions options;
    options.port = free_port();
    options.open_browser = opened.hook();
    int result = -1;
    std::thread manager([&] { result = run_config_server(options); });
    httplib::Client c("127.0.0.1", options.port);
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        auto r = c.Get("/api/settings");
        up = r && r->status == 401;  // the page's requests need the token
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);
    // The pages opened (at the start, by the tray's Open, by a second manager) carry the token.
    const std::string token = read_file(config_ + "webui.token").substr(0, 64);
    const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/#token=" + token;
    c.set_bearer_token_auth(token.c_str());
    EXPECT_EQ(c.Get("/api/settings")->status, 200);

    // A second manager only shows the first one's page.
    std::vector<std::string> second_opened;
    ConfigServerOptions second = options;
    second.open_browser = [&](const std::string& u) { second_opened.push_back(u); };
    EXPECT_EQ(run_config_server(second), 0);
    EXPECT_EQ(second_opened, std::vector<std::string>{url});

    // Open, then Quit from the tray.
    auto& icon = platform::notify_icon();
    ASSERT_TRUE(icon.shown());
    EXPECT_TRUE(icon.choose(1002));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(icon.choose(1003));
    manager.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(icon.shown());
    EXPECT_EQ(opened.urls(), (std::vector<std::string>{url, url}));
}

}  // namespace
}  // namespace orvo::test
