// Peak memory of one huge folder listing, run by hand:
//   listing_memory_bench [entries] [directory] [s3|onedrive|quillstore|webdav]
// A loopback endpoint (plain HTTP) serves a folder of that many entries (default 1,000,000) in pages of
// 1,000: an S3 bucket listing (XML, the default) or a OneDrive folder's children (JSON, "@odata.nextLink"
// paging, items as the service describes files); or, for Quillstore, the whole folder in one JSON reply
// (sent as it is made, so that the endpoint itself holds little of it; the backend keeps it in a temporary
// file in $TMPDIR and reads it from there); or, for WebDAV, the folder's one PROPFIND reply (a multistatus,
// sent in chunks as it is made by a small server of its own: the HTTP library serves no PROPFIND). The
// backend lists it inside the listing bounds the daemon uses
// and each page is applied to a new metadata database as it comes, as a pull does; then the same listing
// is pulled again into the filled database (the refresh of a known folder, with its sweep of vanished rows).
// Prints the peak resident size after each step, the peak growth per entry, and the heap in use once the
// listing is applied (the rows the database keeps in memory). The directory (default a new one under /tmp)
// holds the database.
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/helpers.h"
#include "common/log.h"
#include "connections/auth/authorization.h"
#include "connections/formats/listing_bounds.h"
#include "connections/onedrive/onedrive_connection.h"
#include "connections/quillstore/quillstore_connection.h"
#include "connections/s3/s3_connection.h"
#include "connections/webdav/webdav_connection.h"
#include "core/database/files_db.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

// Peak resident size of the process so far, in KiB.
long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::string key_of(long i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "folder-entry-%09ld.dat", i);
    return buf;
}

// One page of keys after the marker (the keys sort by their number).
std::string page_after(const std::string& marker, long total, long per_page) {
    long first = 0;
    if (!marker.empty()) first = std::atol(marker.c_str() + 13) + 1;
    const long end = std::min(total, first + per_page);
    std::string b = "<?xml version=\"1.0\"?><ListBucketResult>";
    for (long i = first; i < end; ++i)
        b += "<Contents><Key>" + key_of(i) +
             "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><Size>12345</Size></Contents>";
    b += std::string("<IsTruncated>") + (end < total ? "true" : "false") + "</IsTruncated>";
    if (end < total) b += "<NextMarker>" + key_of(end - 1) + "</NextMarker>";
    return b + "</ListBucketResult>";
}

constexpr long kPerPage = 1000;

// One page of a OneDrive folder's children from the offset in "$skiptoken", with the link to the next.
std::string children_page(const std::string& base, const std::string& skip, long total) {
    const long first = skip.empty() ? 0 : std::atol(skip.c_str());
    const long end = std::min(total, first + kPerPage);
    std::string b = "{\"value\":[";
    for (long i = first; i < end; ++i) {
        if (i > first) b += ',';
        b += "{\"id\":\"ITEM" + std::to_string(i) + "\",\"name\":\"" + key_of(i) +
             "\",\"size\":12345,\"lastModifiedDateTime\":\"2024-01-02T03:04:05Z\",\"file\":{\"mimeType\":"
             "\"application/octet-stream\"},\"parentReference\":{\"driveId\":\"drv1\",\"id\":\"BIG\"}}";
    }
    b += "]";
    if (end < total) b += ",\"@odata.nextLink\":\"" + base + "?$skiptoken=" + std::to_string(end) + "\"";
    return b + "}";
}

// Entries [first, end) of a Quillstore folder's one reply, as the array's elements.
std::string quillstore_items(long first, long end) {
    std::string b;
    for (long i = first; i < end; ++i) {
        if (i > 0) b += ',';
        b += "{\"name\":\"" + key_of(i) + "\",\"id\":" + std::to_string(1000 + i) +
             ",\"parent_id\":7,\"folder\":false,\"size\":12345,\"mtime\":1704164645}";
    }
    return b;
}

// Entries [first, end) of a WebDAV folder's multistatus, as its responses.
std::string dav_responses(long first, long end) {
    std::string b;
    for (long i = first; i < end; ++i)
        b += "<D:response><D:href>/big/" + key_of(i) +
             "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>12345</D:getcontentlength>"
             "<D:getlastmodified>Tue, 02 Jan 2024 03:04:05 GMT</D:getlastmodified><D:getetag>\"e" +
             std::to_string(i) +
             "\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
             "</D:response>";
    return b;
}

