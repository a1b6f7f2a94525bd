// Streamed uploads: the read and seek callbacks over a cache file and a still-written file's queue, and PUTs
// with and without a length (chunked) to the loopback Apache, checked byte for byte on the server's disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "connections/http/http_test_support.h"

namespace orvo {
namespace {

using namespace orvo::test;

// A cache file holding content, wrapped in a CacheFD.
struct CacheFile {
    explicit CacheFile(const std::string& content) {
        char name[] = "/tmp/orvo-upload-XXXXXX";
        fd = ::mkstemp(name);
        path = name;
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        cfd = CacheFD::create();
        cfd->set_fd(fd);
        cfd->set_size(static_cast<int64_t>(content.size()));
    }
    ~CacheFile() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    int fd;
    std::string path;
    std::shared_ptr<CacheFD> cfd;
};

std::string drain(HTTPUploadStream& s, size_t n = 64) {
    std::string out;
    std::string buf(n, '\0');
    for (;;) {
        size_t got = s.read(buf.data(), n);
        if (got == 0 || got == CURL_READFUNC_ABORT) break;
        out.append(buf.data(), got);
    }
    return out;
}

TEST(UploadStream, HeadThenFileThenTail) {
    CacheFile f(pattern(300));
    std::atomic<bool> cancel{false};
    HTTPUploadStream s("/a", &cancel);
    s.head = std::string(100, 'h');
    s.tail = "TAIL";
    s.file = f.cfd;
    char buf[64];
    EXPECT_EQ(s.read(buf, 64), 64u);
    EXPECT_EQ(s.read(buf, 64), 36u);
    EXPECT_EQ(drain(s), pattern(300) + "TAIL");
    EXPECT_EQ(f.cfd->uploaded_bytes(), 300);
    EXPECT_EQ(f.cfd->uploading(), 1);
}

TEST(UploadStream, PartsContinueWhereThePreviousOneStopped) {
    CacheFile f(pattern(250));
    std::atomic<bool> cancel{false};
    f.cfd->set_uploaded_bytes(50);
    HTTPUploadStream part2("/a", &cancel);
    part2.file = f.cfd;
    part2.limit = 50;
    EXPECT_EQ(drain(part2, 30), pattern(50, 50));
    EXPECT_EQ(f.cfd->uploaded_bytes(), 100);
    // A rewind replays this part, not the file from its start.
    EXPECT_TRUE(part2.rewind());
    EXPECT_EQ(f.cfd->uploaded_bytes(), 50);
    EXPECT_EQ(ReadStreamSeekCallback(&part2, 0, SEEK_SET), CURL_SEEKFUNC_OK);
    EXPECT_EQ(drain(part2, 30), pattern(50, 50));
    EXPECT_EQ(ReadStreamSeekCallback(&part2, 10, SEEK_SET), CURL_SEEKFUNC_CANTSEEK);
    HTTPUploadStream part3("/a", &cancel);
    part3.file = f.cfd;
    part3.limit = 50;
    EXPECT_EQ(drain(part3), pattern(50, 100));
}

TEST(UploadStream, StillWrittenFileComesFromTheQueueUntilTheWriterIsDone) {
    CacheFile f(pattern(10));
    f.cfd->attach_transfer();
    std::atomic<bool> cancel{false};
    HTTPUploadStream s("/a", &cancel);
    s.file = f.cfd;
    s.tail = "T";
    s.queue_poll = std::chrono::milliseconds(1);
    std::thread writer([&] {
        for (int i = 0; i < 5; ++i) {
            std::string piece = pattern(20, 10 + 20 * i);
            f.cfd->transfer()->push(std::vector<char>(piece.begin(), piece.end()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        f.cfd->set_done_writing(1);
    });
    std::string got = drain(s, 16);
    writer.join();
    EXPECT_EQ(got, pattern(110) + "T");
    EXPECT_FALSE(s.rewind());  // queued chunks are gone once sent
}

// The write path puts each streamed byte into the cache file as well as into the queue: the stream reads the
// cache file only up to where the queue starts, so each byte is sent once and the body is as long as the
// file.
TEST(UploadStream, StreamedBytesKeptInTheCacheFileAreSentOnce) {
    CacheFile f(pattern(1000));
    f.cfd->attach_transfer(1000);
    std::atomic<bool> cancel{false};
    HTTPUploadStream s("/a", &cancel);
    s.file = f.cfd;
    s.queue_poll = std::chrono::milliseconds(1);
    std::thread writer([&] {
        for (int i = 0; i < 20; ++i) {
            const std::string piece = pattern(500, 1000 + 500 * i);
            {
                std::lock_guard lock(f.cfd->mutex());
                const int64_t end = f.cfd->get_size();
                ASSERT_EQ(f.cfd->pwrite(piece.data(), piece.size(), end), 500);
                f.cfd->transfer()->push(std::vector<char>(piece.begin(), piece.end()));
                f.cfd->set_size(end + 500);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        f.cfd->set_done_writing(1);
    });
    std::string got = drain(s, 300);
    writer.join();
    EXPECT_EQ(got.size(), 11'000u);
    EXPECT_EQ(s.sent, 11'000);
    EXPECT_TRUE(got == pattern(11'000)) << "the body differs from the file";
}

TEST(UploadStream, CancelAbortsAtOnceAndInsideTheWait) {
    CacheFile f(pattern(100));
    std::atomic<bool> cancel{false};
    HTTPUploadStream s("/a", &cancel);
    s.file = f.cfd;
    char buf[10];
    EXPECT_EQ(s.read(buf, 10), 10u);
    cancel = true;
    EXPECT_EQ(s.read(buf, 10), static_cast<size_t>(CURL_READFUNC_ABORT));
    EXPECT_EQ(f.cfd->uploaded_bytes(), 10);

    // A writer that never finishes: the cancel flag still ends the wait.
    CacheFile g(pattern(0));
    g.cfd->attach_transfer();
    std::atomic<bool> cancel2{false};
    HTTPUploadStream waiting("/b", &cancel2);
    waiting.file = g.cfd;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel2 = true;
    });
    EXPECT_EQ(waiting.read(buf, 10), static_cast<size_t>(CURL_READFUNC_ABORT));
    canceller.join();
}

// A loopback server that takes one connection and then reads nothing (a hung server or proxy); it lets the
// connection go after `hold`, so a client that waits for ever is still freed in the end.
class DeafServer {
  public:
    explicit DeafServer(std::chrono::seconds hold) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this, hold] {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(hold.count() * 1000)) != 1) return;
            int client = ::accept(listen_fd_, nullptr, nullptr);
            std::unique_lock lock(mutex_);
            stop_.wait_for(lock, hold, [this] { return stopping_; });
            if (client >= 0) ::close(client);
        });
    }
    ~DeafServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        thread_.join();
        ::close(listen_fd_);
    }
    int port = 0;

  private:
    int listen_fd_ = -1;
    std::mutex mutex_;  // guards stopping_
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread thread_;
};

// A file still being written streams to a server that stops reading: the upload ends by its stall limit, or
// at once by its cancel flag, instead of holding the queue's worker until the server lets go.
TEST(StreamedUpload, ServerThatStopsReadingEndsTheUpload) {
    struct Case {
        const char* name;
        std::chrono::seconds stall_limit;
        bool cancel;
    } cases[] = {{"stall limit", std::chrono::seconds(2), false},
                 {"cancel", std::chrono::seconds(600), true}};
    for (const Case& c : cases) {
        DeafServer deaf(std::chrono::seconds(40));
        TestHTTPConnection conn("http://127.0.0.1:" + std::to_string(deaf.port));
        conn.low_speed_time = c.stall_limit;
        CacheFile f("");
        f.cfd->attach_transfer();
        for (int i = 0; i < 32; ++i) f.cfd->transfer()->push(std::vector<char>(1 << 20, 'x'));
        std::atomic<bool> cancel{false};
        HTTPUploadStream s("/deaf", &cancel);
        s.file = f.cfd;
        HTTPConnectionRequest req("http://127.0.0.1:" + std::to_string(deaf.port) + "/deaf");
        req.method = "PUT";
        req.upload = &s;
        req.content_type = "application/octet-stream";
        std::thread canceller([&] {
            if (!c.cancel) return;
            while (f.cfd->uploaded_bytes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            cancel = true;
        });
        const auto t0 = std::chrono::steady_clock::now();
        HTTPConnectionResponse r = conn.run(std::move(req));
        canceller.join();
        EXPECT_EQ(r.code, 600) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.name;
    }
}

class HttpUploadTest : public ApacheTest<> {
  protected:
    void TearDown() override {
        for (auto& n : names) ::unlink((env.data + "/" + n).c_str());
        ApacheTest::TearDown();
    }
    std::string name(const std::string& base) {
        names.push_back(base + "-" + std::to_string(getpid()));
        return names.back();
    }
    std::string on_server(const std::string& n) {
        std::ifstream in(env.data + "/" + n, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    HTTPConnectionResponse put(const std::string& n, HTTPUploadStream& s, int64_t length) {
        HTTPConnectionRequest req("https://dav.orvo.test/dav/" + n);
        req.method = "PUT";
        req.upload = &s;
        req.content_length = length;
        req.content_type = "application/octet-stream";
        return conn.run(std::move(req));
    }
    std::vector<std::string> names;
};

TEST_F(HttpUploadTest, PutWithLengthAndChunkedWithout) {
    const std::string content = pattern(3 * 1048576 + 17);
    CacheFile f(content);
    std::atomic<bool> cancel{false};
    {
        HTTPUploadStream s("/sized", &cancel);
        s.file = f.cfd;
        const std::string n = name("sized");
        HTTPConnectionResponse r = put(n, s, static_cast<int64_t>(content.size()));
        EXPECT_EQ(r.code, 201);
        EXPECT_EQ(on_server(n), content);
    }
    {
        f.cfd->set_uploaded_bytes(0);
        HTTPUploadStream s("/chunked", &cancel);
        s.file = f.cfd;
        s.head = "HEAD|";
        s.tail = "|TAIL";
        const std::string n = name("chunked");
        HTTPConnectionResponse r = put(n, s, -1);
        EXPECT_EQ(r.code, 201);
        EXPECT_EQ(on_server(n), "HEAD|" + content + "|TAIL");
    }
}

TEST_F(HttpUploadTest, FileStillBeingWrittenGoesChunked) {
    CacheFile f(pattern(1000));
    f.cfd->attach_transfer();
    std::atomic<bool> cancel{false};
    HTTPUploadStream s("/growing", &cancel);
    s.file = f.cfd;
    std::thread writer([&] {
        for (size_t i = 0; i < 40; ++i) {
            std::string piece = pattern(100'000, 1000 + i * 100'000);
            f.cfd->transfer()->push(std::vector<char>(piece.begin(), piece.end()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        f.cfd->set_done_writing(1);
    });
    const std::string n = name("growing");
    HTTPConnectionResponse r = put(n, s, -1);
    writer.join();
    EXPECT_EQ(r.code, 201);
    EXPECT_EQ(on_server(n), pattern(1000 + 40 * 100'000));
}

TEST_F(HttpUploadTest, UploadCancelledMidStreamIsAFailure) {
    const std::string content = pattern(8 * 1048576);
    CacheFile f(content);
    std::atomic<bool> cancel{false};
    HTTPUploadStream s("/cancelled", &cancel);
    s.file = f.cfd;
    std::thread canceller([&] {
        while (f.cfd->uploaded_bytes() < 1048576) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel = true;
    });
    HTTPConnectionResponse r = put(name("cancelled"), s, static_cast<int64_t>(content.size()));
    canceller.join();
    EXPECT_EQ(r.code, 600);
    EXPECT_EQ(r.success, 0);
}

// A cancel that comes once the server has the whole body does not end the transfer: the server may store
// the file whatever becomes of the connection, so only its answer tells. A body of a known length is never
// asked for past its end, so the transfer's own count must tell that it is whole; a chunked body ends with
// the stream's own end.
using HttpUploadAnswerTest = FakeServerTest<>;
TEST_F(HttpUploadAnswerTest, ACancelAfterTheWholeBodyWaitsForTheAnswer) {
    std::atomic<bool> cancel{false};
    std::string stored;
    fake->server.Put("/f", [&](const httplib::Request& req, httplib::Response& res) {
        stored = req.body;
        cancel = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the transfer's progress calls see it
        res.status = 201;
    });
    start();
    const std::string content = pattern(100'000);
    for (const int64_t length : {static_cast<int64_t>(content.size()), int64_t{-1}}) {
        SCOPED_TRACE(length < 0 ? "chunked" : "sized");
        cancel = false;
        stored.clear();
        CacheFile f(content);
        HTTPUploadStream s("/f", &cancel);
        s.file = f.cfd;
        HTTPConnectionRequest req("https://fake.orvo.test/f");
        req.method = "PUT";
        req.upload = &s;
        req.content_length = length;
        req.content_type = "application/octet-stream";
        HTTPConnectionResponse r = conn.run(std::move(req));
        EXPECT_EQ(r.code, 201) << "the server stored the file: the answer says so";
        EXPECT_EQ(stored, content);
    }
}

}  // namespace
}  // namespace orvo
