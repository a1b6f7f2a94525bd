// Request execution against the loopback Apache (statuses, redirects, TLS verification, HTTP authentication)
// and a fake server for what Apache will not do on demand (odd statuses, echoing what libcurl sent, endless
// bodies and headers, a silent server).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "common/nativity.h"
#include "common/records.h"
#include "connections/http/http_test_support.h"

namespace orvo {
namespace {

using namespace orvo::test;

// Sends single requests through a connection's run() and checks the status code, success flag,
// headers and body that come back. The Apache tests share this fixture: its base routes
// dav.orvo.test to loopback before each test, then waits for running transfers and clears the
// routing afterwards. The fake-server tests register their handlers first, call start(), and only
// then send. Code 600 stands for a request that ended without a complete, accepted HTTP answer.
// Routing, the online flag, the UI channel and the handle pool are shared outside the connection,
// so tests that change routing or the channel put them back.
class HttpRequestTest : public ApacheTest<> {
  protected:
    // The path is appended to the host as it is, so it must begin with a slash. run() is called
    // with its default authorize argument of 1, so the connection's authorisation state counts
    // here too.
    HTTPConnectionResponse get(const std::string& path, const std::string& method = "GET") {
        HTTPConnectionRequest req("https://dav.orvo.test" + path);
        req.method = method;
        return conn.run(std::move(req));
    }
};

TEST(CurlPool, TwoSpareHandlesThenTheOldestIsReused) {
    // Handles taken here stay in held until the test ends. Dropping them earlier would put them
    // back in the pool and upset the counts below.
    std::vector<CurlHandle> held;
    while (curl_handle_pool_size() >= 2) held.push_back(take_curl_handle());
    const size_t spare = curl_handle_pool_size();
    CurlHandle a = take_curl_handle();
    CurlHandle b = take_curl_handle();
    CURL* first = a.get();
    EXPECT_NE(a.get(), b.get());
    // The order matters: a goes back before b, which makes a's handle the older of the two spares.
    a.reset();
    b.reset();
    EXPECT_EQ(curl_handle_pool_size(), spare + 2);
    CurlHandle c = take_curl_handle();
    // Only a pool that was empty at the start makes a's handle the oldest spare. A leftover handle
    // would be older still, so the identity check is left out in that case.
    if (spare == 0) {
        EXPECT_EQ(c.get(), first);
    }
    // A response that no request has filled in already reads 200 but is not a success, so the code
    // alone does not prove that a request worked.
    HTTPConnectionResponse fresh;
    EXPECT_EQ(fresh.code, 200);
    EXPECT_EQ(fresh.success, 0);
}

// Apache's answers reach the caller with their status, and map to the result codes.
TEST_F(HttpRequestTest, StatusesMapToResultCodes) {
    write_file(env.data + "/exists.txt", "hello");
    // The lock taken below is not released by this test, so the process id keeps another run from
    // meeting a file that is still locked.
    const std::string locked = "/dav/locked-" + std::to_string(getpid()) + ".txt";
    {
        HTTPConnectionRequest lock("https://dav.orvo.test" + locked);
        lock.method = "PUT";
        lock.body = "x";
        // The file must exist before it is locked: LOCK on an existing resource answers 200, while
        // on a missing one it would create the resource and answer 201.
        ASSERT_EQ(conn.run(lock).success, 1);
        HTTPConnectionRequest l("https://dav.orvo.test" + locked);
        l.method = "LOCK";
        l.body =
            "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
            "<D:locktype><D:write/></D:locktype></D:lockinfo>";
        l.content_type = "application/xml";
        // The lock token in this answer is not kept. The later PUT to the same path therefore
        // cannot present it and is refused with 423.
        ASSERT_EQ(conn.run(l).code, 200);
    }
    // Two different statuses share CONFLICT: 409, because the parent folders of the new file do
    // not exist, and 412, because the If-Match value is not the file's current tag.
    struct Case {
        std::string path, method, body;
        HeaderMap headers;
        int status;
        int32_t result;
    } cases[] = {
        {"/dav/exists.txt", "GET", "", {}, 200, ConnectionResult::SUCCESS},
        {"/dav/missing.txt", "GET", "", {}, 404, ConnectionResult::NOT_FOUND},
        {"/dav/no/such/dir/f.txt", "PUT", "x", {}, 409, ConnectionResult::CONFLICT},
        {"/dav/exists.txt", "PUT", "x", {{"If-Match", "\"nope\""}}, 412, ConnectionResult::CONFLICT},
        {locked, "PUT", "y", {}, 423, ConnectionResult::LOCKED},
        {"/status/429", "GET", "", {}, 429, ConnectionResult::RATE_LIMITED},
        {"/status/500", "GET", "", {}, 500, ConnectionResult::SERVER_ERROR},
        {"/status/503", "GET", "", {}, 503, ConnectionResult::SERVER_ERROR},
    };
    for (const auto& c : cases) {
        HTTPConnectionRequest req("https://dav.orvo.test" + c.path);
        req.method = c.method;
        req.body = c.body;
        req.headers = c.headers;
        HTTPConnectionResponse r = conn.run(std::move(req));
        EXPECT_EQ(r.code, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.success, c.status <= 250 ? 1 : 0) << c.path;
        EXPECT_EQ(ConnectionResult(r.code).code, c.result) << c.path;
    }
    // Headers of a failed answer are kept as well, so a caller can still read how long to wait
    // after a 429.
    EXPECT_EQ(get("/status/429").header("retry-after"), "1");
}

TEST_F(HttpRequestTest, RedirectComesBackUnfollowedWithItsLocation) {
    HTTPConnectionResponse r = get("/redirect/a.txt");
    EXPECT_EQ(r.code, 302);
    EXPECT_EQ(r.success, 0);
    EXPECT_NE(r.header("location").find("/dav/a.txt"), std::string::npos);
    // Header lookup ignores case, so callers need not know how the server spelled the name.
    EXPECT_EQ(r.header("LOCATION"), r.header("Location"));
}

TEST_F(HttpRequestTest, OnlineFlagFollowsTransportOutcome) {
    // The .invalid domain is reserved and does not resolve, so this fails before any HTTP
    // exchange.
    HTTPConnectionRequest bad("https://no-such-host.invalid/x");
    HTTPConnectionResponse r = conn.run(std::move(bad));
    EXPECT_EQ(r.code, 600);
    EXPECT_EQ(online.load(), 0);
    EXPECT_EQ(ConnectionResult(r.code).code, ConnectionResult::TRANSPORT_ERROR);
    // A 500 is still an answer from a server, so it sets the flag back to 1. The flag tells
    // whether the network was reached, not whether the request succeeded.
    EXPECT_EQ(get("/status/500").code, 500);
    EXPECT_EQ(online.load(), 1);
}

TEST_F(HttpRequestTest, UnauthorisedConnectionAnswers401WithoutSending) {
    conn.set_auth_type(HTTPConnection::AUTH_SWIFT_V1);  // nothing obtains a token for this type
    HTTPConnectionResponse r = get("/dav/exists.txt");
    // Other tests read under /dav without a login, so a 401 for this path comes from the
    // connection itself rather than from Apache.
    EXPECT_EQ(r.code, 401);
    EXPECT_EQ(r.success, 0);
    EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpRequestTest, HttpAuthenticationTypes) {
    write_file(env.data + "/auth.txt", "secret content");
    // type_after shows what the connection remembers. AUTH_ANY is replaced by the scheme the
    // server asked for, Digest or Basic, while a fixed type stays as it was, even after a 401.
    struct Case {
        int32_t type;
        std::string path, password;
        int status;
        int32_t type_after;
    } cases[] = {
        {HTTPConnection::AUTH_BASIC, "/basic/auth.txt", env.pass, 200, HTTPConnection::AUTH_BASIC},
        {HTTPConnection::AUTH_BASIC, "/basic/auth.txt", "wrong", 401, HTTPConnection::AUTH_BASIC},
        {HTTPConnection::AUTH_DIGEST, "/digest/auth.txt", env.pass, 200, HTTPConnection::AUTH_DIGEST},
        {HTTPConnection::AUTH_ANY, "/digest/auth.txt", env.pass, 200, HTTPConnection::AUTH_DIGEST},
        {HTTPConnection::AUTH_ANY, "/basic/auth.txt", env.pass, 200, HTTPConnection::AUTH_BASIC},
    };
    for (const auto& c : cases) {
        // Each case needs its own connection, because the type settled on by one case would
        // otherwise carry over into the next.
        TestHTTPConnection fresh("https://dav.orvo.test/dav");
        fresh.set_authorization(std::make_shared<HttpLogin>(c.type, env.user, c.password));
        HTTPConnectionResponse r = fresh.run(HTTPConnectionRequest("https://dav.orvo.test" + c.path));
        EXPECT_EQ(r.code, c.status) << c.path << " type " << c.type;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "secret content");
        }
        EXPECT_EQ(fresh.auth_type(), c.type_after) << c.path;
    }
}

