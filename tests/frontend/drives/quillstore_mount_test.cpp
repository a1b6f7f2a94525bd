// A Quillstore drive mounted through FUSE by _main against the fake Quillstore service (TLS on loopback with
// the test certificate, named by the drive's server address), used with ordinary programs on the mount point:
// a file of the service copied out, a 20 MiB file copied in, a folder with a file made by the shell, an
// in-place edit by sed, a move into the folder and a deletion all reach the service byte for byte; a document
// with an Office lock file beside it is read-only; items whose names cannot be file names here ("..", "a/b",
// a NUL, "") are left out of the root's listing, which shows the rest. Skipped, saying so, on a machine
// without FUSE.
#include <gtest/gtest.h>

#include <set>

#include "connections/quillstore/fake_quillstore.h"
#include "daemon_mount.h"

namespace orvo::test {
namespace {

TEST(QuillstoreMountTest, ProgramsOnTheMountPointReachTheService) {
    if (!fuse_usable()) GTEST_SKIP() << "no usable FUSE on this machine (/dev/fuse, fusermount3)";
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    FakeQuillstore fake(env);
    const std::string on_service = pattern(3'000'000, 9);
    fake.add_file("/from service.bin", on_service);
    fake.add_file("/report.docx", "doc");
    fake.add_file("/~$report.docx", "lock");
    // Items whose names cannot be file names here: each is left out, the rest of the root is listed.
    fake.add_raw_item("/", {{"name", ".."}, {"folder", true}, {"id", 9001}});
    fake.add_raw_item("/", {{"name", "a/b"}, {"folder", false}, {"id", 9002}, {"size", 1}});
    fake.add_raw_item("/", {{"name", std::string("n\0ul", 4)}, {"folder", false}, {"id", 9003}});
    fake.add_raw_item("/", {{"name", ""}, {"folder", false}, {"id", 9004}, {"size", 1}});
    fake.start();
    {
        DaemonMount drive("quillmount");
        const std::string& mnt = drive.mnt();
        const std::string& root = drive.root();
        if (drive.mount({{"name", "QS"},
                         {"type", "quillstore"},
                         {"id", "qs1"},
                         {"server", fake.url()},
                         {"username", "me@example.com"},
                         {"password", fake.oauth.refresh_token}})) {
            std::set<std::string> listed;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(mnt, ec))
                listed.insert(e.path().filename());
            EXPECT_FALSE(ec) << "the root cannot be listed: " << ec.message();
            EXPECT_EQ(listed, (std::set<std::string>{"from service.bin", "report.docx", "~$report.docx"}))
                << "the root lists the items whose names can be file names";
            EXPECT_TRUE(run_shell("test -d '" + mnt + "/.'")) << "an item named \"\" took the root's place";
            EXPECT_TRUE(run_shell("cp '" + mnt + "/from service.bin' '" + root + "/out.bin'"));
            EXPECT_TRUE(file_bytes(root + "/out.bin") == on_service)
                << "a file of the service copied out differs";
            EXPECT_EQ(std::filesystem::status(mnt + "/report.docx").permissions() &
                          std::filesystem::perms::owner_write,
                      std::filesystem::perms::none)
                << "a locked document is read-only";
            const std::string big = pattern(20 << 20, 4);
            std::ofstream(root + "/big.bin", std::ios::binary) << big;
            EXPECT_TRUE(run_shell("cp '" + root + "/big.bin' '" + mnt + "/big.bin'"));
            EXPECT_TRUE(
                run_shell("mkdir '" + mnt + "/Ordner ä' && echo inner > '" + mnt + "/Ordner ä/inner.txt'"));
            EXPECT_TRUE(run_shell("echo hello > '" + mnt + "/note.txt'"));
            EXPECT_TRUE(holds_within(std::chrono::seconds(60), [&] {
                return fake.content("/big.bin") == big;
            })) << "the 20 MiB file did not reach the service whole";
            EXPECT_TRUE(run_shell("cmp -s '" + root + "/big.bin' '" + mnt + "/big.bin'"));
            EXPECT_TRUE(holds_within(std::chrono::seconds(30),
                                     [&] { return fake.content("/Ordner ä/inner.txt") == "inner\n"; }));
            EXPECT_TRUE(holds_within(std::chrono::seconds(30),
                                     [&] { return fake.content("/note.txt") == "hello\n"; }));
            // The changes go at once; each must reach the service on its own (their quiet times overlap).
            EXPECT_TRUE(run_shell("sed -i s/hello/world/ '" + mnt + "/note.txt'"));
            EXPECT_TRUE(run_shell("mv '" + mnt + "/from service.bin' '" + mnt + "/Ordner ä/moved.bin'"));
            EXPECT_TRUE(run_shell("rm '" + mnt + "/big.bin'"));
            EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] {
                return fake.content("/note.txt") == "world\n";
            })) << "the edit by sed did not reach the service";
            EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] {
                return fake.content("/Ordner ä/moved.bin") == on_service && !fake.at("/from service.bin");
            })) << "the move did not reach the service";
            EXPECT_TRUE(holds_within(std::chrono::seconds(30), [&] { return !fake.at("/big.bin"); }))
                << "the deletion did not reach the service";
        }
    }
    EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
    fake.stop();
}

}  // namespace
}  // namespace orvo::test
