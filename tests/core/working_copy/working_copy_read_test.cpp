// Tests of WorkingCopy open, read and release: whole-file and ranged fetches, the cache, offline reads,
// failed fetches that must change nothing, streamed fetches shared by parallel readers, and content byte for
// byte through writes, a restart and an upload.
#include <algorithm>
#include <cerrno>
#include <thread>

#include "working_copy_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

TEST_F(WorkingCopyTest, SmallFileIsFetchedWholeOnceAndThenServedFromTheCache) {
    std::string content = pattern(1000);
    backend_.put_file("/a.bin", content);
    list("/");
    uint64_t fh = open("/a.bin");
    char buf[10];
    ASSERT_EQ(read("/a.bin", fh, buf, 10, 500), 10);
    EXPECT_EQ(std::string(buf, 10), content.substr(500, 10));
    ASSERT_EQ(backend_.download_log().size(), 1u);
    EXPECT_EQ(backend_.download_log()[0], std::make_pair(uint64_t{0}, uint64_t{1000}));
    EXPECT_EQ(row("/a.bin").cached_size, 1000);
    ASSERT_EQ(read("/a.bin", fh, buf, 10, 0), 10);
    EXPECT_EQ(backend_.calls(Op::download), 1);
    release("/a.bin", fh);
    EXPECT_EQ(backend_.closes("/a.bin"), 1);
    // The cached copy survives a restart.
    restart();
    EXPECT_EQ(read_all("/a.bin"), content);
    EXPECT_EQ(backend_.calls(Op::download), 1);
}

// On a service that names entries by path, a file not cached below a folder renamed here (and further
// renamed itself) is read from where the service has it until the renames are sent.
TEST_F(WorkingCopyTest, FilesBelowAFolderWhoseRenameIsNotSentAreReadFromItsOldPath) {
    backend_.uses_ids = 0;
    backend_.put_folder("/A");
    backend_.put_folder("/A/in");
    backend_.put_file("/A/a.txt", "in A");
    backend_.put_file("/A/in/b.txt", "in A/in");
    list("/");
    list("/A");
    list("/A/in");
    ASSERT_EQ(wc_->rename_("/A/in/b.txt", "/A/in/c.txt"), 0);
    ASSERT_EQ(wc_->rename_("/A", "/B"), 0);
    EXPECT_EQ(read_all("/B/a.txt"), "in A");
    EXPECT_EQ(read_all("/B/in/c.txt"), "in A/in");
}

// The rename goes out while a read asks the old path: the read is answered from the new one.
TEST_F(WorkingCopyTest, AReadThatMeetsTheRenameBeingSentFollowsIt) {
    backend_.uses_ids = 0;
    backend_.put_folder("/A");
    backend_.put_file("/A/a.txt", "in A");
    backend_.put_file("/c.txt", "c");
    list("/");
    list("/A");
    struct Case {
        const char* from;
        const char* to;
        const char* read;
        const char* content;
    };
    for (const Case& c : {Case{"/A", "/B", "/B/a.txt", "in A"}, Case{"/c.txt", "/d.txt", "/d.txt", "c"}}) {
        SCOPED_TRACE(c.read);
        ASSERT_EQ(wc_->rename_(c.from, c.to), 0);
        backend_.close_gate(Op::download);
        std::string got;
        std::thread reader([&] { got = read_all(c.read); });
        while (backend_.waiting_at_gate(Op::download) == 0) std::this_thread::yield();
        advance_s(5);
        EXPECT_TRUE(db_->process_next());  // the rename reaches the service behind the read's back
        backend_.open_gate(Op::download);
        reader.join();
        EXPECT_EQ(got, c.content);
    }
    EXPECT_EQ(backend_.calls(Op::rename), 2);
}

