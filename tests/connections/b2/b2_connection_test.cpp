// Tests of the B2 backend against the fake B2: what each operation sends (from the fake's request log) and
// what it makes of the replies: buckets at the top, paged file-name listings with folders and hidden
// markers, uploads with their SHA-1 and id, deletions by full name and of every version, a remote path that
// finds its bucket, token renewal, and uploads in parts (cached, still written, stalled, failing parts).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "connections/b2/fake_b2.h"
#include "connections/conformance_suite.h"

namespace orvo::test {
namespace {

class B2Test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(env.cert.empty() || env.ca.empty())
            << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh "
               "and export the variables of servers.env";
        fake = std::make_unique<FakeB2>(env);
        photos = fake->add_bucket("photos");
        fake->start();
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(10000)));
        if (fake) fake->stop();
        set_http_test_routing({});
    }
    std::unique_ptr<QuickB2Connection> drive(const std::string& remote = "") {
        return fake_b2_drive(*fake, remote);
    }
    static std::vector<RepoObject> list(Connection& conn, const std::string& path) {
        std::vector<RepoObject> out;
        EXPECT_TRUE(conn.listdir(path, "", out).ok()) << path;
        return out;
    }
    static std::set<std::string> names(const std::vector<RepoObject>& entries) {
        std::set<std::string> out;
        for (const auto& e : entries) out.insert(e.name + (e.isdir ? "/" : ""));
        return out;
    }
    static std::string read_by_id(Connection& conn, const std::string& path, const std::string& id,
                                  size_t n) {
        std::string out(n, '\0');
        int32_t got = 0;
        if (!conn.download(path, id, out.data(), 0, n, n, &got).ok()) return "<failed>";
        conn.close(path);
        out.resize(static_cast<size_t>(got));
        return out;
    }
    static nlohmann::json body(const RecordedRequest& r) { return nlohmann::json::parse(r.body); }

    ServersEnv env;
    std::unique_ptr<FakeB2> fake;
    std::string photos;
};

TEST_F(B2Test, TopLevelListsTheBuckets) {
    const std::string videos = fake->add_bucket("videos");
    auto conn = drive();
    auto top = list(*conn, "");
    ASSERT_EQ(names(top), (std::set<std::string>{"photos/", "videos/"}));
    for (const auto& e : top) {
        EXPECT_EQ(e.permissions, 0755);
        EXPECT_EQ(e.id, e.name == "photos" ? photos : videos);
    }
    EXPECT_EQ(fake->log.to("b2_list_buckets").at(0).param("accountId"), fake->account_id);
}

TEST_F(B2Test, FileNameListingsOneFolderLevelEach) {
    fake->put("photos", "2020/may/a.jpg", "aaaa", {{"src_last_modified_millis", "1500000000123"}});
    fake->put("photos", "2020/b.txt", "bb");
    fake->put("photos", "2020/.bzEmpty", "");
    fake->put("photos", "2020/june/.bzEmpty", "");
    fake->put("photos", "top.txt", "t");
    auto conn = drive();
    struct Case {
        std::string path;
        std::set<std::string> names;
        std::string prefix;  // "" : none sent
    };
    for (const Case& c : {Case{"/photos", {"2020/", "top.txt"}, ""},
                          Case{"/photos/2020", {"may/", "june/", "b.txt"}, "2020/"},
                          Case{"/photos/2020/may", {"a.jpg"}, "2020/may/"}}) {
        fake->log.clear();
        auto entries = list(*conn, c.path);
        EXPECT_EQ(names(entries), c.names) << c.path;
        const auto sent = fake->log.to("b2_list_file_names");
        ASSERT_EQ(sent.size(), 1u) << c.path;
        const nlohmann::json b = body(sent[0]);
        EXPECT_EQ(b["bucketId"], photos);
        EXPECT_EQ(b["delimiter"], "/");
        EXPECT_EQ(b["maxFileCount"], 1000);
        EXPECT_EQ(b.contains("prefix") ? b["prefix"].get<std::string>() : "", c.prefix) << c.path;
    }
    auto may = list(*conn, "/photos/2020/may");
    ASSERT_EQ(may.size(), 1u);
    EXPECT_EQ(may[0].mtime, 1500000000);
    EXPECT_EQ(may[0].size, 4);
    EXPECT_EQ(may[0].id, fake->version("photos", "2020/may/a.jpg")->id);
}

