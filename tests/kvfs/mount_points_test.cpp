// Tests of mount points and drive-letter announcements against the driver stand-in: symbolic links, driver
// letters, network mount points with their shares, and which arrivals and departures are announced.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "kvfs/DriverLibraries/ZariDar/umode/zaridar.h"
#include "platform/network/netshare.h"
#include "platform/services/logon.h"
#include "test_app.h"

namespace kvfs_test {
namespace {

using namespace orvo::win;
using namespace orvo::platform;

// Each test gets an initialised library and one storage whose id is in id. The computer name, the
// published shares and the recorded broadcasts live outside the fixture, so they have to be reset
// around every test.
class MountPointTest : public InstalledDriverTest {
  protected:
    // The fixed computer name makes the expected mount point names predictable. The broadcasts are
    // cleared last, so a test sees just the announcements it causes itself.
    void SetUp() override {
        InstalledDriverTest::SetUp();
        set_computer_name(u"HOST");
        ASSERT_TRUE(kvfs_initialize("Corvimount5"));
        ASSERT_TRUE(kvfs_create_storage(0, 16, 512, nullptr, &id));
        clear_recorded_broadcasts();
    }
    void TearDown() override {
        set_computer_name(u"");
        for (auto& s : net_shares()) net_share_del(s.name);
        InstalledDriverTest::TearDown();
    }
    // Reads the driver's own table, in its order and without filtering by session, so entries
    // hidden from the caller show up too. The storage must still exist, because the state is
    // dereferenced unchecked.
    std::vector<std::u16string> names() {
        std::vector<std::u16string> out;
        auto st = StandInDriver::instance().state(id);
        for (auto& mp : st->mount_points) out.push_back(mp.name);
        return out;
    }
    // The recorded announcements as "+Z" / "-Z".
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        for (auto& b : recorded_broadcasts()) {
            // Bit 0 stands for A, so a mask of 0x2000000 has 25 trailing zeros and gives Z. The
            // mask must not be zero, for which the builtin is undefined, and just the lowest
            // letter of a mask is reported.
            int index = __builtin_ctz(b.unit_mask);
            out.push_back(std::string(b.event == DBT_DEVICEARRIVAL ? "+" : "-") +
                          static_cast<char>('A' + index));
        }
        return out;
    }
    uint32_t id = 0;
};

TEST_F(MountPointTest, LinkWithoutANameTakesTheFirstFreeLetter) {
    ASSERT_TRUE(claim_drive_directory(u'D'));  // D: is in use
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_LINK, nullptr, nullptr));
    EXPECT_EQ(names(), std::vector<std::u16string>{u"E:"});
    EXPECT_EQ(announced(), std::vector<std::string>{"+E"});
    struct stat st {};
    EXPECT_EQ(::stat((drives_root + "/E").c_str(), &st), 0);  // the letter became a directory
    // E: is already taken by the mount above, so claiming F to Z leaves no letter to hand out.
    for (char16_t c = u'F'; c <= u'Z'; ++c) ASSERT_TRUE(claim_drive_directory(c));
    EXPECT_FALSE(add_mount_point(id, MOUNT_KIND_LINK, nullptr, nullptr));
    EXPECT_EQ(get_last_error(), ERROR_NO_SYSTEM_RESOURCES);
    // The name is valid here, so the refusal can come only from the kind.
    EXPECT_FALSE(add_mount_point(id, 0x30000, nullptr, u"K:"));  // not a kind
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
}

