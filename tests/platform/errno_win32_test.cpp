// The errno / Windows code table read in both directions: two-way rows survive the round trip from either
// side, one-way rows map as written, the table is unambiguous, and values outside it get the defaults.
#include "platform/errno_win32.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace orvo {
namespace {

using Way = ErrnoWin32Row::Way;

TEST(ErrnoWin32, EveryRowRoundTrips) {
    std::set<int> errnos;
    std::set<uint32_t> codes;
    for (const auto& row : errno_win32_table()) {
        SCOPED_TRACE(testing::Message() << row.error << " <-> " << row.code);
        if (row.way != Way::to_errno) {
            EXPECT_TRUE(errnos.insert(row.error).second) << "errno with two rows towards Windows";
            EXPECT_EQ(errno_to_win32(row.error), row.code);
        }
        if (row.way != Way::to_windows) {
            EXPECT_TRUE(codes.insert(row.code).second) << "code with two rows towards errno";
            EXPECT_EQ(win32_to_errno(row.code), row.error);
        }
        if (row.way == Way::both) {
            EXPECT_EQ(win32_to_errno(errno_to_win32(row.error)), row.error);
            EXPECT_EQ(errno_to_win32(win32_to_errno(row.code)), row.code);
        }
    }
    // Every code that some errno becomes comes back as an errno of the table.
    for (const auto& row : errno_win32_table()) {
        if (row.way == Way::to_windows) {
            EXPECT_TRUE(codes.count(row.code)) << row.code;
        }
    }
}

TEST(ErrnoWin32, UnknownValuesGetTheDefaults) {
    for (int e : {-1, 44, 45, 125, 100000}) EXPECT_EQ(errno_to_win32(e), 31u) << e;
    for (uint32_t c : {7u, 99999u, 0xC0000001u}) EXPECT_EQ(win32_to_errno(c), EIO) << c;
    EXPECT_EQ(win32_to_errno(31), EIO);
    EXPECT_EQ(win32_to_errno(0), 0);
    EXPECT_EQ(errno_to_win32(0), 0u);
}

// What an application on the FUSE front sees for the core's common failures after the trip through the
// driver.
TEST(ErrnoWin32, CommonFailuresSurviveTheDriver) {
    const std::pair<int, int> cases[] = {{ENOENT, ENOENT}, {EACCES, EACCES},       {EEXIST, EEXIST},
                                         {EIO, EIO},       {ENOTEMPTY, ENOTEMPTY}, {EAGAIN, EAGAIN},
                                         {ENOSPC, ENOSPC}, {EPERM, EACCES},        {EISDIR, ENOTDIR},
                                         {ENODEV, ENOENT}, {ETIMEDOUT, ETIMEDOUT}, {EFBIG, EFBIG}};
    for (auto [sent, seen] : cases) EXPECT_EQ(win32_to_errno(errno_to_win32(sent)), seen) << sent;
    EXPECT_EQ(win32_to_errno(errno_to_win32(ENAMETOOLONG)), ENAMETOOLONG);
}

}  // namespace
}  // namespace orvo
