// The version check of backends without a conditional request: a row's tag against the one the service
// holds now.
#include "connections/stored_version.h"

#include <gtest/gtest.h>

namespace orvo::test {
namespace {

RepoObject tagged(const std::string& etag, int64_t size = 0, int32_t mtime = 0) {
    RepoObject o;
    o.etag = etag;
    o.size = size;
    o.mtime = mtime;
    return o;
}

TEST(StoredVersion, TagsDecide) {
    struct Case {
        const char* seen;
        const char* held;
        bool same;
    } const cases[] = {
        {"\"abc\"", "\"abc\"", true},              // S3's quoted ETag
        {"abc", "\"abc\"", true},                  // Swift lists the hash bare, answers HEAD quoted
        {"W/\"abc\"", "\"abc\"", true},            // a weak mark names the same version
        {"\"abc\"", "\"abd\"", false},             // another version
        {"", "\"abd\"", true},                     // the row names no version: no condition
        {"5@1700000000", "18@1700000000", false},  // another size in the same second
        {"5@1700000000", "5@1700000001", false},   // the same size, saved a second later
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_stored_version(tagged(c.seen), tagged(c.held)), c.same) << c.seen << " / " << c.held;
}

TEST(StoredVersion, OnlyTheTagOfTheRowCounts) {
    // The row of a local edit carries the edit's size and time; the tag is the version it was based on.
    const RepoObject row = tagged(size_time_tag(5, 1'700'000'000), 4, 1'700'003'600);
    const RepoObject held = tagged(size_time_tag(5, 1'700'000'000), 5, 1'700'000'000);
    EXPECT_TRUE(stored_version_result("/c.txt", row, ConnectionResultSuccess(), held).ok());
    EXPECT_EQ(stored_version_result("/c.txt", row, ConnectionResultSuccess(), tagged("9@1")).code,
              ConnectionResult::CHANGED_ON_SERVER);
    EXPECT_EQ(stored_version_result("/c.txt", row, ConnectionResultSuccess(), std::nullopt).code,
              ConnectionResult::NOT_FOUND);
    EXPECT_EQ(
        stored_version_result("/c.txt", row, ConnectionResult(ConnectionResult::TRANSPORT_ERROR), held).code,
        ConnectionResult::TRANSPORT_ERROR);
}

}  // namespace
}  // namespace orvo::test