TEST_F(MountPointTest, NetworkMountPointTakesTheComputerName) {
    // The empty middle field is the server, which is filled in with the name set in SetUp.
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_NETWORK, nullptr, u"Z:;;Corvimount - Drive"));
    EXPECT_EQ(names(), std::vector<std::u16string>{u"Z:;HOST;Corvimount - Drive"});
    EXPECT_EQ(announced(), std::vector<std::string>{"+Z"});
    auto mp = StandInDriver::instance().state(id)->mount_points.at(0);
    EXPECT_EQ(mp.flags, orvo::driver::MP_NETWORK);
    EXPECT_EQ(mp.logon_id, caller_logon_id());
    // Read back through the library: caller flags, logon id and the name with its size query.
    uint32_t flags = 0, bytes = 0;
    uint64_t logon = 0;
    // With no buffer and a size of 0 the call fails, but still writes the number of bytes needed.
    EXPECT_FALSE(kvfs_get_mount_point(id, 0, &flags, &logon, nullptr, &bytes));
    EXPECT_EQ(get_last_error(), ERROR_MORE_DATA);
    // The size is in bytes and includes the terminator: 26 characters give (26 + 1) * 2 = 54.
    EXPECT_EQ(bytes, (names()[0].size() + 1) * 2);
    std::vector<char16_t> text(bytes / 2);
    ASSERT_TRUE(kvfs_get_mount_point(id, 0, &flags, &logon, text.data(), &bytes));
    EXPECT_EQ(std::u16string(text.data()), names()[0]);
    // The library returns the caller's flag values, not the driver's MP_ values checked above.
    EXPECT_EQ(flags, MOUNT_KIND_NETWORK);
    EXPECT_EQ(logon, caller_logon_id());
}

TEST_F(MountPointTest, AddingTheSameNetworkMountPointAgainReplacesIt) {
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_NETWORK, nullptr, u"Z:;;share"));
    // The first call's empty server field became HOST, so both calls name the same mount point and
    // one entry remains.
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_NETWORK, nullptr, u"Z:;HOST;share"));
    EXPECT_EQ(names(), std::vector<std::u16string>{u"Z:;HOST;share"});
    // The removal of the old one is announced without waiting: its order among the others is free.
    for (int i = 0; i < 2000 && announced().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto got = announced();
    // '+' sorts before '-', which gives a fixed order whichever thread announced first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"+Z", "+Z", "-Z"}));
}

TEST_F(MountPointTest, PublishedSharesAndTheirRemoval) {
    // Sharing is refused for a server other than this computer, and the failure must leave neither
    // a share nor a mount point behind.
    EXPECT_FALSE(
        add_mount_point(id, MOUNT_KIND_NETWORK | NETWORK_SHARE_READ, nullptr, u"Z:;OTHERHOST;share"));
    EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(net_shares().empty());
    EXPECT_TRUE(names().empty());
    // A share of that name already published elsewhere is replaced.
    ASSERT_EQ(net_share_add({u"share", u"C:\\old", STYPE_TEMPORARY, 0x7f, GENERIC_ALL}), 0u);
    // The server matches HOST regardless of case, and the name keeps the spelling it was given.
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_NETWORK | NETWORK_SHARE_READ, nullptr, u"Z:;host;share"));
    auto shares = net_shares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].path, u"\\\\.\\share-{A84C667F-1E8C-462d-9C14-CA999087A4FC}\\");
    EXPECT_EQ(shares[0].everyone_rights, GENERIC_READ | GENERIC_EXECUTE);
    // Sharing adds a second mount point, the device the share path leads to. It comes first, so
    // the network one is at index 1 below.
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"share-{A84C667F-1E8C-462d-9C14-CA999087A4FC}",
                                                    u"Z:;host;share"}));
    EXPECT_EQ(StandInDriver::instance().state(id)->mount_points[1].flags, orvo::driver::MP_NETWORK | 0x10u);
    // Removing "Z:" finds the network mount point by its first field and takes its share along.
    clear_recorded_broadcasts();
    ASSERT_TRUE(kvfs_remove_mount_point(id, 0, nullptr, u"Z:"));
    EXPECT_TRUE(names().empty());
    EXPECT_TRUE(net_shares().empty());
    for (int i = 0; i < 2000 && announced().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // One departure is expected for two removed mount points, as the share's device has no drive
    // letter.
    EXPECT_EQ(announced(), std::vector<std::string>{"-Z"});
    EXPECT_FALSE(kvfs_remove_mount_point(id, 0, nullptr, u"Z:"));
    EXPECT_EQ(get_last_error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(MountPointTest, GlobalMountPointForAnotherSessionIsNotAnnouncedHere) {
    // The offset just makes an id that differs from the caller's.
    uint64_t other = caller_logon_id() + 77;
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_NETWORK | MOUNT_GLOBAL | 2, &other, u"Y:;;share"));
    EXPECT_TRUE(announced().empty());
    auto mp = StandInDriver::instance().state(id)->mount_points.at(0);
    // The caller's share bit 2 is stored by the driver as 0x8.
    EXPECT_EQ(mp.flags, orvo::driver::MP_GLOBAL | orvo::driver::MP_NETWORK | 0x8u);
    EXPECT_EQ(mp.logon_id, other);
    // A null logon id means the caller's own session, so this arrival is announced.
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_NETWORK | MOUNT_GLOBAL | 2, nullptr, u"X:;;share2"));
    EXPECT_EQ(announced(), std::vector<std::string>{"+X"});
    uint32_t visible = 0, all = 0;
    ASSERT_TRUE(get_mount_point_count(id, &visible));
    ASSERT_TRUE(query_mount_point_count(id, &all));
    EXPECT_EQ(all, 2u);
    EXPECT_EQ(visible, 2u);  // global mount points are visible in every session
}

