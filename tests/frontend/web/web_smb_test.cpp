// "smb" drives: the password question and its one-line answer, the mapping recorded with UTF-8 settings,
// the failure line with the system's message and a non-zero exit code, and the share on a real Samba
// server (tests/servers/samba.start.sh) mounted at a folder or refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "frontend/smb.h"
#include "platform/network/netshare_connect.h"
#include "platform/network/smb_mount.h"
#include "web_fixture.h"

namespace orvo::test {
namespace {

// Runs mount_smb_drive with a scripted standard input and a temporary file as its output, then
// compares the lines written, the exit code and the recorded connections. map() feeds the password
// through a pipe and output() reads back what was answered. The connection records are global to
// the platform layer, so they are reset before and after each test. Two tests decide reachability
// with a callback, while the last one talks to a real server and skips itself when the environment
// does not describe one.
class SmbDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        init_logging(LogOutput::warnings_only);
        platform::wnet_reset();
        out_ = std::tmpfile();
    }
    void TearDown() override {
        platform::wnet_reset();
        std::fclose(out_);
    }
    // Runs the mapping with the given standard input text.
    int map(const std::map<std::string, std::string>& settings, const std::string& input) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        FILE* in = ::fdopen(fds[0], "r");
        int rc;
        {
            // The inner scope destroys ui before the input stream it was given is closed.
            Nativity ui("", "", nullptr, "", in, out_);
            rc = mount_smb_drive(settings, ui);
        }
        std::fclose(in);
        return rc;
    }
    std::string output() {
        // A stream open for both writing and reading must be flushed or repositioned between the
        // two. Rewinding also means the whole file is returned, not just what was added since the
        // last call.
        std::fflush(out_);
        std::rewind(out_);
        std::string text;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
        return text;
    }
    FILE* out_ = nullptr;
};

TEST_F(SmbDrive, MapsTheShareWithUtf8Settings) {
    platform::wnet_set_reachability([](const platform::NetConnection&) { return 0u; });
    // The literal is split before the final e because a hex escape takes every hex digit that
    // follows, so \x9F and e would merge into one escape.
    const std::map<std::string, std::string> s = {{"username", "J\xC3\xBCrgen"},
                                                  {"host",
                                                   "\\\\files\\Gr\xC3\xBC\xC3\x9F"
                                                   "e"},
                                                  {"mountPath", "Z:"}};
    // The line end is dropped from the recorded password, but the space inside it is kept.
    EXPECT_EQ(map(s, "pa ss\n"), 0);
    EXPECT_EQ(output(),
              "CORVIMOUNT_AUTH_PASSWORD:J\xC3\xBCrgen\nCORVIMOUNT_CONNECT_PROGRESS:drive_connected\n");
    const auto mapped = platform::wnet_connections();
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0].user, u"J\u00FCrgen");
    EXPECT_EQ(mapped[0].remote_name, u"\\\\files\\Gr\u00FC\u00DFe");
    EXPECT_EQ(mapped[0].local_name, u"Z:");
    EXPECT_EQ(mapped[0].password, u"pa ss");
}

TEST_F(SmbDrive, FailuresAreReportedWithANonZeroExit) {
    platform::wnet_set_reachability([](const platform::NetConnection& c) {
        return c.remote_name == u"\\\\gone\\share" ? platform::ERROR_BAD_NETPATH : 0u;
    });
    // Only the first host is refused by the callback; the second fails although the callback would
    // return 0 for it. The third has a valid share but no input line at all. An empty port is
    // accepted in all three.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
        {"\\\\gone\\share", "", "pw\n", "CORVIMOUNT_CONNECT_FAILURE:The network path was not found.\n"},
        {"not-a-share", "", "pw\n", "CORVIMOUNT_CONNECT_FAILURE:The network name cannot be found.\n"},
        {"\\\\files\\share", "", "",
         "CORVIMOUNT_CONNECT_FAILURE:no password was given for the network share\n"},
    };
    for (const auto& [host, port, input, line] : cases) {
        // Reopening with w+ empties the file, so output() returns this run's lines alone.
        std::freopen(nullptr, "w+", out_);
        EXPECT_EQ(map({{"username", "u"}, {"host", host}, {"mountPath", "Y:"}, {"port", port}}, input), 1)
            << host;
        EXPECT_EQ(output(), "CORVIMOUNT_AUTH_PASSWORD:u\n" + line) << host;
    }
    std::freopen(nullptr, "w+", out_);
    // The port is checked before the password is asked for, so the output has no question line.
    EXPECT_EQ(map({{"username", "u"}, {"host", "\\\\files\\share"}, {"port", "44x"}}, "pw\n"), 1);
    EXPECT_EQ(output(), "CORVIMOUNT_CONNECT_FAILURE:the port \"44x\" is not a port number\n");
    EXPECT_TRUE(platform::wnet_connections().empty());
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