// Certificates are checked: a server whose CA is not trusted fails the request, and the UI hears of it once
// while it lasts, and again when it fails anew after a request got through.
TEST_F(HttpRequestTest, UntrustedCertificateFailsAndIsReported) {
    const HttpTestRouting trusted = http_test_routing();
    // Only the CA differs between the two routings. Both reach the same Apache, so a failure can
    // be put down to the certificate check.
    HttpTestRouting untrusted = trusted;
    untrusted.ca_file.clear();  // the system store only: the test CA is not in it
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    {
        Nativity ui("/mnt", "d1", nullptr, "", in, out);
        ui_channel = &ui;
        // Any HTTP status will do here, even a 404, since it shows that the TLS handshake went
        // through.
        EXPECT_NE(get("/dav/exists.txt").code, 600);
        set_http_test_routing(untrusted);
        HTTPConnectionResponse resp = get("/dav/exists.txt");
        EXPECT_EQ(resp.code, 600);
        EXPECT_EQ(resp.success, 0);
        EXPECT_EQ(get("/dav/exists.txt").code, 600);  // the same failure again: not repeated
        set_http_test_routing(trusted);
        EXPECT_NE(get("/dav/exists.txt").code, 600);  // through again
        set_http_test_routing(untrusted);
        EXPECT_EQ(get("/dav/exists.txt").code, 600);  // a new failure: reported again
        set_http_test_routing(trusted);
        // The channel is a plain pointer to ui, so it is cleared before the block ends and ui is
        // destroyed.
        ui_channel = nullptr;
    }
    std::rewind(out);
    char line[512] = {};
    int reports = 0;
    while (std::fgets(line, sizeof line, out))
        if (std::string(line) ==
            std::string("CORVIMOUNT_CONNECT_FAILURE:The server's certificate could not be verified: ") +
                kPrivateCaRemedy + "\n")
            ++reports;
    // Three requests failed but two reports are expected: the first two failures follow each other
    // and count once, and the third comes after a success.
    EXPECT_EQ(reports, 2);
    std::fclose(in);
    std::fclose(out);
}

