// Tests of the WebDAV backend's own rules: server and request URLs, the listing parser (prefixes, hrefs,
// times read as UTC whatever the local zone), listings that are refused (malformed XML, no multistatus
// root, hostile entries, huge and deeply nested bodies), paths that would leave the remote root (no request
// is sent), and that no transfer writes libcurl's verbose trace. Hostile replies come from a small canned
// HTTP server on loopback, since a real server will not send them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "common/helpers.h"
#include "common/http_date.h"
#include "connections/formats/listed_names.h"
#include "connections/registry.h"
#include "connections/webdav/webdav_test_support.h"

namespace orvo::test {
namespace {

// ---- URLs

TEST(WebDAVRegistry, DriveTypeWebdavMakesThePathBasedBackend) {
    BackendChoice choice = create_backend("webdav", nullptr);
    ASSERT_TRUE(choice.connection) << choice.error;
    auto* dav = dynamic_cast<WebDAVConnection*>(choice.connection.get());
    ASSERT_NE(dav, nullptr);
    EXPECT_EQ(dav->auth_type(), HTTPConnection::AUTH_ANY);
    EXPECT_EQ(dav->uses_ids.load(), 0);
    EXPECT_EQ(dav->root_id(), "0");
    EXPECT_EQ(dav->max_cache_filesize(), 10'000'000'000);
    EXPECT_EQ(dav->max_cache_size(), 10'000'000'000);
    EXPECT_EQ(dav->quota(), std::make_pair(int64_t{10'995'116'277'760}, int64_t{10'995'116'277'760}));
}

TEST(WebDAVUrls, ServerUrlFromSettings) {
    struct Case {
        const char* host;
        const char* remote;
        bool has_remote;
        const char* want;
    };
    const Case cases[] = {
        {"dav.example.com/", "", false, "https://dav.example.com"},
        {"http://127.0.0.1:8080", "/files/", true, "http://127.0.0.1:8080/files"},
        {"dav.example.com", "/files/", true, "https://dav.example.com/files"},
        {"https://user:secret@dav.example.com/", "", false, "https://dav.example.com"},
        {"http://h", "/My Files/ä", true, "http://h/My%20Files/%C3%A4"},
        {"http://h", "/a/../..", true, ""},  // above the server's root: refused
        {"http://h/base", "/", true, "http://h/base"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebDAVConnection::build_server_url(c.host, c.remote, c.has_remote), c.want) << c.host;
}

TEST(WebDAVUrls, RequestUrlsStayInsideTheRoot) {
    WebDAVConnection c;
    c.set_settings({{"host", "http://127.0.0.1:1"}, {"remotePath", "/root"}});
    c.finish_setup();
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"/A B/c#d", "http://127.0.0.1:1/root/A%20B/c%23d"},
        {"/", "http://127.0.0.1:1/root"},
        {"", "http://127.0.0.1:1/root"},
        {"//a//b/", "http://127.0.0.1:1/root/a/b"},
        {"/x%2F..", "http://127.0.0.1:1/root/x%252F.."},
        {"/a/../b", ""},
        {"/..", ""},
        {"/a/./b", ""},
        {"/a\\..\\..\\b", ""},
        {"/a", "http://127.0.0.1:1/root/a"},
    };
    for (const auto& c2 : cases) EXPECT_EQ(c.url_for(c2.path), c2.want) << c2.path;
    EXPECT_EQ(c.url_for(std::string("/a\0b", 4)), "");
}

// ---- the listing parser

const char* const kFolder = "http://127.0.0.1:1/files/docs/";

std::string multistatus(const std::string& responses, const std::string& decl = "xmlns:D=\"DAV:\"") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus " + decl + ">" + responses +
           "</D:multistatus>";
}

std::string response(const std::string& href, bool dir, const std::string& len = "",
                     const std::string& modified = "") {
    std::string props = dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
    if (!len.empty()) props += "<D:getcontentlength>" + len + "</D:getcontentlength>";
    if (!modified.empty()) props += "<D:getlastmodified>" + modified + "</D:getlastmodified>";
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
           "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

TEST(WebDAVListing, PrefixesSelfEntryAndNames) {
    const std::string prefixed = multistatus(
        response("/files/docs/", true) + response("/files/docs/My%20File.txt", false, "12") +
            "<D:response><D:href>http://127.0.0.1:1/files/docs/sub/</D:href><D:propstat><D:prop>"
            "<lp1:resourcetype><D:collection/></lp1:resourcetype></D:prop></D:propstat></D:response>",
        "xmlns:ns0=\"urn:other\" xmlns:D=\"DAV:\" xmlns:lp1=\"DAV:\"");
    const std::string plain =
        "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\">"
        "<response><href>/files/docs</href><propstat><prop><resourcetype><collection/></resourcetype>"
        "</prop></propstat></response>"
        "<response><href>/files/docs/My%20File.txt</href><propstat><prop><resourcetype/>"
        "<getcontentlength>12</getcontentlength></prop></propstat></response>"
        "<response><href>sub/</href><propstat><prop><resourcetype><collection/></resourcetype></prop>"
        "</propstat></response></multistatus>";
    for (const std::string& body : {prefixed, plain}) {
        std::string why;
        auto entries = WebDAVConnection::parse_listing(body, kFolder, 1000, &why);
        ASSERT_TRUE(entries) << why;
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_EQ((*entries)[0].name, "My File.txt");
        EXPECT_EQ((*entries)[0].size, 12);
        EXPECT_EQ((*entries)[0].isdir, 0);
        EXPECT_EQ((*entries)[0].permissions, 0755);
        EXPECT_EQ((*entries)[0].mtime, 1000) << "no getlastmodified: the listing's time";
        EXPECT_EQ((*entries)[1].name, "sub");
        EXPECT_EQ((*entries)[1].isdir, 1);
    }
}

// Sets TZ for the scope (times must not depend on it).
class ZoneScope {
  public:
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_ = false;
    std::string old_;
};

TEST(WebDAVListing, TimesAreUtcInAnyZone) {
    struct Case {
        const char* text;
        int64_t want;
    };
    const Case cases[] = {
        {"Wed, 01 Jan 2020 00:00:00 GMT", 1577836800},
        {"Mon, 01 Jul 2019 12:00:00 GMT", 1561982400},  // summer: daylight saving in both zones
        {"Sun, 29 Mar 2026 01:30:00 GMT", 1774747800},  // inside the European spring-forward gap
        {"Sun, 02 Nov 2025 06:30:00 GMT", 1762065000},  // inside the American fall-back hour
    };
    for (const char* zone :
         {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "America/New_York"}) {
        ZoneScope tz(zone);
        for (const auto& c : cases) {
            EXPECT_EQ(parse_http_date(c.text).value_or(-1), c.want) << zone << " " << c.text;
            auto entries = WebDAVConnection::parse_listing(
                multistatus(response("/files/docs/f", false, "1", c.text)), kFolder, 5);
            ASSERT_TRUE(entries && entries->size() == 1);
            EXPECT_EQ((*entries)[0].mtime, c.want) << zone;
        }
    }
    for (const char* bad : {"", "yesterday", "Wed, 32 Jan 2020 00:00:00 GMT", "Wed, 01 Foo 2020 00:00:00 GMT",
                            "Wed, 01 Jan 2020 00:00:00 CET", "Wed, 01 Jan 2020 25:00:00 GMT"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;
}

TEST(WebDAVListing, RefusedBodies) {
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<D:x>";
    for (int i = 0; i < 300; ++i) deep += "</D:x>";
    const std::string ok_entry = response("/files/docs/good.txt", false, "1");
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"empty body", ""},
        {"not XML", "this is not xml"},
        {"cut off", multistatus(ok_entry).substr(0, 120)},
        {"no multistatus root", "<?xml version=\"1.0\"?><html><body>login</body></html>"},
        {"entry elsewhere", multistatus(ok_entry + response("/etc/passwd", false, "1"))},
        {"entry in a subfolder", multistatus(ok_entry + response("/files/docs/sub/x", false, "1"))},
        {"parent folder", multistatus(ok_entry + response("/files/", true))},
        {"no href", multistatus(ok_entry + "<D:response><D:propstat/></D:response>")},
        {"listed twice", multistatus(ok_entry + ok_entry)},
        {"deeply nested", multistatus(ok_entry + deep)},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(WebDAVConnection::parse_listing(c.body, kFolder, 5, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    // A child whose name cannot be a file name here is listed as named; the drive leaves it out.
    const std::vector<std::pair<std::string, std::string>> odd = {
        {"..", multistatus(ok_entry + response("/files/docs/..", true))},
        {"..", multistatus(ok_entry + response("/files/docs/%2e%2e/", true))},
        {"a/b", multistatus(ok_entry + response("/files/docs/a%2Fb", false, "1"))},
        {std::string("a\0b", 3), multistatus(ok_entry + response("/files/docs/a%00b", false, "1"))},
    };
    for (const auto& [name, body] : odd) {
        auto listed = WebDAVConnection::parse_listing(body, kFolder, 5);
        ASSERT_TRUE(listed) << name;
        ASSERT_EQ(listed->size(), 2u) << name;
        EXPECT_EQ(listed->at(0).name, "good.txt");
        EXPECT_EQ(listed->at(1).name, name);
        EXPECT_EQ(leave_out_unshowable("/docs", *listed), 1u) << name;
    }
    // An empty multistatus is an empty folder.
    auto empty = WebDAVConnection::parse_listing(multistatus(response("/files/docs/", true)), kFolder, 5);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// ---- a canned HTTP server for replies no real server sends

class CannedServer {
  public:
    using Reply = std::function<std::pair<int, std::string>(const std::string& head)>;
    explicit CannedServer(Reply reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    int port = 0;

  private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string in;
            char buf[65536];
            size_t head_end = std::string::npos;
            while (head_end == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                head_end = in.find("\r\n\r\n");
            }
            if (head_end != std::string::npos) {
                const std::string head = in.substr(0, head_end);
                {
                    std::lock_guard lock(mutex_);
                    heads_.push_back(head);
                }
                // Reads a body that announced itself (up to a short quiet time).
                if (to_lower(head).find("content-length:") != std::string::npos ||
                    to_lower(head).find("chunked") != std::string::npos) {
                    timeval tv{0, 200000};
                    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                    while (::recv(c, buf, sizeof buf, 0) > 0) {
                    }
                }
                auto [status, body] = reply_(head);
                std::string out = "HTTP/1.1 " + std::to_string(status) +
                                  " X\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
                size_t done = 0;
                while (done < out.size()) {
                    ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            }
            ::close(c);
        }
    }
    Reply reply_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;  // guards heads_
    std::vector<std::string> heads_;
};

std::unique_ptr<WebDAVConnection> canned_connection(const CannedServer& s) {
    return dav_connection({{"host", s.url()}, {"remotePath", "/root"}, {"username", "u"}, {"password", "p"}});
}

TEST(WebDAVListing, RefusedRepliesFailTheListing) {
    std::string huge = multistatus(response("/root/x", false, "1") + std::string(3 << 20, ' '));
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"malformed", "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>", 207},
        {"no multistatus", "<?xml version=\"1.0\"?><error/>", 207},
        {"html page", "<html><body>hello</body></html>", 200},
        {"huge body", huge, 207},
    };
    for (const auto& c : cases) {
        CannedServer server([&](const std::string&) { return std::make_pair(c.status, c.body); });
        auto conn = canned_connection(server);
        conn->max_listing_bytes = 1 << 20;
        std::vector<RepoObject> out;
        ConnectionResult r = conn->listdir("", "", out);
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

// A large folder's reply is read from disk and handed over a page at a time, only once every entry has been
// checked: a name listed twice at the very end refuses the listing before any page goes.
TEST(WebDAVListing, ALargeFolderIsHandedOverAPageAtATimeOnceChecked) {
    std::string entries = response("/root/", true);
    for (int i = 0; i < 2'500; ++i) entries += response("/root/f" + std::to_string(i), false, "1");
    const std::string good = multistatus(entries);
    const std::string twice = multistatus(entries + response("/root/f3", false, "1"));
    const std::string* body = &good;
    CannedServer server([&](const std::string&) { return std::make_pair(207, *body); });
    auto conn = canned_connection(server);
    std::vector<size_t> pages;
    std::set<std::string> names;
    ASSERT_TRUE(conn->listdir_pages("", "",
                                    [&](std::vector<RepoObject>& page) {
                                        pages.push_back(page.size());
                                        for (const auto& e : page) names.insert(e.name);
                                        return true;
                                    })
                    .ok());
    EXPECT_EQ(pages, (std::vector<size_t>{1'000, 1'000, 500}));
    EXPECT_EQ(names.size(), 2'500u);
    int calls = 0;
    EXPECT_EQ(conn->listdir_pages("", "", [&](std::vector<RepoObject>&) { return ++calls < 2; }).code,
              ConnectionResult::CANCELLED);
    EXPECT_EQ(calls, 2);
    body = &twice;
    calls = 0;
    EXPECT_FALSE(conn->listdir_pages("", "", [&](std::vector<RepoObject>&) { return ++calls > 0; }).ok());
    EXPECT_EQ(calls, 0);
}

TEST(WebDAVRoot, NoRequestLeavesTheRemoteRoot) {
    CannedServer server([](const std::string& head) {
        if (starts_with(head, "MOVE")) return std::make_pair(400, std::string());
        return std::make_pair(201, std::string());
    });
    auto conn = canned_connection(server);
    TestContent content("data");
    std::atomic<bool> cancel{false};
    std::vector<RepoObject> out;
    std::string got;
    // Paths that would leave the root, and the root itself for deletions: nothing is sent.
    EXPECT_FALSE(conn->listdir("/../other", "", out).ok());
    EXPECT_FALSE(conn->upload("/a/../../b", "", "", content.file, &cancel).ok());
    EXPECT_FALSE(conn->mkdir("..", "/", 0).ok());
    EXPECT_FALSE(conn->mkdir("x", "/..", 0).ok());
    EXPECT_FALSE(conn->rename("/a", "", "", "/../a", "", false).ok());
    EXPECT_FALSE(conn->remove("/", "", true).ok());
    EXPECT_FALSE(conn->remove("", "", true).ok());
    EXPECT_FALSE(read_range(*conn, "/../../etc/passwd", 0, 10, 10, got).ok());
    conn->close("/../../etc/passwd");
    EXPECT_TRUE(server.heads().empty()) << server.heads().front();

    // A MOVE that fails is tried once more with a server-relative destination: both inside the root.
    EXPECT_FALSE(conn->rename("/a b", "", "", "/c d", "", false).ok());
    std::vector<std::string> heads;
    for (const auto& h : server.heads()) {
        EXPECT_NE(h.find(" /root/"), std::string::npos) << h;
        if (starts_with(h, "MOVE")) heads.push_back(h);
    }
    ASSERT_EQ(heads.size(), 2u);
    for (const auto& h : heads) {
        EXPECT_TRUE(starts_with(h, "MOVE /root/a%20b HTTP/1.1")) << h;
        EXPECT_NE(h.find("Overwrite: F"), std::string::npos) << h;
    }
    EXPECT_NE(heads[0].find("Destination: " + server.url() + "/root/c%20d\r\n"), std::string::npos)
        << heads[0];
    EXPECT_NE(heads[1].find("Destination: /root/c%20d\r\n"), std::string::npos) << heads[1];
    EXPECT_TRUE(wait_for_transfers());
}

// A conditional deletion or replacement the server refuses (412) is judged by one look at what the server
// holds: a look that fails says nothing, and the change is tried again later, never dropped or kept aside.
TEST(WebDAVConditional, TheLookAfterARefusalDecides) {
    const std::string file =
        "<D:response><D:href>/root/f</D:href><D:propstat><D:prop><D:resourcetype/>"
        "<D:getcontentlength>4</D:getcontentlength><D:getetag>TAG</D:getetag></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    auto held = [&](const std::string& tag) {
        std::string r = file;
        return std::make_pair(207, multistatus(r.replace(r.find("TAG"), 3, tag)));
    };
    struct Case {
        const char* what;
        std::pair<int, std::string> look;
        ConnectionResult::ResultCode want;  // of the deletion and of the replacement
    };
    const Case cases[] = {
        {"the look fails", {503, ""}, ConnectionResult::SERVER_ERROR},
        {"another version", held("\"2\""), ConnectionResult::CHANGED_ON_SERVER},
        {"gone", {404, ""}, ConnectionResult::NOT_FOUND},
        {"the same version, tagged weakly", held("W/\"1\""), ConnectionResult::SUCCESS},
    };
    for (const auto& c : cases) {
        CannedServer server([&](const std::string& head) {
            if (starts_with(head, "PROPFIND")) return c.look;
            if (head.find("If-Match") != std::string::npos) return std::make_pair(412, std::string());
            return std::make_pair(204, std::string());
        });
        auto conn = canned_connection(server);
        RepoObject base;
        base.etag = "\"1\"";
        EXPECT_EQ(conn->remove_unchanged("/f", base).code, c.want) << c.what;
        TestContent content("data");
        std::atomic<bool> cancel{false};
        EXPECT_EQ(conn->upload_replacing("/f", base, "", content.file, &cancel).code, c.want) << c.what;
        EXPECT_TRUE(wait_for_transfers());
    }
}

// Captures what the process writes to standard error for the scope.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    std::string finish() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fclose(file_);
        return out;
    }

  private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

TEST(WebDAVRoot, NoVerboseTraceOfCredentials) {
    CannedServer server([](const std::string& head) {
        if (starts_with(head, "PROPFIND")) return std::make_pair(207, multistatus(""));
        return std::make_pair(201, std::string());
    });
    auto conn = canned_connection(server);
    auto login = conn->auth_as<HttpLogin>();
    conn->set_authorization(
        std::make_shared<HttpLogin>(HTTPConnection::AUTH_BASIC, login->user(), login->password()));
    TestContent content(std::string(100000, 'x'));
    std::atomic<bool> cancel{false};
    std::vector<RepoObject> out;
    StderrCapture capture;
    const bool uploaded = conn->upload("/f.bin", "", "", content.file, &cancel).ok();
    const bool listed = conn->listdir("", "", out).ok();
    const std::string err = capture.finish();
    EXPECT_TRUE(uploaded && listed);
    ASSERT_FALSE(server.heads().empty());
    EXPECT_NE(server.heads()[0].find("Authorization: Basic dTpw"), std::string::npos)
        << "credentials were sent";
    EXPECT_EQ(err.find("Authorization"), std::string::npos) << err;
    EXPECT_EQ(err.find("dTpw"), std::string::npos) << err;
    EXPECT_EQ(err.find("> PUT"), std::string::npos) << err;
}

// ---- against the real server: the DAV prefixes of Apache and a ranged read of a file that changes

TEST(WebDAVApache, RangedReadOfUnicodePath) {
    ASSERT_TRUE(kApache.unavailable().empty()) << kApache.unavailable();
    const std::string root = "webdav-unit-" + std::to_string(getpid());
    auto conn = dav_drive(kApache, root);
    ASSERT_TRUE(conn);
    const std::string bytes = pattern(2'500'000);
    ASSERT_TRUE(put_file(*conn, "/Ä ö#1.bin", bytes).ok());
    std::string got;
    ASSERT_TRUE(read_range(*conn, "/Ä ö#1.bin", 1'048'570, 20, bytes.size(), got).ok());
    EXPECT_EQ(got, bytes.substr(1'048'570, 20));
    conn->close("/Ä ö#1.bin");
    EXPECT_TRUE(wait_for_transfers());
    dav_drop(kApache, root);
}

// A refused request carries the server's status and message, so the log and the UI can say why (a 404 and
// a 409 are told apart).
TEST(WebDAVApache, FailuresCarryTheStatusAndTheServerMessage) {
    ASSERT_TRUE(kApache.unavailable().empty()) << kApache.unavailable();
    const std::string root = "webdav-fail-" + std::to_string(getpid());
    auto conn = dav_drive(kApache, root);
    ASSERT_TRUE(conn);
    const ConnectionResult missing = conn->remove("/none.txt", "", false);
    EXPECT_EQ(missing.code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(missing.http_status, 404);
    EXPECT_FALSE(missing.message.empty()) << missing.describe();
    const ConnectionResult parent = conn->mkdir("x", "/no/such", 0);
    EXPECT_EQ(parent.code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(parent.http_status, 409);
    dav_drop(kApache, root);
}

}  // namespace
}  // namespace orvo::test
