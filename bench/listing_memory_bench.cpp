// Peak memory of one huge folder listing, run by hand:
//   listing_memory_bench [entries] [directory]
// A loopback S3 endpoint (plain HTTP) serves a bucket of that many keys (default 1,000,000) in pages of
// 1,000; the S3 backend lists it inside the listing bounds the daemon uses and each page is applied to a new
// metadata database as it comes, as a pull does; then the same listing is pulled again into the filled
// database (the refresh of a known folder, with its sweep of vanished rows). Prints the peak resident size
// after each step, the peak growth per entry, and the heap in use once the listing is applied (the rows the
// database keeps in memory). The directory (default a new one under /tmp) holds the database.
#include <httplib.h>
#include <malloc.h>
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

    FilesDBOptions o;
    o.start_monitor = false;
    auto db =
        std::make_unique<FilesDB>(dir, dir + "/", "/mnt", nullptr, std::map<std::string, std::string>{}, o);
    const long start = peak_kib();
    const size_t heap_start = mallinfo2().uordblks;

    // One pull: pages go into the database as they come.
    auto pull = [&]() -> bool {
        ListingScope bounds("/bucket");
        FilesDB::ListingStamp stamp(*db);
        FilesDB::PagedListing applied(*db, "/bucket", stamp.value());
        ConnectionResult r =
            s3.listdir_pages("/bucket", "", [&](std::vector<RepoObject>& page) { return applied.add(page); });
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
    std::printf("entries %ld\n", total);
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