// A loopback port that listens and is never answered: poll tells whether anything tried to connect.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is left at 0, so the system picks a free one when binding, and getsockname then
        // reads it back. The calls run in this order and stop at the first failure.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no loopback listener";
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    // The system completes a connection into the backlog without accept, so a pending one makes
    // the socket readable. The wait of up to 100 ms leaves time for a late arrival.
    bool reached() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 100) > 0;
    }
    int port = 0;

  private:
    int fd_ = -1;
};

TEST(TransferProtocols, OnlyTheDrivesOwnReachTheNetworkOrAFile) {
    const Listener listener;
    const std::string at = "127.0.0.1:" + std::to_string(listener.port);
    struct Case {
        std::string protocols;  // the connection's ("" leaves the HTTP drives' own)
        std::string url;
    };
    const Case cases[] = {
        {"", "gopher://" + at + "/_FLUSHALL%0D%0A"},
        {"", "dict://" + at + "/info"},
        {"", "ftp://" + at + "/"},
        {"", "file:///etc/hostname"},
        {"ftp,ftps", "http://" + at + "/"},
        {"ftp,ftps", "file:///etc/hostname"},
    };
    for (const Case& c : cases) {
        TestHTTPConnection conn{"http://" + at};
        if (!c.protocols.empty()) conn.transfer_protocols = c.protocols;
        HTTPConnectionResponse r = conn.run(HTTPConnectionRequest(c.url));
        EXPECT_EQ(r.code, 600) << c.url;
        // The exact libcurl code matters: a refused connection or an unreadable file would also
        // give 600, but would not show that the protocol itself was turned down.
        EXPECT_EQ(r.transport_code, CURLE_UNSUPPORTED_PROTOCOL) << c.url;
        EXPECT_TRUE(r.body.empty()) << c.url << " read: " << r.body;
    }
    // One check after the loop covers all the cases, because nothing accepts connections and an
    // earlier attempt would still be pending.
    EXPECT_FALSE(listener.reached()) << "a transfer of another protocol reached the listener";
}

// ---- with a fake server

using HttpFakeTest = FakeServerTest<>;

