// Ranged downloads through HTTPConnection::download: block arithmetic and reuse against the loopback Apache,
// and the faults only a fake server produces (range ignored, body cut short, stalled transfer, 429).
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/thread_pool.h"
#include "connections/http/http_test_support.h"

namespace orvo {
namespace {

using namespace orvo::test;

// The first byte a 206 answer says it starts at: a start past 64 bits is no start (it would wrap into the
// offset asked for, and the bytes of another range be taken for it).
TEST(ContentRange, TheStartIsReadOrRefused) {
    const std::pair<const char*, int64_t> cases[] = {
        {"bytes 0-9/10", 0},
        {"bytes 100-199/1000", 100},
        {"bytes  5-9/*", 5},
        {"bytes 9223372036854775807-9223372036854775807/*", INT64_MAX},
        {"bytes 9223372036854775808-9223372036854775808/*", -1},
        {"bytes 18446744073709551621-18446744073709551630/*", -1},  // 2^64 + 5
        {"bytes -5/10", -1},
        {"bytes 5", -1},
        {"items 0-9/10", -1},
        {"", -1},
    };
    for (const auto& [value, start] : cases) EXPECT_EQ(content_range_start(value), start) << value;
}

constexpr int64_t MiB = 1'048'576;

// Counts the transfers it starts.
struct CountingConnection : TestHTTPConnection {
    using TestHTTPConnection::TestHTTPConnection;
    std::shared_ptr<HTTPDownloadHandle> open(std::string path, std::string id, uint64_t start) override {
        std::shared_ptr<HTTPDownloadHandle> registered;
        {
            std::lock_guard lock(handles_mutex);
            if (auto it = handles.find(path); it != handles.end()) registered = it->second;
        }
        auto handle = TestHTTPConnection::open(path, id, start);
        if (handle != registered) {
            ++starts;
            last_start = start;
        }
        return handle;
    }
    bool has_handle(const std::string& path) {
        std::lock_guard lock(handles_mutex);
        return handles.count(path) != 0;
    }
    std::atomic<int> starts{0};
    std::atomic<uint64_t> last_start{0};
};

class HttpDownloadTest : public ApacheTest<CountingConnection> {
  protected:
    void TearDown() override {
        for (auto& p : made) conn.close(p);
        ApacheTest::TearDown();
        for (auto& p : made) ::unlink((env.data + p).c_str());
    }
    // A file of n pattern bytes on the server; returns its drive path.
    std::string make(size_t n) {
        std::string p = "/dl-" + std::to_string(getpid()) + "-" + std::to_string(made.size()) + ".bin";
        write_file(env.data + p, pattern(n));
        made.push_back(p);
        return p;
    }
    ConnectionResult read(const std::string& path, std::string& out, uint64_t offset, uint64_t length,
                          uint64_t size, int32_t* got = nullptr) {
        out.assign(length, '\0');
        int32_t delivered = -1;
        ConnectionResult r = conn.download(path, "", out.data(), offset, length, size, &delivered);
        if (got) *got = delivered;
        if (r.ok()) out.resize(static_cast<size_t>(delivered));
        return r;
    }

