// Request authorisation, OAuth tokens, the browser sign-in catcher and the account authorisations of B2,
// Keystone and hubiC, against fake token and account endpoints (TLS, routed from the fixed service hosts),
// with the UI channel on files as a desktop UI would drive it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/hashes.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/nativity.h"
#include "connections/http/http_test_support.h"

namespace orvo {
namespace {

using namespace orvo::test;

// Binds a loopback socket with port 0, so the kernel picks an unused port, then reads the number
// back. Nothing holds the port once the socket is closed, so a caller should have it bound again
// soon.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // `getsockname` reads this as the buffer size and writes the real length back, so it must be
    // set before the call.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    // The kernel stores the port in network byte order, while the URLs built from it need the
    // host's number.
    return ntohs(a.sin_port);
}

// A UI as a desktop UI holds it: answers queued in the file `in`, lines written to the pipe `out` (a UI on a
// pipe hears the tokens; a file would get them masked), a drives file listing drive d1.
struct FakeUI {
    // The answers are queued in full before any question is asked, one line per expected question.
    // The password is what the drives file holds as the drive's stored refresh token, so a
    // connection given no token of its own sends "R0".
    explicit FakeUI(const std::string& answers = "", const std::string& type = "box",
                    const std::string& password = "R0") {
        char name[] = "/tmp/orvo-drives-XXXXXX";
        // Creating the file here makes the name unique among parallel runs. The descriptor is
        // closed because the file is written again by name.
        int fd = ::mkstemp(name);
        ::close(fd);
        drives = name;
        // The stream is a temporary, flushed and closed at the end of this statement, so the JSON
        // is complete on disk before Nativity is given the path.
        std::ofstream(drives) << R"([{"id": "d1", "name": "D", "type": ")" + type + R"(", "password": ")" +
                                     password + R"("}])";
        in = std::tmpfile();
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // The read end stays a bare descriptor that the destructor closes. The write end passes to
        // `out`, and `fclose` closes it there.
        out_read = ends[0];
        ::fcntl(out_read, F_SETFL, O_NONBLOCK);
        out = ::fdopen(ends[1], "w");
        std::fputs(answers.c_str(), in);
        // Writing left the position at the end of the answers. Without going back to the start,
        // the first question would read end of file.
        std::rewind(in);
        ui = std::make_unique<Nativity>("/mnt", "d1", nullptr, drives, in, out);
        // The channel is one global pointer that connections look to, so a FakeUI must exist
        // before the call that should see it, and only one may live at a time: the destructor sets
        // the pointer to null, not to an earlier value.
        ui_channel = ui.get();
    }
    ~FakeUI() {
        // The order matters: the global stops pointing at the channel first, then the channel
        // goes, and only then are the streams it was given closed.
        ui_channel = nullptr;
        ui.reset();
        std::fclose(in);
        std::fclose(out);
        ::close(out_read);
        ::unlink(drives.c_str());
    }
    // Every line written so far.
    std::string lines() {
        // Lines may still sit in the stdio buffer and would not be in the pipe yet. The read loop
        // after this ends on an empty pipe because the read end is non-blocking; the write end is
        // still open, so a blocking read would hang instead.
        std::fflush(out);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_read, buf, sizeof buf)) > 0) written.append(buf, static_cast<size_t>(n));
        // Reading a pipe consumes it, so the text is gathered in `written`. A later call returns
        // the earlier lines too, which matters where one FakeUI serves several cases.
        return written;
    }
    std::string drives;
    FILE* in;
    FILE* out;
    int out_read = -1;
    std::string written;
    std::unique_ptr<Nativity> ui;
};

// Installs a new OAuth scheme with the given endpoint and client id (and refresh token) on the connection.
std::shared_ptr<OAuthAuth> use_oauth(HTTPConnection& c, const std::string& token_url,
                                     const std::string& client_id, const std::string& refresh = "") {
    // The scheme starts with no access token and expiry 0, so the first `ensure_authorization` has
    // to ask the token endpoint. With an empty `refresh`, the token sent comes from the drives
    // file. The pointer returned is the object the connection uses, so tests can read the outcome
    // from it.
    auto oauth = std::make_shared<OAuthAuth>();
    OAuthAuth::Client client;
    client.token_url = token_url;
    client.client_id = client_id;
    oauth->set_client(client);
    oauth->set_tokens("", refresh, 0);
    c.set_authorization(oauth);
    return oauth;
}

// The host in this base URL matters little here, since most requests in these tests give absolute
// URLs of their own.
struct Conn : TestHTTPConnection {
    Conn() : TestHTTPConnection("https://dav.orvo.test/dav") {}
};

// ---- authorize_request, no network

TEST(AuthorizeRequest, HeadersByType) {
    Conn c;
    // Each scheme object holds its own credentials.
    auto scheme_of = [](int32_t type) {
        std::shared_ptr<Authorization> a = make_authorization(type);
        // The table expects "SWIFT" for Keystone and hubiC too, so this cast has to succeed for
        // those schemes as well as for plain Swift.
        if (auto swift = std::dynamic_pointer_cast<SwiftTokenAuth>(a)) swift->set_token("SWIFT");
        if (auto b2 = std::dynamic_pointer_cast<B2Auth>(a))
            b2->set_account({{"authorizationToken", "B2TOKEN"}});
        return a;
    };
    // Each row gives the headers a request already has and the one header expected afterwards. The
    // last row shows that a caller's own header wins: "authorization: mine" is kept although the
    // scheme holds B2TOKEN.
    struct Case {
        int32_t type;
        HeaderMap before;
        std::string name, value;  // value "" with name: header absent
    } cases[] = {
        {HTTPConnection::AUTH_OAUTH, {}, "Authorization", ""},
        {HTTPConnection::AUTH_API_VERSION, {}, "X-Api-Version", "1"},
        {HTTPConnection::AUTH_SWIFT_V1, {}, "X-Auth-Token", "SWIFT"},
        {HTTPConnection::AUTH_KEYSTONE, {}, "X-Auth-Token", "SWIFT"},
        {HTTPConnection::AUTH_HUBIC, {}, "X-Auth-Token", "SWIFT"},
        {HTTPConnection::AUTH_B2, {}, "Authorization", "B2TOKEN"},
        {HTTPConnection::AUTH_B2, {{"authorization", "mine"}}, "Authorization", "mine"},
    };
    for (const auto& tc : cases) {
        c.set_authorization(scheme_of(tc.type));
        HTTPConnectionRequest req("https://x.orvo.test/p");
        req.headers = tc.before;
        c.authorize_request(req);
        // The last row sets the name in lower case and looks it up capitalised, so this lookup
        // relies on HeaderMap ignoring case.
        auto it = req.headers.find(tc.name);
        if (tc.value.empty())
            EXPECT_EQ(it, req.headers.end()) << tc.type;
        else
            EXPECT_EQ(it == req.headers.end() ? "" : it->second, tc.value) << tc.type;
    }
    auto oauth = std::make_shared<OAuthAuth>();
    // The expiry is 0, yet "Bearer AT" is expected: putting the header on a request uses the token
    // as it stands and leaves renewal to `ensure_authorization`.
    oauth->set_tokens("AT", "", 0);
    c.set_authorization(oauth);
    HTTPConnectionRequest bearer("https://x.orvo.test/p");
    c.authorize_request(bearer);
    EXPECT_EQ(bearer.headers["Authorization"], "Bearer AT");
    EXPECT_EQ(make_authorization(2), nullptr);  // no such type
    // Setting an unknown type is accepted; the exception comes only when a request has to be
    // authorised with it.
    c.set_auth_type(2);
    HTTPConnectionRequest bad("https://x.orvo.test/p");
    EXPECT_THROW(c.authorize_request(bad), std::invalid_argument);
}

