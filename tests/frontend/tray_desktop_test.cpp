// The drive manager's tray icon on a desktop: on a virtual display with a system tray
// (tests/servers/display.start.sh) the --config entry's icon is embedded in the tray, a left and a right
// click open its menu (xdotool), Open opens the web UI, and Quit ends the manager and takes the icon away. A
// screenshot of the open menu is kept in the build's test-artefacts/tray-menu.png. Without a display that
// can be opened the icon is only the notification-icon record.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "frontend/tray.h"
#include "frontend/web/web_fixture.h"

namespace orvo::test {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A command's standard output.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int center_x() const { return x + width / 2; }
    int center_y() const { return y + height / 2; }
};

// A window's place on the screen.
Box box_of(const std::string& window) {
    Box b;
    const std::string shell = run("xdotool getwindowgeometry --shell " + window);
    std::sscanf(shell.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &b.x, &b.y, &b.width, &b.height);
    return b;
}

// The first result of find that is not empty, polled for up to 10 s.
std::string wait_for(const std::function<std::string()>& find) {
    for (int i = 0; i < 200; ++i) {
        if (std::string found = find(); !found.empty()) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

const std::string pid = std::to_string(::getpid());

// The tray icon's window once the tray host has taken it in (its parent is no longer the root window).
std::string embedded_icon() {
    std::string window = run("xdotool search --all --onlyvisible --pid " + pid + " --name '^Corvimount$'");
    window = window.substr(0, window.find('\n'));
    if (window.empty()) return {};
    const std::string root = run("xwininfo -root | awk '/Window id/ {print $4}'");
    const std::string parent = run("xwininfo -tree -id " + window + " | awk '/Parent window id/ {print $4}'");
    return parent != root ? window : std::string();
}

// The open menu: a window of this process on the screen, other than the icon, wider than 30 pixels (GTK
// keeps small helper windows off the screen).
std::string open_menu(const std::string& icon) {
    std::istringstream windows(run("xdotool search --onlyvisible --pid " + pid));
    for (std::string window; std::getline(windows, window);) {
        const Box b = box_of(window);
        if (window != icon && b.x >= 0 && b.y >= 0 && b.width > 30) return window;
    }
    return {};
}

TEST_F(WebServerTest, TrayIconOnADesktopOpensTheUiAndQuits) {
    if (!env("ORVO_TRAY_UNAVAILABLE").empty()) GTEST_SKIP() << env("ORVO_TRAY_UNAVAILABLE");
    if (env("ORVO_TRAY_DISPLAY").empty())
        GTEST_SKIP() << "no virtual display: run scripts/test.sh, or start tests/servers/display.start.sh "
                        "and export the variables of servers.env";
    ::setenv("DISPLAY", env("ORVO_TRAY_DISPLAY").c_str(), 1);
    // No session bus: the icon goes to the display's tray, and nothing starts a bus of its own (nor GTK's
    // accessibility bridge, which would look for one).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);

    OpenedPages opened;
    ConfigServerOptions options;
    options.port = free_port();
    options.open_browser = opened.hook();
    auto opened_count = [&] { return opened.urls().size(); };
    int result = -1;
    std::thread manager([&] { result = run_config_server(options); });
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) {
                request_unmount();  // stops the manager as SIGTERM does, when the test failed before Quit
                thread.join();
            }
        }
    } join{manager};

    const std::string icon = wait_for(embedded_icon);
    ASSERT_FALSE(icon.empty()) << "the tray icon was not embedded in the tray within 10 s";
    ASSERT_NE(wait_for([&] { return opened_count() ? "yes" : ""; }), "");  // the page opened at start
    const Box at = box_of(icon);

    // A left click opens the menu: the screenshot, then Open (the first item that can be chosen).
    run("xdotool mousemove " + std::to_string(at.center_x()) + " " + std::to_string(at.center_y()) +
        " click 1");
    const std::string menu = wait_for([&] { return open_menu(icon); });
    ASSERT_FALSE(menu.empty()) << "no menu after a left click on the icon";
    const std::string artefacts = std::string(ORVO_BINARY_DIR) + "/test-artefacts";
    std::filesystem::create_directories(artefacts);
    std::filesystem::remove(artefacts + "/tray-menu.png");
    run("import -window root " + artefacts + "/tray-menu.png");
    EXPECT_TRUE(std::filesystem::exists(artefacts + "/tray-menu.png"));
    run("xdotool key Down Return");
    ASSERT_NE(wait_for([&] { return opened_count() == 2 ? "yes" : ""; }), "") << "Open did not open the UI";
    EXPECT_EQ(wait_for([&] { return open_menu(icon).empty() ? "closed" : ""; }), "closed");

    // A right click opens it too; Quit is its last item.
    run("xdotool mousemove " + std::to_string(at.center_x()) + " " + std::to_string(at.center_y()) +
        " click 3");
    const std::string again = wait_for([&] { return open_menu(icon); });
    ASSERT_FALSE(again.empty()) << "no menu after a right click on the icon";
    const Box m = box_of(again);
    run("xdotool mousemove " + std::to_string(m.center_x()) + " " + std::to_string(m.y + m.height - 12) +
        " click 1");
    manager.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(platform::notify_icon().chosen(), (std::vector<std::string>{"Open", "Quit"}));
    EXPECT_EQ(run("xdotool search --all --pid " + pid + " --name '^Corvimount$'"), "") << "the icon stayed";
    // Both pages (at the start and from Open) carry the manager's token, so the page works at once.
    const std::string token = read_file(config_ + "webui.token").substr(0, 64);
    const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/#token=" + token;
    EXPECT_EQ(opened.urls(), (std::vector<std::string>{url, url}));
}

TEST(TrayWithoutDesktop, OnlyTheRecordWithoutADisplay) {
    for (const char* display : {"", ":64999"}) {  // none, and one nobody serves
        ::setenv("DISPLAY", display, 1);
        ::unsetenv("WAYLAND_DISPLAY");
        platform::NotifyIcon icon;
        int opened = 0;
        TrayIcon tray(icon, {[&] { ++opened; }, {}});
        ASSERT_TRUE(tray.start()) << display;
        EXPECT_FALSE(tray.desktop()->wait_shown()) << display;
        EXPECT_TRUE(icon.choose(1002)) << display;
        EXPECT_EQ(opened, 1) << display;
    }
    ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace orvo::test