TEST_F(B2Test, ListingsFollowNextFileName) {
    for (int i = 0; i < 1001; ++i) fake->put("photos", "many/f" + std::to_string(10000 + i), "x");
    auto conn = drive();
    EXPECT_EQ(list(*conn, "/photos/many").size(), 1001u);
    const auto sent = fake->log.to("b2_list_file_names");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(body(sent[0]).contains("startFileName"));
    EXPECT_EQ(body(sent[1])["startFileName"], "many/f11000");
}

// Pages that lead back to an earlier one (a, b, a) fail the listing instead of paging for ever.
TEST_F(B2Test, ListingsThatPageInACircleFail) {
    for (const char* next : {"a", "b", "a", "b"})
        fake->failures.add(
            {"b2_list_file_names", 200,
             nlohmann::json{{"files", nlohmann::json::array()}, {"nextFileName", next}}.dump()});
    auto conn = drive();
    std::vector<RepoObject> out;
    const ConnectionResult r = conn->listdir("/photos", "", out);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find("goes round in a circle"), std::string::npos) << r.describe();
    EXPECT_EQ(fake->log.to("b2_list_file_names").size(), 3u);
}

// A page of a server that ignores the prefix or the delimiter, or writes impossible sizes: listing "2020",
// an entry outside the folder or below its first level is left out (under its last name a read or a
// deletion of it would reach another file), and so is a file whose contentLength is negative, a fraction or
// past 64 bits.
TEST_F(B2Test, EntriesOutsideTheFolderOrOfImpossibleSizesAreLeftOut) {
    const auto file = [](const std::string& name, const std::string& length) {
        return R"({"fileId":"id-)" + name + R"(","fileName":")" + name +
               R"(","action":"upload","contentLength":)" + length + R"(,"uploadTimestamp":1500000000000})";
    };
    struct Case {
        std::string what, entry;
    };
    const std::vector<Case> cases = {
        {"a file elsewhere", file("elsewhere/deep/b.txt", "1")},
        {"a file below the folder's first level", file("2020/may/b.txt", "1")},
        {"a folder two levels down", R"({"fileName":"2020/may/x/","action":"folder"})"},
        {"a folder elsewhere", R"({"fileName":"other/x/","action":"folder"})"},
        {"a negative size", file("2020/b.txt", "-5")},
        {"a size past 64 bits", file("2020/b.txt", "1e300")},
        {"a fraction of a byte", file("2020/b.txt", "1.5")},
    };
    auto conn = drive("/photos");
    for (const auto& c : cases) {
        fake->failures.add(
            {"b2_list_file_names", 200,
             R"({"files":[)" + file("2020/a.txt", "3") + "," + c.entry + R"(],"nextFileName":null})"});
        std::vector<RepoObject> out;
        ASSERT_TRUE(conn->listdir("/2020", "", out).ok()) << c.what;
        EXPECT_EQ(names(out), (std::set<std::string>{"a.txt"})) << c.what;
    }
}