TEST_F(WorkingCopyTest, LargeFilesAreReadByRangeUnlessApplicationsReadThemWhole) {
    WorkingCopyOptions o = wc_options();
    o.whole_file_limit = 1000;
    wc_ = std::make_unique<WorkingCopy>(data_dir_, u"", db_.get(), settings(), o);
    wc_->set_connection(&backend_);
    backend_.cache_filesize = 1'000'000;
    std::string content = pattern(5000);
    backend_.put_file("/movie.mp4", content);
    backend_.put_file("/scan.tif", content);
    list("/");
    uint64_t fh = open("/movie.mp4");
    char buf[100];
    ASSERT_EQ(read("/movie.mp4", fh, buf, 100, 2000), 100);
    EXPECT_EQ(std::string(buf, 100), content.substr(2000, 100));
    EXPECT_EQ(backend_.download_log().back(), std::make_pair(uint64_t{2000}, uint64_t{100}));
    EXPECT_EQ(row("/movie.mp4").cached_size, 0);  // a gap after the cached part: nothing kept
    release("/movie.mp4", fh);
    EXPECT_EQ(read_all("/scan.tif", 100), content);
    EXPECT_EQ(backend_.download_log().back(), std::make_pair(uint64_t{0}, uint64_t{5000}));
}

TEST_F(WorkingCopyTest, ReadPastTheEndReturnsNothingWithoutARequest) {
    backend_.put_file("/a", "hello");
    list("/");
    uint64_t fh = open("/a");
    char buf[10];
    EXPECT_EQ(read("/a", fh, buf, 10, 5), 0);
    EXPECT_EQ(read("/a", fh, buf, 10, 500), 0);
    EXPECT_EQ(backend_.calls(Op::download), 0);
    EXPECT_EQ(read("/a", fh, buf, 10, 3), 2);
    EXPECT_EQ(std::string(buf, 2), "lo");
    release("/a", fh);
}

TEST_F(WorkingCopyTest, OfflineReadsServeTheCacheAndFailForUncachedContent) {
    backend_.put_file("/cached", "cached bytes");
    backend_.put_file("/remote", "remote bytes");
    list("/");
    EXPECT_EQ(read_all("/cached"), "cached bytes");
    backend_.reset_counts();
    online = 0;
    EXPECT_EQ(read_all("/cached"), "cached bytes");
    EXPECT_EQ(read_all("/remote"), "<error -5>");
    EXPECT_EQ(backend_.calls(Op::download), 0);
    // Writes to cached content go on while offline, and nothing written is lost.
    uint64_t fh = open("/cached");
    EXPECT_EQ(write("/cached", fh, "CACHED", 0), 6);
    release("/cached", fh);
    EXPECT_EQ(read_all("/cached"), "CACHED bytes");
    EXPECT_EQ(row("/cached").operation, "write");
    online = 1;
    EXPECT_EQ(read_all("/remote"), "remote bytes");
}

// A failed fetch never looks like the end of the file and changes neither the row nor the cache file.
struct FailedFetchCase {
    const char* name;
    int32_t code;
    int32_t delivered;
    int expected;
};

class FailedFetchTest : public WorkingCopyTest, public ::testing::WithParamInterface<FailedFetchCase> {};

