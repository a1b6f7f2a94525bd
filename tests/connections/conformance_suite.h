// The backend conformance suite: the behaviours every Connection must show against its real server, run as
// GoogleTest TEST_P over a list of backend fixtures. A backend joins by describing how to reach its loopback
// server (a BackendFixture) and instantiating the suite with its fixtures:
//
//   INSTANTIATE_TEST_SUITE_P(WebDAV, Conformance, testing::ValuesIn(webdav_fixtures()), fixture_name);
//
// Known failures live in one checked-in table (conformance_known_failures.cpp) of (backend, test, reason).
// Such a test still runs: while it fails it reports itself skipped with the reason and its first failure;
// once it passes it fails with "unexpectedly passed", so the row is removed. A stale row fails a test of
// its own.
//
// A fixture declares its service's limits (renames folders or not, case-insensitive names, a minimum
// part size of chunked uploads); the tests expect what those limits allow and no more.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cache_fd.h"
#include "connections/connection.h"
#include "connections/http/http_test_support.h"

namespace orvo::test {

struct BackendFixture {
    std::string name;  // "apache-basic": letters, digits, '-' (GoogleTest names it with '_')
    // Non-empty when the fixture's server is not running: the tests fail with this text.
    std::function<std::string()> unavailable;
    // A connection whose drive root is a new, empty remote folder of the given name (made here).
    std::function<std::unique_ptr<Connection>(const std::string& root)> make;
    // Removes the remote folder made by make (best effort).
    std::function<void(const std::string& root)> drop;
    // The backend reports missing entries as code 4 and refused conflicts as code 2 (else: any failure).
    bool classified_errors = true;
    // The backend asks its service for the quota (else it answers a fixed pair).
    bool has_quota = false;
    // The service's limits.
    bool renames_folders = true;    // a folder with entries moves in one call (else: "not supported")
    bool case_insensitive = false;  // "A.txt" and "a.txt" name one entry
    size_t min_chunk = 0;           // smallest part of a chunked upload; large uploads span several parts
};

// The unavailable() of a fixture whose fake server needs only the test certificate.
inline std::string test_certificate_missing() {
    const ServersEnv env;
    return env.cert.empty() || env.ca.empty()
               ? std::string(
                     "the test certificate is missing: run scripts/test.sh, or start "
                     "tests/servers/apache.start.sh and export the variables of servers.env")
               : std::string();
}

// GoogleTest prints a fixture by its name.
inline void PrintTo(const BackendFixture& f, std::ostream* os) { *os << f.name; }

// (backend, test, reason): a test that does not pass against that backend yet.
struct KnownFailure {
    const char* backend;
    const char* test;
    const char* reason;
};
const std::vector<KnownFailure>& known_failures();
// Every fixture any backend's test file registered (the stale-row check reads it).
std::vector<std::string>& registered_fixture_names();
inline bool register_fixture_name(const std::string& name) {
    registered_fixture_names().push_back(name);
    return true;
}

inline std::string fixture_name(const testing::TestParamInfo<BackendFixture>& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

// Content held in an anonymous memory file, offered as the CacheFD an upload reads.
class TestContent {
  public:
    explicit TestContent(const std::string& bytes) {
        fd_ = memfd_create("orvo-conformance", 0);
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        file = CacheFD::create();
        file->set_fd(fd_);
        file->set_size(static_cast<int64_t>(bytes.size()));
        file->set_path("memfd");
    }
    ~TestContent() {
        if (fd_ >= 0) ::close(fd_);
    }
    TestContent(const TestContent&) = delete;
    TestContent& operator=(const TestContent&) = delete;

    std::shared_ptr<CacheFD> file;

  private:
    int fd_ = -1;
};

// A file still being written, as an upload meets it: its first `ahead` bytes are queued at once, the rest by
// a writer thread in steps of `step` bytes, then the writer is done. The writer is joined on destruction.
// As the drive's write path does, each queued byte is written to the cache file too.
class StillWritten {
  public:
    StillWritten(std::string bytes, size_t ahead, size_t step) : bytes_(std::move(bytes)), step_(step) {
        file = content_.file;
        file->attach_transfer();
        size_t at = 0;
        for (; at < ahead && at < bytes_.size(); at += step_) push(at);
        writer_ = std::thread([this, at] {
            for (size_t next = at; next < bytes_.size(); next += step_) push(next);
            std::lock_guard lock(file->mutex());
            file->set_done_writing(1);
        });
    }
    ~StillWritten() { writer_.join(); }
    StillWritten(const StillWritten&) = delete;
    StillWritten& operator=(const StillWritten&) = delete;

    std::shared_ptr<CacheFD> file;

  private:
    void push(size_t at) {
        const size_t n = std::min(step_, bytes_.size() - at);
        std::lock_guard lock(file->mutex());
        const int64_t end = file->get_size();
        file->pwrite(bytes_.data() + at, n, end);
        file->transfer()->push(std::vector<char>(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                                                 bytes_.begin() + static_cast<std::ptrdiff_t>(at + n)));
        file->set_size(end + static_cast<int64_t>(n));
    }

    const std::string bytes_;
    const size_t step_;
    TestContent content_{""};
    std::thread writer_;
};

// Reads length bytes at offset through Connection::download, as many calls as it takes; the bytes read
// (fewer when the file ends) and the last result.
ConnectionResult read_range(Connection& conn, const std::string& path, uint64_t offset, uint64_t length,
                            uint64_t filesize, std::string& out);
// Uploads the bytes as a new file.
ConnectionResult put_file(Connection& conn, const std::string& path, const std::string& bytes);
// Lists a folder ("" the root); the entries by name through a pointer into out (null when absent).
const RepoObject* find_entry(const std::vector<RepoObject>& entries, const std::string& name);

// Deletes everything below a drive folder (files, then folders, deepest first; a link is deleted, never
// followed): folder deletions take only empty folders.
inline void drop_tree(Connection& conn, const std::string& path) {
    std::vector<RepoObject> entries;
    if (!conn.listdir(path, "", entries).ok()) return;
    for (const auto& e : entries) {
        const std::string child = path + "/" + e.name;
        const bool folder = e.isdir && !e.symlink;
        if (folder) drop_tree(conn, child);
        conn.remove(child, "", folder);
    }
}

// A loaded machine can keep a fake (built without optimisation) from answering a large transfer for a long
// time; no conformance case waits on a silent server, so no silence ends a transfer before the test's own
// time-out does. Adapters that wrap a backend call this on the backend they wrap.
constexpr std::chrono::seconds kPatientWait{600};
inline void be_patient(Connection& conn) {
    if (auto* http = dynamic_cast<HTTPConnection*>(&conn)) {
        http->read_wait_limit = std::max<std::chrono::milliseconds>(http->read_wait_limit, kPatientWait);
        http->low_speed_time = std::max<std::chrono::seconds>(http->low_speed_time, kPatientWait);
    }
}

inline std::string base_test_name() {
    std::string n = testing::UnitTest::GetInstance()->current_test_info()->name();
    return n.substr(0, n.find('/'));
}

class Conformance : public testing::TestWithParam<BackendFixture> {
  protected:
    void SetUp() override {
        const BackendFixture& f = GetParam();
        const std::string test = base_test_name();
        const std::string why = f.unavailable ? f.unavailable() : std::string();
        ASSERT_TRUE(why.empty()) << why;
        for (const auto& k : known_failures())
            if (f.name == k.backend && test == k.test) {
                // Run it all the same, with its failures held back: TearDown judges.
                known_ = &k;
                held_ = std::make_unique<testing::TestPartResultArray>();
                reporter_ = std::make_unique<testing::ScopedFakeTestPartResultReporter>(
                    testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, held_.get());
            }
        static std::atomic<int> counter{0};
        root_ = "conformance-" + test + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        conn_ = f.make(root_);
        ASSERT_TRUE(conn_) << "the fixture made no connection";
        be_patient(*conn_);
    }
    void TearDown() override {
        if (conn_) {
            EXPECT_TRUE(wait_for_transfers(kPatientWait));
            if (GetParam().drop) GetParam().drop(root_);
        }
        if (!known_) return;
        reporter_.reset();  // failures from here on count again
        std::string first;
        for (int i = 0; i < held_->size(); ++i)
            if (held_->GetTestPartResult(i).failed()) {
                first = held_->GetTestPartResult(i).summary();
                break;
            }
        if (first.empty())
            ADD_FAILURE() << "unexpectedly passed: remove the known-failure row (" << known_->reason << ")";
        else
            GTEST_SKIP() << "known failure: " << known_->reason << "; still fails with: " << first;
    }

    std::vector<RepoObject> list(const std::string& path, ConnectionResult* result = nullptr) {
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->listdir(path, "", out);
        if (result) *result = r;
        EXPECT_TRUE(result || r.ok()) << "listing " << path << " gave code " << r.code;
        return out;
    }
    std::string read_all(const std::string& path, uint64_t size) {
        std::string out;
        ConnectionResult r = read_range(*conn_, path, 0, size, size, out);
        EXPECT_TRUE(r.ok()) << "reading " << path << " gave code " << r.code;
        conn_->close(path);
        return out;
    }
    // A failure, with the code the backend promises when it classifies its errors.
    void expect_failure(const ConnectionResult& r, int32_t code, const std::string& what) {
        EXPECT_FALSE(r.ok()) << what << " succeeded";
        if (GetParam().classified_errors) {
            EXPECT_EQ(r.code, code) << what;
        }
    }

    std::string root_;
    std::unique_ptr<Connection> conn_;

  private:
    const KnownFailure* known_ = nullptr;
    std::unique_ptr<testing::TestPartResultArray> held_;
    std::unique_ptr<testing::ScopedFakeTestPartResultReporter> reporter_;
};

}  // namespace orvo::test
