// Benchmark of the HTTP transport against the loopback Apache of tests/servers/apache.start.sh (run by hand,
// with the variables of $ORVO_TEST_TMP/servers.env exported):
//   1. sequential read of a 256 MiB file through HTTPConnection::download in 128 KiB reads, against
//      `curl -o /dev/null` of the same URL in the same run;
//   2. time to the first 4 KiB of a 1 GiB file (at its start and at 700 MiB) and of the 256 MiB file, and the
//      peak resident memory of a whole 1 GiB read;
//   3. streamed upload of 256 MiB (PUT with a length, and chunked from a still-written file's queue), against
//      `curl -T`.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/log.h"
#include "connections/http/http_connection.h"

using namespace orvo;
using Clock = std::chrono::steady_clock;

namespace {

// Times downloads and uploads through one BenchConnection and sets curl runs on the same server
// beside them. main first writes the test files into the server's data directory and routes the
// test host name to the loopback port, for the connection and for curl alike. The phases share
// that connection and run in a fixed order, which matters for memory: the peak size of the process
// covers all that ran before. Helpers return seconds, and main turns them into rates by dividing
// the MiB moved.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    // Only an unset variable ends the run, with status 2; one that is set but empty is returned as
    // an empty string.
    if (!v) {
        std::fprintf(stderr, "%s is not set: start tests/servers/apache.start.sh and export servers.env\n",
                     name);
        std::exit(2);
    }
    return v;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// On Linux ru_maxrss is in KiB and is the highest value since the process started, so it never
// falls. Two readings that are equal mean the work between them needed no more than an earlier
// phase had already used.
long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Gives the benchmark a request path below download(): run hands a prepared request straight to
// _perform. The empty resolve_root_path keeps any root lookup out of the measurements.
struct BenchConnection : BareHTTPConnection {
    BenchConnection() : BareHTTPConnection("https://dav.orvo.test/dav") {}
    void resolve_root_path() override {}
    HTTPConnectionResponse run(HTTPConnectionRequest r) { return _perform(std::move(r), 1, 0); }
};

void make_file(const std::string& path, int64_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::string chunk(1 << 20, '\0');
    // The product is shifted, then cut to one byte: i = 1 gives 7919 >> 5 = 247, i = 2 gives 494,
    // stored as 238. The contents vary instead of being one repeated byte.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7919 >> 5);
    // Writes whole chunks of 1 MiB, so size must be a multiple of that; 1.5 MiB would give a file
    // of 2 MiB.
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size()))
        if (::write(fd, chunk.data(), chunk.size()) < 0) std::exit(3);
    ::close(fd);
}

double read_all(BenchConnection& c, const std::string& path, int64_t size) {
    std::string buf(131072, '\0');
    auto t0 = Clock::now();
    // Each read starts where the last one ended, as a sequential reader does; 256 MiB takes 2,048
    // calls. The size must be a multiple of 128 KiB for the last read to end exactly at the end of
    // the file.
    for (int64_t off = 0; off < size; off += 131072) {
        int32_t got = 0;
        if (!c.download(path, "", buf.data(), static_cast<uint64_t>(off), 131072, static_cast<uint64_t>(size),
                        &got)
                 .ok()) {
            std::fprintf(stderr, "read failed at %lld\n", static_cast<long long>(off));
            std::exit(4);
        }
    }
    return seconds_since(t0);
}

double first_4k(BenchConnection& c, const std::string& path, int64_t offset, int64_t size) {
    char buf[4096];
    int32_t got = 0;
    auto t0 = Clock::now();
    c.download(path, "", buf, static_cast<uint64_t>(offset), 4096, static_cast<uint64_t>(size), &got);
    double t = seconds_since(t0);
    // Closed after the time is taken, so the close is not counted. main makes its three calls as
    // arguments of one printf, whose order of evaluation C++ leaves open, so each call has to
    // finish with its path before another may use it.
    c.close(path);
    return t;
}

// The time covers starting a shell and a curl process and making a new connection, while the
// connection measured against it is already warm. A failure is reported but its time is still
// returned, so a rate printed after such a message means nothing.
double run_curl(const std::string& args) {
    auto t0 = Clock::now();
    if (std::system(("curl -sS " + args).c_str()) != 0)
        std::fprintf(stderr, "curl failed: %s\n", args.c_str());
    return seconds_since(t0);
}

}  // namespace