TEST(AuthorizeRequest, AwsRegionsServicesAndSignedHosts) {
    Conn c;
    // Every signer holds a session token, so a row that expects no `x-amz-security-token` header
    // shows that the signer left it out, not that there was none to send.
    auto signer = [](int32_t type) {
        auto aws = std::make_shared<AwsAuth>(type);
        aws->set_keys("AKID", "SECRET", "SESSION");
        return aws;
    };
    // This is the fallback region. The rows show what overrides it: a bucket region header on the
    // request (ap-south-1), and the US_EAST_1 type, which signs for us-east-1 whatever the setting
    // says.
    c.set_settings({{"region", "eu-west-1"}});
    struct Case {
        int32_t type;
        std::string url;
        HeaderMap headers;
        // The scope is the region and service part of the credential. The service follows the
        // host: the kms address gives "/us-west-2/kms/", the others "/s3/". The kms row is also
        // the one without a session token header.
        std::string scope;
        bool session;
    } cases[] = {
        {HTTPConnection::AUTH_AWS_V4, "https://s3.orvo.test/b/k", {}, "/eu-west-1/s3/aws4_request", true},
        {HTTPConnection::AUTH_AWS_V4,
         "https://s3.orvo.test/b/k",
         {{"x-amz-bucket-region", "ap-south-1"}},
         "/ap-south-1/s3/aws4_request",
         true},
        {HTTPConnection::AUTH_AWS_V4_US_EAST_1,
         "https://s3.orvo.test/b/k",
         {},
         "/us-east-1/s3/aws4_request",
         true},
        {HTTPConnection::AUTH_AWS_V4,
         "https://kms.us-east-1.amazonaws.com/",
         {{"x-amz-bucket-region", "us-west-2"}},
         "/us-west-2/kms/aws4_request",
         false},
    };
    for (const auto& tc : cases) {
        c.set_authorization(signer(tc.type));
        HTTPConnectionRequest req(tc.url);
        req.headers = tc.headers;
        c.authorize_request(req);
        EXPECT_NE(req.headers["Authorization"].find(tc.scope), std::string::npos)
            << req.headers["Authorization"];
        const std::string auth = req.headers["Authorization"];
        // Cutting the text at the list's name makes sure "host;" is found among the signed headers
        // and not elsewhere in the value.
        const std::string signed_list = auth.substr(auth.find("SignedHeaders="));
        EXPECT_NE(signed_list.find("host;"), std::string::npos) << auth;
        // The host is signed but must not stay in the request's own headers, because libcurl
        // writes the Host line itself.
        EXPECT_EQ(req.headers.count("host"), 0u);
        EXPECT_EQ(req.headers.count("x-amz-security-token"), tc.session ? 1u : 0u) << tc.url;
    }
    HTTPConnectionRequest kms("https://kms.us-east-1.amazonaws.com/");
    c.set_authorization(signer(HTTPConnection::AUTH_AWS_V4));
    c.authorize_request(kms);
    EXPECT_EQ(kms.headers["x-amz-content-sha256"],
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    // `at` throws when the key is missing, so this checks that an Accept header is there with an
    // empty value, which differs from its being absent.
    EXPECT_EQ(kms.headers.at("Accept"), "");
}

TEST(EnsureAuthorization, FirstSuccessRunsStartUpOnceAndFailuresAreRetriedThreeTimes) {
    Conn c;
    // Zero marks the proxy question as not yet asked, so start-up has it to do. After two calls
    // the count is 1, which shows that the second call skipped start-up.
    c.proxy_asked = 0;
    c.set_auth_type(HTTPConnection::AUTH_BASIC);
    c.ensure_authorization();
    c.ensure_authorization();
    EXPECT_EQ(c.authorized.load(), 1);
    EXPECT_EQ(c.proxy_asked.load(), 1);
    EXPECT_EQ(c.root_resolutions.load(), 1);

    Conn broken;
    broken.set_auth_type(2);  // no scheme
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(broken.ensure_authorization(), std::invalid_argument);
    // Three attempts have two pauses between them, 10 + 20 = 30 ms. Only a lower bound is checked,
    // so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));  // 10 ms + 20 ms
}

// A root walk that fails (the service could not list the folders) is retried by a later authorisation, once
// the retry pause has passed, until the root is found; then never again.
TEST(EnsureAuthorization, FailedRootWalkIsRetriedUntilItSucceeds) {
    // A connection whose folder listing can be switched between failing and working. The failure
    // is a transport error, meaning the service could not be reached, as opposed to a root that
    // was looked for and not found.
    struct Walking : BareHTTPConnection {
        ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>& out) override {
            // Counted before the `down` check, so failed walks are included in the totals below.
            ++listings;
            if (down) return ConnectionResult::from_transport(7, "Couldn't connect to server");
            RepoObject folder;
            folder.name = "Projects";
            folder.id = "P1";
            folder.isdir = 1;
            out.push_back(folder);
            return ConnectionResultSuccess();
        }
        std::atomic<bool> down{true};
        std::atomic<int> listings{0};
    };
    // Leaves the root walk as the only start-up work: there is no scheme to authorise and the
    // proxy question counts as asked. `uses_ids` makes the root something to look up by listing.
    // The root is written "/projects" while the listing says "Projects", so finding P1 depends on
    // a match that ignores case.
    const auto prepare = [](Walking& c, std::chrono::milliseconds retry) {
        c.set_auth_type(HTTPConnection::AUTH_NONE);
        c.proxy_asked = 1;
        c.first_auth_pause = std::chrono::milliseconds(0);
        c.start_up_retry = retry;
        c.uses_ids = 1;
        c.set_root("/projects");
    };
    Walking c;
    prepare(c, std::chrono::milliseconds(0));
    // The first failed walk is thrown to the caller, whereas the next one, made by a connection
    // that has already been through this, is not.
    EXPECT_THROW(c.ensure_authorization(), RootPathError);
    EXPECT_FALSE(c.root_resolved.load());
    c.ensure_authorization();  // still down: logged, and left for the next attempt
    EXPECT_EQ(c.listings.load(), 2);
    c.down = false;
    c.ensure_authorization();
    EXPECT_TRUE(c.root_resolved.load());
    EXPECT_EQ(c.root_folder_id(), "P1");
    c.ensure_authorization();
    // Walks so far: one that threw, one that failed quietly, one that found P1. The fourth call
    // adds none because the root is known.
    EXPECT_EQ(c.listings.load(), 3);

    Walking w;  // a retry waits its pause
    prepare(w, std::chrono::hours(1));
    EXPECT_THROW(w.ensure_authorization(), RootPathError);
    w.down = false;
    w.ensure_authorization();
    // The service is up again, but the hour's pause has not passed, so the second call makes no
    // listing and the root stays unresolved without an exception.
    EXPECT_EQ(w.listings.load(), 1);
    EXPECT_FALSE(w.root_resolved.load());
}

