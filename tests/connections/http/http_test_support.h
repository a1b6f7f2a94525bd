// Test support for the HTTP transport: the loopback Apache started by tests/servers/apache.start.sh (its
// ports, data folder and test CA from the environment), a minimal HTTP backend over it, a TLS fake server
// (cpp-httplib) for what a real server will not do on demand, and the routing seam that sends the fixed
// service addresses to loopback.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "connections/http/http_connection.h"

namespace orvo::test {

inline std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The loopback servers' variables; a test that needs them fails with a clear message when they are absent.
struct ServersEnv {
    std::string https_port = env_or_empty("ORVO_APACHE_HTTPS_PORT");
    std::string http_port = env_or_empty("ORVO_APACHE_HTTP_PORT");
    std::string data = env_or_empty("ORVO_APACHE_DATA");
    std::string user = env_or_empty("ORVO_APACHE_USER");
    std::string pass = env_or_empty("ORVO_APACHE_PASS");
    std::string ca = env_or_empty("ORVO_TEST_CA");
    std::string cert = env_or_empty("ORVO_TEST_CERT");
    std::string key = env_or_empty("ORVO_TEST_KEY");
    bool ok() const { return !https_port.empty() && !ca.empty() && !data.empty(); }
};

#define ORVO_REQUIRE_SERVERS(env)                                                                     \
    ASSERT_TRUE((env).ok()) << "the loopback servers are not running: run scripts/test.sh, or start " \
                               "tests/servers/apache.start.sh and export the variables of servers.env"

// Routes host:443 to a loopback port and trusts the test CA.
inline void route(std::vector<std::pair<std::string, int>> hosts, const std::string& ca) {
    HttpTestRouting r;
    for (auto& [host, port] : hosts) r.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(port));
    r.ca_file = ca;
    set_http_test_routing(r);
}

// Quick limits for a backend against a fake: no proxy question, short time-outs, no pauses before or
// between authorisation attempts.
inline void quick_test_limits(HTTPConnection& conn) {
    conn.proxy_asked = 1;
    conn.connect_timeout = std::chrono::seconds(5);
    conn.low_speed_time = std::chrono::seconds(10);
    conn.auth_retry_step = std::chrono::milliseconds(10);
    conn.first_auth_pause = std::chrono::milliseconds(0);
}

// A backend whose files live at base_url + path; everything but downloads is left out.
class TestHTTPConnection : public BareHTTPConnection {
  public:
    explicit TestHTTPConnection(std::string base) : BareHTTPConnection(std::move(base)) {
        set_auth_type(AUTH_NONE);
        proxy_asked = 1;
        connect_timeout = std::chrono::seconds(2);
        low_speed_time = std::chrono::seconds(2);
        auth_retry_step = std::chrono::milliseconds(10);
        first_auth_pause = std::chrono::milliseconds(0);
    }
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override {
        ++opens;
        return BareHTTPConnection::open(path, id, start);
    }
    void resolve_root_path() override { ++root_resolutions; }
    HTTPConnectionResponse run(HTTPConnectionRequest r, int authorize = 1) {
        return _perform(std::move(r), authorize, 0);
    }

    std::atomic<int> opens{0};
    std::atomic<int> root_resolutions{0};
};

// A TLS server on a loopback port with the test certificate; routes are added before start().
class FakeServer {
  public:
    explicit FakeServer(const ServersEnv& env) : server(env.cert.c_str(), env.key.c_str()) {
        server.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    }
    ~FakeServer() { stop(); }
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        for (int i = 0; i < 200 && !server.is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void stop() {
        if (thread.joinable()) {
            server.stop();
            thread.join();
        }
    }
    httplib::SSLServer server;
    int port = 0;
    std::thread thread;
};

// Waits until every background transfer has ended (a test must not end while one still runs).
inline bool wait_for_transfers(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (HTTPConnection::running_transfers() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A test against the loopback Apache: dav.orvo.test routes to it; conn's files live under /dav.
template <class Conn = TestHTTPConnection>
class ApacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env);
        route({{"dav.orvo.test", std::stoi(env.https_port)}}, env.ca);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_transfers());
        set_http_test_routing({});
    }
    ServersEnv env;
    Conn conn{"https://dav.orvo.test/dav"};
};

// A test against a fake server: add routes to fake->server, then start() with the hosts to route to it.
template <class Conn = TestHTTPConnection>
class FakeServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env);
        fake = std::make_unique<FakeServer>(env);
    }
    void start(const std::vector<std::string>& hosts = {"fake.orvo.test"}) {
        fake->start();
        std::vector<std::pair<std::string, int>> r;
        for (const auto& h : hosts) r.emplace_back(h, fake->port);
        route(r, env.ca);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_transfers());
        if (fake) fake->stop();
        set_http_test_routing({});
    }
    ServersEnv env;
    std::unique_ptr<FakeServer> fake;
    Conn conn{"https://fake.orvo.test"};
};

// Deterministic content: byte i of a file is a function of i.
inline std::string pattern(size_t n, size_t from = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        size_t x = i + from;
        s[i] = static_cast<char>((x * 2654435761u) >> 13);
    }
    return s;
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace orvo::test
