// CacheFD and ChunkQueue: queue reads across chunk boundaries, zero-length chunks, the transfer flags, the
// open count, positioned I/O from several threads, and the content digest over short and long files.
#include "common/cache_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/hashes.h"

namespace orvo {
namespace {

// Drives ChunkQueue and CacheFD through their public calls and compares the results with bytes
// built in the tests. The queue tests mostly go through read_n, which cuts a string to the
// returned count, so content and count are checked together. Some CacheFD tests work on a bare
// record with no file behind it, while the CacheFile fixture puts a temporary file's descriptor
// under pwrite, pread and sha1. The last test joins the two classes: one thread pushes into the
// attached queue while another drains it through read_stream.
std::vector<char> chunk(std::string_view s) { return {s.begin(), s.end()}; }

// Cuts the buffer to the count that read returns. A negative count would turn into a huge size_t
// and make resize throw, so it cannot pass for a short read.
std::string read_n(ChunkQueue& q, size_t n) {
    std::string buf(n, '\0');
    buf.resize(static_cast<size_t>(q.read(buf.data(), n)));
    return buf;
}

TEST(ChunkQueue, ReadsAcrossChunks) {
    ChunkQueue q;
    char buf[8];
    // There is only one thread here, so a read that waited for data would hang the test.
    EXPECT_EQ(q.read(buf, sizeof buf), 0) << "an empty queue returns at once";
    EXPECT_EQ(q.buffered(), 0);

    q.push(chunk("abc"));
    q.push(chunk("defg"));
    EXPECT_EQ(q.buffered(), 7);
    EXPECT_EQ(read_n(q, 2), "ab");
    EXPECT_EQ(q.buffered(), 5);
    // One byte of the first chunk is left, so this read takes "c" from it and "de" from the
    // second, leaving 7 - 2 - 3 = 2 bytes.
    EXPECT_EQ(read_n(q, 3), "cde") << "a read spans the chunk boundary";
    EXPECT_EQ(read_n(q, 100), "fg") << "asked for more than is queued: what is queued";
    EXPECT_EQ(q.buffered(), 0);
    EXPECT_EQ(read_n(q, 1), "");
}

TEST(ChunkQueue, ChunkInProgressContinuesAtTheSameByte) {
    ChunkQueue q;
    q.push(chunk("hello"));
    EXPECT_EQ(read_n(q, 2), "he");
    EXPECT_EQ(q.buffered(), 3);
    EXPECT_EQ(read_n(q, 1), "l") << "no further chunk is waiting, the current one goes on";
    // Pushed while "lo" is still unread: the new chunk has to queue behind the rest of the current
    // one.
    q.push(chunk("!"));
    EXPECT_EQ(read_n(q, 10), "lo!");
    EXPECT_EQ(read_n(q, 0), "");
}

// Appended bytes come out in order across the queue's slabs (which are reused once read), whatever the sizes
// of the appends and reads, and mixed with pushed chunks.
TEST(ChunkQueue, AppendedBytesComeOutInOrderAcrossSlabs) {
    ChunkQueue q;
    std::string sent, got;
    const size_t appends[] = {1, 700'000, 3 << 20, 5, 1 << 20, 999'999};
    const size_t reads[] = {3, 1 << 20, 17, 2'500'000};
    size_t r = 0;
    for (int round = 0; round < 3; ++round) {
        for (size_t n : appends) {
            std::string part(n, '\0');
            // The letter depends on the position in the whole stream and repeats every 23 bytes,
            // so lost, doubled or swapped bytes show up unless they shift the data by a multiple
            // of 23.
            for (size_t i = 0; i < n; ++i) part[i] = static_cast<char>('a' + (sent.size() + i) % 23);
            sent += part;
            if (n == 5) {
                q.push(chunk(part));
            } else {
                q.append(part.data(), part.size());
            }
            // r runs on across the rounds, so the second round starts with the 17-byte read and
            // pairs appends and reads differently from the first.
            got += read_n(q, reads[r++ % std::size(reads)]);
        }
        EXPECT_EQ(q.buffered(), static_cast<int64_t>(sent.size() - got.size()));
    }
    // A peek copies from anywhere in what is queued and leaves it there.
    for (const auto& [skip, n] :
         {std::pair<size_t, size_t>{0, 10}, {5, 3 << 20}, {1 << 20, 1}, {sent.size(), 4}}) {
        const size_t queued = sent.size() - got.size();
        std::string peeked(n, '\0');
        peeked.resize(static_cast<size_t>(q.peek(peeked.data(), skip, n)));
        // After the three rounds 2,942,846 bytes are still queued. Skipping 5 and asking for
        // 3,145,728 therefore gives 2,942,841, and a skip of everything ever sent gives 0.
        const size_t expect = skip < queued ? std::min(n, queued - skip) : 0;
        EXPECT_EQ(peeked.size(), expect) << skip;
        // Capping skip at queued keeps the start within sent; substr throws for a start past the
        // end.
        EXPECT_TRUE(peeked == sent.substr(got.size() + std::min(skip, queued), expect)) << skip;
        EXPECT_EQ(q.buffered(), static_cast<int64_t>(queued));
    }
    got += read_n(q, sent.size());
    EXPECT_EQ(q.buffered(), 0);
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    q.append("tail", 4);
    q.clear();
    EXPECT_EQ(q.buffered(), 0);
    EXPECT_EQ(read_n(q, 8), "");
}

TEST(ChunkQueue, ZeroLengthChunksMoveNothing) {
    ChunkQueue q;
    q.push({});
    EXPECT_EQ(read_n(q, 4), "");
    EXPECT_EQ(q.buffered(), 0);
    q.push({});
    q.push(chunk("xy"));
    q.push({});
    q.push(chunk("z"));
    // An empty chunk between two full ones must be stepped over, not taken for the end of the
    // queue.
    EXPECT_EQ(read_n(q, 10), "xyz");
    EXPECT_EQ(q.buffered(), 0);

    q.push(chunk("dropped"));
    EXPECT_EQ(read_n(q, 3), "dro");
    // Clearing has to drop the unread "pped" of the chunk in progress as well as whole chunks.
    q.clear();
    EXPECT_EQ(q.buffered(), 0);
    EXPECT_EQ(read_n(q, 10), "");
}

TEST(CacheFD, FreshRecordAndTransfer) {
    auto fd = CacheFD::create();
    EXPECT_EQ(fd->get_fd(), CacheFD::kNoFd);
    EXPECT_EQ(fd->open_count(), 0);
    EXPECT_EQ(fd->get_size(), 0);
    EXPECT_EQ(fd->get_mtime(), 0);
    EXPECT_EQ(fd->uploading(), 0);
    EXPECT_EQ(fd->upload_failed(), 0);
    EXPECT_EQ(fd->done_writing(), 0);
    EXPECT_EQ(fd->uploaded_bytes(), 0);
    EXPECT_EQ(fd->get_path(), "");

    char buf[4];
    EXPECT_FALSE(fd->has_transfer());
    EXPECT_EQ(fd->buffered_bytes(), 0);
    // Without a transfer the count is 0, the same as for an empty queue; has_transfer tells the
    // two apart.
    EXPECT_EQ(fd->read_stream(buf, sizeof buf), 0);
    errno = 0;
    EXPECT_EQ(fd->pread(buf, sizeof buf, 0), -1) << "no descriptor yet";
    EXPECT_EQ(errno, EBADF);

    auto first = fd->attach_transfer();
    EXPECT_TRUE(fd->has_transfer());
    first->push(chunk("abcdef"));
    EXPECT_EQ(fd->buffered_bytes(), 6);
    EXPECT_EQ(fd->read_stream(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(fd->buffered_bytes(), 2);

    auto second = fd->attach_transfer();  // a new attempt starts with an empty queue
    EXPECT_NE(first, second);
    EXPECT_EQ(fd->transfer(), second);
    EXPECT_TRUE(fd->has_transfer());
    EXPECT_EQ(fd->buffered_bytes(), 0);
    EXPECT_EQ(first->buffered(), 2) << "the old queue is left to whoever still holds it";
}

TEST(CacheFD, OpenCountAndFlags) {
    auto fd = CacheFD::create();
    fd->add_open();
    fd->add_open();
    EXPECT_EQ(fd->open_count(), 2);
    // The return value is the count after the release, so the caller that gets 0 knows that no
    // open is left.
    EXPECT_EQ(fd->release_open(), 1);
    EXPECT_EQ(fd->release_open(), 0);
    EXPECT_EQ(fd->release_open(), 0) << "never below zero";

    fd->set_fd(12);
    fd->set_path("0123456789");
    fd->set_mtime(1600000000);
    fd->set_size(99);
    fd->set_uploading(1);
    fd->set_upload_failed(1);
    fd->set_uploaded_bytes(1234);
    fd->set_done_writing(1);
    EXPECT_EQ(fd->get_fd(), 12);
    EXPECT_EQ(fd->get_path(), "0123456789");
    EXPECT_EQ(fd->get_mtime(), 1600000000);
    EXPECT_EQ(fd->get_size(), 99);
    EXPECT_EQ(fd->uploading(), 1);
    EXPECT_EQ(fd->upload_failed(), 1);
    EXPECT_EQ(fd->uploaded_bytes(), 1234);
    EXPECT_EQ(fd->done_writing(), 1);
}

// Each test gets a CacheFD over a new empty file. The fixture closes raw_ itself in TearDown,
// which GoogleTest runs even when the assertion in SetUp fails.
class CacheFile : public testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("ORVO_TEST_TMP");
        path_ = std::string(base && *base ? base : "/tmp") + "/cachefd.XXXXXX";
        // mkstemp replaces the X characters in place, so path_ afterwards names the real file,
        // which TearDown removes.
        raw_ = mkstemp(path_.data());
        ASSERT_GE(raw_, 0);
        fd_->set_fd(raw_);
        fd_->add_open();
    }
    void TearDown() override {
        ::close(raw_);
        std::filesystem::remove(path_);
    }

    std::string path_;
    int raw_ = -1;
    std::shared_ptr<CacheFD> fd_ = CacheFD::create();
};

TEST_F(CacheFile, PositionedIoRaisesSize) {
    EXPECT_EQ(fd_->pwrite("hello", 5, 0), 5);
    EXPECT_EQ(fd_->get_size(), 5);
    EXPECT_EQ(fd_->pwrite("XY", 2, 1), 2);
    EXPECT_EQ(fd_->get_size(), 5) << "a write inside the content keeps the size";
    // The write ends at 9 + 1 = 10, which becomes the size; the skipped bytes 5 to 8 read back as
    // zeros.
    EXPECT_EQ(fd_->pwrite("!", 1, 9), 1);
    EXPECT_EQ(fd_->get_size(), 10);

    char buf[16] = {};
    EXPECT_EQ(fd_->pread(buf, sizeof buf, 0), 10);
    EXPECT_EQ(std::string(buf, 10), std::string("hXYlo\0\0\0\0!", 10));
    EXPECT_EQ(fd_->pread(buf, 4, 20), 0) << "past the end";
}

// Writers at their own offsets on one descriptor never land on each other's bytes.
TEST_F(CacheFile, ConcurrentWritersReachTheirOwnOffsets) {
    constexpr int kThreads = 8, kBlocks = 64, kBlock = 512;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string block(kBlock, static_cast<char>('a' + t));
            // Thread t writes blocks t, t + 8, t + 16 and so on, eight each, so no two threads
            // share a block.
            for (int b = t; b < kBlocks; b += kThreads)
                if (fd_->pwrite(block.data(), block.size(), int64_t{b} * kBlock) != kBlock) std::abort();
        });
    }
    for (auto& th : threads) th.join();
    // The thread with the last block need not finish last, so the size must only ever be raised,
    // also when several writers update it at once.
    EXPECT_EQ(fd_->get_size(), int64_t{kBlocks} * kBlock);
    std::string all(kBlocks * kBlock, '\0');
    ASSERT_EQ(fd_->pread(all.data(), all.size(), 0), static_cast<int64_t>(all.size()));
    for (int b = 0; b < kBlocks; ++b)
        EXPECT_EQ(all.substr(b * kBlock, kBlock), std::string(kBlock, static_cast<char>('a' + b % kThreads)))
            << b;
}

