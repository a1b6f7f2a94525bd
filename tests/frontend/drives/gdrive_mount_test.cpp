// A Google Drive drive mounted through FUSE by _main, as the program mounts it, against the fake Google
// Drive (routed in this process), used with ordinary programs on the mount point: the root shows the
// account and "Shared with Me"; a Google Docs document reads as its shortcut text; a 20 MiB file copied in,
// a folder with a file made by the shell, a file of the service copied out, a file moved under a new name
// and one deleted (to the trash) all reach the service, byte for byte. Skipped, saying so, on a machine
// without FUSE.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "connections/gdrive/fake_gdrive.h"
#include "core/orvo.h"
#include "frontend/cmdline.h"
#include "mount/mount_seam.h"
#include "mounted_drive.h"
#include "support/scratch_dir.h"

// Files of the fake are described by the fields a case names.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {
namespace {

TEST(GDriveMountTest, ProgramsOnTheMountPointReachTheService) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || !run("command -v fusermount3 >/dev/null"))
        GTEST_SKIP() << "no usable FUSE on this machine (/dev/fuse, fusermount3)";
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    const std::string root = test::make_scratch_dir("gdrivemount");
    ASSERT_FALSE(root.empty());
    const std::string mnt = root + "/mnt";
    std::filesystem::create_directories(root + "/config");
    std::filesystem::create_directories(mnt);
    ::setenv("ORVO_CONFIG_DIR", (root + "/config").c_str(), 1);
    ::setenv("ORVO_DATA_DIR", (root + "/data").c_str(), 1);

    FakeDrive fake(env);
    fake.page_size = 3;  // listings of several pages
    const std::string on_service = pattern(3'000'000, 9);
    fake.add_file("from service.bin", FakeDrive::kRootId, on_service);
    const std::string old_id = fake.add_file("old name.txt", FakeDrive::kRootId, "renamed\n");
    const std::string gone_id = fake.add_file("to delete.txt", FakeDrive::kRootId, "x");
    fake.add({.name = "Plan",
              .mime = "application/vnd.google-apps.document",
              .parents = {FakeDrive::kRootId},
              .web_link = "https://docs.google.com/document/d/P/edit"});
    fake.start();
    nlohmann::json entry = {{"name", "GD"},
                            {"type", "gdrive"},
                            {"id", "gd1"},
                            {"server", "www.googleapis.com"},
                            {"username", "me@example.com"},
                            {"password", fake.oauth.refresh_token},
                            {"mountpoint", mnt}};
    std::ofstream(root + "/config/favorites.json") << nlohmann::json::array({entry}).dump();

    FILE* ui_in = std::fopen("/dev/null", "r");
    FILE* ui_out = std::fopen((root + "/ui.txt").c_str(), "w");
    OrvoOptions start;
    start.start_worker_now = true;
    start.ui_input = ui_in;
    start.ui_output = ui_out;
    MainOptions options;
    options.tear_down = true;
    options.orvo_options = &start;
    std::atomic<int> result{-1};
    std::thread daemon([&] {
        std::vector<std::string> args{"orvo", "--mount", "GD"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        result = _main(static_cast<int>(argv.size()), argv.data(), options);
    });
    const bool mounted = within(std::chrono::seconds(30),
                                [&] {
                                    return result.load() != -1 || run("mountpoint -q '" + mnt + "' && ls '" +
                                                                      mnt + "' >/dev/null 2>&1");
                                }) &&
                         result.load() == -1;
    if (mounted) {
        EXPECT_TRUE(run("ls '" + mnt + "' | grep -qx 'Shared with Me'"));
        EXPECT_EQ(
            std::system(
                ("grep -qx 'URL=https://docs.google.com/document/d/P/edit' '" + mnt + "/Plan.url'").c_str()),
            0)
            << "the document's shortcut";
        const std::string big = pattern(20 << 20, 4);
        std::ofstream(root + "/big.bin", std::ios::binary) << big;
        EXPECT_TRUE(run("cp '" + root + "/big.bin' '" + mnt + "/big.bin'"));
        EXPECT_TRUE(run("mkdir '" + mnt + "/Ordner ä' && echo inner > '" + mnt + "/Ordner ä/inner.txt'"));
        EXPECT_TRUE(run("cp '" + mnt + "/from service.bin' '" + root + "/out.bin'"));
        EXPECT_TRUE(file_bytes(root + "/out.bin") == on_service)
            << "a file of the service copied out differs";
        EXPECT_TRUE(within(std::chrono::seconds(60), [&] {
            auto f = fake.child(FakeDrive::kRootId, "big.bin");
            return f && f->bytes == big;
        })) << "the 20 MiB file did not reach the service whole";
        EXPECT_TRUE(run("cmp -s '" + root + "/big.bin' '" + mnt + "/big.bin'"));
        std::string folder;
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            auto d = fake.child(FakeDrive::kRootId, "Ordner ä");
            if (!d) return false;
            folder = d->id;
            auto f = fake.child(d->id, "inner.txt");
            return f && f->bytes == "inner\n";
        }));
        // The changes go at once; each must reach the service on its own (their quiet times overlap).
        EXPECT_TRUE(run("mv '" + mnt + "/old name.txt' '" + mnt + "/Ordner ä/new name.txt'"));
        EXPECT_TRUE(run("rm '" + mnt + "/to delete.txt'"));
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
            auto f = fake.file(old_id);
            return f && f->name == "new name.txt" && f->parents == std::vector<std::string>{folder};
        })) << "the move did not reach the service";
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return fake.file(gone_id)->trashed; }))
            << "the deletion did not reach the service";
    }
    request_unmount();
    daemon.join();
    EXPECT_TRUE(mounted) << "the drive was not mounted (result " << result.load()
                         << "): " << file_bytes(root + "/ui.txt");
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(run("mountpoint -q '" + mnt + "'")) << "a mount is left behind";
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
