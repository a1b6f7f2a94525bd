// Messages to the shell companion, read off a real loopback TCP connection by a test client: framing, the
// named messages, muting, no companion, UTF-8 paths and the item notification, and a companion that stops
// reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "platform/desktop/shell_notify.h"

namespace orvo {
namespace {

// Reads the raw bytes Nativity sends to an attached socket peer. Setup builds one connected
// loopback pair: accepted_ is the end a test hands over with attach_client, and companion_ is the
// end the test keeps and reads from. Setup itself attaches nothing, so each test decides when the
// channel has a client. The UI lines go to a temporary file and stay out of the socket data. The
// global ui_disabled is saved, cleared and put back by TearDown, because a value left at 1 would
// mute sends in later tests.
class ShellMessages : public ::testing::Test {
  protected:
    void SetUp() override {
        init_logging(LogOutput::warnings_only);
        out_ = std::tmpfile();
        ui_ = std::make_unique<Nativity>("/mnt/drive", "D", nullptr, "", stdin, out_);
        saved_disabled_ = ui_disabled.load();
        ui_disabled.store(0);

        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof addr;
        // The port was left 0, so bind picked a free one; this writes the real number back into
        // addr, which connect needs.
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        companion_ = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection from the listen backlog, so one thread can connect
        // first and accept afterwards.
        ASSERT_EQ(connect(companion_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        accepted_ = accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted_, 0);
        close(listener);
    }
    void TearDown() override {
        ui_disabled.store(saved_disabled_);
        // A test that detaches by itself sets accepted_ to -1, so the same descriptor number is
        // not detached twice.
        if (accepted_ >= 0) ui_->detach_client(accepted_);
        // The channel was given out_, so it goes before the stream is closed.
        ui_.reset();
        if (companion_ >= 0) close(companion_);
        std::fclose(out_);
    }

    // One message as the companion receives it, "\r\n" included.
    std::string companion_reads_message() {
        std::string msg;
        char c;
        // Reading byte by byte stops right after the line end and leaves the next message in the
        // socket. If the connection ends first, the partial text is returned.
        while (recv(companion_, &c, 1, 0) == 1) {
            msg += c;
            if (msg.size() >= 2 && msg.compare(msg.size() - 2, 2, "\r\n") == 0) break;
        }
        return msg;
    }
    bool companion_has_data() {
        char c;
        // Does not wait, but takes the byte it finds, so it suits checks that expect silence.
        return recv(companion_, &c, 1, MSG_DONTWAIT) == 1;
    }

    FILE* out_ = nullptr;
    std::unique_ptr<Nativity> ui_;
    int companion_ = -1;
    int accepted_ = -1;
    int saved_disabled_ = 1;
};

TEST_F(ShellMessages, NoCompanionMeansMinusOneAndMutedMeansZero) {
    EXPECT_FALSE(ui_->has_client());
    EXPECT_EQ(ui_->send_to_shell("x", 1), -1);
    ui_->attach_client(accepted_);
    ui_disabled.store(1);
    // With a client attached, the 0 comes from muting: the message is dropped without counting as
    // a failure, unlike the -1 above.
    EXPECT_EQ(ui_->send_to_shell("x", 1), 0);
    EXPECT_FALSE(companion_has_data());
}

TEST_F(ShellMessages, EachMessageIsOneCompactObjectAndCrLf) {
    ui_->attach_client(accepted_);
    struct Case {
        // Deferred, so that each message is sent just before it is read back.
        std::function<int()> send;
        std::string wire;
    };
    const std::string full = ui_->full_path("/docs/été.txt");
    // Keys come out in alphabetical order, not argument order: send_upload_progress(5, 10, 0, 0,
    // ...) gives down and downTotal first, then path, then up 5 and upTotal 10. Accented letters
    // stay raw UTF-8.
    const std::vector<Case> cases = {
        {[&] { return ui_->send_to_shell("x", 1); }, R"({"command":"x","value":1})"},
        {[&] { return ui_->send_file_icon(full, ICON_TRANSFER); },
         R"({"command":"setFileIcons","value":{"/mnt/drive/docs/été.txt":3}})"},
        {[&] { return ui_->send_file_id("C:\\d\\a.txt", "0Bx9", 0); },
         R"({"command":"setFileId","value":{"C:\\d\\a.txt":"0Bx9","isdir":0}})"},
        {[&] { return ui_->send_upload_progress(5, 10, 0, 0, "/a.bin"); },
         R"({"command":"progressFileUpload","value":{"down":0,"downTotal":0,"path":"/a.bin","up":5,"upTotal":10}})"},
        {[&] { return ui_->send_processing("/a.bin", "Uploading"); },
         R"({"command":"progressProcessing","value":{"operation":"Uploading","path":"/a.bin"}})"},
        {[&] { return ui_->send_items_remaining(4); },
         R"({"command":"progressItemsRemaining","value":{"itemsRemaining":4}})"},
        {[&] { return ui_->send_processed("/a.bin"); },
         R"({"command":"progressProcessed","value":{"path":"/a.bin"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.send(), 0);
        EXPECT_EQ(companion_reads_message(), c.wire + "\r\n");
    }
}

TEST_F(ShellMessages, IconMessagesTellTheItemNotifierShortUtf8PathsOnly) {
    ui_->attach_client(accepted_);
    std::vector<std::string> told;
    ui_->set_item_notifier([&](const std::string& path) { told.push_back(path); });
    const std::string path = "/mnt/drive/ファイル.txt";
    // 11 + 260 = 271 characters, too long for the item notifier, though the socket message still
    // carries it whole.
    const std::string long_path = "/mnt/drive/" + std::string(260, 'a');
    EXPECT_EQ(ui_->send_file_icon(path, ICON_OFFLINE), 0);
    EXPECT_EQ(ui_->send_file_icon(long_path, ICON_NORMAL), 0);  // sent, not told
    EXPECT_EQ(ui_->send_processed("/x"), 0);
    // One entry only: the processed message also has a path, but does not reach the notifier.
    EXPECT_EQ(told, std::vector<std::string>{path});
    EXPECT_NE(companion_reads_message().find(path), std::string::npos);
    EXPECT_NE(companion_reads_message().find(long_path), std::string::npos);
}

TEST_F(ShellMessages, IconMessagesTellTheShellByDefault) {
    ui_->attach_client(accepted_);
    // The record outlives a single test, so older entries would upset the count of 1 below.
    platform::clear_recorded_shell_changes();
    EXPECT_EQ(ui_->send_file_icon("/mnt/drive/é/a.txt", ICON_OFFLINE), 0);
    const auto changes = platform::recorded_shell_changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].event, platform::SHCNE_UPDATEITEM);
    EXPECT_EQ(changes[0].flags, platform::SHCNF_PATHW | platform::SHCNF_FLUSH);
    EXPECT_EQ(changes[0].path, utf8_to_wide_path("/mnt/drive/é/a.txt"));
}

TEST_F(ShellMessages, StuckCompanionIsDroppedAfterTheTimeOutAndLinesGoOn) {
    ui_->attach_client(accepted_);
    ui_->shell_send_timeout_ms.store(100);
    // The companion never reads: one message larger than every socket buffer cannot be taken.
    const std::string big(16 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ui_->send_to_shell("progressProcessed", nlohmann::json{{"path", big}}), -1);
    // Far above the time-out: writing out the 16 MiB message alone takes seconds in a sanitizer build on a
    // busy machine. A send without the time-out would never end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // The failed send also drops the client, so the next send returns -1 at once instead of
    // waiting out another time-out.
    EXPECT_FALSE(ui_->has_client());
    EXPECT_EQ(ui_->send_items_remaining(1), -1);
    EXPECT_EQ(ui_->tell_ui("CORVIMOUNT_ACTIVE"), "");
    // The connection was shut down: the companion sees its end after the partial data.
    char buf[65536];
    ssize_t n;
    // Drains what did fit into the socket buffers. The final 0 means an orderly end of stream; a
    // connection error would give -1.
    while ((n = recv(companion_, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
}

TEST_F(ShellMessages, DetachForgetsTheCompanion) {
    ui_->attach_client(accepted_);
    EXPECT_TRUE(ui_->has_client());
    ui_->detach_client(accepted_);
    accepted_ = -1;
    EXPECT_FALSE(ui_->has_client());
    EXPECT_EQ(ui_->send_items_remaining(1), -1);
}

}  // namespace
}  // namespace orvo