// ---- with the UI channel and fake endpoints

using AuthFakeTest = FakeServerTest<>;

TEST_F(AuthFakeTest, ProxyIsAskedOnlyWithAUIAndApplied) {
    httplib::Server proxy;  // a plain HTTP forward proxy that answers itself
    std::string seen;
    proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        // A client talking to a forward proxy sends the whole URL in the request line, so the
        // target seen here includes scheme and host. That is the proof that the request came
        // through the proxy setting.
        seen = req.target;
        res.set_content("via proxy", "text/plain");
    });
    // One request per connection, so no worker is left waiting on an idle connection when the
    // server is stopped.
    proxy.set_keep_alive_max_count(1);
    // Binding comes before the thread starts, so the port is known for the URLs below without
    // waiting for the server.
    int port = proxy.bind_to_any_port("127.0.0.1");
    std::thread t([&] { proxy.listen_after_bind(); });
    {
        Conn c;  // no UI: nothing is asked, the stored setting is used
        c.proxy_asked = 0;
        c.set_auth_type(HTTPConnection::AUTH_NONE);
        // With no UI there is nobody to ask, so the proxy has to come from this setting alone.
        c.set_settings({{"proxyurl", "http://127.0.0.1:" + std::to_string(port)}});
        HTTPConnectionResponse r = c.run(HTTPConnectionRequest("http://far.orvo.test/x"));
        EXPECT_EQ(r.body, "via proxy");
        EXPECT_EQ(seen, "http://far.orvo.test/x");
    }
    {
        // The answer to the proxy question is queued in advance. The connection gets no `proxyurl`
        // setting, so it can only reach the proxy by asking.
        FakeUI ui("http://127.0.0.1:" + std::to_string(port) + "\n");
        Conn c;
        c.proxy_asked = 0;
        c.set_auth_type(HTTPConnection::AUTH_NONE);
        seen.clear();
        HTTPConnectionResponse r = c.run(HTTPConnectionRequest("http://far.orvo.test/y"));
        EXPECT_EQ(r.body, "via proxy");
        EXPECT_NE(ui.lines().find("CORVIMOUNT_PROXY_URL:api.onedrive.com"), std::string::npos);
        // The answer is also kept as a setting, where it takes the same place as the stored one in
        // the first half.
        EXPECT_EQ(c.setting("proxyurl"), "http://127.0.0.1:" + std::to_string(port));
    }
    // `listen_after_bind` returns only after the stop, so stopping has to come before the join.
    proxy.stop();
    t.join();
}

TEST_F(AuthFakeTest, RefreshSendsAnEncodedFormAndAppliesTheReply) {
    std::vector<std::string> forms;
    // `expires_in` is given as a string on purpose; the expiry check below shows that it is read
    // as 3600 seconds.
    std::string reply = R"({"access_token": "AT-1", "expires_in": "3600", "refresh_token": "RT-2"})";
    fake->server.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
        // The handlers run on the server's thread, but the test reads what they gather only after
        // the call that caused the request has returned.
        forms.push_back(req.body);
        EXPECT_EQ(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
        res.set_content(reply, "application/json");
    });
    start({"oauth.orvo.test"});
    FakeUI ui;
    Conn c;
    // Both values hold characters that have a meaning in a form. Unencoded, the "&=" in the id
    // would split into a further field, and a "+" in the token would be read back as a space.
    auto oauth = use_oauth(c, "https://oauth.orvo.test/token", "id with space&=", "r/+=");
    c.ensure_authorization();
    ASSERT_EQ(forms.size(), 1u);
    // A space becomes %20, "&" %26, "=" %3D, "/" %2F and "+" %2B. The client has no secret, and
    // the form carries no field for one.
    EXPECT_EQ(forms[0],
              "client_id=id%20with%20space%26%3D&refresh_token=r%2F%2B%3D&grant_type=refresh_token");
    EXPECT_EQ(oauth->access_token(), "AT-1");
    EXPECT_EQ(c.authorized.load(), 1);
    // The expiry is set 120 seconds early, so that a token is renewed before the service drops it:
    // 3600 - 120 = 3480. The 5 seconds of tolerance cover the time the test takes.
    EXPECT_NEAR(static_cast<double>(oauth->token_expiry()), static_cast<double>(now_seconds() + 3480), 5);
    std::string lines = ui.lines();
    EXPECT_NE(lines.find("CORVIMOUNT_UPDATE_ACCESS_TOKEN:AT-1\n"), std::string::npos);
    EXPECT_NE(lines.find("CORVIMOUNT_UPDATE_REFRESH_TOKEN:RT-2\n"), std::string::npos);
    // A valid token is not refreshed again.
    c.ensure_authorization();
    EXPECT_EQ(forms.size(), 1u);
}