bool send_all(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Answers the request of each connection with the folder's multistatus, chunk by chunk, and closes it.
class DavFolderServer {
  public:
    explicit DavFolderServer(long total) : total_(total) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DavFolderServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            for (;;) {
                const size_t end = head.find("\r\n\r\n");
                if (end != std::string::npos) {
                    answer(c);
                    break;
                }
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            ::close(c);
        }
    }
    bool answer(int c) const {
        auto chunk = [c](const std::string& bytes) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            return send_all(c, size + bytes + "\r\n");
        };
        if (!send_all(c,
                      "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml; charset=utf-8\r\n"
                      "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return false;
        if (!chunk(
                "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
                "<D:href>/big/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
                "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"))
            return false;
        for (long first = 0; first < total_; first += kPerPage)
            if (!chunk(dav_responses(first, std::min(total_, first + kPerPage)))) return false;
        return chunk("</D:multistatus>") && send_all(c, "0\r\n\r\n");
    }

    long total_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The backend of the service named, on the loopback endpoint.
std::unique_ptr<Connection> connection_for(const std::string& service, int port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    if (service == "onedrive") {
        auto c = std::make_unique<OneDriveConnection>();
        c->set_settings({{"type", "onedrive"}, {"username", "me@example.com"}, {"password", "RT"}});
        c->finish_setup();
        c->api_base = origin + "/v1.0";
        c->proxy_asked = 1;
        c->auth_as<OAuthAuth>()->set_tokens("AT", "RT", now_seconds() + 86400);
        return c;
    }
    if (service == "webdav") {
        auto c = std::make_unique<WebDAVConnection>();
        c->set_settings({{"type", "webdav"}, {"host", origin}, {"username", "u"}, {"password", "p"}});
        c->finish_setup();
        return c;
    }
    if (service == "quillstore") {
        auto c = std::make_unique<QuillstoreConnection>();
        c->set_settings(
            {{"type", "quillstore"}, {"username", "me@example.com"}, {"password", "RT"}, {"host", origin}});
        c->finish_setup();
        c->auth_as<OAuthAuth>()->set_tokens("AT", "RT", now_seconds() + 86400);
        return c;
    }
    auto c = std::make_unique<S3Connection>();
    c->set_settings({{"host", origin}, {"username", "AK"}, {"password", "SK"}});
    c->finish_setup();
    c->ensure_authorization();
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    std::string dir = argc > 2 ? argv[2] : "";
    const std::string service = argc > 3 ? argv[3] : "s3";
    if (service != "s3" && service != "onedrive" && service != "quillstore" && service != "webdav") {
        std::fprintf(stderr, "the service is s3, onedrive, quillstore or webdav, not %s\n", service.c_str());
        return 2;
    }
    if (dir.empty()) {
        char tmpl[] = "/tmp/orvo-listing-bench.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    init_logging(LogOutput::warnings_only);

    httplib::Server server;
    int port = 0;
    server.Get(R"(/([^/]+))", [total](const httplib::Request& req, httplib::Response& res) {
        res.set_content(page_after(req.get_param_value("marker"), total, kPerPage), "application/xml");
    });
    server.Get(R"(/v1\.0/drives/drv1/items/BIG/children)", [total, &port](const httplib::Request& req,
                                                                          httplib::Response& res) {
        const std::string base =
            "http://127.0.0.1:" + std::to_string(port) + "/v1.0/drives/drv1/items/BIG/children";
        res.set_content(children_page(base, req.get_param_value("$skiptoken"), total), "application/json");
    });
    server.Get(R"(/api/v2/files/big)", [total](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [total](size_t, httplib::DataSink& sink) {
            std::string head = "{\"contents\":[";
            sink.write(head.data(), head.size());
            for (long first = 0; first < total; first += kPerPage) {
                const std::string items = quillstore_items(first, std::min(total, first + kPerPage));
                if (!sink.write(items.data(), items.size())) return false;
            }
            const std::string tail = "]}";
            sink.write(tail.data(), tail.size());
            sink.done();
            return true;
        });
    });
    port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::optional<DavFolderServer> dav;
    if (service == "webdav") dav.emplace(total);
    std::unique_ptr<Connection> conn = connection_for(service, dav ? dav->port() : port);
    const std::string folder = service == "s3" ? "/bucket" : "/big";  // Quillstore: "/big" by path
    const std::string folder_id = service == "s3" ? "" : "BIG|drv1";

    FilesDBOptions o;
    o.start_monitor = false;
    auto db =
        std::make_unique<FilesDB>(dir, dir + "/", "/mnt", nullptr, std::map<std::string, std::string>{}, o);
    const long start = peak_kib();
    const size_t heap_start = mallinfo2().uordblks;

    // One pull: pages go into the database as they come.
    auto pull = [&]() -> bool {
        ListingScope bounds(folder);
        FilesDB::ListingStamp stamp(*db);
        FilesDB::PagedListing applied(*db, folder, stamp.value());
        ConnectionResult r = conn->listdir_pages(
            folder, folder_id, [&](std::vector<RepoObject>& page) { return applied.add(page); });
        if (!r.ok()) {
            std::fprintf(stderr, "listing failed: %s\n", r.describe().c_str());
            return false;
        }
        applied.finish();
        db->take_new_versions();
        return true;
    };
    auto t0 = Clock::now();
    if (!pull()) return 1;
    const double first_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long first = peak_kib();
    const size_t heap_first = mallinfo2().uordblks;
    t0 = Clock::now();
    if (!pull()) return 1;
    const double again_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long again = peak_kib();

    server.stop();
    serving.join();
    const double n = static_cast<double>(total);
    std::printf("entries %ld (%s)\n", total, service.c_str());
    std::printf("start                 peak %8ld KiB\n", start);
    std::printf("pulled into new db    peak %8ld KiB  (+%.0f bytes/entry over start, %.1f s)\n", first,
                (first - start) * 1024.0 / n, first_s);
    std::printf("  heap in use after: +%.0f bytes/entry (the rows held in memory)\n",
                static_cast<double>(heap_first - heap_start) / n);
    std::printf("pulled again          peak %8ld KiB  (+%.0f bytes/entry over start, %.1f s)\n", again,
                (again - start) * 1024.0 / n, again_s);
    std::filesystem::remove_all(dir);
    return 0;
}