TEST_F(CacheFile, Sha1CoversSizeBytesOrWhatExists) {
    EXPECT_EQ(fd_->sha1(), "da39a3ee5e6b4b0d3255bfef95601890afd80709") << "size 0: the digest of no bytes";

    std::string content;
    for (int i = 0; i < 300000; ++i)
        content += static_cast<char>('A' + i % 53);  // spans three 128 KiB pieces
    ASSERT_EQ(fd_->pwrite(content.data(), content.size(), 0), static_cast<int64_t>(content.size()));
    EXPECT_EQ(fd_->sha1(), sha1_hex(content));

    // Only the recorded size shrinks. The file keeps its 300000 bytes, as the digest after the
    // last set_size shows.
    fd_->set_size(1000);
    EXPECT_EQ(fd_->sha1(), sha1_hex(content.substr(0, 1000))) << "only the first size bytes";
    fd_->set_size(0x20000);
    EXPECT_EQ(fd_->sha1(), sha1_hex(content.substr(0, 0x20000)));

    fd_->set_size(500000);
    EXPECT_EQ(fd_->sha1(), sha1_hex(content)) << "a file shorter than size: the bytes that exist";
}

// A writer pushes chunks while the upload side drains them through the CacheFD.
TEST(CacheFD, StreamingProducerAndConsumer) {
    auto fd = CacheFD::create();
    auto queue = fd->attach_transfer();
    std::string sent, received;
    for (int i = 0; i < 2000; ++i) sent += std::to_string(i) + ",";
    std::thread producer([&] {
        for (size_t off = 0; off < sent.size(); off += 37) {
            std::lock_guard lock(fd->mutex());  // the write path pushes under the CacheFD's mutex
            queue->push(chunk(std::string_view(sent).substr(off, 37)));
        }
        // Set only after the last push; the reading loop relies on this order.
        fd->set_done_writing(1);
    });
    char buf[50];
    for (;;) {
        // The flag is read before the queue. Read afterwards, it could turn 1 just after an empty
        // read, and the chunks pushed in between would be lost.
        const bool finished = fd->done_writing() != 0;
        const int64_t n = fd->read_stream(buf, sizeof buf);
        received.append(buf, static_cast<size_t>(n));
        if (finished && n == 0) break;
        if (n == 0) std::this_thread::yield();
    }
    producer.join();
    EXPECT_EQ(received, sent);
    EXPECT_EQ(fd->buffered_bytes(), 0);
}

}  // namespace
}  // namespace orvo