TEST_P(FailedFetchTest, ChangesNothingAndReportsTheError) {
    const auto& c = GetParam();
    for (bool ranged : {false, true}) {
        SCOPED_TRACE(ranged ? "ranged" : "whole");
        backend_.cache_size = ranged ? 1000 : 100'000'000;  // a file the cache may not hold is read by range
        std::string path = ranged ? "/ranged.bin" : "/whole.bin";
        backend_.put_file(path, pattern(4000));
        list("/");
        RepoObject before = row(path);
        backend_.fail(Op::download, {c.code, c.delivered, 1});
        uint64_t fh = open(path);
        char buf[100];
        EXPECT_EQ(read(path, fh, buf, 100, 200), c.expected);
        RepoObject after = row(path);
        EXPECT_EQ(after.cached_size, before.cached_size);
        EXPECT_EQ(after.size, 4000);
        fuse_stat st{};
        ASSERT_EQ(stat_path(db_->full_cache_path(after.cache_file), st), 0);
        EXPECT_EQ(st.size, 0);
        // The next read fetches again and gets the right bytes.
        ASSERT_EQ(read(path, fh, buf, 100, 200), 100);
        EXPECT_EQ(std::string(buf, 100), pattern(4000).substr(200, 100));
        release(path, fh);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedFetchTest,
    ::testing::Values(FailedFetchCase{"FailureWithCountZero", ConnectionResult::FAILED, 0, -EIO},
                      FailedFetchCase{"TransportError", ConnectionResult::TRANSPORT_ERROR, -1, -EIO},
                      FailedFetchCase{"ShortCountReportedAsSuccess", ConnectionResult::SUCCESS, 10, -EIO},
                      FailedFetchCase{"NegativeCount", ConnectionResult::SUCCESS, -1, -EIO},
                      FailedFetchCase{"Forbidden", ConnectionResult::FORBIDDEN, 0, -EPERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkingCopyTest, ACachedSizeNeverShrinksWhenARangeInsideItIsFetchedAgain) {
    backend_.cache_size = 10'000;  // range reads that continue the cached part are kept
    WorkingCopyOptions o = wc_options();
    o.whole_file_limit = 100;
    wc_ = std::make_unique<WorkingCopy>(data_dir_, u"", db_.get(), settings(), o);
    wc_->set_connection(&backend_);
    std::string content = pattern(5000);
    backend_.put_file("/f", content);
    list("/");
    uint64_t fh = open("/f");
    std::vector<char> buf(3000);
    ASSERT_EQ(read("/f", fh, buf.data(), 3000, 0), 3000);
    EXPECT_EQ(row("/f").cached_size, 3000);
    ASSERT_EQ(read("/f", fh, buf.data(), 1000, 2500), 1000);  // overlaps the cached end
    EXPECT_EQ(std::string(buf.data(), 1000), content.substr(2500, 1000));
    EXPECT_EQ(row("/f").cached_size, 3500);
    ASSERT_EQ(read("/f", fh, buf.data(), 100, 100), 100);  // inside: from the cache, no request
    EXPECT_EQ(row("/f").cached_size, 3500);
    EXPECT_EQ(backend_.calls(Op::download), 2);
    release("/f", fh);
}

TEST_F(WorkingCopyTest, RemoteBytesNeverReachACacheFileWithLocalChanges) {
    backend_.put_file("/doc", pattern(3000));
    list("/");
    uint64_t fh = open("/doc");
    ASSERT_EQ(truncate_size("/doc", 0), 0);
    ASSERT_EQ(write("/doc", fh, "local", 0), 5);
    // The service has a longer version; the local change is what the drive serves, and nothing is fetched.
    std::vector<char> buf(100);
    EXPECT_EQ(read("/doc", fh, buf.data(), 100, 0), 5);
    EXPECT_EQ(read("/doc", fh, buf.data(), 100, 2000), 0);
    EXPECT_EQ(backend_.calls(Op::download), 0);
    release("/doc", fh);
    EXPECT_EQ(read_all("/doc"), "local");
}

// Read piece by piece, or streamed by a backend that hands the bytes over as they arrive: the same requests.
class WholeFetchTest : public WorkingCopyTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        WorkingCopyTest::SetUp();
        backend_.stream_chunk = GetParam() ? 1000 : 0;
    }
};
INSTANTIATE_TEST_SUITE_P(PiecesOrStream, WholeFetchTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "streamed" : "pieces"; });

TEST_P(WholeFetchTest, WholeFetchStreamsInPiecesAndParallelReadersShareIt) {
    fetch_in_pieces_of(1000);
    std::string content = listed_file("/shared.bin", 4500);
    backend_.close_gate(Op::download);
    constexpr int kReaders = 4;
    std::vector<std::string> got(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&, i] { got[i] = read_all("/shared.bin", 700); });
    while (backend_.waiting_at_gate(Op::download) == 0) std::this_thread::yield();
    backend_.open_gate(Op::download);
    for (auto& t : readers) t.join();
    for (const auto& g : got) EXPECT_EQ(g, content);
    auto log = backend_.download_log();
    ASSERT_EQ(log.size(), 5u);  // one fetch, five pieces of at most 1000 bytes
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].first, i * 1000);
    EXPECT_EQ(log.back().second, 500u);
}

