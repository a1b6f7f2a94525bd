// The installer launch decision and launch with a fake system (driver state, files, parent, elevation), and
// the elevation stand-in with real programs.
#include <gtest/gtest.h>

#include <set>

#include "frontend/installer_launch.h"
#include "platform/services/elevation.h"
#include "platform/win_error.h"

namespace orvo::test {
namespace {

// Stands in for the machine that run_upgrade asks about the driver, files, program path and parent
// process. A test sets the public fields, passes the object in with a settings map, then reads
// launched and opened to see what was started. The last test leaves this fake aside and calls the
// platform's elevation functions, whose refusal switch and request log outlast a single call.
class FakeSystem : public InstallerSystem {
  public:
    std::optional<DriverState> query_driver() override { return driver; }
    bool file_exists(const std::string& path) override { return files.count(path) > 0; }
    std::optional<std::string> program_path() override { return program; }
    std::string local_app_data() override { return "/home/u/.local/share"; }
    std::string common_app_data() override { return "/usr/local/share"; }
    // The path is recorded before the error is returned, so launched counts refused attempts too.
    uint32_t run_elevated(const std::string& p) override {
        launched.push_back(p);
        return launch_error;
    }
    bool parent_alive() override { return parent; }
    void open_app(const std::string& path) override { opened.push_back(path); }

    std::optional<DriverState> driver = DriverState{true, 6, 1};
    std::set<std::string> files;
    std::optional<std::string> program = std::string("/opt/orvo/bin/orvo");
    uint32_t launch_error = 0;
    bool parent = true;
    std::vector<std::string> launched, opened;
};

// Both icon paths must stay under the folders FakeSystem returns, or the cases with icons would
// turn into cases without.
const std::string kLocalIcons = "/home/u/.local/share/Corvimount/CorvimountShellIcons.2.dll";
const std::string kCommonIcons = "/usr/local/share/Corvimount/CorvimountShellIcons.2.dll";
const std::map<std::string, std::string> kInstall = {{"orvo", "true"}, {"orvoinstall", "true"}};

TEST(InstallerLaunch, WhenTheHelperIsStarted) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> settings;
        std::optional<DriverState> driver;
        std::set<std::string> files;
        bool launched;
    };
    // The rows that test the settings have no driver installed, so only the keys hold the launch
    // back. Versions compare major first: 5.9 is too old although 9 exceeds 1, and 7.0 is new
    // enough although 0 is below 1. A current driver also needs the icons in one of the two
    // folders.
    const std::vector<Case> cases = {
        {"upgrade key present",
         {{"orvo", "1"}, {"orvoinstall", "1"}, {"orvoupgrade", "1"}},
         DriverState{false},
         {},
         false},
        {"no installer key", {{"orvo", "true"}}, DriverState{false}, {}, false},
        {"no orvo key", {{"orvoinstall", "true"}}, DriverState{false}, {}, false},
        {"driver 6.0", kInstall, DriverState{true, 6, 0}, {kLocalIcons}, true},
        {"driver 5.9", kInstall, DriverState{true, 5, 9}, {kLocalIcons}, true},
        {"driver 6.1, local icons", kInstall, DriverState{true, 6, 1}, {kLocalIcons}, false},
        {"driver 6.1, common icons", kInstall, DriverState{true, 6, 1}, {kCommonIcons}, false},
        {"driver 7.0 is newer", kInstall, DriverState{true, 7, 0}, {kCommonIcons}, false},
        {"driver current, no icons", kInstall, DriverState{true, 6, 2}, {}, true},
        {"driver not installed", kInstall, DriverState{false, 6, 1}, {kLocalIcons}, true},
        {"driver query failed", kInstall, std::nullopt, {kLocalIcons}, true},
    };
    for (const auto& c : cases) {
        FakeSystem sys;
        sys.driver = c.driver;
        sys.files = c.files;
        // The result is 0 whether the helper ran or was not needed; only launched tells the two
        // apart.
        EXPECT_EQ(run_upgrade(c.settings, sys), 0) << c.name;
        EXPECT_EQ(sys.launched.size(), c.launched ? 1u : 0u) << c.name;
        if (c.launched) {
            EXPECT_EQ(sys.launched[0], "/opt/orvo/bin/orvoinstall") << c.name;
        }
    }
}

TEST(InstallerLaunch, DesktopAppAndFailures) {
    const std::string app = "/home/u/.local/share/CorvimountApp/Corvimount";
    FakeSystem gone;
    // A failed query makes the helper run; the app is opened afterwards because the parent is gone
    // and its file exists.
    gone.driver = std::nullopt;
    gone.parent = false;
    gone.files = {app};
    EXPECT_EQ(run_upgrade(kInstall, gone), 0);
    EXPECT_EQ(gone.opened, std::vector<std::string>{app});

    FakeSystem alive;
    alive.driver = std::nullopt;
    alive.files = {app};
    EXPECT_EQ(run_upgrade(kInstall, alive), 0);
    EXPECT_TRUE(alive.opened.empty());

    FakeSystem no_path;
    no_path.driver = std::nullopt;
    no_path.program = std::nullopt;
    EXPECT_EQ(run_upgrade(kInstall, no_path), -1);
    EXPECT_TRUE(no_path.launched.empty());

    FakeSystem refused;
    refused.driver = std::nullopt;
    refused.parent = false;
    refused.files = {app};
    refused.launch_error = platform::ERROR_CANCELLED;
    EXPECT_EQ(run_upgrade(kInstall, refused), -1);
    EXPECT_TRUE(refused.opened.empty());
}

TEST(Elevation, StartsRecordsAndRefuses) {
    int code = -1;
    // The return value is the error of the start itself; the program's exit code, 1 here, arrives
    // through the pointer.
    EXPECT_EQ(platform::run_elevated_and_wait("/bin/false", &code), 0u);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(platform::run_elevated_and_wait("/no/such/orvoinstall"), win::ERROR_FILE_NOT_FOUND);
    platform::set_refuse_elevation(true);
    EXPECT_EQ(platform::run_elevated_and_wait("/bin/true"), platform::ERROR_CANCELLED);
    // The switch stays set across calls, so it is put back for later tests in this process.
    platform::set_refuse_elevation(false);
    const auto requests = platform::shell_execute_requests();
    // Refused and failed starts are logged too. Earlier entries may exist, so the three calls are
    // counted from the end, and the assertion keeps size() - 3 from wrapping.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[requests.size() - 3].program, "/bin/false");
    EXPECT_EQ(requests.back().verb, "runas");
    EXPECT_EQ(requests.back().program, "/bin/true");
}

}  // namespace
}  // namespace orvo::test