// A token holding a line end or another control character would put a header and a UI line of the server's
// choosing into the drive's requests and output: the whole reply is refused, nothing of it told or stored.
TEST_F(AuthFakeTest, ATokenHoldingAControlCharacterIsRefused) {
    // The handler holds this by reference, so each round of the loop changes what the endpoint
    // answers without registering it again.
    std::string reply;
    fake->server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(reply, "application/json");
    });
    start({"oauth.orvo.test"});
    // In these raw strings the backslash sequences reach the server as JSON escapes and turn into
    // real control characters only when the reply is parsed: a line feed in the access token, a CR
    // LF in the refresh token, and an escape character.
    for (const char* r :
         {R"({"access_token": "AT\nCORVIMOUNT_START_ORVOSHELL:1:x", "refresh_token": "RT"})",
          R"({"access_token": "AT", "refresh_token": "RT\r\nCORVIMOUNT_UPDATE_REFRESH_TOKEN:x"})",
          R"({"access_token": "AT\u001b[2J", "expires_in": 3600})"}) {
        reply = r;
        FakeUI ui;
        Conn c;
        // A refused reply may lead on to a browser sign-in. The short time-out, the browser that
        // does nothing and a free port for the redirect let that end quickly with nobody signing
        // in.
        c.sign_in_timeout = std::chrono::seconds(1);
        c.open_browser = [](const std::string&) {};
        auto oauth = use_oauth(c, "https://oauth.orvo.test/token", "cid", "R0");
        // `client` is a local copy, so the new redirect address takes effect only through
        // `set_client`.
        OAuthAuth::Client client = oauth->client();
        client.redirect_uri = "http://127.0.0.1:" + std::to_string(free_port()) + "/oauth";
        oauth->set_client(client);
        c.ensure_authorization();
        EXPECT_EQ(c.authorized.load(), 0) << r;
        // Looks for "AT" at the start of the token, not for equality, so a token cut off at its
        // control character would be caught as well.
        EXPECT_EQ(oauth->access_token().rfind("AT", 0), std::string::npos) << r;
        // Neither token may be announced, not even the one in the reply that is well formed.
        EXPECT_EQ(ui.lines().find("CORVIMOUNT_UPDATE_"), std::string::npos) << ui.lines();
        std::ifstream drives(ui.drives);
        // The extra parentheses around the first iterator make this a variable; without them it
        // would declare a function.
        const std::string stored((std::istreambuf_iterator<char>(drives)), std::istreambuf_iterator<char>());
        // Searched with its quotes, so the stored value must be exactly R0 and not something that
        // merely contains it.
        EXPECT_NE(stored.find("\"R0\""), std::string::npos) << stored;
    }
}

// A token reply whose expires_in is no lifetime (negative, a fraction, past 64 bits or past any lifetime a
// service gives, which would wrap into a token that never or always expires) is refused whole: neither the
// token nor an expiry is applied. Digits at the start of a string still count, as before.
TEST_F(AuthFakeTest, ATokenReplyWithAnImpossibleLifetimeIsRefused) {
    std::string reply;
    fake->server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(reply, "application/json");
    });
    start({"oauth.orvo.test"});
    FakeUI ui;
    struct Case {
        // Raw JSON text that is placed in the reply unquoted, so one table can give both numbers
        // and strings. A row for a string brings its own quotes.
        std::string expires_in;
        bool applied;
        int64_t lifetime;  // when applied
    };
    // "3600 s" counts because its leading digits do, and 3600.0 because it is a whole number. The
    // largest 64-bit value fits its type but not the sum with the current time, so it is refused
    // with the others.
    const Case cases[] = {
        {"3600", true, 3600},
        {"\"3600 s\"", true, 3600},
        {"3600.0", true, 3600},
        {"-5", false, 0},
        {"1.5", false, 0},
        {"1e300", false, 0},
        {"9223372036854775807", false, 0},
        {"\"99999999999999999999\"", false, 0},
        {"\"9223372036854775807\"", false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expires_in);
        reply = R"({"access_token": "AT-1", "refresh_token": "RT-2", "expires_in": )" + k.expires_in + "}";
        Conn c;
        auto oauth = use_oauth(c, "https://oauth.orvo.test/token", "cid", "RT-0");
        // A refused reply may or may not surface as an exception. Both are accepted, because the
        // checks below look at the state left behind.
        try {
            c.ensure_authorization();
        } catch (const std::exception&) {
        }
        // Comparing with `k.applied` tests both directions: the token must be there when the
        // lifetime is good and must not be there when it is not.
        EXPECT_EQ(oauth->access_token() == "AT-1", k.applied);
        EXPECT_EQ(c.authorized.load() == 1, k.applied);
        if (k.applied) {
            EXPECT_NEAR(static_cast<double>(oauth->token_expiry()),
                        static_cast<double>(now_seconds() + k.lifetime - 120), 5);
        } else {
            // The reply carried RT-2 as well, so finding RT-0 shows that the good parts of a
            // refused reply are dropped too. Expiry 0 is the value set by `use_oauth`.
            EXPECT_EQ(oauth->refresh_token(), "RT-0");
            EXPECT_EQ(oauth->token_expiry(), 0);
        }
    }
}

