// A Dropbox drive mounted through FUSE by _main against the fake Dropbox
// (routed in this process), used with ordinary programs on the mount point: a
// 20 MiB file copied in goes up through an upload session (the session size
// lowered to 8 MiB so it takes three pieces) and is byte for byte what the
// service holds; an office lock file "~$" lives on the service as "~!"; a
// folder with a file, an in-place edit by sed, a file of the service copied
// out, a move and a deletion all reach the service. Skipped, saying so, on a
// machine without FUSE.
#include "connections/dropbox/dropbox_connection.h"
#include "connections/dropbox/fake_dropbox.h"
#include "mounted_drive.h"

namespace orvo::test {
namespace {

TEST(DropboxMountTest, ProgramsOnTheMountPointReachTheService) {
    if (const std::string why = mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start "
           "tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    FakeDropbox fake(env);
    fake.page_size = 3;  // listings of several pages
    const std::string on_service = pattern(3'000'000, 9);
    fake.add("/from service.bin", false, on_service);
    fake.add("/to delete.txt", false, "x");
    fake.add("/Archive", true);
    fake.add("/", false, "an item named \"\": no file name here");
    fake.start();
    register_backend("DropboxConnection", [](const BackendContext&) {
        auto conn = std::make_unique<DropboxConnection>();
        conn->first_auth_pause = std::chrono::milliseconds(0);
        conn->connect_timeout = std::chrono::seconds(5);
        conn->session_threshold = conn->chunk_size = 8 << 20;
        return std::unique_ptr<Connection>(std::move(conn));
    });
    {
        MountedDrive drive("dropboxmount");
        ASSERT_FALSE(drive.root.empty());
        const std::string& mnt = drive.mnt;
        ASSERT_TRUE(drive.mount({{"name", "DB"},
                                 {"type", "dropbox"},
                                 {"server", "api.dropboxapi.com"},
                                 {"id", "db1"},
                                 {"username", "me@example.com"},
                                 {"password", fake.token}}))
            << "the drive was not mounted: " << drive.ui_lines();
        // The item named "" is left out; stored, it would take the root's place.
        EXPECT_TRUE(run("test -d '" + mnt + "/.' && test -f '" + mnt + "/to delete.txt'"));
        const std::string big = pattern(20 << 20, 4);
        std::ofstream(drive.root + "/big.bin", std::ios::binary) << big;
        EXPECT_TRUE(run("cp '" + drive.root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(run("mkdir '" + mnt + "/Ordner ä' && echo inner > '" + mnt + "/Ordner ä/inner.txt'"));
        EXPECT_TRUE(run("echo hello > '" + mnt + "/note.txt' && echo lock > '" + mnt + "/~$note.txt'"));
        EXPECT_TRUE(run("cp '" + mnt + "/from service.bin' '" + drive.root + "/out.bin'"));
        EXPECT_TRUE(file_bytes(drive.root + "/out.bin") == on_service)
            << "a file of the service copied out differs";
        EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return fake.content("/big.bin") == big; }))
            << "the 20 MiB file did not reach the service whole";
        EXPECT_GE(fake.sessions_finished(), 1) << "no upload session was used";
        EXPECT_TRUE(run("cmp -s '" + drive.root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(within(std::chrono::seconds(30),
                           [&] { return fake.content("/Ordner ä/inner.txt") == "inner\n"; }));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return fake.content("/~!note.txt") == "lock\n"; }))
            << "the lock file is not on the service under its \"~!\" name";
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return fake.content("/note.txt") == "hello\n"; }));
        // The changes go at once; each must reach the service on its own (their quiet times overlap).
        EXPECT_TRUE(run("sed -i s/hello/world/ '" + mnt + "/note.txt'"));
        EXPECT_TRUE(run("mv '" + mnt + "/from service.bin' '" + mnt + "/Archive/moved.bin'"));
        EXPECT_TRUE(run("rm '" + mnt + "/to delete.txt'"));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return fake.content("/note.txt") == "world\n"; }))
            << "the edit by sed did not reach the service";
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            return fake.content("/Archive/moved.bin") == on_service && !fake.at("/from service.bin");
        })) << "the move did not reach the service";
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return !fake.at("/to delete.txt"); }))
            << "the deletion did not reach the service";
    }
    fake.stop();
    set_http_test_routing({});
}

}  // namespace
}  // namespace orvo::test
