// A B2 drive mounted through FUSE by _main, as the program mounts it, against the fake B2 (routed in this
// process), used with ordinary programs on the mount point: a 20 MiB file copied in goes to the service in
// parts (small limits) and is byte for byte what the fake holds; files of the service are copied out whole;
// folders, deletions and the unmount work. Skipped, saying so, on a machine without FUSE.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connections/b2/fake_b2.h"
#include "connections/registry.h"
#include "core/orvo.h"
#include "frontend/cmdline.h"
#include "mount/mount_seam.h"
#include "mounted_drive.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace {

// _main runs in a second thread while this one works on the mount point with shell commands and
// compares the results with what the fake holds. The two threads meet through result,
// request_unmount and the join.
TEST(B2MountTest, ProgramsOnTheMountPointReachTheService) {
    // The device must be open to this user for reading and writing, and the fusermount3 helper
    // must be on the path.
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !run("command -v fusermount3 >/dev/null"))
        GTEST_SKIP() << "no usable FUSE on this machine (/dev/fuse, fusermount3)";
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    const std::string root = test::make_scratch_dir("b2mount");
    ASSERT_FALSE(root.empty());
    const std::string mnt = root + "/mnt";
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(mnt);
    ::setenv("ORVO_CONFIG_DIR", (root + "/config").c_str(), 1);
    ::setenv("ORVO_DATA_DIR", (root + "/data").c_str(), 1);

    FakeB2 fake(env);
    fake.minimum_part = 1 << 20;
    fake.add_bucket("drive");
    // B2 has no real folders; a file name beginning with root/ is what makes the folder root
    // exist.
    fake.put("drive", "root/.bzEmpty", "");
    const std::string on_service = pattern(3'000'000, 9);
    fake.put("drive", "root/from service.bin", on_service);
    fake.start();
    register_backend("B2Connection", [](const BackendContext&) {
        auto conn = std::make_unique<QuickB2Connection>();
        // With a threshold of 5 MiB and parts of 2 MiB the 20 MiB file goes up as a large file in
        // 10 parts, and the 3,000,000 byte file stays below the threshold. The part size must not
        // fall under the minimum of 1 MiB set on the fake.
        conn->large_file_threshold = 5 << 20;
        conn->part_size = 2 << 20;
        conn->first_auth_pause = std::chrono::milliseconds(0);
        conn->connect_timeout = std::chrono::seconds(5);
        return std::unique_ptr<Connection>(std::move(conn));
    });
    // The remote path is the bucket followed by a folder in it, so big.bin on the mount point is
    // root/big.bin in the bucket drive.
    nlohmann::json entry = {{"name", "B2E"},
                            {"type", "b2"},
                            {"id", "b2e"},
                            {"server", "api.backblazeb2.com"},
                            {"username", fake.key_id},
                            {"password", fake.application_key},
                            {"remotePath", "/drive/root"},
                            {"mountpoint", mnt}};
    std::ofstream(root + "/config/favorites.json") << nlohmann::json::array({entry}).dump();

    // Both streams are used by the thread running _main, so they are closed only after the join.
    FILE* ui_in = std::fopen("/dev/null", "r");
    FILE* ui_out = std::fopen((root + "/ui.txt").c_str(), "w");
    OrvoOptions start;
    start.start_worker_now = true;
    start.ui_input = ui_in;
    start.ui_output = ui_out;
    MainOptions options;
    options.tear_down = true;
    options.orvo_options = &start;
    // -1 means that _main has not returned yet.
    std::atomic<int> result{-1};
    std::thread daemon([&] {
        std::vector<std::string> args{"orvo", "--mount", "B2E"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        result = _main(static_cast<int>(argv.size()), argv.data(), options);
    });
    // The wait also ends when _main returns early, so a failed start does not cost the full 30 s.
    // The second look at result tells that case from a real mount.
    const bool mounted = within(std::chrono::seconds(30),
                                [&] {
                                    return result.load() != -1 || run("mountpoint -q '" + mnt + "' && ls '" +
                                                                      mnt + "' >/dev/null 2>&1");
                                }) &&
                         result.load() == -1;
    // An if and not an ASSERT: leaving the test here would destroy a thread not yet joined, which
    // ends the whole process.
    if (mounted) {
        const std::string big = pattern(20 << 20, 4);
        std::ofstream(root + "/big.bin", std::ios::binary) << big;
        EXPECT_TRUE(run("cp '" + root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(run("mkdir '" + mnt + "/Ordner ä' && echo inner > '" + mnt + "/Ordner ä/inner.txt'"));
        EXPECT_TRUE(run("cp '" + mnt + "/from service.bin' '" + root + "/out.bin'"));
        EXPECT_TRUE(file_bytes(root + "/out.bin") == on_service)
            << "a file of the service copied out differs";
        // cp can finish before the upload does, so the content on the service is polled.
        EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
            return fake.content("drive", "root/big.bin") == big;
        })) << "the 20 MiB file did not reach the service whole";
        // Only big.bin is above the threshold, so exactly one large file may be finished.
        EXPECT_EQ(fake.log.count("b2_finish_large_file"), 1u);
        EXPECT_TRUE(run("cmp -s '" + root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(within(std::chrono::seconds(30),
                           [&] { return fake.content("drive", "root/Ordner ä/inner.txt") == "inner\n"; }));
        EXPECT_TRUE(run("rm '" + mnt + "/big.bin'"));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return !fake.content("drive", "root/big.bin"); }))
            << "the deletion did not reach the service";
        EXPECT_FALSE(run("mv '" + mnt + "/from service.bin' '" + mnt + "/moved.bin' 2>/dev/null"))
            << "B2 renames nothing";
    }
    // Asked for on every path, also when the mount failed, because the join waits for _main to
    // return.
    request_unmount();
    daemon.join();
    EXPECT_TRUE(mounted) << "the drive was not mounted (result " << result.load()
                         << "): " << file_bytes(root + "/ui.txt");
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(run("mountpoint -q '" + mnt + "'")) << "a mount is left behind";
    // A fallback for a mount that was left behind, with its result ignored. Without it remove_all
    // below would go into the mounted drive.
    run("fusermount3 -u -z '" + mnt + "' 2>/dev/null");
    std::fclose(ui_in);
    std::fclose(ui_out);
    // Transfers still under way need the fake, so they must end before it stops.
    EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
    fake.stop();
    // Removes the routing to the fake, so later tests in this process are not sent to a stopped
    // server.
    set_http_test_routing({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace orvo::test