// A token endpoint that fails for a while (a 5xx, "temporarily_unavailable") is asked again; while it keeps
// failing the credentials stay as they are and no sign-in starts: only a definite refusal means signing in.
TEST_F(AuthFakeTest, ATokenEndpointFailingForAWhileIsAskedAgainWithoutASignIn) {
    std::vector<std::pair<int, std::string>> answers;
    int asked = 0;
    fake->server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
        // The index stops at the last entry, so that answer repeats for as long as it is asked
        // for. With one entry, requests 0, 1 and 2 all get entry 0. The list must not be empty, or
        // `size() - 1` would wrap.
        const auto& [status, body] =
            answers[std::min<size_t>(static_cast<size_t>(asked++), answers.size() - 1)];
        res.status = status;
        res.set_content(body, "application/json");
    });
    start({"oauth.orvo.test"});
    FakeUI ui;
    const std::string good = R"({"access_token": "AT-1", "expires_in": 3600})";
    // Sent with status 400, which alone would look like a refusal; it is the error name that marks
    // it as passing.
    const std::string passing = R"({"error": "temporarily_unavailable"})";
    struct Case {
        std::vector<std::pair<int, std::string>> answers;
        int authorized;
    };
    // The first case succeeds on its third request, and the second gives up after its third. That
    // is why both expect three requests and differ only in `authorized`.
    for (const Case& k : {Case{{{503, "<html>busy</html>"}, {400, passing}, {200, good}}, 1},
                          Case{{{500, R"({"error": "server_error"})"}}, 0}}) {
        answers = k.answers;
        asked = 0;
        Conn c;
        // Starts from the connection's own policy and shortens only the pauses, so the number of
        // attempts stays the one in normal use.
        RetryPolicy quick = c.retry_policy();
        quick.first_backoff = quick.max_backoff = quick.jitter = std::chrono::milliseconds(10);
        c.set_retry_policy(quick);
        // If a sign-in were started after all, it would end after a second and the checks below
        // would report it.
        c.sign_in_timeout = std::chrono::seconds(1);
        auto oauth = use_oauth(c, "https://oauth.orvo.test/token", "cid");
        c.ensure_authorization();
        EXPECT_EQ(c.authorized.load(), k.authorized) << k.answers.size();
        EXPECT_EQ(asked, 3) << k.answers.size();
        // The UI is shared by both cases and `lines` keeps everything, so the second round also
        // covers the first.
        EXPECT_EQ(ui.lines().find("CORVIMOUNT_CONNECT_OAUTHFAILURE"), std::string::npos);
        // "invalid" is the mark that credentials were refused. A service that is only busy must
        // not cause it.
        EXPECT_NE(oauth->refresh_token(), "invalid");
    }
}

// A refused refresh starts the browser sign-in (played here by an HTTP client); the caught code is exchanged
// at once, applied and forgotten.
TEST_F(AuthFakeTest, RefusedRefreshSignsInAndTheCaughtCodeIsExchangedAtOnce) {
    std::vector<std::string> forms;
    fake->server.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
        forms.push_back(req.body);
        // The endpoint refuses every refresh and accepts every code exchange, so a good token can
        // only come by way of the sign-in.
        if (req.body.find("grant_type=authorization_code") != std::string::npos)
            res.set_content(R"({"access_token": "AT-NEW", "expires_in": 3600})", "application/json");
        else
            res.set_content(R"({"error": "invalid_grant"})", "application/json");
    });
    start({"oauth.orvo.test"});
    FakeUI ui;
    Conn c;
    auto oauth = use_oauth(c, "https://oauth.orvo.test/token", "cid");
    OAuthAuth::Client client = oauth->client();
    // The catcher listens on the host and port of this address, so the port has to be free on this
    // machine.
    client.redirect_uri = "http://127.0.0.1:" + std::to_string(free_port()) + "/oauth";
    oauth->set_client(client);
    c.open_browser = [](const std::string&) {};
    std::thread browser;
    std::vector<int> statuses;
    std::string answer;
    // Called with the sign-in address once the catcher can be reached. The requests go from a
    // thread of their own, so this callback returns and the sign-in can go on to answer them.
    c.on_sign_in_listening = [&](const std::string& address) {
        // Skips the 7 characters of "&state=" and takes the rest, which relies on the state being
        // the last parameter of the address.
        std::string state = address.substr(address.find("&state=") + 7);
        // `state` is copied because it is local to the callback, which ends before the thread
        // does. `port` holds "host:port", and the part after the colon is taken inside.
        browser = std::thread([&, state, port = URLParts(client.redirect_uri).host] {
            httplib::Client cli("127.0.0.1", std::stoi(port.substr(port.find(':') + 1)));
            // A wrong state on the right path gives 400, and the right state on a wrong path 404.
            // Neither ends the wait or yields the code WRONG; the third request has both right and
            // is the one that counts.
            statuses.push_back(cli.Get("/oauth?code=WRONG&state=forged")->status);
            statuses.push_back(cli.Get("/oauthx?code=WRONG&state=" + state)->status);
            auto ok = cli.Get("/oauth?code=C0DE&state=" + state);
            statuses.push_back(ok->status);
            answer = ok->body + "|" + ok->get_header_value("Content-Type");
        });
    };
    c.ensure_authorization();
    // The browser thread writes `statuses` and `answer`, so it has to finish before they are read.
    browser.join();
    EXPECT_EQ(statuses, (std::vector<int>{400, 404, 200}));
    EXPECT_EQ(answer, "All set, please return to Corvimount.|text/plain");
    EXPECT_NE(ui.lines().find("CORVIMOUNT_CONNECT_OAUTHFAILURE"), std::string::npos);
    EXPECT_EQ(forms.at(0),
              "client_id=cid&refresh_token=R0&grant_type=refresh_token");  // R0 from the drives file
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[1], "client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                            std::to_string(std::stoi(URLParts(client.redirect_uri).host.substr(10))) +
                            "%2Foauth&grant_type=authorization_code&code=C0DE");
    EXPECT_EQ(oauth->access_token(), "AT-NEW");
    EXPECT_EQ(c.authorized.load(), 1);
    // The code is cleared from the settings after the exchange, otherwise the next authorisation
    // would find it and send it a second time.
    EXPECT_EQ(c.setting("authorizationCode"), "");
    c.ensure_authorization();  // the code was good for one exchange: nothing more is sent
    EXPECT_EQ(forms.size(), 2u);

    // A token marked "invalid" is replaced even before its old expiry (the refusal's sign-in finds nobody).
    c.on_sign_in_listening = nullptr;
    c.sign_in_timeout = std::chrono::seconds(1);
    // The expiry is an hour ahead, so only the "invalid" mark can cause the request that follows.
    // The form then carries R0, not R1: the token in the drives file goes before the one the
    // scheme holds.
    oauth->set_tokens("invalid", "R1", now_seconds() + 3600);
    c.ensure_authorization();
    ASSERT_EQ(forms.size(), 3u);
    EXPECT_EQ(forms[2], "client_id=cid&refresh_token=R0&grant_type=refresh_token");
}

