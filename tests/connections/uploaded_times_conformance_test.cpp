// The size and time a backend says an uploaded file has, checked against what the service then lists: a
// backend that claims to keep the times it is sent must list that time, and one that does not must answer the
// time the service gave the file (within the listing tolerance of the drive), or the next listing would take
// the file for a newer version and drop its cached copy.
#include "conformance_suite.h"

namespace orvo::test {
namespace {

TEST_P(Conformance, UploadedTimesAreWhatTheServiceLists) {
    constexpr int64_t kSent = 1'500'000'000;  // 2017: no service stamps a new file with it
    TestContent content("dated");
    content.file->set_mtime(kSent);
    std::atomic<bool> cancel{false};
    ConnectionResult r = conn_->upload("/dated.txt", "", "", content.file, &cancel);
    ASSERT_TRUE(r.ok());
    auto entries = list("");
    const RepoObject* listed = find_entry(entries, "dated.txt");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size, 5);
    // A size in the answer is what the service holds (0: the backend cannot tell).
    if (r.object.size != 0) {
        EXPECT_EQ(r.object.size, listed->size);
    }
    if (conn_->preserves_mtime.load()) {
        EXPECT_EQ(listed->mtime, kSent) << "the backend says the service keeps the times it is sent";
    } else {
        EXPECT_NE(listed->mtime, kSent) << "the service keeps the time sent: the backend could say so";
        // The drive keeps its cached copy while the listed time is at most 30 s past the answered one (an
        // FTP listing without MLSD may show an earlier, rounded time).
        EXPECT_LE(listed->mtime, r.object.mtime + 30) << "the upload's answer is not the service's time";
    }
}

}  // namespace
}  // namespace orvo::test
