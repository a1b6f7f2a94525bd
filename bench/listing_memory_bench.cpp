// Peak memory of one huge folder listing, run by hand:
//   listing_memory_bench [entries] [directory]
// A loopback S3 endpoint (plain HTTP) serves a bucket of that many keys (default 1,000,000) in pages of
// 1,000; the S3 backend lists it inside the listing bounds the daemon uses, and the listing is applied to a
// new metadata database as a pull does. Prints the peak resident size after each step and the peak growth
// per entry. The directory (default a new one under /tmp) holds the database.
#include <httplib.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "connections/listing_bounds.h"
#include "connections/s3_connection.h"
#include "files_db.h"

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

}  // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    std::string dir = argc > 2 ? argv[2] : "";
    if (dir.empty()) {
        char tmpl[] = "/tmp/orvo-listing-bench.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    init_logging(LogOutput::warnings_only);

    httplib::Server server;
    server.Get(R"(/([^/]+))", [total](const httplib::Request& req, httplib::Response& res) {
        res.set_content(page_after(req.get_param_value("marker"), total, 1000), "application/xml");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    S3Connection s3;
    s3.set_settings(
        {{"host", "http://127.0.0.1:" + std::to_string(port)}, {"username", "AK"}, {"password", "SK"}});
    s3.finish_setup();
    s3.ensure_authorization();

    const long start = peak_kib();
    auto t0 = Clock::now();
    std::vector<RepoObject> entries;
    {
        ListingScope bounds("/bucket");
        ConnectionResult r = s3.listdir("/bucket", "", entries);
        if (!r.ok()) {
            std::fprintf(stderr, "listing failed: %s\n", r.describe().c_str());
            return 1;
        }
    }
    const double list_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long listed = peak_kib();

    FilesDBOptions o;
    o.start_monitor = false;
    auto db =
        std::make_unique<FilesDB>(dir, dir + "/", "/mnt", nullptr, std::map<std::string, std::string>{}, o);
    t0 = Clock::now();
    db->put_listing("/bucket", std::move(entries));
    const double apply_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const long applied = peak_kib();

    server.stop();
    serving.join();
    const double n = static_cast<double>(total);
    std::printf("entries %ld\n", total);
    std::printf("start          peak %8ld KiB\n", start);
    std::printf("listed         peak %8ld KiB  (+%.0f bytes/entry, %.1f s)\n", listed,
                (listed - start) * 1024.0 / n, list_s);
    std::printf("applied to db  peak %8ld KiB  (+%.0f bytes/entry over start, %.1f s)\n", applied,
                (applied - start) * 1024.0 / n, apply_s);
    std::filesystem::remove_all(dir);
    return 0;
}