// A file of several pieces is fetched behind its first reader, which is answered as soon as its own part is
// in the cache; the fetch outlives the reader's release and keeps the backend's download state until it ends.
TEST_P(WholeFetchTest, AReaderIsAnsweredOnceItsPartIsStoredWhileTheRestIsFetchedBehindIt) {
    fetch_in_pieces_of(1000);
    std::string content = listed_file("/big.bin", 4500);
    backend_.close_gate(Op::download);
    backend_.pass_gate(Op::download, 1);  // the first piece only
    uint64_t fh = open("/big.bin");
    char buf[100];
    ASSERT_EQ(read("/big.bin", fh, buf, 100, 0), 100);
    EXPECT_EQ(std::string(buf, 100), content.substr(0, 100));
    EXPECT_EQ(row("/big.bin").cached_size, 1000);  // the second piece waits at the gate
    EXPECT_EQ(release("/big.bin", fh), 0);
    EXPECT_EQ(backend_.closes("/big.bin"), 0);
    backend_.open_gate(Op::download);
    EXPECT_EQ(read_all("/big.bin", 700), content);
    auto log = backend_.download_log();
    ASSERT_EQ(log.size(), 5u);  // one fetch, from where the cache ended, piece after piece
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].first, i * 1000);
    wc_.reset();  // waits for the fetch's thread, which lets go of the file and the backend's state last
    EXPECT_GE(backend_.closes("/big.bin"), 1);
    EXPECT_EQ(row("/big.bin").cached_size, 4500);
}

// A streamed fetch stores what the transfer hands over a batch at a time: bytes that came while no reader
// waited, and that the transfer has not stored yet, are stored by the reader that comes for them.
TEST_F(WorkingCopyTest, AReaderStoresTheStreamedBytesThatWaitForItsStore) {
    fetch_in_pieces_of(1000);
    backend_.stream_chunk = 1000;
    std::string content = listed_file("/big.bin", 4500);
    backend_.close_gate(Op::download);
    backend_.pass_gate(Op::download, 1);  // the first chunk
    uint64_t fh = open("/big.bin");
    char buf[100];
    ASSERT_EQ(read("/big.bin", fh, buf, 100, 0), 100);
    // The second chunk comes while nobody waits: the transfer keeps it and waits with the third at the gate.
    while (backend_.waiting_at_gate(Op::download) == 0) std::this_thread::yield();
    backend_.pass_gate(Op::download, 1);
    while (backend_.calls(Op::download) < 3 || backend_.waiting_at_gate(Op::download) == 0)
        std::this_thread::yield();
    EXPECT_EQ(row("/big.bin").cached_size, 1000);
    ASSERT_EQ(read("/big.bin", fh, buf, 100, 1500), 100);
    EXPECT_EQ(std::string(buf, 100), content.substr(1500, 100));
    EXPECT_EQ(row("/big.bin").cached_size, 2000);
    backend_.open_gate(Op::download);
    release("/big.bin", fh);
    EXPECT_EQ(read_all("/big.bin", 700), content);
}