TEST(B2Conversion, EntriesOfTheListing) {
    struct Case {
        nlohmann::json in;
        std::string name, id;
        int isdir;
        int64_t size, mtime;
    };
    const Case cases[] = {
        {{{"fileName", "2020/may/"}, {"fileId", nullptr}}, "may", "", 1, 0, 77},
        {{{"fileName", "a.jpg"}, {"fileId", "id1"}, {"contentLength", 12}}, "a.jpg", "id1", 0, 12, 77},
        {{{"fileName", "x/y.bin"},
          {"fileId", "id2"},
          {"contentLength", 3},
          {"uploadTimestamp", 1600000000999},
          {"fileInfo", {{"src_last_modified_millis", "1500000000999"}}}},
         "y.bin",
         "id2",
         0,
         3,
         1500000000},
        {{{"fileName", "z"},
          {"fileId", "id3"},
          {"contentLength", 1},
          {"uploadTimestamp", 1600000000999},
          {"fileInfo", {{"src_last_modified_millis", "12x"}}}},
         "z",
         "id3",
         0,
         1,
         1600000000},
    };
    for (const auto& c : cases) {
        RepoObject o = B2Connection::ro_from_json(c.in, 77);
        EXPECT_EQ(o.name, c.name) << c.in.dump();
        EXPECT_EQ(o.id, c.id) << c.in.dump();
        EXPECT_EQ(o.isdir, c.isdir) << c.in.dump();
        EXPECT_EQ(o.size, c.size) << c.in.dump();
        EXPECT_EQ(o.mtime, c.mtime) << c.in.dump();
        EXPECT_EQ(o.permissions, 0755);
    }
}

TEST_F(B2Test, UploadSendsNameHashAndTimeAndTakesTheId) {
    auto conn = drive();
    TestContent content("picture bytes");
    content.file->set_mtime(1234);
    std::atomic<bool> cancel{false};
    ConnectionResult r = conn->upload("/photos/a b.jpg", "", "", content.file, &cancel);
    ASSERT_TRUE(r.ok()) << r.code;
    std::vector<RecordedRequest> uploads;
    for (const auto& q : fake->log.all())
        if (q.path.find("/b2_upload_file/") != std::string::npos) uploads.push_back(q);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("X-Bz-File-Name"), "a b.jpg") << "as decoded by the fake";
    EXPECT_EQ(uploads[0].header("X-Bz-Info-src_last_modified_millis"), "1234000");
    EXPECT_EQ(uploads[0].header("X-Bz-Content-Sha1"), sha1_hex("picture bytes"));
    EXPECT_EQ(uploads[0].header("Content-Type"), "b2/x-auto");
    EXPECT_EQ(r.object.name, "a b.jpg");
    EXPECT_EQ(r.object.size, 13);
    // The new file is read and deleted by the id of the reply, before any listing.
    ASSERT_EQ(r.object.id, fake->version("photos", "a b.jpg")->id);
    EXPECT_EQ(read_by_id(*conn, "/photos/a b.jpg", r.object.id, 13), "picture bytes");
    EXPECT_EQ(fake->log.to("b2_download_file_by_id").at(0).param("fileId"), r.object.id);
    ASSERT_TRUE(conn->remove("/photos/a b.jpg", r.object.id, false).ok());
    EXPECT_FALSE(fake->content("photos", "a b.jpg"));
    EXPECT_EQ(body(fake->log.to("b2_delete_file_version").at(0))["fileId"], r.object.id);
}

TEST_F(B2Test, NamesArrivePercentEncoded) {
    auto conn = drive();
    for (const std::string name :
         {"percent%20kept", "plus+sign", "ünïcödé €.txt", "amp&ersand=1", "dir/inner name.txt"}) {
        ASSERT_TRUE(put_file(*conn, "/photos/" + name, name).ok()) << name;
        EXPECT_EQ(fake->content("photos", name), name);
    }
}

TEST_F(B2Test, UploadAsksForANewAddressWhenItsTokenExpired) {
    auto conn = drive();
    fake->failures.add({"/b2_upload_file/", 401, R"({"status":401,"code":"expired_auth_token"})"});
    ASSERT_TRUE(put_file(*conn, "/photos/x.txt", "x").ok());
    EXPECT_EQ(fake->log.count("b2_get_upload_url"), 2u);
    EXPECT_EQ(fake->content("photos", "x.txt"), "x");
}

