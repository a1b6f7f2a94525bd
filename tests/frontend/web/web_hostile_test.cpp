// The "--config" manager as a hostile local program meets it: the real orvo binary on a test port, sent one
// table of requests over raw sockets (nested JSON at several depths, oversized fields, bodies past the cap
// with and without chunked transfer or gzip, a file that would pass its size limit, unknown methods, and the
// refusals that already held: foreign Host and Origin, bad JSON). After each refused request the drives
// file is byte for byte what it was, and the server still answers. Then SIGTERM and SIGINT: the request in
// flight is answered and the process exits 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>

#include "common/drives_store.h"
#include "web_fixture.h"

extern char** environ;

namespace orvo::test {
namespace {

using nlohmann::json;

// One HTTP/1.1 exchange over a socket of the test's own, so the body can be sent in any framing and at any
// pace. The answer is read as soon as it arrives, also while the body is still being sent.
class RawRequest {
  public:
    explicit RawRequest(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawRequest() { ::close(fd_); }
    RawRequest(const RawRequest&) = delete;
    RawRequest& operator=(const RawRequest&) = delete;

    bool connected() const { return connected_; }
    // Sends the bytes unless the answer has come; false when the answer is there or the server closed.
    bool send(std::string_view data) {
        while (!data.empty()) {
            if (answer_waiting()) return false;
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            sent_ += static_cast<size_t>(n);
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    size_t sent() const { return sent_; }
    // The status of the answer (0 when none came within the time) and its body.
    int status(int timeout_ms = 10000) {
        read_answer(timeout_ms);
        return status_;
    }
    const std::string& body() const { return body_; }
    // True once the server has closed the connection.
    bool closed_by_server(int timeout_ms = 5000) {
        char buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return false;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
    }

  private:
    bool answer_waiting() {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    void read_answer(int timeout_ms) {
        if (status_ != 0) return;
        std::string in;
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t header_end = std::string::npos, length = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (header_end != std::string::npos && in.size() >= header_end + 4 + length) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
                const size_t at = in.find("Content-Length: ");
                if (at != std::string::npos && at < header_end) length = std::stoul(in.substr(at + 16));
            }
        }
        if (in.rfind("HTTP/1.1 ", 0) != 0 || header_end == std::string::npos) return;
        status_ = std::stoi(in.substr(9, 3));
        body_ = in.substr(header_end + 4, length);
    }

    int fd_ = -1;
    bool connected_ = false;
    size_t sent_ = 0;
    int status_ = 0;
    std::string body_;
};

// The data compressed by gzip(1), through a file in the folder.
std::string gzip(const std::string& data, const std::string& folder) {
    const std::string path = folder + "/gzip-input";
    std::ofstream(path, std::ios::binary) << data;
    FILE* p = ::popen(("gzip -c '" + path + "'").c_str(), "r");
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    ::unlink(path.c_str());
    return out;
}

// `depth` arrays inside each other around a 1.
std::string nested(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }
// `depth` objects inside each other.
std::string nested_objects(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}

json drive(json extra = json::object()) {
    static std::atomic<int> made{0};  // each drive has a mount point of its own, an empty folder
    static const TempDir folders("hostile-mnt");
    const std::string point = folders.path + "/w" + std::to_string(++made);
    std::filesystem::create_directories(point);
    json d = {
        {"name", "Work"}, {"type", "webdav"}, {"server", "http://127.0.0.1:1/dav/"}, {"mountpoint", point}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
}

// A drive whose "extra" field holds the raw JSON text.
std::string drive_with_raw(const std::string& raw) {
    std::string text = drive().dump();
    text.pop_back();
    return text + ",\"extra\":" + raw + "}";
}

class ConfigProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path.empty());
        // A browser opener of the test's own: the manager opens its page at start.
        std::filesystem::create_directories(tmp_.path + "/bin");
        write_script(tmp_.path + "/bin/xdg-open", "echo \"$1\" >> " + tmp_.path + "/opened\n");
        port_ = free_port();
        start();
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void start() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            if (var.rfind("PATH=", 0) != 0 && var.rfind("ORVO_", 0) != 0) env.push_back(var);
        }
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + tmp_.path + "/bin:" + (path ? path : "/usr/bin:/bin"));
        env.push_back("ORVO_CONFIG_DIR=" + tmp_.path + "/config/");
        env.push_back("ORVO_SERVICES_DIR=" + tmp_.path + "/services");
        env.push_back("ORVO_WEBUI_PORT=" + std::to_string(port_));
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = std::string(ORVO_BINARY_DIR) + "/orvo", config = "--config";
        char* argv[] = {program.data(), config.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = tmp_.path + "/orvo.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // A sanitizer build on a busy machine takes seconds to start: up to 30 s.
        httplib::Client c("127.0.0.1", port_);
        for (int i = 0; i < 3000; ++i) {
            if (auto r = c.Get("/api/settings"); r && (r->status == 200 || r->status == 401)) {
                token_ = read_file(tmp_.path + "/config/webui.token");
                while (!token_.empty() && token_.back() == '\n') token_.pop_back();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "orvo --config did not answer: " << read_file(log);
    }
    // The process's exit status (after the signal, unless 0), or -1 when it did not end within 10 s.
    int stop_with(int signal) {
        if (signal != 0) ::kill(pid_, signal);
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }
    std::string drives_text() const { return read_file(tmp_.path + "/config/favorites.json"); }
    // The request head, with the page's own Host and Origin unless the extra headers replace them.
    std::string head(const std::string& method, const std::string& path, const std::string& extra) const {
        std::string h = method + " " + path + " HTTP/1.1\r\n";
        if (extra.find("Host:") == std::string::npos) h += "Host: " + host() + "\r\n";
        if (extra.find("Origin:") == std::string::npos) h += "Origin: " + origin() + "\r\n";
        if (extra.find("Authorization:") == std::string::npos)
            h += "Authorization: Bearer " + token_ + "\r\n";
        return h + "Content-Type: application/json\r\n" + extra;
    }
    httplib::Result post_drive(const json& d) {
        return client().Post("/api/drives", {{"Origin", origin()}}, d.dump(), "application/json");
    }
    // A client that presents the manager's token, as the page opened from its address does.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_bearer_token_auth(token_.c_str());
        return c;
    }

    TempDir tmp_{"config-mode"};
    uint16_t port_ = 0;
    pid_t pid_ = 0;
    std::string token_;  // from the manager's token file
};

TEST_F(ConfigProcess, HostileRequestsAreRefusedAndLeaveTheFileAlone) {
    ASSERT_EQ(post_drive(drive({{"password", "s3cret"}}))->status, 201);
    // How a body goes on the wire.
    enum Framing { kLength, kChunked, kGzip, kChunkedGzip };
    struct Case {
        std::string what, method, path, body;
        Framing framing;
        int status;         // 0: the connection is closed without an answer
        std::string field;  // the field the error names
        std::string headers;
    };
    const std::string big_field(70 * 1024, 'x');
    const std::string big_drive = drive({{"extra", std::string(1'500'000, 'x')}}).dump();
    const std::vector<Case> cases = {
        {"nesting 9 deep", "POST", "/api/drives", drive_with_raw(nested(9)), kLength, 400, "extra", ""},
        {"nesting 10,000 deep", "POST", "/api/drives", drive_with_raw(nested(10'000)), kLength, 400, "extra",
         ""},
        {"nesting 400,000 deep", "POST", "/api/drives", drive_with_raw(nested(400'000)), kLength, 400,
         "extra", ""},
        {"nested objects", "POST", "/api/drives", drive_with_raw(nested_objects(5'000)), kLength, 400,
         "extra", ""},
        {"deep in a known field", "PATCH", "/api/drives/ID",
         drive({{"root", json::parse(nested(20))}}).dump(), kLength, 400, "root", ""},
        {"a number past a double", "POST", "/api/drives", drive_with_raw("1e999"), kLength, 400, "extra", ""},
        {"a number past a double, nested", "POST", "/api/drives", drive_with_raw("[1,{\"y\":-1e400}]"),
         kLength, 400, "extra", ""},
        {"field too large", "POST", "/api/drives", drive({{"extra", big_field}}).dump(), kLength, 400,
         "extra", ""},
        {"1.5 MB drive, chunked", "POST", "/api/drives", big_drive, kChunked, 413, "", ""},
        {"1.5 MB drive, length", "POST", "/api/drives", big_drive, kLength, 413, "", ""},
        {"1.5 MB drive, gzip", "POST", "/api/drives", big_drive, kGzip, 413, "", ""},
        {"1.5 MB drive, chunked gzip", "POST", "/api/drives", big_drive, kChunkedGzip, 413, "", ""},
        {"chunked to nowhere", "POST", "/api/nothing", big_drive, kChunked, 413, "", ""},
        {"chunked token request", "POST", "/oauth/authorize/gdrive", big_drive, kChunked, 413, "", ""},
        {"chunked delete", "DELETE", "/api/drives/NOSUCHID", big_drive, kChunked, 404, "", ""},
        {"PRI with a body", "PRI", "/api/drives", big_drive, kChunked, 405, "", ""},
        {"unknown method", "TRACE", "/api/drives", "", kLength, 405, "", ""},
        // What held already.
        {"foreign Host", "POST", "/api/drives", drive().dump(), kLength, 403, "", "Host: evil.example\r\n"},
        {"foreign Origin", "POST", "/api/drives", drive().dump(), kLength, 403, "",
         "Origin: http://evil.test\r\n"},
        {"not JSON", "POST", "/api/drives", "{\"name\":", kLength, 400, "", ""},
        {"wrong type", "POST", "/api/drives", drive({{"networkRead", "yes"}}).dump(), kLength, 400,
         "networkRead", ""},
    };
    const std::string id = json::parse(client().Get("/api/drives", {{"Origin", origin()}})->body)[0]["id"];
    const std::string before = drives_text();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string path = tc.path;
        if (const size_t at = path.find("/ID"); at != std::string::npos) path.replace(at + 1, 2, id);
        std::string body = tc.body;
        std::string extra = tc.headers;
        if (tc.framing == kGzip || tc.framing == kChunkedGzip) {
            body = gzip(body, tmp_.path);
            extra += "Content-Encoding: gzip\r\n";
        }
        RawRequest r(port_);
        ASSERT_TRUE(r.connected());
        if (tc.framing == kChunked || tc.framing == kChunkedGzip) {
            r.send(head(tc.method, path, extra + "Transfer-Encoding: chunked\r\n") + "\r\n");
            for (size_t at = 0; at < body.size(); at += 16 * 1024) {
                const std::string piece = body.substr(at, 16 * 1024);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                if (!r.send(size + piece + "\r\n")) break;
            }
            r.send("0\r\n\r\n");
        } else {
            r.send(head(tc.method, path, extra + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                   "\r\n" + body);
        }
        EXPECT_EQ(r.status(), tc.status) << r.body();
        const json error = json::parse(r.body(), nullptr, false);
        EXPECT_FALSE(error.value("error", "").empty()) << r.body();
        EXPECT_EQ(error.value("field", ""), tc.field) << r.body();
        EXPECT_EQ(r.body().find("s3cret"), std::string::npos);
        EXPECT_EQ(drives_text(), before);
    }

    // A chunked body of 300 MiB is answered 413 long before it ends, so it was never held.
    {
        RawRequest r(port_);
        r.send(head("POST", "/api/drives", "Transfer-Encoding: chunked\r\n") + "\r\n");
        const std::string piece(64 * 1024, ' ');
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        const std::string chunk = size + piece + "\r\n";
        for (size_t i = 0; i < 300 * 16 && r.send(chunk); ++i) {
        }
        EXPECT_EQ(r.status(), 413) << r.body();
        EXPECT_LT(r.sent(), 32u << 20);
        EXPECT_TRUE(r.closed_by_server());
    }

    // The file's own limit: drives that each pass the checks, until the next would make it too large.
    json wide = drive();
    for (const char* field : {"a", "b", "c", "d", "e"}) wide[field] = std::string(60 * 1024, 'x');
    int status = 201;
    for (int i = 0; i < 10 && status == 201; ++i) {
        const std::string kept = drives_text();
        wide["mountpoint"] = drive()["mountpoint"];  // a mount point of its own each time
        auto r = post_drive(wide);
        ASSERT_TRUE(r);
        status = r->status;
        if (status != 201) {
            EXPECT_EQ(status, 413) << r->body;
            EXPECT_EQ(drives_text(), kept);
        }
    }
    EXPECT_EQ(status, 413);
    EXPECT_LE(drives_text().size(), kMaxDrivesFileBytes);
    // Still serving after all of it.
    EXPECT_EQ(client().Get("/api/drives", {{"Origin", origin()}})->status, 200);
}

// The manager as another local account meets it: it cannot read the token, and without it nothing is
// listed, added, mounted or deleted. The owner's address (printed, and opened through a private page, so
// the token is on no command line) carries it.
TEST_F(ConfigProcess, AnotherLocalAccountCannotUseTheManager) {
    ASSERT_EQ(post_drive(drive({{"password", "s3cret"}}))->status, 201);
    const std::string config = tmp_.path + "/config/";
    struct stat st {};
    ASSERT_EQ(::stat((config + "webui.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(token_.size(), 64u);
    const std::string address = "http://" + host() + "/#token=" + token_;
    EXPECT_NE(read_file(tmp_.path + "/orvo.log").find("orvo: the web UI is at " + address + "\n"),
              std::string::npos);
    // The browser was given a private page that leads to the address, not the address itself.
    std::string opened;
    for (int i = 0; i < 500 && opened.empty(); ++i) {
        opened = read_file(tmp_.path + "/opened");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(opened.find(token_), std::string::npos) << opened;
    while (!opened.empty() && opened.back() == '\n') opened.pop_back();
    EXPECT_NE(read_file(opened).find("url=" + address), std::string::npos);
    ASSERT_EQ(::stat(opened.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another account: user nobody, the test's folders opened for it so only the files' own modes hold it
    // back.
    for (const std::string& dir : {tmp_.path, config})
        if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | 0005);
    const auto as_nobody = [](const std::string& command) {
        const std::string line =
            "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + command + "' 2>/dev/null";
        std::string out;
        if (FILE* p = ::popen(line.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    };
    EXPECT_EQ(as_nobody("cat " + config + "webui.token"), "");
    EXPECT_EQ(as_nobody("cat " + opened), "");
    const std::string before = drives_text();
    const std::string id = json::parse(client().Get("/api/drives", {{"Origin", origin()}})->body)[0]["id"];
    const std::string mnt = tmp_.path + "/nobody-mnt";
    std::filesystem::create_directories(mnt);
    const std::string curl = "curl -s -o /dev/null -w %{http_code} -H \"Host: " + host() +
                             "\" -H \"Content-Type: application/json\" ";
    const std::string base = "http://" + host();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"list", curl + base + "/api/drives"},
        {"read", curl + base + "/api/drives/" + id},
        {"add",
         curl + "-X POST -d \"{\\\"name\\\":\\\"m\\\",\\\"type\\\":\\\"webdav\\\",\\\"mountpoint\\\":\\\"" +
             mnt + "\\\"}\" " + base + "/api/drives"},
        {"mount", curl + "-X PUT -d \"{\\\"action\\\":\\\"mount\\\"}\" " + base + "/api/drives/" + id},
        {"delete", curl + "-X DELETE " + base + "/api/drives/" + id},
        {"a guessed token",
         curl + "-H \"Authorization: Bearer " + std::string(64, '0') + "\" " + base + "/api/drives"},
    };
    for (const auto& [what, command] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(as_nobody(command), "401");
    }
    EXPECT_EQ(drives_text(), before);
    // Nothing was mounted: no drive's service was made.
    const std::string services = tmp_.path + "/services";
    EXPECT_TRUE(!std::filesystem::exists(services) || std::filesystem::is_empty(services));
}

TEST_F(ConfigProcess, AcceptsNestingUpToTheLimitAndChunkedBodiesUnderTheCap) {
    auto r = post_drive(drive({{"extra", json::parse(nested(8))}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201) << r->body;
    RawRequest chunked(port_);
    const std::string body = drive({{"name", "Chunked"}}).dump();
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    chunked.send(head("POST", "/api/drives", "Transfer-Encoding: chunked\r\n") + "\r\n" + size + body +
                 "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status(), 201) << chunked.body();
    const json file = json::parse(drives_text());
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0]["extra"], json::parse(nested(8)));
    EXPECT_EQ(file[1]["name"], "Chunked");
}

TEST_F(ConfigProcess, SigtermAndSigintStopCleanlyAfterTheRequestInFlight) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // A request whose body is still on its way when the signal comes.
        RawRequest r(port_);
        const std::string body = drive({{"name", "Late"}}).dump();
        r.send(head("POST", "/api/drives", "Content-Length: " + std::to_string(body.size()) + "\r\n") +
               "\r\n" + body.substr(0, 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(pid_, signal);
        // No new connection is taken any more, once the signal is handled (a loaded machine may take a
        // while to get there).
        bool refused = false;
        for (int look = 0; look < 100 && !refused; ++look) {
            RawRequest late(port_);
            refused = !(late.connected() && late.send(head("GET", "/api/drives", "") + "\r\n") &&
                        late.status(1000) == 200);
            if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(refused) << "new connections are still served after the signal";
        r.send(body.substr(10));
        EXPECT_EQ(r.status(), 201) << r.body();
        EXPECT_EQ(stop_with(0), 0);
        if (signal == SIGTERM) start();
    }
    EXPECT_EQ(json::parse(drives_text()).size(), 2u);
}

}  // namespace
}  // namespace orvo::test