// A read far into a file that is fetched whole gets its own range at once, beside the whole-file fetch that
// it starts, whatever that fetch waits for.
TEST_P(WholeFetchTest, AReadFarAheadOfTheFetchIsAnsweredByItsOwnRange) {
    fetch_in_pieces_of(1000);
    std::string content = listed_file("/far.bin", 10'000);
    backend_.close_gate(Op::download);
    std::string got;
    std::thread reader([&] {
        uint64_t fh = open("/far.bin");
        char buf[100];
        if (read("/far.bin", fh, buf, 100, 8000) == 100) got.assign(buf, 100);
        release("/far.bin", fh);
    });
    // The fetch's first piece and the reader's own range.
    while (backend_.waiting_at_gate(Op::download) < 2) std::this_thread::yield();
    backend_.open_gate(Op::download);
    reader.join();
    EXPECT_EQ(got, content.substr(8000, 100));
    auto log = backend_.download_log();
    EXPECT_NE(std::find(log.begin(), log.end(), std::pair<uint64_t, uint64_t>{8000, 100}), log.end());
    EXPECT_EQ(read_all("/far.bin", 700), content);
    wc_.reset();  // waits for the fetch's thread
    EXPECT_EQ(row("/far.bin").cached_size, 10'000);
}

// How far ahead of the fetch a read still waits for it depends on its length: a sequential reader's
// read-ahead of 1 MiB, 3 MiB ahead, waits for the fetch, while a 4 KiB read there, or only 1 MiB ahead,
// gets its own range.
TEST_P(WholeFetchTest, ALongReadAheadOfTheFetchWaitsWhereAShortOneReadsItsOwnRange) {
    constexpr uint64_t kMiB = 1 << 20;
    fetch_in_pieces_of(4 * kMiB);
    std::string content = listed_file("/seq.bin", 12 * kMiB);
    backend_.close_gate(Op::download);
    const auto read_at = [&](uint64_t offset, uint64_t length, std::string& got) {
        return std::thread([&got, offset, length, this] {
            uint64_t fh = open("/seq.bin");
            std::string buf(length, '\0');
            if (read("/seq.bin", fh, buf.data(), length, offset) == static_cast<int>(length)) got = buf;
            release("/seq.bin", fh);
        });
    };
    std::string first, long_read, short_read, near_read;
    std::thread starts = read_at(0, 4096, first);  // starts the whole-file fetch
    while (backend_.waiting_at_gate(Op::download) < 1) std::this_thread::yield();
    std::thread sequential = read_at(3 * kMiB, kMiB, long_read);
    std::thread random = read_at(3 * kMiB, 4096, short_read);
    std::thread near = read_at(kMiB, 4096, near_read);
    // The fetch and the short reads' own ranges.
    while (backend_.waiting_at_gate(Op::download) < 3) std::this_thread::yield();
    backend_.open_gate(Op::download);
    for (std::thread* t : {&starts, &sequential, &random, &near}) t->join();
    EXPECT_EQ(first, content.substr(0, 4096));
    EXPECT_TRUE(long_read == content.substr(3 * kMiB, kMiB));
    EXPECT_EQ(short_read, content.substr(3 * kMiB, 4096));
    EXPECT_EQ(near_read, content.substr(kMiB, 4096));
    auto log = backend_.download_log();
    EXPECT_NE(std::find(log.begin(), log.end(), std::pair<uint64_t, uint64_t>{3 * kMiB, 4096}), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), std::pair<uint64_t, uint64_t>{kMiB, 4096}), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), std::pair<uint64_t, uint64_t>{3 * kMiB, kMiB}), log.end())
        << "the long read did not wait for the fetch";
    wc_.reset();  // waits for the fetch's thread
}

// Fetches behind readers are capped: past the cap, a reader fetches the file itself, as for a small file, and
// no further thread is started.
TEST_F(WorkingCopyTest, FetchesBehindReadersAreCappedAndAReaderPastTheCapFetchesItself) {
    fetch_in_pieces_of(1000, 1);
    std::string first = listed_file("/a.bin", 4500);
    std::string second = listed_file("/b.bin", 4500);
    backend_.close_gate(Op::download);
    backend_.pass_gate(Op::download, 1);  // the first piece of a.bin
    uint64_t fh = open("/a.bin");
    char buf[100];
    ASSERT_EQ(read("/a.bin", fh, buf, 100, 0), 100);
    EXPECT_EQ(wc_->background_fetches(), 1);
    std::string got;
    std::thread reader([&] { got = read_all("/b.bin", 700); });
    // a.bin's fetch and b.bin's reader both wait for their next piece.
    while (backend_.waiting_at_gate(Op::download) < 2) std::this_thread::yield();
    EXPECT_EQ(wc_->background_fetches(), 1);
    backend_.open_gate(Op::download);
    reader.join();
    EXPECT_EQ(got, second);
    EXPECT_EQ(release("/a.bin", fh), 0);
    EXPECT_EQ(read_all("/a.bin", 700), first);
    wc_.reset();
    EXPECT_EQ(row("/a.bin").cached_size, 4500);
    EXPECT_EQ(row("/b.bin").cached_size, 4500);
}