TEST(SignInCatcher, ReturnsAtOnceWithoutAnAddressOrAPortAndWaitsBoundedOtherwise) {
    SignInOptions o;
    // The port is usable, so the quick returns in the loop come from the drive types having no
    // sign-in address here and not from a failed bind.
    o.redirect_uri = "http://127.0.0.1:" + std::to_string(free_port()) + "/oauth";
    o.open_browser = [](const std::string&) {};
    o.timeout = std::chrono::seconds(1);
    for (const char* type : {"onedrive", "onedrivebusiness", "dropbox"}) {
        o.drive_type = type;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(browser_sign_in(o), "");
        // Well below the one-second time-out, so a catcher that had started to wait would fail
        // this.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
    }
    // Builds the addresses without opening anything. The fragments checked hold the path and the
    // first query parameter, where the two services differ.
    EXPECT_NE(sign_in_address("gdrive", o.redirect_uri, "S").find("/o/oauth2/v2/auth?approval_prompt=force"),
              std::string::npos);
    EXPECT_NE(sign_in_address("sharepoint", o.redirect_uri, "S").find("/common/oauth2/authorize?resource="),
              std::string::npos);
    // A type that does have a sign-in address, so this time the catcher listens and waits.
    o.drive_type = "box";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(browser_sign_in(o), "");  // nobody comes: the wait ends with the time-out
    // 900 ms in place of the full second leaves some room for how the wait is measured.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));

    // This server binds the port and never serves it, so the catcher cannot have it.
    httplib::Server holder;  // the port is taken
    int port = holder.bind_to_any_port("127.0.0.1");
    o.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/oauth";
    // Much longer than the 2 seconds allowed below, so a catcher that waited despite having no
    // port could not pass.
    o.timeout = std::chrono::seconds(30);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(browser_sign_in(o), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(AuthFakeTest, B2AuthorisesWithBasicAndRenewsAnExpiredToken) {
    std::atomic<int> authorisations{0};
    std::vector<std::string> seen;
    // Declared before the handlers because the first one refers to it.
    Conn c;
    fake->server.Get(
        "/b2api/v2/b2_authorize_account", [&](const httplib::Request& req, httplib::Response& res) {
            seen.push_back(req.get_header_value("Authorization"));
            EXPECT_EQ(c.auth_type(), HTTPConnection::AUTH_B2);  // never flipped for other threads
            // Each authorisation hands out a new number, so the list handler can tell the first
            // token from its replacement.
            int n = ++authorisations;
            res.set_content(R"({"authorizationToken": "B2TOK)" + std::to_string(n) +
                                R"(", "apiUrl": "https://b2api.orvo.test", "accountId": "acc"})",
                            "application/json");
        });
    fake->server.Get("/b2api/v1/list", [&](const httplib::Request& req, httplib::Response& res) {
        // Only the first token counts as expired. The run therefore goes: authorise (B2TOK1), list
        // (401), authorise (B2TOK2), list again (200), which makes two authorisations for one
        // call.
        if (req.get_header_value("Authorization") == "B2TOK1") {
            res.status = 401;
            res.set_content(R"({"code": "expired_auth_token"})", "application/json");
            return;
        }
        res.set_content("listed", "text/plain");
    });
    start({"api.backblazeb2.com", "b2api.orvo.test"});
    auto b2 = std::make_shared<B2Auth>();
    b2->set_key("keyid", "appkey");
    c.set_authorization(b2);
    // On this scheme the `port` setting replaces the key id: the Basic header checked below is
    // made of "otherkey" and "appkey", and "keyid" is not used.
    c.set_settings({{"port", "otherkey"}});
    HTTPConnectionResponse r = c.run(HTTPConnectionRequest("https://b2api.orvo.test/b2api/v1/list"));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "listed");
    EXPECT_EQ(authorisations.load(), 2);
    // Stops the test here if no authorisation was made, since the next line reads the first entry.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "Basic " + base64_encode(std::string_view("otherkey:appkey")));
    EXPECT_EQ(b2->account().value("apiUrl", ""), "https://b2api.orvo.test");
}

// An access token the service no longer takes: the 401 renews it once and the request goes again.
TEST_F(AuthFakeTest, ExpiredOAuthTokenIsRenewedOnceAfter401) {
    std::atomic<int> refreshes{0};
    fake->server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
        int n = ++refreshes;
        res.set_content(R"({"access_token": "AT-)" + std::to_string(n) + R"(", "expires_in": 3600})",
                        "application/json");
    });
    fake->server.Get("/files", [&](const httplib::Request& req, httplib::Response& res) {
        // Every token but the second is refused. The first run gets AT-1, is answered 401, renews
        // to AT-2 and succeeds, hence two refreshes.
        if (req.get_header_value("Authorization") != "Bearer AT-2") {
            res.status = 401;
            return;
        }
        res.set_content("files", "text/plain");
    });
    // Refuses whatever token it is given, to show where renewing stops.
    fake->server.Get("/never", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    start({"oauth.orvo.test", "api.orvo.test"});
    FakeUI ui;
    Conn c;
    use_oauth(c, "https://oauth.orvo.test/token", "", "RT");
    HTTPConnectionResponse r = c.run(HTTPConnectionRequest("https://api.orvo.test/files"));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "files");
    EXPECT_EQ(refreshes.load(), 2);
    // A token that is refused again is not renewed in a loop: one retry per request.
    EXPECT_EQ(c.run(HTTPConnectionRequest("https://api.orvo.test/never")).code, 401);
    // The second run starts with AT-2, still valid by its expiry, is refused, renews once to AT-3,
    // is refused again and returns that 401: 2 + 1 = 3.
    EXPECT_EQ(refreshes.load(), 3);
}

// A download whose token expired renews it once and reads on.
TEST_F(AuthFakeTest, DownloadRenewsAnExpiredTokenOnce) {
    std::atomic<int> authorisations{0};
    fake->server.Get("/b2api/v2/b2_authorize_account", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"authorizationToken": "T)" + std::to_string(++authorisations) + R"("})",
                        "application/json");
    });
    fake->server.Get("/file/f", [&](const httplib::Request& req, httplib::Response& res) {
        // T1 is refused and T2 accepted, so the data can arrive only after one renewal.
        if (req.get_header_value("Authorization") != "T2") {
            res.status = 401;
            res.set_content(R"({"code": "expired_auth_token"})", "application/json");
            return;
        }
        res.set_content(pattern(3000), "application/octet-stream");
    });
    start({"api.backblazeb2.com", "f.orvo.test"});
    // The path "/f" is added to this base, which gives the "/file/f" that the fake serves.
    TestHTTPConnection c("https://f.orvo.test/file");
    c.set_auth_type(HTTPConnection::AUTH_B2);
    std::string out(3000, '\0');
    int32_t got = 0;
    ASSERT_TRUE(c.download("/f", "", out.data(), 0, 3000, 3000, &got).ok());
    // Comparing the whole buffer also shows that the JSON body of the 401 did not end up in the
    // downloaded data.
    EXPECT_EQ(out, pattern(3000));
    EXPECT_EQ(authorisations.load(), 2);
}