TEST_F(B2Test, FoldersAreMarkerFiles) {
    auto conn = drive();
    ConnectionResult r = conn->mkdir("new", "/photos", 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.object.isdir, 1);
    EXPECT_EQ(fake->content("photos", "new/.bzEmpty"), "");
    std::vector<RecordedRequest> uploads;
    for (const auto& q : fake->log.all())
        if (q.path.find("/b2_upload_file/") != std::string::npos) uploads.push_back(q);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("X-Bz-Content-Sha1"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(uploads[0].header("Content-Length"), "0");
    EXPECT_EQ(names(list(*conn, "/photos")), (std::set<std::string>{"new/"}));
    EXPECT_TRUE(list(*conn, "/photos/new").empty()) << "the marker is not listed";
    // A folder at the top would be a bucket: refused without asking for an upload address.
    fake->log.clear();
    EXPECT_FALSE(conn->mkdir("bucket2", "", 0).ok());
    EXPECT_EQ(fake->log.count("b2_get_upload_url"), 0u);
}

// A refused request carries the service's status and message, so the log and the UI can say why.
TEST_F(B2Test, FailuresCarryTheStatusAndTheServiceMessage) {
    auto conn = drive();
    fake->put("photos", "x.txt", "x");
    fake->failures.add(
        {"b2_list_file_names", 403, R"({"status":403,"code":"access_denied","message":"no"})"});
    std::vector<RepoObject> out;
    const ConnectionResult r = conn->listdir("/photos", "", out);
    EXPECT_EQ(r.code, ConnectionResult::FORBIDDEN);
    EXPECT_EQ(r.http_status, 403);
    EXPECT_NE(r.message.find("access_denied"), std::string::npos) << r.describe();
}

TEST_F(B2Test, DeletionsSendTheFullNameAndTakeEveryVersion) {
    const std::string a = fake->put("photos", "2020/may/a.jpg", "a");
    fake->put("photos", "2020/june/.bzEmpty", "");
    fake->put("photos", "v.txt", "old");
    const std::string v2 = fake->put("photos", "v.txt", "new");
    auto conn = drive();
    struct Case {
        std::string path, id;
        bool isdir;
        int32_t code;
        std::string deleted;  // the name the first deletion sends; "" : none
    };
    const Case cases[] = {
        {"/photos/2020/may/a.jpg", a, false, ConnectionResult::SUCCESS, "2020/may/a.jpg"},
        {"/photos/2020/june", "", true, ConnectionResult::SUCCESS, "2020/june/.bzEmpty"},
        {"/photos/nothing", "", true, ConnectionResult::SUCCESS, ""},
        {"/photos/v.txt", v2, false, ConnectionResult::SUCCESS, "v.txt"},
        {"/photos/missing.txt", "", false, ConnectionResult::NOT_FOUND, ""},
    };
    for (const auto& c : cases) {
        fake->log.clear();
        EXPECT_EQ(conn->remove(c.path, c.id, c.isdir).code, c.code) << c.path;
        const auto sent = fake->log.to("b2_delete_file_version");
        if (c.deleted.empty()) {
            EXPECT_TRUE(sent.empty()) << c.path;
        } else {
            ASSERT_FALSE(sent.empty()) << c.path;
            EXPECT_EQ(body(sent[0])["fileName"], c.deleted) << c.path;
        }
    }
    EXPECT_TRUE(fake->names("photos").empty()) << "older versions are deleted too";
}

TEST_F(B2Test, RemotePathFindsItsBucketByListingBuckets) {
    fake->stop();
    fake = std::make_unique<FakeB2>(env);
    fake->account_id = "acct-remote-path";  // an account this process has not listed yet
    photos = fake->add_bucket("photos");
    fake->start();
    fake->put("photos", "2020/b.txt", "bb");
    auto conn = drive("/photos/2020");
    EXPECT_EQ(names(list(*conn, "/")), (std::set<std::string>{"b.txt"}));
    ASSERT_EQ(fake->log.count("b2_list_buckets"), 1u);
    EXPECT_EQ(body(fake->log.to("b2_list_file_names").at(0))["bucketId"], photos);
    TestContent content("c");
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(conn->upload("/c.txt", "", "", content.file, &cancel).ok());
    EXPECT_EQ(fake->content("photos", "2020/c.txt"), "c");
}

TEST_F(B2Test, AnExpiredAccountTokenIsRenewedOnce) {
    auto conn = drive("/photos");
    list(*conn, "/");
    fake->expire_account_tokens();
    list(*conn, "/");
    EXPECT_EQ(fake->log.count("b2_authorize_account"), 2u);
    // A renewal that does not help is not repeated.
    fake->failures.add({"b2_list_file_names", 401, R"({"status":401,"code":"expired_auth_token"})", 0, 5});
    std::vector<RepoObject> out;
    EXPECT_FALSE(conn->listdir("/", "", out).ok());
    EXPECT_EQ(fake->log.count("b2_authorize_account"), 3u);
}

// ---- uploads in parts

class B2LargeTest : public B2Test {
  protected:
    void SetUp() override {
        B2Test::SetUp();
        fake->minimum_part = 1 << 20;
    }
    std::unique_ptr<QuickB2Connection> small_drive() {
        auto conn = drive("/photos");
        conn->large_file_threshold = 5 << 20;
        conn->part_size = 2 << 20;
        return conn;
    }
    std::vector<std::string> sequence() {
        std::vector<std::string> out;
        for (const auto& r : fake->log.all()) {
            const std::string name =
                r.path.substr(r.path.find("b2_") == std::string::npos ? 0 : r.path.find("b2_"));
            out.push_back(name.substr(0, name.find('/')));
        }
        return out;
    }
    void expect_parts_within_limits(size_t total) {
        const auto parts = fake->last_part_sizes();
        size_t sum = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i + 1 < parts.size()) {
                EXPECT_GE(parts[i], static_cast<size_t>(fake->minimum_part)) << "part " << i + 1;
            }
            sum += parts[i];
        }
        EXPECT_EQ(sum, total);
    }
};

