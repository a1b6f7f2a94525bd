// A Google Cloud Storage drive mounted through FUSE by _main, as the program mounts it, against the fake
// Cloud Storage (routed in this process), used with ordinary programs on the mount point: the project's
// buckets are the top-level folders; a 20 MiB file copied in, a folder with a file made by the shell, a
// file of the service copied out, a file renamed and one deleted all reach the service, byte for byte.
// Skipped, saying so, on a machine without FUSE.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connections/gcloud/fake_gcs.h"
#include "core/orvo.h"
#include "frontend/cmdline.h"
#include "mount/mount_seam.h"
#include "mounted_drive.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace {

// The test thread plays the user, running shell commands on the mount point and then reading the
// fake's state to see what arrived, while _main serves the mount on a second thread. The two
// threads share the atomic result, which tells whether _main has returned. The variables, the
// drives file and the started fake must be in place before that thread begins. Shutdown is ordered
// too: unmount, join, close the UI streams, let transfers finish, and only then stop the fake and
// delete the folder.
TEST(GCloudMountTest, ProgramsOnTheMountPointReachTheService) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !run("command -v fusermount3 >/dev/null"))
        GTEST_SKIP() << "no usable FUSE on this machine (/dev/fuse, fusermount3)";
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    const std::string root = test::make_scratch_dir("gcloudmount");
    ASSERT_FALSE(root.empty());
    const std::string mnt = root + "/mnt";
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(mnt);
    ::setenv("ORVO_CONFIG_DIR", (root + "/config").c_str(), 1);
    ::setenv("ORVO_DATA_DIR", (root + "/data").c_str(), 1);

    FakeGcs fake(env);
    fake.page_size = 3;  // listings of several pages
    fake.add_bucket("my-project", "drive");
    fake.add_bucket("my-project", "archive");
    const std::string on_service = pattern(3'000'000, 9);
    fake.put("drive", "from service.bin", on_service);
    // The content is distinctive so that the check after the mv can tell that the bytes travelled
    // with the new name.
    fake.put("drive", "old name.txt", "renamed\n");
    fake.start();
    nlohmann::json entry = {{"name", "GCS"},
                            {"type", "gcloud"},
                            {"id", "gcs1"},
                            {"server", "my-project"},
                            {"username", "me@example.com"},
                            {"password", fake.oauth.refresh_token},
                            {"mountpoint", mnt}};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon starts.
    std::ofstream(root + "/config/favorites.json") << nlohmann::json::array({entry}).dump();

    // Reading /dev/null gives end of file at once, so no prompt can block the test on a terminal.
    FILE* ui_in = std::fopen("/dev/null", "r");
    FILE* ui_out = std::fopen((root + "/ui.txt").c_str(), "w");
    OrvoOptions start;
    start.start_worker_now = true;
    start.ui_input = ui_in;
    start.ui_output = ui_out;
    MainOptions options;
    options.tear_down = true;
    options.orvo_options = &start;
    // -1 means _main has not returned yet.
    std::atomic<int> result{-1};
    // The thread uses locals by reference and must be joined before they go out of scope. An
    // ASSERT between here and the join would return early and destroy a joinable thread, which
    // ends the process; hence the EXPECTs below.
    std::thread daemon([&] {
        std::vector<std::string> args{"orvo", "--mount", "GCS"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        result = _main(static_cast<int>(argv.size()), argv.data(), options);
    });
    // The wait also ends when _main returns early. If it returned 1 after two seconds, the
    // predicate would hold, but the second test would make mounted false without using up the 30
    // seconds.
    const bool mounted = within(std::chrono::seconds(30),
                                [&] {
                                    return result.load() != -1 || run("mountpoint -q '" + mnt + "' && ls '" +
                                                                      mnt + "' >/dev/null 2>&1");
                                }) &&
                         result.load() == -1;
    // Without a mount these commands would work on the plain local folder, so they are skipped;
    // the shutdown below runs either way.
    if (mounted) {
        EXPECT_TRUE(run("ls '" + mnt + "' | grep -qx archive && ls '" + mnt + "' | grep -qx drive"));
        const std::string big = pattern(20 << 20, 4);
        std::ofstream(root + "/big.bin", std::ios::binary) << big;
        EXPECT_TRUE(run("cp '" + root + "/big.bin' '" + mnt + "/drive/big.bin'"));
        EXPECT_TRUE(
            run("mkdir '" + mnt + "/drive/Ordner ä' && echo inner > '" + mnt + "/drive/Ordner ä/inner.txt'"));
        EXPECT_TRUE(run("cp '" + mnt + "/drive/from service.bin' '" + root + "/out.bin'"));
        EXPECT_TRUE(file_bytes(root + "/out.bin") == on_service)
            << "a file of the service copied out differs";
        // A finished cp does not prove that the upload is done, so the fake is polled.
        EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
            return fake.has("drive", "big.bin") && fake.content("drive", "big.bin") == big;
        })) << "the 20 MiB file did not reach the service whole";
        EXPECT_TRUE(run("cmp -s '" + root + "/big.bin' '" + mnt + "/drive/big.bin'"));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            // The folder is an object of its own, named with a trailing slash.
            return fake.has("drive", "Ordner ä/") && fake.has("drive", "Ordner ä/inner.txt") &&
                   fake.content("drive", "Ordner ä/inner.txt") == "inner\n";
        }));
        // The changes go at once; each must reach the service on its own (their quiet times overlap).
        EXPECT_TRUE(run("mv '" + mnt + "/drive/old name.txt' '" + mnt + "/drive/Ordner ä/new name.txt'"));
        // The upload was awaited above, so its later absence shows a real deletion.
        EXPECT_TRUE(run("rm '" + mnt + "/drive/big.bin'"));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            return !fake.has("drive", "old name.txt") && fake.has("drive", "Ordner ä/new name.txt") &&
                   fake.content("drive", "Ordner ä/new name.txt") == "renamed\n";
        })) << "the rename did not reach the service";
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return !fake.has("drive", "big.bin"); }))
            << "the deletion did not reach the service";
    }
    // Needed even when the mount timed out, since _main may still be running and the join would
    // then wait on it.
    request_unmount();
    daemon.join();
    EXPECT_TRUE(mounted) << "the drive was not mounted (result " << result.load()
                         << "): " << file_bytes(root + "/ui.txt");
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(run("mountpoint -q '" + mnt + "'")) << "a mount is left behind";
    // A fallback whose result is ignored: a mount left here would let remove_all below reach into
    // the drive.
    run("fusermount3 -u -z '" + mnt + "' 2>/dev/null");
    std::fclose(ui_in);
    std::fclose(ui_out);
    EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
    fake.stop();
    set_http_test_routing({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace orvo::test
