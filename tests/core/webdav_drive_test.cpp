// The first real drive, end to end: a drive of type "webdav" from a drives-file entry (its password answered
// from the file), brought up by Orvo against the loopback Apache with mod_dav, used through the operation
// table. Files written through the table reach the server with their exact bytes, folders, renames and
// deletions follow, and files changed on the server show in the drive after a pull; all of it also while the
// server fails every tenth request.
#include <gtest/gtest.h>

#include "common/drives_store.h"
#include "connections/webdav/webdav_test_support.h"
#include "core/orvo_fixture.h"

namespace orvo::test {
namespace {

// The same data, behind a front that answers every tenth request 503.
const DavServer kFlakyApache{"apache-flaky", "ORVO_DAV_APACHE_URL", "/flaky"};

class WebDAVDriveTest : public OrvoTest {
  protected:
    void SetUp() override {
        OrvoTest::SetUp();
        ASSERT_TRUE(kApache.unavailable().empty()) << kApache.unavailable();
        remote_root_ = "drive-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
        server_ = dav_drive(kApache, remote_root_);
        ASSERT_TRUE(server_) << "the drive's remote folder could not be made";
    }
    void TearDown() override {
        OrvoTest::TearDown();
        EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
        if (server_) dav_drop(kApache, remote_root_);
    }

    // The drive's settings as the command line makes them from its drives-file entry; the password stays
    // in the file, where the UI channel finds it.
    std::map<std::string, std::string> settings_from_drives_file(const std::string& file,
                                                                 const DavServer& server = kApache) {
        const Settings dav = dav_settings(server, "/" + remote_root_);
        nlohmann::json entry = {{"name", "dav drive"}, {"id", "dav1"}};
        for (const auto& [k, v] : dav) entry[k] = v;
        EXPECT_TRUE(write_drives_file(file, nlohmann::json::array({entry})));
        std::map<std::string, std::string> settings;
        const nlohmann::json list = read_drives_file(file);
        for (const auto& [k, v] : list.at(0).items())
            if (v.is_string() && k != "password") settings[k] = v.get<std::string>();
        settings["favoritesFile"] = file;
        return settings;
    }