TEST_F(MountPointTest, SessionMountPointsAreSeenOnlyInTheirSession) {
    uint64_t other = caller_logon_id() + 5;
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_LINK, &other, u"W:"));
    // Starts at a wrong value, so the 0 below proves that the call wrote its result.
    uint32_t visible = 9;
    ASSERT_TRUE(get_mount_point_count(id, &visible));
    EXPECT_EQ(visible, 0u);
    set_thread_logon_id(other);
    ASSERT_TRUE(get_mount_point_count(id, &visible));
    EXPECT_EQ(visible, 1u);
    // Ends the override, which would otherwise stay on this thread for later tests.
    set_thread_logon_id(std::nullopt);
}

TEST_F(MountPointTest, DriverAssignedLettersAreAnnounced) {
    ASSERT_TRUE(add_mount_point(id, MOUNT_KIND_LETTER, nullptr, u"R:"));
    EXPECT_EQ(announced(), std::vector<std::string>{"+R"});
    // The size goes in as bytes: 32 characters of 2 bytes are 64.
    uint32_t flags = 0, bytes = 64;
    uint64_t logon;
    char16_t text[32];
    ASSERT_TRUE(kvfs_get_mount_point(id, 0, &flags, &logon, text, &bytes));
    EXPECT_EQ(flags & MOUNT_KIND_MASK, MOUNT_KIND_LETTER);
    // Deleting the storage announces the departure of its letters.
    clear_recorded_broadcasts();
    ASSERT_TRUE(kvfs_delete_storage(id));
    for (int i = 0; i < 2000 && recorded_broadcasts().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(announced(), std::vector<std::string>{"-R"});
}

TEST_F(MountPointTest, NameHelpers) {
    std::u16string_view f[3];
    ASSERT_TRUE(split_mount_point_name(u"Z:;srv;share;x", f));
    EXPECT_EQ(f[0], u"Z:");
    EXPECT_EQ(f[1], u"srv");
    // Only the first two semicolons separate, so the last field keeps any further ones.
    EXPECT_EQ(f[2], u"share;x");
    EXPECT_FALSE(split_mount_point_name(u"Z:;srv", f));
    // Either case is accepted, and the second character may be a digit but not another letter.
    EXPECT_TRUE(is_drive_letter_name(u"z1"));
    EXPECT_TRUE(is_drive_letter_name(u"Z:\\dir"));
    EXPECT_FALSE(is_drive_letter_name(u"Z"));
    EXPECT_FALSE(is_drive_letter_name(u"zz:"));
    // The share bits move down two places: 0x4 and 0x20 become 1 and 8, the reverse of 2 being
    // stored as 0x8.
    EXPECT_EQ(caller_mount_flags(0x1 | 0x2 | 0x4 | 0x20), MOUNT_KIND_NETWORK | MOUNT_GLOBAL | 1u | 8u);
    EXPECT_EQ(caller_mount_flags(0x200), MOUNT_KIND_LETTER);
    // With no bits set the kind falls back to a link.
    EXPECT_EQ(caller_mount_flags(0), MOUNT_KIND_LINK);
    broadcast_drive_change(u'5', true, false);  // not a letter: nothing
    EXPECT_TRUE(recorded_broadcasts().empty());
}

}  // namespace
}  // namespace kvfs_test