    std::vector<std::string> made;
};

TEST_F(HttpDownloadTest, SequentialReadsShareOneTransferAndCloseAtTheEnd) {
    const size_t size = 5 * MiB + 12345;
    std::string path = make(size);
    std::string all, piece;
    for (uint64_t off = 0; off < size; off += 131072) {
        uint64_t n = std::min<uint64_t>(131072, size - off);
        ASSERT_TRUE(read(path, piece, off, n, size).ok()) << off;
        all += piece;
    }
    EXPECT_EQ(all, pattern(size));
    EXPECT_EQ(conn.starts.load(), 2);     // the first read's own range, then one stream for the rest
    EXPECT_FALSE(conn.has_handle(path));  // the read that reached the end closed it
}

TEST_F(HttpDownloadTest, BlockArithmetic) {
    const size_t size = 12 * MiB;
    std::string path = make(size);
    std::string out;
    // A first read, from the start too, takes just its range.
    ASSERT_TRUE(read(path, out, 0, 4096, size).ok());
    EXPECT_EQ(out, pattern(4096, 0));
    EXPECT_EQ(conn.starts.load(), 1);
    EXPECT_FALSE(conn.has_handle(path));
    // The read that follows it starts the stream at its block, which serves one that spans blocks 0 and 1.
    ASSERT_TRUE(read(path, out, 4096, 4096, size).ok());
    EXPECT_EQ(out, pattern(4096, 4096));
    EXPECT_EQ(conn.starts.load(), 2);
    EXPECT_EQ(conn.last_start.load(), 0u);
    ASSERT_TRUE(read(path, out, 1'048'000, 4096, size).ok());
    EXPECT_EQ(out, pattern(4096, 1'048'000));
    EXPECT_EQ(conn.starts.load(), 2);
    // Going back into a cached block sends nothing.
    ASSERT_TRUE(read(path, out, 10, 100, size).ok());
    EXPECT_EQ(out, pattern(100, 10));
    EXPECT_EQ(conn.starts.load(), 2);
    // A read a few blocks ahead of the stream (a sequential reader's read-ahead reads come in any order)
    // waits for the stream, which keeps the blocks before it for the reads that want them.
    ASSERT_TRUE(read(path, out, 3 * MiB, 4096, size).ok());
    EXPECT_EQ(out, pattern(4096, 3 * MiB));
    ASSERT_TRUE(read(path, out, 2 * MiB + 5, 100, size).ok());
    EXPECT_EQ(out, pattern(100, 2 * MiB + 5));
    EXPECT_EQ(conn.starts.load(), 2);
    // A jump further, to block 9, fetches just its range, and leaves the stream where it was.
    ASSERT_TRUE(read(path, out, 9 * MiB + 7, 1000, size).ok());
    EXPECT_EQ(out, pattern(1000, 9 * MiB + 7));
    EXPECT_EQ(conn.starts.load(), 3);
    EXPECT_EQ(conn.last_start.load(), static_cast<uint64_t>(9 * MiB + 7));
    EXPECT_TRUE(conn.has_handle(path));
    // Reading on from there moves the stream (no other reader takes from it): one transfer at the block.
    ASSERT_TRUE(read(path, out, 9 * MiB + 1007, 1000, size).ok());
    EXPECT_EQ(out, pattern(1000, 9 * MiB + 1007));
    EXPECT_EQ(conn.starts.load(), 4);
    EXPECT_EQ(conn.last_start.load(), static_cast<uint64_t>(9 * MiB));
    EXPECT_TRUE(read(path, out, 0, 0, size).ok());
}

TEST_F(HttpDownloadTest, ShortLastBlockAndReadsPastTheEnd) {
    const size_t size = 1'500'000;
    std::string path = make(size);
    std::string out;
    int32_t got = -1;
    ConnectionResult r = read(path, out, 1'450'000, 100'000, size, &got);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(got, 50'000);
    EXPECT_EQ(out.substr(0, 50'000), pattern(50'000, 1'450'000));
}

// A file shorter on the server than the reader knows it: a read ahead of the stream, past the server's end,
// fails instead of waiting for blocks that never come.
TEST_F(HttpDownloadTest, ReadAheadOfTheStreamPastTheServersEndFails) {
    const size_t size = 2 * MiB;
    std::string path = make(size);
    std::string out;
    ASSERT_TRUE(read(path, out, 0, 4096, 8 * MiB).ok());
    ASSERT_TRUE(read(path, out, 4096, 4096, 8 * MiB).ok());  // starts the stream
    EXPECT_FALSE(read(path, out, 3 * MiB, 4096, 8 * MiB).ok());
}

TEST_F(HttpDownloadTest, MissingFileThenPresentFile) {
    const std::string path = "/dl-missing-" + std::to_string(getpid()) + ".bin";
    made.push_back(path);
    std::string out;
    EXPECT_EQ(read(path, out, 0, 10, 100).code, ConnectionResult::NOT_FOUND);
    EXPECT_FALSE(conn.has_handle(path));  // dropped, so the next read asks again
    write_file(env.data + path, pattern(100));
    ASSERT_TRUE(read(path, out, 0, 10, 100).ok());
    EXPECT_EQ(out, pattern(10));
}

TEST_F(HttpDownloadTest, ConcurrentReadersOfOneFileGetTheirOwnBytes) {
    const size_t size = 6 * MiB;
    std::string path = make(size);
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::string out(65536, '\0');
            for (uint64_t off = static_cast<uint64_t>(t) * 65536; off + 65536 <= size; off += 4 * 65536) {
                int32_t got = 0;
                if (!conn.download(path, "", out.data(), off, 65536, size, &got).ok() || got != 65536 ||
                    out != pattern(65536, off))
                    ++bad;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

// ---- faults from a fake server

class HttpDownloadFaultTest : public FakeServerTest<CountingConnection> {
  protected:
    void SetUp() override {
        FakeServerTest::SetUp();
        conn.low_speed_time = std::chrono::seconds(1);
        conn.connect_timeout = std::chrono::seconds(1);
    }
    void TearDown() override {
        release = true;
        for (const auto& [path, h] : std::map(conn.handles)) conn.close(path);
        FakeServerTest::TearDown();
    }
    // Serves pattern bytes of a file of `size`, honouring "bytes=N-" and "bytes=N-M" ranges, calling
    // cut(sent) before each piece: false ends the body there.
    void serve(const std::string& path, size_t size, std::function<bool(size_t)> cut,
               bool honour_range = true) {
        fake->server.Get(path, [=, this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            const_cast<httplib::Request&>(req).ranges.clear();  // ranges are answered here, or ignored
            size_t from = 0;
            size_t end = size;
            if (honour_range && req.has_header("Range")) {
                const std::string range = req.get_header_value("Range").substr(6);
                const size_t dash = range.find('-');
                from = std::stoul(range);
                if (dash + 1 < range.size()) end = std::min(size, std::stoul(range.substr(dash + 1)) + 1);
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(end - 1) + "/" + std::to_string(size));
            }
            res.set_content_provider(end - from, "application/octet-stream",
                                     [=, this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (!cut(offset)) return false;
                                         size_t n = std::min<size_t>(length, 65536);
                                         std::string piece = pattern(n, from + offset);
                                         sink.write(piece.data(), n);
                                         return !release.load();
                                     });
        });
    }

    // A file whose every answer stops after `after` bytes until the test ends.
    void serve_then_stall(const std::string& path, size_t size, size_t after) {
        serve(path, size, [this, after](size_t sent) {
            if (sent >= after)
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return true;
        });
    }

    std::atomic<int> requests{0};
    std::atomic<bool> release{false};
};

TEST_F(HttpDownloadFaultTest, IgnoredRangeIsNeverStoredAtTheWrongOffset) {
    serve(
        "/f", 3 * MiB, [](size_t) { return true; }, /*honour_range=*/false);
    start();
    std::string out(1000, 'z');
    int32_t got = -1;
    ConnectionResult r = conn.download("/f", "", out.data(), 2 * MiB, 1000, 3 * MiB, &got);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(out, std::string(1000, 'z'));  // nothing from the wrong offset reached the buffer
    // From offset 0 a whole-file answer is right.
    ASSERT_TRUE(conn.download("/f", "", out.data(), 0, 1000, 3 * MiB, &got).ok());
    EXPECT_EQ(out, pattern(1000));
}

TEST_F(HttpDownloadFaultTest, BodyCutShortNeverYieldsAPartialRead) {
    // Every answer stops after 600,000 bytes of a 3 MiB file (a reset or a short body).
    serve("/cut", 3 * MiB, [](size_t sent) { return sent < 600'000; });
    start();
    // A read of the stream's first block that needs bytes past the cut, and a read of a range of its own.
    const struct { uint64_t offset, length; } reads[] = {{0, 700'000}, {700'000, 700'000}};
    for (const auto& r : reads) {
        requests = 0;
        std::string out(r.length, 'z');
        int32_t got = -1;
        EXPECT_FALSE(conn.download("/cut", "", out.data(), r.offset, r.length, 3 * MiB, &got).ok());
        EXPECT_EQ(out, std::string(r.length, 'z')) << r.offset;
        EXPECT_FALSE(conn.has_handle("/cut"));  // the failed transfer is dropped; the next read starts afresh
        EXPECT_EQ(requests.load(), 2) << r.offset;  // restarted once before giving up
    }
}

// A read far from the path's stream fetches its own range at once: the stream, held up by the server, is
// neither waited for nor cancelled, and each reader gets its own bytes.
TEST_F(HttpDownloadFaultTest, RangedReadBesideAHeldStreamCancelsNeither) {
    // The server's thread may still send after the test body has returned: what it reads outlives the body.
    auto stream_held = std::make_shared<std::atomic<bool>>(false);
    auto go_on = std::make_shared<std::atomic<bool>>(false);
    serve("/both", 8 * MiB, [this, stream_held, go_on](size_t sent) {
        if (sent >= MiB / 2 && !go_on->load()) {  // only the stream from 0 gets this far
            *stream_held = true;
            stream_held->notify_all();
            while (!go_on->load() && !release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    });
    start();
    std::string streamed(4096, '\0');
    ConnectionResult stream_result;
    std::thread stream_reader([&] {  // a first read, and the one that follows it starts the stream from 0
        int32_t got = 0;
        stream_result = conn.download("/both", "", streamed.data(), 0, 4096, 8 * MiB, &got);
        if (stream_result.ok())
            stream_result = conn.download("/both", "", streamed.data(), 4096, 4096, 8 * MiB, &got);
    });
    stream_held->wait(false);
    std::string ranged(100'000, '\0');
    int32_t got = 0;
    ASSERT_TRUE(conn.download("/both", "", ranged.data(), 5 * MiB + 3, 100'000, 8 * MiB, &got).ok());
    EXPECT_EQ(ranged, pattern(100'000, 5 * MiB + 3));
    ASSERT_TRUE(conn.has_handle("/both"));
    {
        std::lock_guard lock(conn.handles_mutex);
        EXPECT_FALSE(conn.handles.at("/both")->cancel.load());  // the stream goes on
    }
    *go_on = true;
    stream_reader.join();
    EXPECT_TRUE(stream_result.ok());
    EXPECT_EQ(streamed, pattern(4096, 4096));
    EXPECT_EQ(requests.load(), 3);
}

TEST_F(HttpDownloadFaultTest, CutTransferRecoversOnARestart) {
    std::atomic<int> answers{0};
    // The first answer stops after 300,000 bytes; the next ones are whole.
    fake->server.Get("/once", [&](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();
        const bool cut = answers++ == 0;
        size_t from = req.has_header("Range") ? std::stoul(req.get_header_value("Range").substr(6)) : 0;
        if (from) {
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(2 * MiB - 1) + "/" + std::to_string(2 * MiB));
        }
        res.set_content_provider(2 * MiB - from, "application/octet-stream",
                                 [=](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (cut && offset >= 300'000) return false;
                                     size_t n = std::min<size_t>(length, 65536);
                                     std::string piece = pattern(n, from + offset);
                                     sink.write(piece.data(), n);
                                     return true;
                                 });
    });
    start();
    std::string out(2 * MiB, '\0');
    int32_t got = 0;
    ASSERT_TRUE(conn.download("/once", "", out.data(), 0, 2 * MiB, 2 * MiB, &got).ok());
    EXPECT_EQ(got, 2 * MiB);
    EXPECT_EQ(out, pattern(2 * MiB));
}

TEST_F(HttpDownloadFaultTest, StalledTransferFailsTheReadInBoundedTime) {
    serve("/stall", 3 * MiB, [&](size_t sent) {
        if (sent >= 131072)
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    });
    start();
    std::string out(200'000, 'z');  // more than comes before the stall
    int32_t got = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn.download("/stall", "", out.data(), 0, out.size(), 3 * MiB, &got).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(out, std::string(out.size(), 'z'));
}

// With the daemon's own time limits, a read whose server goes silent (before its answer, or in the middle of
// the body) fails within seconds instead of waiting out the transfer's limits, and the dropped transfers end.
TEST_F(HttpDownloadFaultTest, ReadFailsFastWhenTheServerGoesSilent) {
    const BareHTTPConnection daemon;
    conn.connect_timeout = daemon.connect_timeout;
    conn.low_speed_time = daemon.low_speed_time;
    conn.read_wait_limit = daemon.read_wait_limit;
    fake->server.Get("/mute", [&](const httplib::Request&, httplib::Response& res) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("late", "text/plain");
    });
    serve_then_stall("/halt", 3 * MiB, 131072);
    start();
    // The two reads run at once (each waits out the same limit; neither waits for the other).
    std::vector<std::thread> readers;
    for (const char* path : {"/mute", "/halt"}) {
        readers.emplace_back([this, path] {
            std::string out(200'000, 'z');  // more than comes before the silence
            int32_t got = -1;
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_FALSE(conn.download(path, "", out.data(), 0, out.size(), 3 * MiB, &got).ok()) << path;
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << path;
        });
    }
    for (auto& t : readers) t.join();
    EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(5000)));
}

// A connection's background transfers end with it: its destruction cancels them and joins their threads.
TEST_F(HttpDownloadFaultTest, TransfersEndWithTheirConnection) {
    serve_then_stall("/long", 3 * MiB, MiB + 131072);
    start();
    const int before = HTTPConnection::running_transfers();
    auto own = std::make_unique<CountingConnection>("https://fake.orvo.test");
    const BareHTTPConnection daemon;  // the daemon's limits: the stalled transfer would live a minute
    own->connect_timeout = daemon.connect_timeout;
    own->low_speed_time = daemon.low_speed_time;
    std::string out(4096, '\0');
    int32_t got = 0;
    // A first read, and the one that follows it starts the stream, which stalls.
    ASSERT_TRUE(own->download("/long", "", out.data(), 0, 4096, 3 * MiB, &got).ok());
    ASSERT_TRUE(own->download("/long", "", out.data(), 4096, 4096, 3 * MiB, &got).ok());
    EXPECT_EQ(HTTPConnection::running_transfers(), before + 1);
    own.reset();
    EXPECT_EQ(HTTPConnection::running_transfers(), before);
}

TEST_F(HttpDownloadFaultTest, RateLimitedOpenIsRetriedOnANewTransfer) {
    std::atomic<int> answers{0};
    fake->server.Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
        if (answers++ == 0) {
            res.status = 429;
            res.set_header("Retry-After", "1");
            res.set_content("slow down", "text/plain");
            return;
        }
        res.set_content(pattern(5000), "application/octet-stream");
    });
    start();
    std::string out(5000, '\0');
    int32_t got = 0;
    ASSERT_TRUE(conn.download("/busy", "", out.data(), 0, 5000, 5000, &got).ok());
    EXPECT_EQ(out, pattern(5000));
    EXPECT_EQ(answers.load(), 2);
    EXPECT_GE(conn.delay_ms.load(), 1000);
}

// A server asking for a wait longer than the longest one waited for, or longer than the read may take, fails
// the read at once with one request; the connection's shared delay is left as it was.
TEST_F(HttpDownloadFaultTest, RetryAfterPastTheLimitsFailsTheReadAtOnce) {
    std::atomic<int> answers{0};
    std::atomic<int> asked{0};
    fake->server.Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
        ++answers;
        res.status = 429;
        res.set_header("Retry-After", std::to_string(asked.load()));
        res.set_content("slow down", "text/plain");
    });
    start();
    conn.read_wait_limit = std::chrono::milliseconds(1500);
    for (int seconds : {999'999, 3}) {
        answers = 0;
        asked = seconds;
        std::string out(5000, '\0');
        int32_t got = 0;
        const auto t0 = std::chrono::steady_clock::now();
        ConnectionResult r = conn.download("/busy", "", out.data(), 0, 5000, 5000, &got);
        EXPECT_EQ(r.code, ConnectionResult::RATE_LIMITED) << seconds;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500)) << seconds;
        EXPECT_EQ(answers.load(), 1) << seconds;
        EXPECT_LT(conn.delay_ms.load(), 3000) << seconds;
    }
}

// Open files whose readers are idle keep their transfers on threads of their own: the pool stays free.
TEST_F(HttpDownloadFaultTest, IdleDownloadsDoNotStarveThePool) {
    serve("/idle[0-9]", 3 * MiB, [&](size_t sent) {
        if (sent >= MiB + 131072)
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    });
    start();
    conn.low_speed_time = std::chrono::seconds(5);
    std::string out(4096, '\0');
    for (int i = 0; i < 6; ++i) {  // a first read, and the one that follows it starts the file's stream
        for (uint64_t at : {0, 4096}) {
            int32_t got = 0;
            ASSERT_TRUE(
                conn.download("/idle" + std::to_string(i), "", out.data(), at, 4096, 3 * MiB, &got).ok());
            EXPECT_EQ(out, pattern(4096, at));
        }
    }
    EXPECT_EQ(HTTPConnection::running_transfers(), 6);
    auto ready = global_pool().enqueue([] { return 42; });
    EXPECT_EQ(ready.wait_for(std::chrono::seconds(2)), std::future_status::ready);
}

}  // namespace
}  // namespace orvo
