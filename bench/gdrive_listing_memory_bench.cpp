// Peak memory of one huge Google Drive folder listing, run by hand:
//   gdrive_listing_memory_bench [entries] [pages|whole] [directory]
// with ORVO_TEST_CERT, ORVO_TEST_KEY and ORVO_TEST_CA naming the loopback test certificate, its key and its
// CA (tests/servers/apache.start.sh makes them; its servers.env names them). A loopback HTTPS server stands
// for www.googleapis.com (token endpoint, the root's id, folder listings of 1,000 items a page, made as they
// are asked for) with a folder of that many items (default 1,000,000; every hundredth name held by a second,
// older item). "pages" (the default) applies the listing page by page as it comes, as a pull does; "whole"
// lists the folder whole first and then applies it. Prints the peak resident size before and after, the
// peak growth per entry, and the heap in use once the listing is applied (the rows the database keeps in
// memory). The directory (default a new one under /tmp) holds the database.
#include <httplib.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "connections/formats/listing_bounds.h"
#include "connections/gdrive/gdrive_connection.h"
#include "connections/registry.h"
#include "core/database/files_db.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Item i of the folder: every hundredth name also belongs to the item after it (an older copy).
nlohmann::json item(long i) {
    const long n = i % 100 == 1 ? i - 1 : i;
    char name[64];
    std::snprintf(name, sizeof name, "folder-entry-%09ld.dat", n);
    return {{"kind", "drive#file"},
            {"id", "1" + std::to_string(1'000'000'000 + i) + "AbCdEfGhIjKlMnOpQ"},
            {"name", name},
            {"mimeType", "application/octet-stream"},
            {"parents", {"0AFolder"}},
            {"modifiedTime", i % 100 == 1 ? "2023-01-02T03:04:05.000Z" : "2024-01-02T03:04:05.000Z"},
            {"size", "12345"},
            {"webViewLink", "https://drive.google.com/file/d/x/view"}};
}

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const bool whole = argc > 2 && std::string(argv[2]) == "whole";
    std::string dir = argc > 3 ? argv[3] : "";
    if (env("ORVO_TEST_CERT").empty() || env("ORVO_TEST_KEY").empty() || env("ORVO_TEST_CA").empty()) {
        std::fprintf(stderr, "set ORVO_TEST_CERT, ORVO_TEST_KEY and ORVO_TEST_CA\n");
        return 2;
    }
    if (dir.empty()) {
        char tmpl[] = "/tmp/orvo-gdrive-bench.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    init_logging(LogOutput::warnings_only);

    httplib::SSLServer server(env("ORVO_TEST_CERT").c_str(), env("ORVO_TEST_KEY").c_str());
    server.Post("/oauth2/v4/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"a","expires_in":3600,"token_type":"Bearer"})",
                        "application/json");
    });
    server.Get("/drive/v3/files/root", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"id":"0ARoot"})", "application/json");
    });
    server.Get("/drive/v3/files", [total](const httplib::Request& req, httplib::Response& res) {
        const std::string token = req.get_param_value("pageToken");
        const long first = token.empty() ? 0 : std::atol(token.c_str());
        const long end = std::min(total, first + 1000);
        nlohmann::json files = nlohmann::json::array();
        for (long i = first; i < end; ++i) files.push_back(item(i));
        nlohmann::json reply = {{"kind", "drive#fileList"}, {"files", std::move(files)}};
        if (end < total) reply["nextPageToken"] = std::to_string(end);
        res.set_content(reply.dump(), "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    set_http_test_routing(
        {{std::string("www.googleapis.com:443:127.0.0.1:") + std::to_string(port)}, env("ORVO_TEST_CA")});

    GDriveConnection drive;
    apply_preset(drive, *find_drive_preset("gdrive"));
    drive.set_settings({{"type", "gdrive"}, {"username", "me@example.com"}, {"password", "refresh"}});
    drive.proxy_asked = 1;
    drive.finish_setup();
    drive.ensure_authorization();

    FilesDBOptions o;
    o.start_monitor = false;
    auto db =
        std::make_unique<FilesDB>(dir, dir + "/", "/mnt", nullptr, std::map<std::string, std::string>{}, o);
    const long start = peak_kib();
    const size_t heap_start = mallinfo2().uordblks;

    auto t0 = Clock::now();
    ConnectionResult r;
    size_t entries = 0;
    {
        ListingScope bounds("/F");
        FilesDB::ListingStamp stamp(*db);
        FilesDB::PagedListing applied(*db, "/F", stamp.value());
        if (whole) {
            std::vector<RepoObject> all;
            r = drive.listdir("/F", "0AFolder", all);
            if (r.ok() && applied.add(all)) applied.finish();
        } else {
            r = drive.listdir_pages("/F", "0AFolder",
                                    [&](std::vector<RepoObject>& page) { return applied.add(page); });
            if (r.ok()) applied.finish();
        }
        entries = applied.entries();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok()) {
        std::fprintf(stderr, "listing failed: %s\n", r.describe().c_str());
        return 1;
    }
    const long peak = peak_kib();
    const size_t heap = mallinfo2().uordblks;
    server.stop();
    serving.join();
    const double n = static_cast<double>(total);
    std::printf("items %ld, entries applied %zu, %s\n", total, entries, whole ? "listed whole" : "by pages");
    std::printf("start    peak %8ld KiB\n", start);
    std::printf("applied  peak %8ld KiB  (+%.0f bytes/entry over start, %.1f s)\n", peak,
                (peak - start) * 1024.0 / n, seconds);
    std::printf("  heap in use after: +%.0f bytes/entry (the rows held in memory)\n",
                static_cast<double>(heap - heap_start) / n);
    std::filesystem::remove_all(dir);
    return 0;
}