TEST_F(SmbDrive, ReachesTheShareOfARealServerOrSaysWhyNot) {
    if (!env("ORVO_SMB_UNAVAILABLE").empty()) GTEST_SKIP() << env("ORVO_SMB_UNAVAILABLE");
    if (env("ORVO_SMB_PORT").empty())
        GTEST_SKIP() << "the loopback smbd is not running: run scripts/test.sh, or start "
                        "tests/servers/samba.start.sh and export the variables of servers.env";
    // The line end completes the answer on standard input; the wrong password case puts "not " in
    // front and keeps it.
    const std::string port = env("ORVO_SMB_PORT"), password = env("ORVO_SMB_PASS") + "\n";
    const std::string server = "\\\\" + env("ORVO_SMB_HOST") + "\\", share = server + env("ORVO_SMB_SHARE");
    struct Case {
        const char* what;
        std::string host, port, input, line;
    };
    const std::vector<Case> cases = {
        {"good share", share, port, password, "CORVIMOUNT_CONNECT_PROGRESS:drive_connected\n"},
        {"wrong server", share, std::to_string(free_port()), password,
         "CORVIMOUNT_CONNECT_FAILURE:The network path was not found.\n"},
        {"wrong share", server + "noshare", port, password,
         "CORVIMOUNT_CONNECT_FAILURE:The network name cannot be found.\n"},
        {"wrong password", share, port, "not " + password,
         "CORVIMOUNT_CONNECT_FAILURE:The user name or password is incorrect.\n"},
    };
    // The share is mounted at a folder of the test's own (through smbnetfs here), then removed.
    TempDir tmp("smb");
    ::setenv("ORVO_DATA_DIR", (tmp.path + "/data").c_str(), 1);
    const std::string folder = tmp.path + "/mnt";
    for (const auto& c : cases) {
        // Forgets the connection of the case before, so the count below is 1 or 0 for this case
        // alone.
        platform::wnet_reset();
        std::freopen(nullptr, "w+", out_);
        const std::string user = env("ORVO_SMB_USER");
        const int rc = map({{"username", user},
                            {"host", c.host},
                            {"mountPath", folder},
                            {"port", c.port},
                            {"id", "SMBTEST"}},
                           c.input);
        EXPECT_EQ(output(), "CORVIMOUNT_AUTH_PASSWORD:" + user + "\n" + c.line) << c.what;
        // The expected line decides the rest: a connected share means exit code 0, one connection
        // and a mounted folder, a refused one means 1, none and no mount.
        const bool good = c.line.find("drive_connected") != std::string::npos;
        EXPECT_EQ(rc, good ? 0 : 1) << c.what;
        EXPECT_EQ(platform::wnet_connections().size(), good ? 1u : 0u) << c.what;
        EXPECT_EQ(platform::is_mount_point(folder), good) << c.what;
        // Called after refused cases too, where nothing is mounted and no error is expected
        // either. All cases share the folder, so it must be free again before the next one.
        EXPECT_EQ(unmount_smb_drive(folder, "SMBTEST"), std::nullopt) << c.what;
        EXPECT_FALSE(platform::is_mount_point(folder)) << c.what;
    }
    ::unsetenv("ORVO_DATA_DIR");
}

}  // namespace
}  // namespace orvo::test
