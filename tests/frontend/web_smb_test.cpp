// "smb" drives: the password question and its one-line answer, the mapping recorded by the network-share
// stand-in with UTF-8 settings, and the failure line with the system's message and a non-zero exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "common/helpers.h"
#include "common/log.h"
#include "frontend/smb.h"
#include "nativity.h"
#include "platform/netshare_connect.h"

namespace orvo::test {
namespace {

// Runs mount_smb_drive in-process and checks its return code, its text output and the connections
// the platform layer recorded. Input reaches it through a pipe and output collects in a temporary
// file that lives for the whole test. Connections are read through free functions rather than an
// object the fixture owns, so wnet_reset runs both before and after each test.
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
        // Nothing reads the pipe yet, so the input must be short enough for its buffer. Closing
        // the write end afterwards gives the reader end-of-file, so empty input ends at once
        // instead of blocking.
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        FILE* in = ::fdopen(fds[0], "r");
        int rc;
        {
            // The inner scope destroys ui before the stream it was given is closed.
            Nativity ui("", "", nullptr, "", in, out_);
            rc = mount_smb_drive(settings, ui);
        }
        std::fclose(in);
        return rc;
    }
    std::string output() {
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
    // The name is split before its last letter because a hex escape takes every hex digit that
    // follows: \x9Fe would be read as one number.
    const std::map<std::string, std::string> s = {{"username", "J\xC3\xBCrgen"},
                                                  {"host",
                                                   "\\\\files\\Gr\xC3\xBC\xC3\x9F"
                                                   "e"},
                                                  {"mountPath", "Z:"}};
    // The line end is not part of the password, but the inner space is kept.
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
    // Only the "gone" share fails here; "not-a-share" gets 0 from this callback, so its error
    // arises elsewhere.
    platform::wnet_set_reachability([](const platform::NetConnection& c) {
        return c.remote_name == u"\\\\gone\\share" ? platform::ERROR_BAD_NETPATH : 0u;
    });
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"\\\\gone\\share", "pw\n", "CORVIMOUNT_CONNECT_FAILURE:The network path was not found.\n"},
        {"not-a-share", "pw\n", "CORVIMOUNT_CONNECT_FAILURE:The network name cannot be found.\n"},
        {"\\\\files\\share", "", "CORVIMOUNT_CONNECT_FAILURE:no password was given for the network share\n"},
    };
    for (const auto& [host, input, line] : cases) {
        // Empties the file, or the second case would also read the first one's lines.
        std::freopen(nullptr, "w+", out_);
        EXPECT_EQ(map({{"username", "u"}, {"host", host}, {"mountPath", "Y:"}}, input), 1) << host;
        EXPECT_EQ(output(), "CORVIMOUNT_AUTH_PASSWORD:u\n" + line) << host;
    }
    EXPECT_TRUE(platform::wnet_connections().empty());
}

}  // namespace
}  // namespace orvo::test