TEST_F(WorkingCopyTest, AListingOfTheFolderDuringAFetchKeepsWhatItStored) {
    fetch_in_pieces_of(1000);
    std::string content = listed_file("/a.bin", 4500);
    backend_.close_gate(Op::download);
    backend_.pass_gate(Op::download, 2);
    uint64_t fh = open("/a.bin");
    char buf[100];
    ASSERT_EQ(read("/a.bin", fh, buf, 100, 0), 100);
    // The fetch waits for its third piece with two stored; the folder is read meanwhile (an ls, a file
    // manager's refresh).
    while (backend_.waiting_at_gate(Op::download) < 1) std::this_thread::yield();
    const int64_t stored = row("/a.bin").cached_size;
    EXPECT_GT(stored, 0);
    db_->load_dir("/");
    EXPECT_EQ(row("/a.bin").cached_size, stored);
    list("/");  // and listed again from the service
    EXPECT_EQ(row("/a.bin").cached_size, stored);
    backend_.open_gate(Op::download);
    EXPECT_EQ(release("/a.bin", fh), 0);
    EXPECT_EQ(read_all("/a.bin", 700), content);
    // No byte was fetched twice.
    uint64_t fetched = 0;
    for (const auto& [offset, length] : backend_.download_log()) fetched += length;
    EXPECT_EQ(fetched, content.size());
}

TEST_F(WorkingCopyTest, StreamsAndLinkFiles) {
    backend_.put_file("/f", "x");
    list("/");
    RepoObject r = row("/f");
    r.sync_state = 1;
    ASSERT_TRUE(db_->put("/f", r, true).ok());
    char buf[64];
    int n = read("/f:com.corvimount.objectID", 0, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.id);
    EXPECT_EQ(read("/f:com.corvimount.objectID", 0, buf, sizeof buf, 1), 0);
    EXPECT_EQ(read("/f:com.corvimount.objectID", 0, buf, r.id.size() - 1, 0), 0);
    n = read("/f:com.corvimount.fileIconID", 0, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "1");
    EXPECT_EQ(read("/f:other", 0, buf, sizeof buf, 0), 0);

    RepoObject link;
    link.name = "site.url";
    link.cache_file = "[InternetShortcut]\nURL=https://example.org/";
    link.size = static_cast<int64_t>(link.cache_file.size());
    ASSERT_TRUE(db_->put("/site.url", link, true).ok());
    uint64_t fh = open("/site.url");
    EXPECT_EQ(fh, WorkingCopy::kNoCacheHandle);
    n = read("/site.url", fh, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), link.cache_file.substr(0, sizeof buf));
    EXPECT_EQ(read("/site.url", fh, buf, sizeof buf, 3), -EIO);
    EXPECT_EQ(release("/site.url", fh), 0);
    fuse_file_info fi{};
    EXPECT_EQ(wc_->open_("/missing", fi), -ENOENT);
}

TEST_F(WorkingCopyTest, AFileWhoseUploadIsStreamingCannotBeReadBack) {
    uint64_t fh = create("/big");
    ASSERT_EQ(write("/big", fh, "abc", 0), 3);
    db_->get_fd(static_cast<int64_t>(fh))->attach_transfer();
    char buf[3];
    EXPECT_EQ(read("/big", fh, buf, 3, 0), -EPERM);
}

