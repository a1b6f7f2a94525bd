// OneDrive drives of each type mounted through FUSE by _main, as the program mounts them, against the fake
// OneDrive service (routed in this process), used with ordinary programs on the mount point: a 20 MiB file
// copied in goes up through an upload session and is byte for byte what the service holds; a file of the
// service is copied out whole; folders, an in-place edit by sed, a rename and a deletion reach the service.
// A SharePoint drive of one site with one library shows and takes that library's content at its root.
// Skipped, saying so, on a machine without FUSE.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connections/onedrive/fake_onedrive.h"
#include "connections/onedrive/onedrive_connection.h"
#include "connections/registry.h"
#include "core/orvo.h"
#include "frontend/cmdline.h"
#include "mount/mount_seam.h"
#include "mounted_drive.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace {

// Seeds a fake service, writes a one-entry favorites.json, runs _main on a second thread and works
// on the mount from the calling thread through shell commands. Each effect is then looked for in
// the fake's own tree. Seeding, routing and backend registration come before the thread starts,
// because the daemon uses them as soon as it runs. Once that thread exists the checks are EXPECTs,
// so a failed one still reaches the unmount and the join; destroying a joinable std::thread would
// end the whole process.
void mount_and_use(const std::string& type) {
    // GTEST_SKIP returns from this helper only, which is enough because the tests below do nothing
    // after calling it.
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !run("command -v fusermount3 >/dev/null"))
        GTEST_SKIP() << "no usable FUSE on this machine (/dev/fuse, fusermount3)";
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    const std::string root = test::make_scratch_dir("odmount");
    ASSERT_FALSE(root.empty());
    const std::string mnt = root + "/mnt";
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(mnt);
    ::setenv("ORVO_CONFIG_DIR", (root + "/config").c_str(), 1);
    ::setenv("ORVO_DATA_DIR", (root + "/data").c_str(), 1);

    FakeOneDrive fake(env);
    // The name has to equal the argument after --mount below, since that is how the daemon is told
    // which entry to mount.
    nlohmann::json entry = {
        {"name", "ODE"}, {"type", type}, {"id", "ode"}, {"password", "rt-0"}, {"mountpoint", mnt}};
    std::string drive;
    if (type == "onedrive") {
        drive = fake.personal_drive;
        entry["server"] = "";
        entry["username"] = "someone@example.com";
    } else if (type == "onedrivebusiness") {
        drive = fake.business_drive;
        entry["server"] = "https://contoso-my.sharepoint.com/_api/v2.0/me";
        entry["username"] = "https://contoso-my.sharepoint.com/ someone@contoso.com";
    } else {
        // The site is given one library, so the first drive returned is the one mounted; at()
        // throws if there is none.
        drive = fake.add_site("Team", {"Documents"}).at(0);
        entry["server"] = "https://contoso.sharepoint.com";
        entry["username"] = "https://contoso.sharepoint.com/ someone@contoso.com";
        entry["region"] = "Team";
    }
    // Kept for the whole run: the same bytes are compared after the copy out and again after the
    // move.
    const std::string on_service = pattern(3'000'000, 9);
    fake.add(drive, "", "from service.bin", false, on_service);
    fake.add(drive, "", "", false, "an item whose name cannot be a file name here");
    fake.start(env.ca);
    // The factory shortens the waits of each connection it makes, such as 10 ms between chunk
    // retries, so that they don't use up the polling limits below.
    register_backend("OneDriveConnection", [](const BackendContext&) {
        auto conn = std::make_unique<OneDriveConnection>();
        conn->first_auth_pause = std::chrono::milliseconds(0);
        conn->connect_timeout = std::chrono::seconds(5);
        conn->chunk_retry_pause = std::chrono::milliseconds(10);
        return std::unique_ptr<Connection>(std::move(conn));
    });
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the daemon can read it.
    std::ofstream(root + "/config/favorites.json") << nlohmann::json::array({entry}).dump();

    FILE* ui_in = std::fopen("/dev/null", "r");
    FILE* ui_out = std::fopen((root + "/ui.txt").c_str(), "w");
    // The options are handed over by pointer and live in this frame, so the thread has to be
    // joined before the function returns.
    OrvoOptions start;
    start.start_worker_now = true;
    start.ui_input = ui_in;
    start.ui_output = ui_out;
    MainOptions options;
    options.tear_down = true;
    options.orvo_options = &start;
    // -1 stands for "_main has not returned"; the thread stores the real result over it.
    std::atomic<int> result{-1};
    std::thread daemon([&] {
        // The argument strings live inside the thread, so the pointers in argv stay valid for the
        // whole call to _main.
        std::vector<std::string> args{"orvo", "--mount", "ODE"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        result = _main(static_cast<int>(argv.size()), argv.data(), options);
    });
    // The wait ends on either outcome, and the last operand tells them apart. If _main returns 1
    // at once, the predicate holds without using up the 30 seconds, but result is no longer -1 and
    // mounted becomes false.
    const bool mounted = within(std::chrono::seconds(30),
                                [&] {
                                    return result.load() != -1 || run("mountpoint -q '" + mnt + "' && ls '" +
                                                                      mnt + "' >/dev/null 2>&1");
                                }) &&
                         result.load() == -1;
    if (mounted) {
        EXPECT_EQ(std::filesystem::exists(mnt + "/Shared with Me"), type != "sharepoint");
        // The item named "" is left out; stored, it would take the root's place.
        EXPECT_TRUE(run("test -d '" + mnt + "/.' && test -f '" + mnt + "/from service.bin'"));
        // 20 << 20 is 20,971,520 bytes.
        const std::string big = pattern(20 << 20, 4);
        std::ofstream(root + "/big.bin", std::ios::binary) << big;
        EXPECT_TRUE(run("cp '" + root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(run("mkdir '" + mnt + "/Ordner ä' && echo inner > '" + mnt + "/Ordner ä/inner.txt'"));
        EXPECT_TRUE(run("echo hello > '" + mnt + "/note.txt'"));
        EXPECT_TRUE(run("cp '" + mnt + "/from service.bin' '" + root + "/out.bin'"));
        // Comparing inside EXPECT_TRUE keeps a failure from printing both 3,000,000-byte strings.
        EXPECT_TRUE(file_bytes(root + "/out.bin") == on_service)
            << "a file of the service copied out differs";
        // A successful cp shows only that the mount took the bytes, so the service's copy is
        // polled for.
        EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return fake.content(drive, "big.bin") == big; }))
            << "the 20 MiB file did not reach the service whole";
        EXPECT_FALSE(fake.requests("PUT", "/session/").empty()) << "no upload session was used";
        EXPECT_EQ(fake.range_errors.load(), 0);
        EXPECT_TRUE(run("cmp -s '" + root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(within(std::chrono::seconds(30),
                           [&] { return fake.content(drive, "Ordner ä/inner.txt") == "inner\n"; }));
        EXPECT_TRUE(
            within(std::chrono::seconds(30), [&] { return fake.content(drive, "note.txt") == "hello\n"; }));
        // The changes go at once; each must reach the service on its own (their quiet times overlap).
        EXPECT_TRUE(run("sed -i s/hello/world/ '" + mnt + "/note.txt'"));
        EXPECT_TRUE(run("mv '" + mnt + "/from service.bin' '" + mnt + "/Ordner ä/moved.bin'"));
        EXPECT_TRUE(run("rm '" + mnt + "/big.bin'"));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            return fake.content(drive, "note.txt") == "world\n";
        })) << "the edit by sed did not reach the service";
        // Both halves are needed: a copy that left the old item behind would satisfy the first one
        // alone.
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            return fake.content(drive, "Ordner ä/moved.bin") == on_service &&
                   !fake.at(drive, "from service.bin");
        })) << "the move did not reach the service";
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return !fake.at(drive, "big.bin"); }))
            << "the deletion did not reach the service";
    }
    // Asked for even when the mount never appeared, since _main may still be running and the join
    // would then wait on it.
    request_unmount();
    daemon.join();
    EXPECT_TRUE(mounted) << "the drive was not mounted (result " << result.load()
                         << "): " << file_bytes(root + "/ui.txt");
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(run("mountpoint -q '" + mnt + "'")) << "a mount is left behind";
    // A lazy unmount as a fallback, run after the check above so that it cannot hide a leftover
    // mount. With nothing mounted it fails, and the result is ignored.
    run("fusermount3 -u -z '" + mnt + "' 2>/dev/null");
    // Closed only after the join, because the daemon was given both streams.
    std::fclose(ui_in);
    std::fclose(ui_out);
    // Transfers are waited for while the fake still answers; stopping it first would cut off those
    // still under way.
    EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
    fake.stop();
    // The routing is shared by the process, so it is cleared before the next test sets up its own
    // fake.
    set_http_test_routing({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

TEST(OneDriveMountTest, PersonalDrive) { mount_and_use("onedrive"); }
TEST(OneDriveMountTest, BusinessDrive) { mount_and_use("onedrivebusiness"); }
TEST(OneDriveMountTest, SharePointLibrary) { mount_and_use("sharepoint"); }

}  // namespace
}  // namespace orvo::test
