// The shell-integration server against a real socket client playing the companion: the announcement, the
// token, line framing across segments, the line cap, refusals that close one connection while the server
// keeps accepting, idle and reconnecting connections that never hold up the companion, the commands
// answered from a real FILES table, and the bounded wait for a server id.
#include "core/shell_server/nativity_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "common/nativity.h"
#include "connections/http/http_connection.h"
#include "core/database/files_db_fixture.h"

namespace orvo::test {
namespace {

// A free loopback port to start a small range from.
uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The companion's end of one connection.
class Companion {
  public:
    explicit Companion(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Companion() { close(fd_); }
    bool connected() const { return connected_; }
    void send_raw(const std::string& text) {
        ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    void send_json(const nlohmann::json& message) { send_raw(message.dump() + "\n"); }

    // The next message (without "\r\n"), or "" when none came within the time or the server closed.
    std::string read_message(int timeout_ms = 3000) {
        while (true) {
            const size_t end = pending_.find("\r\n");
            if (end != std::string::npos) {
                std::string msg = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                return msg;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return "";
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "";
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    nlohmann::json read_json(int timeout_ms = 3000) {
        const std::string msg = read_message(timeout_ms);
        return msg.empty() ? nlohmann::json() : nlohmann::json::parse(msg);
    }
    // True once the server has closed the connection (after any messages still in flight).
    bool closed_by_server(int timeout_ms = 3000) {
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    std::string pending_;
};

class ShellServerTest : public FilesDBTest {
  protected:
    void SetUp() override {
        FilesDBTest::SetUp();
        open();
        saved_disabled_ = ui_disabled.load();
        ui_disabled.store(0);
        ASSERT_EQ(pipe(ui_pipe_), 0);
        ui_out_ = fdopen(ui_pipe_[1], "w");
        channel_ = std::make_unique<Nativity>("/mnt", "D", db_.get(), "", stdin, ui_out_);
        options_.stop = &stop_;
        options_.id_wait_step = std::chrono::milliseconds(10);
        options_.id_wait_limit = std::chrono::milliseconds(300);
        options_.poll_interval = std::chrono::milliseconds(20);
    }
    void TearDown() override {
        stop_server();
        channel_.reset();
        std::fclose(ui_out_);
        close(ui_pipe_[0]);
        ui_disabled.store(saved_disabled_);
        online.store(1);
        FilesDBTest::TearDown();
    }

    // Starts the server on a range of free ports and reads its announcement.
    void start_server() {
        const uint16_t base = free_port();
        options_.first_port = base;
        options_.last_port = static_cast<uint16_t>(base + 20);
        server_ = std::thread([this] { result_ = run_shell_server(*channel_, options_); });
        const std::string line = read_ui_line();
        const std::string prefix = "CORVIMOUNT_START_ORVOSHELL:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const std::string rest = line.substr(prefix.size());
        port_ = static_cast<uint16_t>(std::stoi(rest.substr(0, rest.find(':'))));
        token_ = rest.substr(rest.find(':') + 1);
        ASSERT_EQ(token_.size(), 16u);
        ASSERT_EQ(token_.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    void stop_server() {
        stop_ = true;
        if (server_.joinable()) server_.join();
    }
    // One UI line, "" when none arrives in time.
    std::string read_ui_line(int timeout_ms = 3000) {
        std::string line;
        char c;
        while (true) {
            pollfd p{ui_pipe_[0], POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return "";
            if (read(ui_pipe_[0], &c, 1) != 1) return "";
            if (c == '\n') return line;
            line += c;
        }
    }
    std::unique_ptr<Companion> signed_in() {
        auto c = std::make_unique<Companion>(port_);
        EXPECT_TRUE(c->connected());
        c->send_raw(token_ + "\n");
        return c;
    }
    static nlohmann::json cmd(const std::string& command, nlohmann::json value) {
        return {{"command", command}, {"value", std::move(value)}};
    }
    static nlohmann::json icons(const std::string& path, int state) {
        return cmd("setFileIcons", {{path, state}});
    }

    int saved_disabled_ = 1;
    int ui_pipe_[2] = {-1, -1};
    FILE* ui_out_ = nullptr;
    std::unique_ptr<Nativity> channel_;
    ShellServerOptions options_;
    std::atomic<bool> stop_{false};
    std::thread server_;
    std::atomic<int> result_{-2};
    uint16_t port_ = 0;
    std::string token_;
};

TEST_F(ShellServerTest, TokenAndFirstCommandInOneSegmentAreBothHandled) {
    put_clean("/a.txt", entry("a.txt"));
    start_server();
    Companion c(port_);
    c.send_raw(token_ + "\n" + cmd("getFileIconId", "/mnt/a.txt").dump() + "\n");
    EXPECT_EQ(c.read_json(), icons("/mnt/a.txt", 2));
}

TEST_F(ShellServerTest, PartialLinesAreKeptUntilTheirLineEndArrives) {
    start_server();
    auto c = signed_in();
    const std::string first = cmd("getFileIconId", "/mnt/x").dump();
    const std::string second = cmd("getFileIconId", "/mnt/y").dump();
    // A complete line followed by the start of the next one, then the rest of it.
    c->send_raw(first + "\n" + second.substr(0, 10));
    EXPECT_EQ(c->read_json(), icons("/mnt/x", 2));
    c->send_raw(second.substr(10) + "\r\n");
    EXPECT_EQ(c->read_json(), icons("/mnt/y", 2));
}

TEST_F(ShellServerTest, IconStatesComeFromTheFilesTable) {
    RepoObject offline = entry("off");
    offline.sync_state = 2;
    RepoObject pending = entry("pend");
    pending.sync_state = 1;
    put_clean("/off", offline);
    put_clean("/pend", pending);
    put_clean("/plain", entry("plain"));
    start_server();
    auto c = signed_in();
    const std::vector<std::pair<std::string, int>> cases = {
        {"/mnt/off", 1}, {"/mnt/pend", 3}, {"/mnt/plain", 2}, {"/mnt/missing", 2}, {"/mnt\\off", 1}};
    for (const auto& [path, state] : cases) {
        c->send_json(cmd("getFileIconId", path));
        EXPECT_EQ(c->read_json(), icons(path, state)) << path;
    }
    // The mount root itself gets no reply: the next answer is the one for the later request.
    c->send_json(cmd("getFileIconId", "/mnt"));
    c->send_json(cmd("getFileIconId", "/mnt\\"));
    c->send_json(cmd("getFileIconId", "/mnt/plain"));
    EXPECT_EQ(c->read_json(), icons("/mnt/plain", 2));
}

TEST_F(ShellServerTest, RefusalsCloseOneConnectionAndTheServerKeepsAccepting) {
    start_server();
    struct Case {
        std::string name;
        std::function<void(Companion&)> send;
    };
    const std::string long_line(70 * 1024, 'x');
    const std::vector<Case> cases = {
        {"wrong token", [](Companion& c) { c.send_raw("0123456789ABCDEF\n"); }},
        {"token with \\r", [&](Companion& c) { c.send_raw(token_ + "\r\n"); }},
        {"endless first line", [](Companion& c) { c.send_raw(std::string(200, 'A')); }},
        {"not JSON", [&](Companion& c) { c.send_raw(token_ + "\n{nope\n"); }},
        {"no command", [&](Companion& c) { c.send_raw(token_ + "\n{\"value\":1}\n"); }},
        {"wrong value type",
         [&](Companion& c) { c.send_raw(token_ + "\n" + cmd("getFileIconId", 5).dump() + "\n"); }},
        {"path outside",
         [&](Companion& c) {
             c.send_raw(token_ + "\n" + cmd("getFileIconId", "/etc/passwd").dump() + "\n");
         }},
        {"sibling folder",
         [&](Companion& c) { c.send_raw(token_ + "\n" + cmd("getFileId", "/mntx/a").dump() + "\n"); }},
        {"dot-dot",
         [&](Companion& c) {
             c.send_raw(token_ + "\n" + cmd("getFileIconId", "/mnt/../etc").dump() + "\n");
         }},
        {"oversized line", [&](Companion& c) { c.send_raw(token_ + "\n" + long_line); }},
    };
    for (const auto& tc : cases) {
        Companion c(port_);
        ASSERT_TRUE(c.connected()) << tc.name;
        tc.send(c);
        const nlohmann::json reply = c.read_json();
        EXPECT_EQ(reply.value("command", ""), "error") << tc.name << ": " << reply.dump();
        EXPECT_TRUE(c.closed_by_server()) << tc.name;
    }
    // The right companion is still served afterwards.
    auto good = signed_in();
    good->send_json(cmd("getFileIconId", "/mnt/z"));
    EXPECT_EQ(good->read_json(), icons("/mnt/z", 2));
}

TEST_F(ShellServerTest, SilentConnectionIsClosedAfterTheTokenTimeout) {
    options_.auth_timeout = std::chrono::milliseconds(100);
    start_server();
    Companion idle(port_);
    EXPECT_TRUE(idle.closed_by_server());
    auto good = signed_in();
    good->send_json(cmd("getFileIconId", "/mnt/z"));
    EXPECT_EQ(good->read_json(), icons("/mnt/z", 2));
}

TEST_F(ShellServerTest, IdleAndReconnectingConnectionsDoNotHoldUpTheCompanion) {
    options_.auth_timeout = std::chrono::milliseconds(5000);  // long: only serving side by side answers fast
    options_.max_pending = 8;
    start_server();
    std::vector<std::unique_ptr<Companion>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Companion>(port_));
        ASSERT_TRUE(idle.back()->connected());
        if (i % 4 == 0) idle.back()->send_raw(token_.substr(0, 8));  // half a token, then nothing
    }
    // The oldest beyond the bound are sent away at once.
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(idle[static_cast<size_t>(i)]->closed_by_server(1000)) << i;
    // A process that keeps reconnecting meanwhile (closing with a reset, so its ports are free again at
    // once).
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port_);
        const linger reset{1, 0};
        while (flooding) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            close(fd);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto c = signed_in();
    c->send_json(cmd("getFileIconId", "/mnt/a"));
    EXPECT_EQ(c->read_json(), icons("/mnt/a", 2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    flooding = false;
    flood.join();

    // A newer companion takes over; the older one is closed.
    auto newer = signed_in();
    newer->send_json(cmd("getFileIconId", "/mnt/b"));
    EXPECT_EQ(newer->read_json(), icons("/mnt/b", 2));
    EXPECT_TRUE(c->closed_by_server());
    EXPECT_EQ(channel_->send_processed("/x"), 0);
    EXPECT_EQ(newer->read_json(), cmd("progressProcessed", {{"path", "/x"}}));
}

TEST_F(ShellServerTest, PushesReachOnlyAnAuthenticatedCompanion) {
    start_server();
    Companion c(port_);
    ASSERT_TRUE(c.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(channel_->send_processed("/secret"), -1);
    c.send_raw(token_ + "\n" + cmd("getFileIconId", "/mnt/q").dump() + "\n");
    EXPECT_EQ(c.read_json(), icons("/mnt/q", 2));  // by now the companion is attached
    EXPECT_EQ(channel_->send_processed("/x"), 0);
    EXPECT_EQ(c.read_json(), cmd("progressProcessed", {{"path", "/x"}}));
}

TEST_F(ShellServerTest, FileIdWaitsForTheServerIdWithinALimit) {
    RepoObject dir = entry("dir", 0, 1000, true, "DIR-ID");
    put_clean("/dir", dir);
    put_clean("/dir/f", entry("f", 0, 1000, false, "__cvtemp__ABCDEF0123"));
    put_clean("/stuck", entry("stuck", 0, 1000, false, "__cvtemp__0000000000"));
    options_.id_wait_limit = std::chrono::milliseconds(600);
    start_server();
    auto c = signed_in();

    c->send_json(cmd("getFileId", "/mnt\\dir"));
    EXPECT_EQ(c->read_json(), cmd("setFileId", {{"/mnt\\dir", "DIR-ID"}, {"isdir", 1}}));

    c->send_json(cmd("getFileId", "/mnt/dir/f"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(db_->update_temp_id("__cvtemp__ABCDEF0123", "SERVER-F"));
    EXPECT_EQ(c->read_json(), cmd("setFileId", {{"/mnt/dir/f", "SERVER-F"}, {"isdir", 0}}));

    const auto start = std::chrono::steady_clock::now();
    c->send_json(cmd("getFileId", "/mnt/stuck"));
    EXPECT_EQ(c->read_json(4000).value("command", ""), "error");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    c->send_json(cmd("getFileId", "/mnt/nothing"));
    EXPECT_EQ(c->read_json().value("command", ""), "error");
    // Still connected and served.
    c->send_json(cmd("getFileIconId", "/mnt/dir"));
    EXPECT_EQ(c->read_json(), icons("/mnt/dir", 2));
}

TEST_F(ShellServerTest, OnlineStatusAndOfflineMarks) {
    put_clean("/d", entry("d", 0, 1000, true));
    put_clean("/d/a", entry("a"));
    put_clean("/e", entry("e"));
    start_server();
    auto c = signed_in();
    const auto sync = [&](const std::string& p) { return db_->get(p).object.sync_state; };

    c->send_json(cmd("setOnlineStatus", "offline"));
    c->send_json(cmd("setSyncStateOffline", {{"files", {"/mnt\\d", "/mnt/e"}}}));
    c->send_json(cmd("setSyncStateOnline", {{"files", nlohmann::json::array()}}));
    c->send_json(cmd("promptReply", "x"));
    c->send_json(cmd("getFileIconId", "/mnt/d/a"));  // a reply marks the end of the earlier commands
    EXPECT_EQ(c->read_json(), icons("/mnt/d/a", 3));
    EXPECT_EQ(online.load(), 0);
    EXPECT_EQ(sync("/d"), 1);
    EXPECT_EQ(sync("/d/a"), 1);
    EXPECT_EQ(sync("/e"), 0);  // only the first path is marked

    c->send_json(cmd("setOnlineStatus", "Offline"));
    c->send_json(cmd("setOnlineStatus", "online"));
    c->send_json(cmd("setSyncStateOnline", {{"files", {"/mnt/d"}}}));
    c->send_json(cmd("getFileIconId", "/mnt/d/a"));
    EXPECT_EQ(c->read_json(), icons("/mnt/d/a", 2));
    EXPECT_EQ(online.load(), 1);
}

// The channel's own server (the daemon's) lives no longer than the channel: going away stops it, closes the
// companion's connection and waits for its threads, which would otherwise go on using the freed channel.
TEST_F(ShellServerTest, AChannelStopsItsOwnServerWhenItGoes) {
    put_clean("/a.txt", entry("a.txt"));
    channel_->start_server();
    const std::string line = read_ui_line();
    const std::string prefix = "CORVIMOUNT_START_ORVOSHELL:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string rest = line.substr(prefix.size());
    Companion c(static_cast<uint16_t>(std::stoi(rest.substr(0, rest.find(':')))));
    c.send_raw(rest.substr(rest.find(':') + 1) + "\n" + cmd("getFileIconId", "/mnt/a.txt").dump() + "\n");
    EXPECT_EQ(c.read_json(), icons("/mnt/a.txt", 2));
    channel_.reset();
    EXPECT_TRUE(c.closed_by_server());
}

// The process's engine for names and ids can be rebuilt from 624 of its outputs (as upload tags and ids show
// them to other clients): the token is none of what it would draw next.
TEST_F(ShellServerTest, TheTokenCannotBeFoundFromTheEnginesOtherDraws) {
    const auto unshift_right = [](uint32_t y, int shift) {
        uint32_t x = y;
        for (int i = 0; i < 32; ++i) x = y ^ (x >> shift);
        return x;
    };
    const auto unshift_left = [](uint32_t y, int shift, uint32_t mask) {
        uint32_t x = y;
        for (int i = 0; i < 32; ++i) x = y ^ ((x << shift) & mask);
        return x;
    };
    std::stringstream state;
    for (int i = 0; i < 624; ++i) {
        uint32_t y = unshift_right(random_u32(), 18);
        y = unshift_left(y, 15, 0xefc60000u);
        y = unshift_left(y, 7, 0x9d2c5680u);
        state << unshift_right(y, 11) << ' ';
    }
    std::mt19937 copy;
    state >> copy;
    // The copy follows the engine: what the engine draws next, the copy draws too.
    std::mt19937 probe = copy;
    ASSERT_EQ(random_u32(), static_cast<uint32_t>(probe()));
    copy = probe;
    start_server();
    std::string predicted;
    for (int i = 0; i < 4096; ++i) predicted += "0123456789ABCDEF"[copy() & 15];
    EXPECT_EQ(predicted.find(token_), std::string::npos) << "the token " << token_ << " came from the engine";
}

TEST_F(ShellServerTest, NothingIsAnnouncedWhenNoPortCanBeBound) {
    const uint16_t base = free_port();
    std::vector<int> held;
    for (uint16_t p = base; p < base + 3; ++p) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(p);
        // A port this cannot bind is taken already (another socket, or connections ending on it): the
        // server cannot bind it either.
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            held.push_back(fd);
        else
            close(fd);
    }
    ASSERT_FALSE(held.empty());
    options_.first_port = base;
    options_.last_port = static_cast<uint16_t>(base + 2);
    EXPECT_EQ(run_shell_server(*channel_, options_), -1);
    EXPECT_EQ(read_ui_line(100), "");
    EXPECT_EQ(channel_->listen_socket, -1);
    for (int fd : held) close(fd);
}

}  // namespace
}  // namespace orvo::test
