// The mount's request loop, on a real FUSE mount of a two-file file system: a request that waits never keeps
// the next one from being served, the request buffers are shared by the loop's threads (at rest, its two
// readers' and at most two idle ones), and an unmount ends the loop with every thread it started.
#define FUSE_USE_VERSION 34
#include "platform/fuse_front/session_loop.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvo::fuse_front {
namespace {

constexpr fuse_ino_t kData = 2;  // "data": takes writes, reads them back
constexpr fuse_ino_t kSlow = 3;  // "slow": a read waits until "data" is written to

struct Fs {
    std::mutex mutex;
    std::condition_variable written;
    std::vector<char> data;
    bool data_written = false;
};

Fs& fs_of(fuse_req_t req) { return *static_cast<Fs*>(fuse_req_userdata(req)); }

struct stat stat_of(Fs& fs, fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_nlink = 1;
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0644;
        std::lock_guard lock(fs.mutex);
        st.st_size = ino == kData ? static_cast<off_t>(fs.data.size()) : 4096;
    }
    return st;
}

void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const std::string n = name;
    if (parent != FUSE_ROOT_ID || (n != "data" && n != "slow")) return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param e{};
    e.ino = n == "data" ? kData : kSlow;
    e.attr = stat_of(fs_of(req), e.ino);
    fuse_reply_entry(req, &e);
}

void fs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const struct stat st = stat_of(fs_of(req), ino);
    fuse_reply_attr(req, &st, 0);
}

void fs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    fi->direct_io = ino == kSlow;
    fuse_reply_open(req, fi);
}

void fs_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
    if (ino != kData) return (void)fuse_reply_err(req, EACCES);
    Fs& fs = fs_of(req);
    {
        std::lock_guard lock(fs.mutex);
        if (fs.data.size() < off + size) fs.data.resize(off + size);
        std::memcpy(fs.data.data() + off, buf, size);
        fs.data_written = true;
    }
    fs.written.notify_all();
    fuse_reply_write(req, size);
}

void fs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Fs& fs = fs_of(req);
    std::unique_lock lock(fs.mutex);
    if (ino == kSlow) {
        if (!fs.written.wait_for(lock, std::chrono::seconds(20), [&] { return fs.data_written; }))
            return (void)fuse_reply_err(req, ETIMEDOUT);
        return (void)fuse_reply_buf(req, "slow", 4);
    }
    const size_t from = std::min(fs.data.size(), static_cast<size_t>(off));
    fuse_reply_buf(req, fs.data.data() + from, std::min(size, fs.data.size() - from));
}

const fuse_lowlevel_ops& ops() {
    static const fuse_lowlevel_ops o = [] {
        fuse_lowlevel_ops x{};
        x.lookup = fs_lookup;
        x.getattr = fs_getattr;
        x.open = fs_open;
        x.read = fs_read;
        x.write = fs_write;
        return x;
    }();
    return o;
}

class SessionLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
            (::geteuid() != 0 && std::system("command -v fusermount3 >/dev/null") != 0))
            GTEST_SKIP() << "no usable FUSE on this machine (/dev/fuse, fusermount3)";
        const char* tmp = std::getenv("ORVO_TEST_TMP");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/session-loop.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::vector<std::string> args{"session-loop-test", "-o", "fsname=session-loop-test"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        se_ = fuse_session_new(&fargs, &ops(), sizeof(fuse_lowlevel_ops), &fs_);
        fuse_opt_free_args(&fargs);
        ASSERT_NE(se_, nullptr);
        ASSERT_EQ(fuse_session_mount(se_, dir_.c_str()), 0);
        loop_ = std::make_unique<SessionLoop>(se_, SessionLoop::Limits{.max_threads = 10, .idle_buffers = 2});
        ended_ = std::async(std::launch::async, [this] { return loop_->run(); });
    }

    void TearDown() override {
        if (!se_) return;
        if (loop_) {
            fuse_session_exit(se_);
            fuse_session_unmount(se_);
            ASSERT_EQ(ended_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_EQ(ended_.get(), 0);
        }
        fuse_session_destroy(se_);
        ::rmdir(dir_.c_str());
    }

    std::string dir_;
    Fs fs_;
    fuse_session* se_ = nullptr;
    std::unique_ptr<SessionLoop> loop_;
    std::future<int> ended_;
};

TEST_F(SessionLoopTest, AWaitingRequestLetsTheOthersThroughAndBuffersAreShared) {
    // A waiting read first, so that the loop has more than one thread to hand requests to.
    auto slow = std::async(std::launch::async, [this] {
        const int fd = ::open((dir_ + "/slow").c_str(), O_RDONLY);
        char b[8] = {};
        const ssize_t n = fd >= 0 ? ::pread(fd, b, sizeof b, 0) : -1;
        if (fd >= 0) ::close(fd);
        return std::string(b, n > 0 ? n : 0);
    });
    std::vector<char> bytes(16 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 4096);
    const int fd = ::open((dir_ + "/data").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (size_t off = 0; off < bytes.size(); off += 1 << 20)
        ASSERT_EQ(::pwrite(fd, bytes.data() + off, 1 << 20, static_cast<off_t>(off)), 1 << 20);
    ::close(fd);
    // The waiting read was let go by the first write, which another thread served meanwhile.
    EXPECT_EQ(slow.get(), "slow");
    EXPECT_GE(loop_->threads(), 2);
    {
        std::lock_guard lock(fs_.mutex);
        EXPECT_TRUE(fs_.data == bytes);
    }
    // Once every request is answered, the loop keeps a buffer for each of its two readers and at most two
    // idle ones, however many threads it started (a thread that has just answered gives its buffer back a
    // moment later).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loop_->buffers_mapped() > 4u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_LE(loop_->buffers_mapped(), 4u);

    // What was written reads back through the mount.
    std::vector<char> back(bytes.size());
    const int rfd = ::open((dir_ + "/data").c_str(), O_RDONLY);
    ASSERT_GE(rfd, 0);
    size_t got = 0;
    for (ssize_t n; got < back.size() && (n = ::pread(rfd, back.data() + got, back.size() - got, got)) > 0;)
        got += static_cast<size_t>(n);
    ::close(rfd);
    EXPECT_EQ(got, bytes.size());
    EXPECT_TRUE(back == bytes);
}

}  // namespace
}  // namespace orvo::fuse_front
