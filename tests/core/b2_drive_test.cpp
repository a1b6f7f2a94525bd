// A drive of type "b2" end to end against the fake B2: brought up by Orvo from a drives-file entry (the
// application key answered from the file), used through the operation table. Small limits make a 20 MiB file
// go through the upload in parts; what the fake holds is compared byte for byte, files stored on the service
// are read through the table, folders become markers, deletions reach the service and renames are refused.
#include <gtest/gtest.h>

#include <thread>

#include "common/drives_store.h"
#include "connections/b2/fake_b2.h"
#include "core/orvo_fixture.h"

namespace orvo::test {
namespace {

// The last B2 connection the start-up made (with the test's small limits), and the size from which the
// core uploads a file while it is written.
std::atomic<QuickB2Connection*> last_b2{nullptr};
std::atomic<int64_t> stream_from{10'000'000'000};

class B2DriveTest : public OrvoTest {
  protected:
    void SetUp() override {
        OrvoTest::SetUp();
        ASSERT_FALSE(env_.cert.empty() || env_.ca.empty())
            << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh "
               "and export the variables of servers.env";
        register_backend("B2Connection", [](const BackendContext&) {
            auto conn = std::make_unique<QuickB2Connection>();
            conn->large_file_threshold = 5 << 20;
            conn->part_size = 2 << 20;
            conn->stream_threshold = stream_from.load();
            conn->first_auth_pause = std::chrono::milliseconds(0);
            conn->auth_retry_step = std::chrono::milliseconds(10);
            conn->connect_timeout = std::chrono::seconds(5);
            // The fake is built without optimisation and a loaded machine can keep it from answering a
            // large read for seconds; no case here waits on a silent service.
            conn->read_wait_limit = std::chrono::seconds(60);
            last_b2 = conn.get();
            return std::unique_ptr<Connection>(std::move(conn));
        });
        fake_ = std::make_unique<FakeB2>(env_);
        fake_->minimum_part = 1 << 20;
        fake_->add_bucket("drive");
        fake_->put("drive", "root/.bzEmpty", "");
        fake_->start();
    }
    void TearDown() override {
        stream_from = 10'000'000'000;
        OrvoTest::TearDown();
        EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
        if (fake_) fake_->stop();
        set_http_test_routing({});
    }

    std::map<std::string, std::string> settings_from_drives_file(const std::string& file) {
        nlohmann::json entry = {{"name", "b2 drive"},
                                {"id", "b2d"},
                                {"type", "b2"},
                                {"username", fake_->key_id},
                                {"password", fake_->application_key},
                                {"remotePath", "/drive/root"}};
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

    ServersEnv env_;
    std::unique_ptr<FakeB2> fake_;
};

TEST_F(B2DriveTest, TwentyMebibytesGoInPartsAndTheDriveWorksThroughTheTable) {
    const std::string on_service = pattern(3'000'000, 11);
    fake_->put("drive", "root/from service.bin", on_service);
    Orvo& o = start(settings_from_drives_file(root_ + "/favorites.json"));
    ASSERT_NE(dynamic_cast<B2Connection*>(o.connection), nullptr);
    EXPECT_EQ(o.connection->authorized.load(), 1);

    // What the service held before the mount, read through the table.
    fuse_stat st{};
    ASSERT_EQ(orvo_operations.getattr("/from service.bin", &st), 0);
    EXPECT_EQ(st.size, 3'000'000);
    EXPECT_TRUE(read_through_table("/from service.bin", on_service.size()) == on_service);

    // Changes through the table.
    const std::string big = pattern(20 << 20, 5);
    ASSERT_EQ(orvo_operations.mkdir("/Ordner ä", 0755), 0);
    ASSERT_EQ(write_file("/Ordner ä/inner #1.txt", "inner"), 0);
    ASSERT_EQ(write_file("/big.bin", big), 0);
    ASSERT_EQ(write_file("/to delete.txt", "deleted"), 0);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(orvo_operations.rename("/to delete.txt", "/renamed.txt"), -EIO) << "B2 renames nothing";
    ASSERT_EQ(orvo_operations.unlink("/to delete.txt"), 0);
    ASSERT_TRUE(eventually([&] { return settled(); }));

    EXPECT_TRUE(fake_->content("drive", "root/big.bin") == big) << "the 20 MiB file differs on the service";
    EXPECT_EQ(fake_->log.count("b2_finish_large_file"), 1u);
    EXPECT_GE(fake_->last_part_sizes().size(), 5u);
    EXPECT_EQ(fake_->content("drive", "root/Ordner ä/.bzEmpty"), "");
    EXPECT_EQ(fake_->content("drive", "root/Ordner ä/inner #1.txt"), "inner");
    EXPECT_FALSE(fake_->content("drive", "root/to delete.txt"));
    // The row of the big file carries the id the service gave it.
    FileLookup row = o.files_db->get("/big.bin");
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.object.id, fake_->version("drive", "root/big.bin")->id);

    // After a pull the drive shows what the service holds.
    fake_->put("drive", "root/remote new.txt", "new remote file");
    ASSERT_EQ(o.repo->real_pull("/", true), 0);
    ASSERT_EQ(orvo_operations.getattr("/remote new.txt", &st), 0);
    EXPECT_EQ(read_through_table("/remote new.txt", 15), "new remote file");
    EXPECT_EQ(orvo_operations.getattr("/to delete.txt", &st), -2);
}

TEST_F(B2DriveTest, AFileWrittenWhileItUploadsIsStoredWhole) {
    stream_from = 4 << 20;
    Orvo& o = start(settings_from_drives_file(root_ + "/favorites.json"));
    ASSERT_EQ(last_b2.load()->max_cache_filesize(), 4 << 20);
    const std::string content = pattern(14 << 20, 3);
    std::atomic<int> written{-1};
    std::thread writer([&] {
        fuse_file_info fi{};
        fi.flags = 2;
        int r = orvo_operations.create("/growing.bin", 0644, &fi);
        constexpr size_t kChunk = 1 << 20;
        for (size_t at = 0; r == 0 && at < content.size(); at += kChunk) {
            const int n = orvo_operations.write("/growing.bin", content.data() + at, kChunk,
                                                static_cast<int64_t>(at), &fi);
            if (n != static_cast<int>(kChunk)) r = n < 0 ? n : -EIO;
        }
        const int released = orvo_operations.release("/growing.bin", &fi);
        written = r != 0 ? r : released;
    });
    EXPECT_TRUE(eventually([&] { return written.load() != -1 && settled(); }));
    writer.join();
    ASSERT_EQ(written.load(), 0);
    EXPECT_TRUE(fake_->content("drive", "root/growing.bin") == content) << "the grown file differs";
    EXPECT_EQ(fake_->log.count("b2_finish_large_file"), 1u);
    FileLookup row = o.files_db->get("/growing.bin");
    ASSERT_TRUE(row.found);
    EXPECT_EQ(row.object.id, fake_->version("drive", "root/growing.bin")->id);
    EXPECT_TRUE(read_through_table("/growing.bin", content.size()) == content);
}

}  // namespace
}  // namespace orvo::test