// The release of a streamed file waits for its running upload to take the rest of the queue, at most its
// limit (50 s in the daemon); it goes on as soon as the upload is done.
TEST_F(WorkingCopyTest, ReleaseOfAStreamedFileWaitsForItsUploadWithinItsLimit) {
    uint64_t fh = create("/big");
    auto fd = db_->get_fd(static_cast<int64_t>(fh));
    fd->attach_transfer();
    fd->set_uploading(1);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(release("/big", fh), 0);  // the upload never ends: the limit
    EXPECT_EQ(fd->done_writing(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, release_wait_);
    EXPECT_EQ(WorkingCopyOptions().release_wait, std::chrono::seconds(50));

    release_wait_ = std::chrono::minutes(10);
    restart();
    fh = create("/big2");
    fd = db_->get_fd(static_cast<int64_t>(fh));
    fd->attach_transfer();
    fd->set_uploading(1);
    std::thread upload([&] {
        while (fd->done_writing() == 0) std::this_thread::yield();  // the writer has let go
        fd->set_uploading(0);                                       // the upload took the rest
    });
    EXPECT_EQ(release("/big2", fh), 0);
    EXPECT_EQ(fd->uploading(), 0);  // released only once the upload was done
    upload.join();
}

// Content written through the drive reads back byte for byte: at once, after a restart, and after the upload
// when the cached copy is gone and the file is fetched from the service.
TEST_F(WorkingCopyTest, ContentSurvivesRestartAndUploadByteForByte) {
    const std::vector<std::pair<size_t, uint64_t>> cases = {
        {0, 0}, {1, 7}, {4095, 1}, {4096, 4093}, {(1 << 20) - 1, 13}, {(1 << 20) + 1, 65537}};
    std::map<std::string, std::string> expected;
    unsigned seed = 1;
    for (auto [size, offset] : cases) {
        std::string path = "/p" + std::to_string(size) + "_" + std::to_string(offset) + ".bin";
        std::string data = pattern(size, seed++);
        uint64_t fh = create(path);
        // In odd pieces, so that writes straddle block boundaries.
        for (size_t done = 0; done < data.size();) {
            size_t piece = std::min<size_t>(data.size() - done, 4093 + done % 7);
            ASSERT_EQ(write(path, fh, data.substr(done, piece), offset + done), static_cast<int>(piece));
            done += piece;
        }
        ASSERT_EQ(release(path, fh), 0);
        std::string whole(data.empty() ? 0 : offset, '\0');
        whole += data;
        expected[path] = whole;
        EXPECT_EQ(read_all(path, 4095), whole) << path;
    }
    restart();
    for (const auto& [path, whole] : expected) EXPECT_EQ(read_all(path, 65536), whole) << path;
    for (const auto& [path, whole] : expected) {
        upload(path);
        EXPECT_EQ(backend_.content(path), whole) << path;
        evict(path);
    }
    restart();
    backend_.reset_counts();
    for (const auto& [path, whole] : expected) EXPECT_EQ(read_all(path, 131072), whole) << path;
    EXPECT_GT(backend_.calls(Op::download), 0);
}

// The same through the operation queue's own upload handler.
TEST_F(WorkingCopyTest, ContentUploadedByTheQueueHandlerReadsBackByteForByte) {
    ASSERT_EQ(wc_->mkdir_("/Dir", 0755), 0);
    const std::string data = pattern((1 << 20) + 1, 99);
    uint64_t fh = create("/Dir/q.bin");
    for (size_t done = 0; done < data.size(); done += 65521)
        ASSERT_GT(write("/Dir/q.bin", fh, data.substr(done, 65521), 3 + done), 0);
    ASSERT_EQ(release("/Dir/q.bin", fh), 0);
    const std::string whole = std::string(3, '\0') + data;
    ASSERT_EQ(db_->op_process_mkdir(row("/Dir"), "/Dir"), 0);
    ASSERT_EQ(db_->op_process_upload(row("/Dir/q.bin"), "/Dir/q.bin"), 0);
    EXPECT_EQ(backend_.content("/Dir/q.bin"), whole);
    EXPECT_EQ(row("/Dir/q.bin").operation, "");
    EXPECT_FALSE(is_temp_upload_name(row("/Dir/q.bin").id));
    evict("/Dir/q.bin");
    restart();
    EXPECT_EQ(read_all("/Dir/q.bin", 100000), whole);
}

}  // namespace
}  // namespace orvo::test