TEST_F(B2LargeTest, CachedFileGoesInEvenParts) {
    auto conn = small_drive();
    const std::string bytes = pattern((11 << 20) + 3);
    TestContent content(bytes);
    content.file->set_mtime(1700000000);
    std::atomic<bool> cancel{false};
    ConnectionResult r = conn->upload("/big.bin", "", "", content.file, &cancel);
    ASSERT_TRUE(r.ok()) << r.code;
    EXPECT_TRUE(fake->content("photos", "big.bin") == bytes);
    EXPECT_EQ(fake->last_part_sizes().size(), 5u);
    expect_parts_within_limits(bytes.size());
    EXPECT_EQ(r.object.id, fake->version("photos", "big.bin")->id);
    EXPECT_EQ(r.object.size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(fake->version("photos", "big.bin")->info["src_last_modified_millis"], "1700000000000");
    const auto seq = sequence();
    const std::vector<std::string> want = {"b2_start_large_file", "b2_get_upload_part_url", "b2_upload_part",
                                           "b2_upload_part",      "b2_upload_part",         "b2_upload_part",
                                           "b2_upload_part",      "b2_finish_large_file"};
    std::vector<std::string> tail(seq.end() - static_cast<long>(want.size()), seq.end());
    EXPECT_EQ(tail, want);
    const auto finish = body(fake->log.to("b2_finish_large_file").at(0));
    EXPECT_EQ(finish["partSha1Array"].size(), 5u);
    EXPECT_EQ(fake->unfinished_large_files(), 0u);
    EXPECT_EQ(content.file->uploading(), 0);
}

TEST_F(B2LargeTest, StillWrittenFileCompletesAfterItsWriter) {
    struct Case {
        size_t cached;  // bytes in the cache file when the upload starts
        int pieces;
    };
    for (const Case c : {Case{256 << 10, 12}, Case{3 << 20, 6}}) {
        auto conn = small_drive();
        std::string all = pattern(c.cached);
        TestContent content(all);
        auto file = content.file;
        file->attach_transfer();
        file->set_uploading(1);
        std::atomic<bool> writer_done{false};
        std::string written = all;
        std::thread writer([&, file] {
            for (int i = 0; i < c.pieces; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::string piece = pattern(700 << 10, written.size());
                std::lock_guard lock(file->mutex());
                file->transfer()->push(std::vector<char>(piece.begin(), piece.end()));
                file->set_size(file->get_size() + static_cast<int64_t>(piece.size()));
                written += piece;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            writer_done = true;
            std::lock_guard lock(file->mutex());
            file->set_done_writing(1);
        });
        std::atomic<bool> cancel{false};
        ConnectionResult r = conn->upload("/grown.bin", "", "", file, &cancel);
        EXPECT_TRUE(writer_done.load()) << "the upload ended before its writer";
        writer.join();
        ASSERT_TRUE(r.ok()) << r.code;
        EXPECT_EQ(r.object.size, static_cast<int64_t>(written.size()));
        EXPECT_TRUE(fake->content("photos", "grown.bin") == written) << c.cached;
        expect_parts_within_limits(written.size());
        EXPECT_GE(fake->last_part_sizes().size(), 3u);
    }
}

TEST_F(B2LargeTest, AFileThatStopsGrowingFailsAfterTheWaitAndIsCancelled) {
    auto conn = small_drive();
    conn->data_wait = std::chrono::milliseconds(300);
    TestContent content(pattern(3 << 20));
    auto file = content.file;
    file->attach_transfer();
    file->set_uploading(1);
    {
        std::string piece = pattern(100);
        std::lock_guard lock(file->mutex());
        file->transfer()->push(std::vector<char>(piece.begin(), piece.end()));
        file->set_size(file->get_size() + 100);
    }
    std::atomic<bool> cancel{false};
    const auto start = std::chrono::steady_clock::now();
    ConnectionResult r = conn->upload("/stalled.bin", "", "", file, &cancel);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(fake->log.count("b2_cancel_large_file"), 1u);
    EXPECT_EQ(fake->log.count("b2_finish_large_file"), 0u);
    EXPECT_EQ(fake->unfinished_large_files(), 0u);
    EXPECT_FALSE(fake->content("photos", "stalled.bin"));
}

TEST_F(B2LargeTest, FailedPartsAreTriedAgainOrEndTheUpload) {
    struct Case {
        int status;
        int times;
        bool ok;
    };
    const std::string bytes = pattern(6 << 20);
    for (const Case c : {Case{503, 1, true}, Case{500, 2, true}, Case{400, 1, false}, Case{503, 5, false}}) {
        auto conn = small_drive();
        fake->log.clear();
        fake->failures.clear();
        fake->failures.add({"b2_upload_part", c.status, R"({"status":0,"code":"test"})", 1, c.times});
        TestContent content(bytes);
        std::atomic<bool> cancel{false};
        ConnectionResult r = conn->upload("/retry.bin", "", "", content.file, &cancel);
        EXPECT_EQ(r.ok(), c.ok) << c.status << " x" << c.times;
        if (c.ok) {
            EXPECT_TRUE(fake->content("photos", "retry.bin") == bytes);
            EXPECT_EQ(fake->log.count("b2_get_upload_part_url"), static_cast<size_t>(1 + c.times));
            EXPECT_EQ(conn->pauses.load(), c.times) << "each new try waits";
        } else {
            EXPECT_EQ(fake->log.count("b2_finish_large_file"), 0u);
            EXPECT_EQ(fake->log.count("b2_cancel_large_file"), 1u);
        }
    }
}

TEST_F(B2Test, BucketTableUnderConcurrentListings) {
    fake->add_bucket("videos");
    auto conn = drive();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                std::vector<RepoObject> out;
                if (!conn->list_buckets(out).ok()) ++failures;
                if (!b2_buckets::find(fake->account_id, "videos")) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(b2_buckets::count(fake->account_id), 2u);
}

}  // namespace
}  // namespace orvo::test
