// A Box drive mounted through FUSE by _main against the fake Box (routed in this process), used with
// ordinary programs on the mount point: a 20 MiB file copied in goes up as one streamed form-data upload; a
// folder with a file made by the shell, an in-place edit by sed (a new version), a file of the service
// copied out, a move into a folder and a deletion all reach the service, byte for byte. Skipped, saying
// so, on a machine without FUSE.
#include "connections/box/fake_box.h"
#include "mounted_drive.h"

namespace orvo::test {
namespace {

TEST(BoxMountTest, ProgramsOnTheMountPointReachTheService) {
    if (const std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    FakeBox fake(env);
    fake.page_size = 3;  // listings of several pages
    const std::string on_service = pattern(3'000'000, 9);
    const std::string from_id = fake.add("0", "from service.bin", false, on_service);
    const std::string gone_id = fake.add("0", "to delete.txt", false, "x");
    fake.add("0", "Archive", true);
    fake.start();
    {
        MountedDrive drive("boxmount");
        ASSERT_FALSE(drive.root.empty());
        const std::string& mnt = drive.mnt;
        const bool mounted = drive.mount({{"name", "BX"},
                                          {"type", "box"},
                                          {"server", "api.box.com"},
                                          {"id", "bx1"},
                                          {"username", "me@example.com"},
                                          {"password", fake.oauth.refresh_token}});
        ASSERT_TRUE(mounted) << "the drive was not mounted: " << drive.ui_lines();
        const std::string big = pattern(20 << 20, 4);
        std::ofstream(drive.root + "/big.bin", std::ios::binary) << big;
        EXPECT_TRUE(run("cp '" + drive.root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(run("mkdir '" + mnt + "/Ordner ä' && echo inner > '" + mnt + "/Ordner ä/inner.txt'"));
        EXPECT_TRUE(run("echo hello > '" + mnt + "/note.txt'"));
        EXPECT_TRUE(run("cp '" + mnt + "/from service.bin' '" + drive.root + "/out.bin'"));
        EXPECT_TRUE(file_bytes(drive.root + "/out.bin") == on_service)
            << "a file of the service copied out differs";
        EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return fake.content("big.bin") == big; }))
            << "the 20 MiB file did not reach the service whole";
        EXPECT_TRUE(run("cmp -s '" + drive.root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(within(std::chrono::seconds(30),
                           [&] { return fake.content("Ordner ä/inner.txt") == "inner\n"; }));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return fake.content("note.txt") == "hello\n"; }));
        // The changes go at once; each must reach the service on its own (their quiet times overlap).
        EXPECT_TRUE(run("sed -i s/hello/world/ '" + mnt + "/note.txt'"));
        EXPECT_TRUE(run("mv '" + mnt + "/from service.bin' '" + mnt + "/Archive/moved.bin'"));
        EXPECT_TRUE(run("rm '" + mnt + "/to delete.txt'"));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return fake.content("note.txt") == "world\n"; }))
            << "the edit by sed did not reach the service";
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            auto f = fake.item(from_id);
            return f && f->name == "moved.bin" && fake.content("Archive/moved.bin") == on_service;
        })) << "the move did not reach the service";
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return !fake.item(gone_id); }))
            << "the deletion did not reach the service";
    }
    fake.stop();
    set_http_test_routing({});
}

}  // namespace
}  // namespace orvo::test