int main() {
    init_logging(LogOutput::warnings_only);
    const std::string port = env("ORVO_APACHE_HTTPS_PORT"), data = env("ORVO_APACHE_DATA"),
                      ca = env("ORVO_TEST_CA");
    // Must come before the first request. The entry has the form of curl's --connect-to: traffic
    // for port 443 of the test host goes to the loopback port, while the URL and the certificate
    // check keep the host name.
    set_http_test_routing({{"dav.orvo.test:443:127.0.0.1:" + port}, ca});
    const std::string curl_route =
        "--cacert " + ca + " --connect-to dav.orvo.test:443:127.0.0.1:" + port + " ";
    constexpr int64_t MiB = 1 << 20;
    make_file(data + "/bench-256.bin", 256 * MiB);
    make_file(data + "/bench-1g.bin", 1024 * MiB);
    make_file("/tmp/orvo-bench-upload.bin", 256 * MiB);

    BenchConnection c;
    c.set_auth_type(HTTPConnection::AUTH_NONE);
    c.proxy_asked = 1;
    c.first_auth_pause = std::chrono::milliseconds(0);

    // 1. sequential read
    read_all(c, "/bench-256.bin", 256 * MiB);  // warm the page cache and the connection
    // Only this second read is timed. Rates are size over seconds, so the percentage is curl's
    // time over ours: 0.5 s here against 0.4 s for curl prints 512 and 640 MiB/s, 80%.
    double ours = read_all(c, "/bench-256.bin", 256 * MiB);
    double curl = run_curl(curl_route + "-o /dev/null https://dav.orvo.test/dav/bench-256.bin");
    std::printf("sequential read 256 MiB: download %.0f MiB/s, curl %.0f MiB/s (%.0f%%)\n", 256 / ours,
                256 / curl, 100 * curl / ours);

    // 2. time to first 4 KiB, and memory of a whole 1 GiB read
    std::printf("first 4 KiB: 256 MiB file %.1f ms; 1 GiB file at 0 %.1f ms, at 700 MiB %.1f ms\n",
                1000 * first_4k(c, "/bench-256.bin", 0, 256 * MiB),
                1000 * first_4k(c, "/bench-1g.bin", 0, 1024 * MiB),
                1000 * first_4k(c, "/bench-1g.bin", 700 * MiB, 1024 * MiB));
    // Taken after the 256 MiB reads, so the comparison shows what the 1 GiB read adds to their
    // peak.
    long rss_before = max_rss_kib();
    double whole = read_all(c, "/bench-1g.bin", 1024 * MiB);
    std::printf("whole 1 GiB read: %.0f MiB/s, peak RSS %ld MiB (before %ld MiB)\n", 1024 / whole,
                max_rss_kib() / 1024, rss_before / 1024);

    // 3. streamed upload
    int fd = ::open("/tmp/orvo-bench-upload.bin", O_RDONLY);
    auto cfd = CacheFD::create();
    cfd->set_fd(fd);
    cfd->set_size(256 * MiB);
    std::atomic<bool> cancel{false};
    // A length of 0 or more announces the body's size; -1 is passed for a body whose size is not
    // known, which is sent chunked. The request only points to the stream, so the stream has to
    // outlive run.
    auto put = [&](const std::string& name, HTTPUploadStream& s, int64_t length) {
        HTTPConnectionRequest req("https://dav.orvo.test/dav/" + name);
        req.method = "PUT";
        req.upload = &s;
        req.content_length = length;
        req.content_type = "application/octet-stream";
        auto t0 = Clock::now();
        HTTPConnectionResponse r = c.run(std::move(req));
        if (!r.success) std::fprintf(stderr, "upload failed: %d\n", r.code);
        return seconds_since(t0);
    };
    HTTPUploadStream sized("/up", &cancel);
    sized.file = cfd;
    double up_sized = put("bench-up-sized.bin", sized, 256 * MiB);

    auto streamed = CacheFD::create();
    streamed->set_fd(fd);
    // Size 0 because nothing has been written yet: this stands for a file still being written. The
    // queue is attached before the upload starts, so the bytes come from the writer thread below
    // and not from fd.
    streamed->set_size(0);
    auto queue = streamed->attach_transfer();
    HTTPUploadStream chunked("/up2", &cancel);
    chunked.file = streamed;
    // Needs its own thread because put blocks this one until the upload ends, and the upload takes
    // what the writer pushes. 256 pieces of 1 MiB make the 256 MiB used in the rate.
    std::thread writer([&] {
        std::vector<char> piece(1 << 20, 'q');
        for (int i = 0; i < 256; ++i) {
            while (queue->buffered() > 64 * MiB) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The check comes before the push, so the queue holds at most 65 MiB: at exactly 64
            // MiB one more piece still goes in. This keeps a fast writer from placing the whole
            // file in memory.
            queue->push(piece);
        }
        // With no length announced, this is what marks the end of the body; it must follow the
        // last push.
        streamed->set_done_writing(1);
    });
    double up_chunked = put("bench-up-chunked.bin", chunked, -1);
    writer.join();
    ::close(fd);
    double curl_up = run_curl(curl_route +
                              "-o /dev/null -T /tmp/orvo-bench-upload.bin "
                              "https://dav.orvo.test/dav/bench-up-curl.bin");
    std::printf("upload 256 MiB: sized %.0f MiB/s, chunked from queue %.0f MiB/s, curl -T %.0f MiB/s\n",
                256 / up_sized, 256 / up_chunked, 256 / curl_up);

    // The uploads land in the same data directory as the files made for reading, so all five are
    // removed there.
    for (const char* f : {"/bench-256.bin", "/bench-1g.bin", "/bench-up-sized.bin", "/bench-up-chunked.bin",
                          "/bench-up-curl.bin"})
        ::unlink((data + f).c_str());
    ::unlink("/tmp/orvo-bench-upload.bin");
    return 0;
}