TEST_F(HttpFakeTest, UrlQueryAndHeadersAsSent) {
    // The handlers fill these from the server's thread. They are read only after run() has
    // returned, when the answer to that request has been received.
    std::string target, content_type, accept, expect;
    fake->server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        target = req.target;
        content_type = req.get_header_value("Content-Type");
        accept = req.get_header_value("Accept");
        expect = req.has_header("Expect") ? "present" : "";
        res.set_content("ok", "text/plain");
    });
    fake->server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        target = req.target;
        res.set_header("X-Spaces", "   v  ");
        res.set_header("X-Spaces", "second");
        res.status = req.path == "/s250" ? 250 : req.path == "/s251" ? 251 : 200;
        res.set_content("ok", "text/plain");
    });
    start();

    HTTPConnectionRequest q("https://fake.orvo.test/p#1", {{"b", "x/y z"}, {"a", ""}});
    HTTPConnectionResponse r = conn.run(std::move(q));
    // The # is escaped as part of the path instead of starting a fragment. Parameters come out in
    // key order, an empty value drops its equals sign, and a slash in a value stays while a space
    // becomes %20.
    EXPECT_EQ(target, "/p%231?a&b=x/y%20z");
    EXPECT_EQ(r.header("x-spaces"), "v  ");  // leading spaces dropped, trailing kept, first line wins

    HTTPConnectionRequest j("https://fake.orvo.test/json");
    j.method = "POST";
    // Set on purpose to show that a JSON body overrides it: the server must see application/json.
    j.content_type = "text/plain";
    j.json = {{"k", 1}};
    conn.run(std::move(j));
    EXPECT_EQ(content_type, "application/json");
    EXPECT_EQ(accept, "application/json");
    EXPECT_EQ(expect, "");

    HTTPConnectionRequest bare("https://fake.orvo.test/bare");
    bare.method = "POST";
    bare.body = "a=1";
    conn.run(std::move(bare));
    EXPECT_EQ(content_type, "");  // libcurl's default form type is not sent

    // The success range ends at 250: that status still counts as success, and 251 does not.
    EXPECT_EQ(conn.run(HTTPConnectionRequest("https://fake.orvo.test/s250")).success, 1);
    EXPECT_EQ(conn.run(HTTPConnectionRequest("https://fake.orvo.test/s251")).success, 0);
}

TEST_F(HttpFakeTest, HugeBodiesAndHeadersAreCutOff) {
    fake->server.Get("/body", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(3 << 20, 'x'), "application/octet-stream");
    });
    fake->server.Get("/headers", [](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 3000; ++i) res.set_header("X-H" + std::to_string(i), std::string(100, 'h'));
    });
    start();
    // The body is 3 MiB against this limit of 1 MiB, so the transfer is cut off and reported as
    // 600, although the server answered normally.
    conn.max_body_bytes = 1 << 20;
    EXPECT_EQ(conn.run(HTTPConnectionRequest("https://fake.orvo.test/body")).code, 600);
    HTTPConnectionResponse h = conn.run(HTTPConnectionRequest("https://fake.orvo.test/headers"));
    EXPECT_EQ(h.code, 600);
    // The server sets 3000 headers of over 100 bytes each, more than 300,000 bytes in all. Fewer
    // than 3000 stored entries show that reading stopped partway.
    EXPECT_LT(h.headers.size(), 3000u);
}

TEST_F(HttpFakeTest, SilentServerFailsWithinTheLowSpeedLimit) {
    // The server's thread goes on after the request failed, maybe after the test body: the flag outlives it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    fake->server.Get("/silent", [release](const httplib::Request&, httplib::Response& res) {
        // One byte is sent and then nothing for up to 500 waits of 10 ms, about 5 s. Returning
        // false ends the response, and the release flag cuts the wait short.
        res.set_chunked_content_provider("text/plain", [release](size_t, httplib::DataSink& sink) {
            sink.write("x", 1);
            for (int i = 0; i < 500 && !*release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        });
    });
    start();
    conn.low_speed_time = std::chrono::seconds(1);
    auto t0 = std::chrono::steady_clock::now();
    HTTPConnectionResponse r = conn.run(HTTPConnectionRequest("https://fake.orvo.test/silent"));
    *release = true;
    // Part of the body had been sent before the stall, yet the result is 600: an answer that
    // breaks off is not passed on as a success.
    EXPECT_EQ(r.code, 600);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // not the 5 s of the server
}

}  // namespace
}  // namespace orvo
