// An Amazon Cloud Drive drive mounted through FUSE by _main against the fake Amazon Cloud Drive (the
// account and token endpoints routed in this process, the account's URLs on loopback), used with ordinary
// programs on the mount point: a file of the service copied out, a 20 MiB file copied in, a folder with a
// file made by the shell, an in-place edit by sed, a move into the folder and a deletion (to the trash) all
// reach the service byte for byte, and the files keep their times. Skipped, saying so, on a machine without
// FUSE.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "connections/clouddrive/fake_clouddrive.h"
#include "daemon_mount.h"

// Nodes of the fake are described by the fields a case names.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {
namespace {

TEST(CloudDriveMountTest, ProgramsOnTheMountPointReachTheService) {
    if (!fuse_usable()) GTEST_SKIP() << "no usable FUSE on this machine (/dev/fuse, fusermount3)";
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    FakeCloudDrive fake(env);
    fake.page_size = 3;  // listings of several pages
    const std::string root = FakeCloudDrive::kRootId;
    const std::string on_service = pattern(3'000'000, 9);
    const std::string from_service = fake.add({.name = "from service.bin",
                                               .parents = {root},
                                               .bytes = on_service,
                                               .modified = "2024-07-01T12:00:00.000Z"});
    fake.add_file("to delete.txt", root, "x");
    fake.add_file("third.txt", root, "3");
    fake.add_file("", root, "an item whose name cannot be a file name here");
    fake.start();
    {
        DaemonMount drive("cdmount");
        const std::string& mnt = drive.mnt();
        const std::string& dir = drive.root();
        if (drive.mount({{"name", "ACD"},
                         {"type", "clouddrive"},
                         {"server", "drive.amazonaws.com"},
                         {"id", "acd1"},
                         {"username", "me@example.com"},
                         {"password", fake.oauth.refresh_token}})) {
            // The item named "" is left out; stored, it would take the root's place.
            EXPECT_TRUE(run_shell("test -d '" + mnt + "/.' && test -f '" + mnt + "/third.txt'"));
            struct stat st {};
            ASSERT_EQ(::stat((mnt + "/from service.bin").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, utc_seconds(2024, 7, 1, 12, 0, 0)) << "the service's time, in UTC";
            EXPECT_TRUE(run_shell("cp '" + mnt + "/from service.bin' '" + dir + "/out.bin'"));
            EXPECT_TRUE(file_bytes(dir + "/out.bin") == on_service)
                << "a file of the service copied out differs";
            const std::string big = pattern(20 << 20, 4);
            std::ofstream(dir + "/big.bin", std::ios::binary) << big;
            EXPECT_TRUE(run_shell("cp '" + dir + "/big.bin' '" + mnt + "/big.bin'"));
            EXPECT_TRUE(
                run_shell("mkdir '" + mnt + "/Ordner ä' && echo inner > '" + mnt + "/Ordner ä/inner.txt'"));
            EXPECT_TRUE(run_shell("echo hello > '" + mnt + "/note.txt'"));
            EXPECT_TRUE(holds_within(std::chrono::seconds(60), [&] {
                auto f = fake.child(root, "big.bin");
                return f && f->bytes == big;
            })) << "the 20 MiB file did not reach the service whole";
            EXPECT_TRUE(run_shell("cmp -s '" + dir + "/big.bin' '" + mnt + "/big.bin'"));
            std::string folder;
            EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] {
                auto d = fake.child(root, "Ordner ä");
                if (!d) return false;
                folder = d->id;
                auto f = fake.child(d->id, "inner.txt");
                return f && f->bytes == "inner\n";
            }));
            EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] {
                auto f = fake.child(root, "note.txt");
                return f && f->bytes == "hello\n";
            }));
            // The changes go at once; each must reach the service on its own (their quiet times overlap).
            EXPECT_TRUE(run_shell("sed -i s/hello/world/ '" + mnt + "/note.txt'"));
            EXPECT_TRUE(run_shell("mv '" + mnt + "/from service.bin' '" + mnt + "/Ordner ä/moved.bin'"));
            EXPECT_TRUE(run_shell("rm '" + mnt + "/to delete.txt'"));
            EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] {
                auto f = fake.child(root, "note.txt");
                return f && f->bytes == "world\n";
            })) << "the edit by sed did not reach the service";
            EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] {
                auto f = fake.node(from_service);
                return f && f->name == "moved.bin" && f->parents == std::vector<std::string>{folder};
            })) << "the move did not reach the service";
            EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] {
                return !fake.child(root, "to delete.txt");
            })) << "the deletion did not reach the service";
        }
    }
    EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
    fake.stop();
    set_http_test_routing({});
}

}  // namespace
}  // namespace orvo::test