TEST_F(AuthFakeTest, KeystoneChoosesTheRegionsEndpointOrFailsWithAMessage) {
    std::vector<nlohmann::json> bodies;
    // Matches any path, so one handler plays both identity hosts and keeps each request body for
    // the checks.
    fake->server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        bodies.push_back(nlohmann::json::parse(req.body));
        // The catalogue is laid out to catch wrong choices. The compute service comes first and
        // also has an R1 endpoint, so the type must be checked as well as the region, and
        // object-store lists R1 twice.
        nlohmann::json reply = {
            {"access",
             {{"token", {{"id", "KTOKEN"}}},
              {"serviceCatalog",
               {{{"type", "compute"}, {"endpoints", {{{"region", "R1"}, {"publicURL", "https://compute"}}}}},
                {{"type", "object-store"},
                 {"endpoints",
                  {{{"region", "R2"}, {"publicURL", "https://swift-r2"}},
                   {{"region", "R1"}, {"publicURL", "https://swift-r1a"}},
                   {{"region", "R1"}, {"publicURL", "https://swift-r1b"}}}}}}}}}};
        res.set_content(reply.dump(), "application/json");
    });
    start({"keystone.orvo.test", "identity.api.rackspacecloud.com"});
    struct Case {
        // `storage` is the endpoint expected. Of the two R1 entries the later one wins
        // (swift-r1b), and an empty region gives the first object-store entry (swift-r2).
        // `rackspace` says which form of credentials the request must carry.
        std::string url, region, storage;
        bool rackspace;
    } cases[] = {
        {"https://keystone.orvo.test/v2.0/tokens", "R1", "https://swift-r1b", false},
        {"https://keystone.orvo.test/v2.0/tokens", "", "https://swift-r2", false},
        {"https://identity.api.rackspacecloud.com/v2.0/tokens", "R2", "https://swift-r2", true},
    };
    for (const auto& tc : cases) {
        bodies.clear();
        Conn c;
        auto keystone = std::make_shared<KeystoneAuth>();
        keystone->set_account({tc.url, "u", "s", "", tc.region});
        c.set_authorization(keystone);
        c.ensure_authorization();
        EXPECT_EQ(c.authorized.load(), 1) << tc.url;
        EXPECT_EQ(keystone->storage_url(), tc.storage) << tc.region;
        EXPECT_EQ(keystone->token(), "KTOKEN");
        ASSERT_EQ(bodies.size(), 1u);
        // The identity host decides the form: there the secret goes as an API key, elsewhere as a
        // password together with a tenant name, which is sent even when empty.
        if (tc.rackspace) {
            EXPECT_EQ(bodies[0]["auth"]["RAX-KSKEY:apiKeyCredentials"]["apiKey"], "s");
        } else {
            EXPECT_EQ(bodies[0]["auth"]["passwordCredentials"]["password"], "s");
            EXPECT_EQ(bodies[0]["auth"]["tenantName"], "");
        }
    }
    Conn none;
    auto keystone = std::make_shared<KeystoneAuth>();
    keystone->set_account({"https://keystone.orvo.test/v2.0/tokens", "", "", "", "R9"});
    none.set_authorization(keystone);
    try {
        none.ensure_authorization();
        // Reached only if nothing was thrown; without it a wrongly accepted region would pass
        // unnoticed.
        ADD_FAILURE() << "no endpoint for R9, yet authorised";
    } catch (const std::runtime_error& e) {
        // The message has to name the region, so that a user can see which setting matched
        // nothing.
        EXPECT_NE(std::string(e.what()).find("R9"), std::string::npos);
    }
    // The reply did contain KTOKEN, so the token is kept only once an endpoint has been found for
    // it.
    EXPECT_EQ(keystone->token(), "");  // a later attempt asks again
    EXPECT_EQ(none.authorized.load(), 0);
}

TEST_F(AuthFakeTest, HubicFetchesSwiftCredentialsAndRetriesAfterAFailure) {
    std::atomic<int> credential_calls{0};
    fake->server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token": "HUBIC-AT", "expires_in": 3600})", "application/json");
    });
    fake->server.Get("/1.0/account/credentials", [&](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(req.get_header_value("Authorization"), "Bearer HUBIC-AT");
        // Only the first request for credentials fails, so the second `ensure_authorization` can
        // succeed.
        if (++credential_calls == 1) {
            res.status = 500;
            return;
        }
        res.set_content(R"({"token": "SWIFT-TOK", "endpoint": "https://swift.orvo.test/v1/AUTH_x"})",
                        "application/json");
    });
    start({"oauth.orvo.test", "api.hubic.com"});
    FakeUI ui;
    Conn c;
    auto hubic = std::make_shared<HubicAuth>();
    OAuthAuth::Client client;
    client.token_url = "https://oauth.orvo.test/token";
    // hubiC works in two steps, with an OAuth scheme inside it: a refresh gives HUBIC-AT, which
    // then fetches the Swift token and the storage address used from there on.
    hubic->oauth().set_client(client);
    hubic->oauth().set_tokens("", "RT", 0);
    c.set_authorization(hubic);
    c.ensure_authorization();
    // The failed credentials request is not thrown; it shows only in the connection staying
    // unauthorised, which leaves the next call to try again.
    EXPECT_EQ(c.authorized.load(), 0);
    c.ensure_authorization();
    EXPECT_EQ(c.authorized.load(), 1);
    EXPECT_EQ(hubic->token(), "SWIFT-TOK");
    EXPECT_EQ(hubic->storage_url(), "https://swift.orvo.test/v1/AUTH_x");
    EXPECT_EQ(c.auth_type(), HTTPConnection::AUTH_HUBIC);
    c.ensure_authorization();  // a Swift token in hand: no request
    // One call per attempt: the first failed, the second succeeded, and the third
    // `ensure_authorization` made none.
    EXPECT_EQ(credential_calls.load(), 2);
}