    static std::string read_through_table(const std::string& path, size_t size) {
        fuse_file_info fi{};
        if (orvo_operations.open(path.c_str(), &fi) != 0) return "<open failed>";
        std::string out(size, '\0');
        size_t done = 0;
        while (done < size) {
            int n = orvo_operations.read(path.c_str(), out.data() + done, size - done,
                                         static_cast<int64_t>(done), &fi);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        orvo_operations.release(path.c_str(), &fi);
        out.resize(done);
        return out;
    }
    std::string server_bytes(const std::string& path, int64_t size) {
        std::string out(static_cast<size_t>(size), '\0');
        int32_t got = 0;
        if (size == 0) return {};
        if (!server_
                 ->download(path, "", out.data(), 0, static_cast<uint64_t>(size), static_cast<uint64_t>(size),
                            &got)
                 .ok())
            return "<download failed>";
        out.resize(static_cast<size_t>(got));
        server_->close(path);
        return out;
    }
    std::vector<RepoObject> server_list(const std::string& path) {
        std::vector<RepoObject> out;
        EXPECT_TRUE(server_->listdir(path, "", out).ok()) << path;
        return out;
    }
    static bool has(const std::vector<RepoObject>& entries, const std::string& name) {
        for (const auto& e : entries)
            if (e.name == name) return true;
        return false;
    }

    static inline std::atomic<int> counter_{0};
    std::string remote_root_;
    std::unique_ptr<Connection> server_;
};

TEST_F(WebDAVDriveTest, TableChangesReachTheServerAndServerChangesShowAfterAPull) {
    ASSERT_TRUE(dav_put(*server_, "/existing.txt", "from server").ok());
    Orvo& o = start(settings_from_drives_file(root_ + "/favorites.json"));
    ASSERT_NE(dynamic_cast<WebDAVConnection*>(o.connection), nullptr);
    EXPECT_EQ(o.connection->authorized.load(), 1);

    // What the server held before the mount.
    fuse_stat st{};
    ASSERT_EQ(orvo_operations.getattr("/existing.txt", &st), 0);
    EXPECT_EQ(st.size, 11);
    EXPECT_EQ(read_through_table("/existing.txt", 11), "from server");

    // Changes through the table.
    const std::string big = pattern(3'500'000, 7);
    ASSERT_EQ(orvo_operations.mkdir("/Ordner ä", 0755), 0);
    ASSERT_EQ(write_file("/Ordner ä/inner #1.txt", "inner"), 0);
    ASSERT_EQ(write_file("/big.bin", big), 0);
    ASSERT_EQ(write_file("/empty.txt", ""), 0);
    ASSERT_EQ(write_file("/to rename.txt", "renamed"), 0);
    ASSERT_EQ(write_file("/to delete.txt", "deleted"), 0);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    ASSERT_EQ(orvo_operations.rename("/to rename.txt", "/renamed.txt"), 0);
    ASSERT_EQ(orvo_operations.unlink("/to delete.txt"), 0);
    ASSERT_TRUE(eventually([&] { return settled(); }));

    auto top = server_list("");
    for (const char* name : {"existing.txt", "Ordner ä", "big.bin", "empty.txt", "renamed.txt"})
        EXPECT_TRUE(has(top, name)) << name;
    EXPECT_FALSE(has(top, "to rename.txt"));
    EXPECT_FALSE(has(top, "to delete.txt"));
    EXPECT_TRUE(server_bytes("/big.bin", static_cast<int64_t>(big.size())) == big);
    EXPECT_EQ(server_bytes("/Ordner ä/inner #1.txt", 5), "inner");
    EXPECT_EQ(server_bytes("/renamed.txt", 7), "renamed");

    // Changes on the server show after a pull.
    ASSERT_TRUE(dav_put(*server_, "/existing.txt", "changed on the server").ok());
    ASSERT_TRUE(dav_put(*server_, "/remote new.txt", "new remote file").ok());
    ASSERT_TRUE(server_->remove("/renamed.txt", "", false).ok());
    ASSERT_EQ(o.repo->real_pull("/", true), 0);
    ASSERT_EQ(orvo_operations.getattr("/existing.txt", &st), 0);
    EXPECT_EQ(st.size, 21);
    EXPECT_EQ(read_through_table("/existing.txt", 21), "changed on the server");
    ASSERT_EQ(orvo_operations.getattr("/remote new.txt", &st), 0);
    EXPECT_EQ(read_through_table("/remote new.txt", 15), "new remote file");
    EXPECT_EQ(orvo_operations.getattr("/renamed.txt", &st), -2);
}

// Every tenth request fails: each change still reaches the server whole and exactly once, and what the server
// changed still reads through the table.
TEST_F(WebDAVDriveTest, EveryTenthRequestFailingLosesNothing) {
    Orvo& o = start(settings_from_drives_file(root_ + "/favorites.json", kFlakyApache));
    std::map<std::string, std::string> want;  // what the server must end with
    ASSERT_EQ(orvo_operations.mkdir("/dir", 0755), 0);
    for (int i = 0; i < 24; ++i) {
        const std::string path = (i % 3 ? "/f" : "/dir/f") + std::to_string(i);
        want[path] =
            pattern(i == 5 ? 3'000'000 : 1000 + static_cast<size_t>(i) * 37, static_cast<unsigned>(i));
        ASSERT_EQ(write_file(path, want[path]), 0) << path;
    }
    ASSERT_TRUE(eventually([&] { return settled(); }));
    for (int i = 1; i < 24; i += 6) {
        const std::string from = (i % 3 ? "/f" : "/dir/f") + std::to_string(i);
        ASSERT_EQ(orvo_operations.rename(from.c_str(), (from + ".renamed").c_str()), 0);
        want[from + ".renamed"] = want[from];
        want.erase(from);
    }
    for (int i = 2; i < 24; i += 6) {
        const std::string path = (i % 3 ? "/f" : "/dir/f") + std::to_string(i);
        ASSERT_EQ(orvo_operations.unlink(path.c_str()), 0);
        want.erase(path);
    }
    ASSERT_TRUE(eventually([&] { return settled(); }));

    std::map<std::string, std::string> held;
    for (const std::string folder : {"", "/dir"})
        for (const auto& e : server_list(folder))
            if (!e.isdir) held[folder + "/" + e.name] = server_bytes(folder + "/" + e.name, e.size);
    EXPECT_EQ(held.size(), want.size());
    for (const auto& [path, content] : want) EXPECT_TRUE(held[path] == content) << path;

    // Changed on the server: read through the table, every request still one in ten failing.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(dav_put(*server_, "/remote" + std::to_string(i), "remote " + std::to_string(i)).ok());
    ASSERT_EQ(o.repo->real_pull("/", true), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(read_through_table("/remote" + std::to_string(i), 8), "remote " + std::to_string(i)) << i;
}

}  // namespace
}  // namespace orvo::test