// What libcurl puts on the wire matches what was signed: the fake recomputes both signatures from the
// request it received (no default form Content-Type, no default port in Host).
TEST_F(AuthFakeTest, AwsSignaturesMatchWhatLibcurlSends) {
    std::vector<std::string> verdicts;
    // Rebuilds the signer's input purely from what arrived, so any difference between the headers
    // or URL that were signed and those libcurl sent shows as a different signature.
    auto check = [&](const httplib::Request& req, httplib::Response& res) {
        HeaderMap headers;
        const std::string auth = req.get_header_value("Authorization");
        std::string path = req.target.substr(0, req.target.find('?'));
        std::string url = "https://" + req.get_header_value("Host") + path;
        QueryMap query;
        // The map holds one value per name, which is enough because no request below repeats a
        // parameter.
        for (const auto& [k, v] : req.params) query[k] = v;
        std::string expected;
        if (auth.rfind("AWS4-", 0) == 0) {
            // Takes the list between "SignedHeaders=" (14 characters) and the next comma. Only the
            // headers named there go into the V4 signature; others that libcurl adds must not be
            // fed in.
            std::string signed_list = auth.substr(auth.find("SignedHeaders=") + 14);
            signed_list = signed_list.substr(0, signed_list.find(','));
            for (const auto& name : split(signed_list, ';')) headers[name] = req.get_header_value(name);
            AwsRequest r{req.method, url, &query, &headers, ""};
            std::string date = req.get_header_value("x-amz-date");
            // Zeroed first because `strptime` fills in only the fields it parses. `timegm` reads
            // them as UTC, as the "Z" says, so the result does not depend on the machine's time
            // zone or on when the check runs.
            std::tm tm{};
            strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm);
            std::time_t t = timegm(&tm);
            // These connections have no region set, so the signer is expected to fall back to
            // us-east-1.
            expected = aws_v4_authorization(r, t, "AKID", "SECRET", "us-east-1", "s3");
        } else {
            // For V2 the `x-amz` headers, the date and the content type are signed, and there is
            // no list in the request that names them, so they are picked out by rule.
            for (const auto& [k, v] : req.headers)
                if (to_lower(k).rfind("x-amz", 0) == 0) headers[k] = v;
            headers["Date"] = req.get_header_value("Date");
            AwsRequest r{req.method, "https://" + req.get_header_value("Host") + req.target, &query, &headers,
                         req.get_header_value("Content-Type")};
            expected = aws_v2_authorization(r, "AKID", "SECRET", "");
        }
        // A mismatch carries both signatures, so the failed comparison at the end shows what
        // differed.
        verdicts.push_back(expected == auth ? "ok" : "mismatch: " + auth + " vs " + expected);
        res.set_content("", "text/plain");
    };
    fake->server.Post(".*", check);
    fake->server.Put(".*", check);
    fake->server.Get(".*", check);
    fake->server.Delete(".*", check);
    start({"s3.orvo.test"});
    for (int32_t type : {HTTPConnection::AUTH_AWS_V2, HTTPConnection::AUTH_AWS_V4}) {
        Conn c;
        auto aws = std::make_shared<AwsAuth>(type);
        aws->set_keys("AKID", "SECRET");
        c.set_authorization(aws);
        // The explicit :443 is the default port and has to vanish from the Host line and the
        // signature alike. The space in "u 1" tests that the query is encoded the same way in
        // both.
        HTTPConnectionRequest post("https://s3.orvo.test:443/bucket/key", {{"uploadId", "u 1"}});
        post.method = "POST";
        post.body = "<x/>";
        c.run(post);
        HTTPConnectionRequest del("https://s3.orvo.test/bucket/key");
        del.method = "DELETE";
        c.run(del);
        // The path is already encoded; encoding its "%" again on one side only would break the
        // signature.
        HTTPConnectionRequest put("https://s3.orvo.test/bucket/a%20b",
                                  {{"partNumber", "2"}, {"uploadId", "U"}});
        put.method = "PUT";
        put.body = "data";
        put.content_type = "text/plain";
        c.run(put);
        // Both values hold a "/" and the prefix a space, characters that may be encoded
        // differently in a query than in a path.
        c.run(
            HTTPConnectionRequest("https://s3.orvo.test/bucket/", {{"prefix", "a b/"}, {"delimiter", "/"}}));
    }
    // Two signature types times four requests. The length is part of the comparison, so a request
    // that never arrived fails the test too.
    EXPECT_EQ(verdicts, std::vector<std::string>(8, "ok"));
}

// Tokens, passwords, signatures and codes never reach the log.
TEST_F(AuthFakeTest, SecretsStayOutOfTheLog) {
    // The refusal itself carries tokens, to cover the case where an error body is logged because
    // the request failed.
    fake->server.Post("/token", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content(
            R"({"error": "bad", "access_token": "LEAKED-TOKEN", "refresh_token": "LEAKED-REFRESH"})",
            "application/json");
    });
    fake->server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_content("denied", "text/plain");
    });
    start({"oauth.orvo.test", "s3.orvo.test"});
    char name[] = "/tmp/orvo-log-XXXXXX";
    ::close(::mkstemp(name));
    // Registers the logger before it is reconfigured by name below.
    el::Loggers::getLogger("http");
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToFile, "true");
    conf.setGlobally(el::ConfigurationType::Filename, name);
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureLogger("http", conf);
    {
        // A scope of its own, so both connections are gone, and whatever they log on closing is
        // written, before the file is read.
        Conn c;
        auto oauth = use_oauth(c, "https://oauth.orvo.test/token", "", "REFRESH-SECRET");
        OAuthAuth::Client client = oauth->client();
        client.client_secret = "CLIENT-SECRET";
        oauth->set_client(client);
        c.ensure_authorization();
        Conn s3;
        auto aws = std::make_shared<AwsAuth>(HTTPConnection::AUTH_AWS_V4);
        aws->set_keys("AKID", "AWS-SECRET");
        s3.set_authorization(aws);
        // The request is signed and then refused with 403, which exercises the logging of a failed
        // request that has a signature in its headers.
        s3.run(HTTPConnectionRequest("https://s3.orvo.test/b/k"));
    }
    // Lines still held in the logger's buffer would be missing from the file and so escape the
    // search.
    el::Loggers::flushAll();
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string log = ss.str();
    ::unlink(name);
    // An empty log would pass every check below without proving anything.
    EXPECT_FALSE(log.empty());
    for (const char* secret :
         {"LEAKED-TOKEN", "LEAKED-REFRESH", "CLIENT-SECRET", "REFRESH-SECRET", "AWS-SECRET", "Signature="})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
}

}  // namespace
}  // namespace orvo
