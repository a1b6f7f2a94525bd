// The S3 backend beyond the conformance suite: the setup from the drive settings (endpoint, signature,
// base path, credentials), request targets and bucket regions, and, against the loopback Swift's S3 API,
// multipart uploads (also of a file still being written) and the ".versions" tree.
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/helpers.h"
#include "common/nativity.h"
#include "connections/auth/authorization.h"
#include "connections/http/cutting_proxy.h"
#include "connections/object_store_test_support.h"

namespace orvo::test {
namespace {

std::unique_ptr<S3Connection> set_up(Settings settings) {
    auto c = std::make_unique<S3Connection>();
    c->set_settings(std::move(settings));
    c->finish_setup();
    return c;
}

TEST(S3Setup, EndpointSignatureAndBasePath) {
    using H = HTTPConnection;
    struct Case {
        std::string host, remote_path;
        std::string endpoint;
        int auth;
        std::string base;
    };
    const Case cases[] = {
        {"", "", "https://s3.amazonaws.com/", H::AUTH_AWS_V4, ""},
        {"s3.wasabisys.com", "", "https://s3.wasabisys.com/", H::AUTH_AWS_V2, ""},
        {"minio.example.net:9000", "bucket", "https://minio.example.net:9000/", H::AUTH_AWS_V2, "/bucket"},
        {"http://127.0.0.1:9000/", "/b/dir", "http://127.0.0.1:9000/", H::AUTH_AWS_V2, "/b/dir"},
        {"s3.eu-west-1.amazonaws.com", "", "https://s3.eu-west-1.amazonaws.com/", H::AUTH_AWS_V4, ""},
        {"https://kms.us-east-1.amazonaws.com", "", "https://kms.us-east-1.amazonaws.com/",
         H::AUTH_AWS_V4_US_EAST_1, ""},
        {"ns.compat.objectstorage.eu-frankfurt-1.oraclecloud.com", "", "", H::AUTH_AWS_V4, ""},
        {"s3.us-east-1.lyvecloud.seagate.com", "", "", H::AUTH_AWS_V4, ""},
        {"s3.us-west-002.backblazeb2.com", "", "", H::AUTH_AWS_V4, ""},
    };
    for (const auto& c : cases) {
        Settings s = {{"username", "AK"}, {"password", "SK"}};
        if (!c.host.empty()) s["host"] = c.host;
        if (!c.remote_path.empty()) s["remotePath"] = c.remote_path;
        auto conn = set_up(s);
        if (!c.endpoint.empty()) {
            EXPECT_EQ(conn->endpoint(), c.endpoint) << c.host;
        }
        EXPECT_EQ(conn->auth_type(), c.auth) << c.host;
        EXPECT_EQ(conn->base_path, c.base) << c.host;
        EXPECT_EQ(conn->uses_ids.load(), 0);
    }
}

TEST(S3Setup, StoredCredentials) {
    struct Case {
        std::string password, key, secret;
    };
    const Case cases[] = {
        {"secret", "user", "secret"},
        {"AKID|SECRET", "AKID", "SECRET"},
        {"AKID|", "user", ""},  // not two fields: nothing taken from it
        {"", "user", ""},
    };
    for (const auto& c : cases) {
        auto conn = set_up({{"username", "user"}, {"password", c.password}});
        const S3Connection::Keys k = conn->keys();
        EXPECT_EQ(k.access, c.key) << c.password;
        EXPECT_EQ(k.secret, c.secret) << c.password;
        EXPECT_EQ(k.session, "") << c.password;
        EXPECT_EQ(conn->auth_as<AwsAuth>()->access_key(), c.key) << c.password;
    }
}

// "requireMFA" "true" asks the UI for "key|secret|token"; any other spelling does not ask.
TEST(S3Setup, TemporaryCredentialsAskedOfTheUi) {
    for (const std::string mfa : {"true", "TRUE"}) {
        FILE* in = std::tmpfile();
        FILE* out = std::tmpfile();
        // Without "requireMFA" the password question reads the secret from the UI instead.
        std::fputs(mfa == "true" ? "TMPKEY|TMPSECRET|TMPTOKEN\nTMPKEY|short\n" : "secret\n", in);
        std::rewind(in);
        {
            Nativity ui("/mnt", "d1", nullptr, "", in, out);
            ui_channel = &ui;
            auto conn = set_up({{"username", "user"}, {"password", "secret"}, {"requireMFA", mfa}});
            {
                const S3Connection::Keys k = conn->keys();
                EXPECT_EQ(k.access, mfa == "true" ? "TMPKEY" : "user");
                EXPECT_EQ(k.secret, mfa == "true" ? "TMPSECRET" : "secret");
                EXPECT_EQ(k.session, mfa == "true" ? "TMPTOKEN" : "");
            }
            if (mfa == "true") {
                conn->get_temporary_credentials();  // an answer of two fields keeps what was given
                EXPECT_EQ(conn->keys().session, "TMPTOKEN");
            }
            ui_channel = nullptr;
        }
        std::rewind(out);
        char line[256] = {};
        std::string all;
        while (std::fgets(line, sizeof line, out)) all += line;
        EXPECT_EQ(all.find("CORVIMOUNT_TEMPORARY_CREDENTIALS") != std::string::npos, mfa == "true") << all;
        std::fclose(in);
        std::fclose(out);
    }
}

TEST(S3Target, UrlsKeysAndRegions) {
    s3_set_bucket_region("eu-bucket", "eu-west-1");
    s3_set_bucket_region("wasabi-eu", "eu-central-1");
    struct Case {
        std::string endpoint, base, path;
        std::string url, bucket, key, region;
    };
    const Case cases[] = {
        {"https://s3.amazonaws.com/", "", "/b/dir/f", "https://s3.amazonaws.com/b", "b", "/dir/f",
         "us-east-1"},
        {"https://s3.amazonaws.com/", "", "/b", "https://s3.amazonaws.com/b", "b", "", "us-east-1"},
        {"https://s3.eu-west-1.amazonaws.com/", "", "/eu-bucket/k",
         "https://s3-eu-west-1.amazonaws.com/eu-bucket", "eu-bucket", "/k", "eu-west-1"},
        {"https://s3.wasabisys.com/", "", "/wasabi-eu/k", "https://s3.eu-central-1.wasabisys.com/wasabi-eu",
         "wasabi-eu", "/k", "eu-central-1"},
        {"http://127.0.0.1:9/", "", "/eu-bucket/k", "http://127.0.0.1:9/eu-bucket", "eu-bucket", "/k",
         "us-east-1"},
        {"http://127.0.0.1:9/", "/b", "/x", "http://127.0.0.1:9/b", "b", "/x", "us-east-1"},
        {"http://127.0.0.1:9/", "/b", "/", "http://127.0.0.1:9/b", "b", "", "us-east-1"},
        {"http://127.0.0.1:9/", "/b/root", "/x y#", "http://127.0.0.1:9/b", "b", "/root/x y#", "us-east-1"},
    };
    for (const auto& c : cases) {
        S3Connection::S3Target t(c.endpoint, c.base, c.path);
        EXPECT_EQ(t.url, c.url) << c.path;
        EXPECT_EQ(t.bucket, c.bucket) << c.path;
        EXPECT_EQ(t.key, c.key) << c.path;
        EXPECT_EQ(t.region, c.region) << c.path;
    }
    EXPECT_EQ(S3Connection::S3Target("http://h/", "/b/root", "/x y#").object_url(),
              "http://h/b/root/x%20y%23");
}

TEST(S3Target, VersionPathsAndContentTypes) {
    EXPECT_EQ(S3Connection::version_object_path("/b/.versions/d/f/f - V1"), "/b/d/f");
    EXPECT_EQ(S3Connection::version_object_path("/b/.versions/f/f - V1"), "/b/f");
    EXPECT_EQ(S3Connection::version_object_path("/b/d/f"), std::nullopt);
    EXPECT_EQ(S3Connection::version_object_path("/b/.versions/f"), std::nullopt);
    EXPECT_EQ(S3Connection::content_type_for("/b/report.pdf"), "application/pdf");
    EXPECT_EQ(S3Connection::content_type_for("/b/release1.2/file"), "application/octet-stream");
}

// ---- against the loopback Swift's S3 API

class S3SwiftTest : public testing::Test {
  protected:
    void SetUp() override {
        const std::string why = swift_unavailable();
        ASSERT_TRUE(why.empty()) << why;
        root_ = "s3-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
        conn_ = s3_drive(4, root_);
        ASSERT_TRUE(conn_);
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_transfers(std::chrono::milliseconds(20000)));
        if (conn_) s3_drop(4, root_);
    }
    std::string server_etag(const std::string& path) {
        S3Connection::S3Target t = conn_->target(path);
        HTTPConnectionRequest req(t.object_url());
        req.method = "HEAD";
        return conn_->_perform(std::move(req), 1, 0).header("ETag");
    }
    std::string read_all(const std::string& path, uint64_t size, const std::string& id = "") {
        std::string out(size, '\0');
        uint64_t done = 0;
        while (done < size) {
            int32_t got = 0;
            if (!conn_->download(path, id, out.data() + done, done, size - done, size, &got).ok() || got <= 0)
                break;
            done += static_cast<uint64_t>(got);
        }
        conn_->close(path);
        out.resize(done);
        return out;
    }
    static inline std::atomic<int> counter_{0};
    std::string root_;
    std::unique_ptr<S3Connection> conn_;
};

// The drive root without base path lists the buckets; a top-level folder is a bucket, made and deleted.
TEST_F(S3SwiftTest, BucketsAtTheRoot) {
    auto admin = s3_connection(s3_settings(2, ""));
    const std::string bucket = "orvo-bucket-" + std::to_string(getpid());
    ASSERT_TRUE(admin->mkdir(bucket, "/", 0).ok());
    std::vector<RepoObject> root;
    ASSERT_TRUE(admin->listdir("", "", root).ok());
    const RepoObject* b = find_entry(root, bucket);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->isdir, 1);
    EXPECT_TRUE(find_entry(root, kS3TestBucket));
    EXPECT_TRUE(admin->remove("/" + bucket, "", true).ok());
    root.clear();
    ASSERT_TRUE(admin->listdir("/", "", root).ok());
    EXPECT_FALSE(find_entry(root, bucket));
    // The root of a drive on a bucket is never deleted.
    EXPECT_FALSE(conn_->remove("/", "", true).ok());
}

// Below the threshold one PUT; from it on, parts of part_size and a completion (the ETag of a multipart
// object ends in "-" and its part count).
TEST_F(S3SwiftTest, OnePutOrMultipartByThreshold) {
    struct Case {
        int64_t size;
        std::string etag_suffix;
    };
    const Case cases[] = {{2'999'999, ""}, {3'000'000, "-2\""}, {5'500'000, "-3\""}};
    for (const auto& c : cases) {
        const std::string name = "/f" + std::to_string(c.size) + ".bin";
        const std::string bytes = pattern(static_cast<size_t>(c.size), 7);
        ConnectionResult r = put_file(*conn_, name, bytes);
        ASSERT_TRUE(r.ok()) << c.size;
        EXPECT_EQ(r.object.size, c.size);
        EXPECT_EQ(r.object.id, name);
        const std::string etag = server_etag(name);
        if (c.etag_suffix.empty()) {
            EXPECT_EQ(etag.find('-'), std::string::npos) << etag;
        } else {
            EXPECT_TRUE(ends_with(etag, c.etag_suffix)) << etag;
        }
        EXPECT_TRUE(read_all(name, static_cast<uint64_t>(c.size)) == bytes) << c.size;
    }
}

// A multipart object is replaced and deleted as the version the drive saw, like any other: Swift's S3 API
// keeps it as a manifest and refuses an If-Match with the "-N" ETag it itself reports. Another client's
// version still stays.
TEST_F(S3SwiftTest, MultipartObjectReplacedAndDeletedAsTheVersionSeen) {
    // What the listing shows of `path`. Swift updates a container's listing after the object, later under
    // load: the object is waited for, and past `older` the version written since.
    auto seen = [&](const std::string& path, const std::string& older = "") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        RepoObject out;
        for (;;) {
            std::vector<RepoObject> entries;
            EXPECT_TRUE(conn_->listdir("", "", entries).ok());
            const RepoObject* e = find_entry(entries, path.substr(1));
            out = e ? *e : RepoObject{};
            if ((e && e->etag != older) || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        out.path = path;
        return out;
    };
    const std::string big = pattern(3'000'000, 3);
    std::atomic<bool> cancel{false};
    struct Case {
        const char* what;
        bool changed_elsewhere;
        size_t replacement;  // bytes of the new version: in parts, or one PUT
        int want;
    };
    const Case cases[] = {
        {"the version it saw, replaced in parts", false, 3'000'000, ConnectionResult::SUCCESS},
        {"the version it saw, replaced by one PUT", false, 1'000, ConnectionResult::SUCCESS},
        {"another client's version", true, 3'000'000, ConnectionResult::CHANGED_ON_SERVER}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/m" + std::to_string(++n) + ".bin";
        const ConnectionResult put = put_file(*conn_, path, big);
        ASSERT_TRUE(put.ok());
        RepoObject base = seen(path);
        ASSERT_TRUE(ends_with(base.etag, "-2\"")) << base.etag;
        EXPECT_EQ(put.object.etag, base.etag) << "the upload reports the tag the listing shows";
        const std::string other = pattern(3'100'000, 4);
        if (c.changed_elsewhere) ASSERT_TRUE(put_file(*conn_, path, other).ok());

        const std::string replacement = pattern(c.replacement, 5);
        TestContent mine(replacement);
        EXPECT_EQ(conn_->upload_replacing(path, base, "", mine.file, &cancel).code, c.want) << "replacing";
        const std::string held = c.changed_elsewhere ? other : replacement;
        EXPECT_TRUE(read_all(path, held.size()) == held);
        if (!c.changed_elsewhere) base = seen(path, base.etag);
        EXPECT_EQ(conn_->remove_unchanged(path, base).code, c.want) << "deleting";
        if (c.changed_elsewhere) {
            EXPECT_TRUE(read_all(path, other.size()) == other);
        } else {
            EXPECT_EQ(server_etag(path), "") << "the object is gone";
        }
    }
}

// A file still being written goes out in parts while it grows, and the upload completes only once its
// writer is done, even when the bytes so far end exactly on a part boundary.
TEST_F(S3SwiftTest, StreamedUploadWaitsForItsWriter) {
    TestContent content("");
    auto file = content.file;
    file->attach_transfer();
    std::string all;
    auto push = [&](size_t n) {
        std::string piece = pattern(n, all.size());
        std::lock_guard lock(file->mutex());
        file->transfer()->push(std::vector<char>(piece.begin(), piece.end()));
        file->set_size(file->get_size() + static_cast<int64_t>(piece.size()));
        all += piece;
    };
    std::atomic<bool> returned{false};
    ConnectionResult result;
    std::thread uploader([&] {
        std::atomic<bool> cancel{false};
        result = conn_->upload("/streamed.bin", "", "", file, &cancel);
        returned = true;
    });
    push(2'000'000);
    push(2'000'000);
    // Both parts are on the server before the writer goes on.
    for (int i = 0; i < 2000 && file->uploaded_bytes() < 4'000'000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(file->uploaded_bytes(), 4'000'000);
    EXPECT_FALSE(returned.load()) << "the upload completed before its writer was done";
    push(1234);
    {
        std::lock_guard lock(file->mutex());
        file->set_done_writing(1);
    }
    uploader.join();
    ASSERT_TRUE(result.ok()) << result.code;
    EXPECT_EQ(result.object.size, 4'001'234);
    EXPECT_TRUE(ends_with(server_etag("/streamed.bin"), "-3\""));
    EXPECT_TRUE(read_all("/streamed.bin", all.size()) == all);
}

// A part whose connection breaks after some of its bytes went out is sent again whole, for a file in the
// cache and for one still being written (whose bytes the queue gives only once): the upload completes and
// the object holds every byte.
TEST_F(S3SwiftTest, PartCutShortIsSentAgainWhole) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "still being written" : "cached");
        CuttingProxy proxy(std::stoi(swift_port()), "partNumber=2&", 300'000);
        Settings settings = s3_settings(2, std::string("/") + kS3TestBucket + "/" + root_);
        settings["host"] = "http://127.0.0.1:" + std::to_string(proxy.port);
        auto conn = s3_connection(settings);
        const std::string bytes = pattern(5'000'000, streamed ? 11 : 5);
        const std::string name = streamed ? "/streamed.bin" : "/cached.bin";
        ConnectionResult r;
        if (!streamed) {
            r = put_file(*conn, name, bytes);
        } else {
            TestContent content("");
            auto file = content.file;
            file->attach_transfer();
            std::thread writer([&, file] {
                for (size_t at = 0; at < bytes.size(); at += 500'000) {
                    std::lock_guard lock(file->mutex());
                    file->transfer()->push(
                        std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(at + 500'000)));
                    file->set_size(file->get_size() + 500'000);
                }
                std::lock_guard lock(file->mutex());
                file->set_done_writing(1);
            });
            std::atomic<bool> cancel{false};
            r = conn->upload(name, "", "", file, &cancel);
            writer.join();
        }
        EXPECT_EQ(proxy.cuts.load(), 1);
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_TRUE(ends_with(server_etag(name), "-3\""));
        EXPECT_TRUE(read_all(name, bytes.size()) == bytes);
    }
}

// The ".versions" tree: a bucket's top level lists it (while a UI serves the drive); inside, objects are
// folders whose entries are their versions, read by version id; versions of other keys that begin with the
// same name are not shown; an upload's id (its path) is never sent as a version id.
TEST_F(S3SwiftTest, VersionsTree) {
    const std::string bucket = "orvo-versions-" + std::to_string(getpid());
    auto admin = s3_connection(s3_settings(4, ""));
    ASSERT_TRUE(admin->mkdir(bucket, "/", 0).ok());
    HTTPConnectionRequest enable(admin->target("/" + bucket).url);
    enable.method = "PUT";
    enable.query["versioning"] = "";
    enable.body = "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>";
    ASSERT_TRUE(admin->_perform(std::move(enable), 1, 0).success);
    const std::string dir = "/" + bucket + "/d";
    ASSERT_TRUE(admin->mkdir("d", "/" + bucket, 0).ok());
    ASSERT_TRUE(put_file(*admin, dir + "/f", "first").ok());
    ConnectionResult latest = put_file(*admin, dir + "/f", "second!");
    ASSERT_TRUE(latest.ok());
    ASSERT_TRUE(put_file(*admin, dir + "/f.bak", "other").ok());

    ui_disabled = 0;
    std::vector<RepoObject> top;
    ASSERT_TRUE(admin->listdir("/" + bucket, "", top).ok());
    const RepoObject* versions = find_entry(top, ".versions");
    ASSERT_TRUE(versions);
    EXPECT_EQ(versions->permissions, 0550);
    std::vector<RepoObject> tree;
    ASSERT_TRUE(admin->listdir("/" + bucket + "/.versions/d", "", tree).ok());
    const RepoObject* f = find_entry(tree, "f");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->isdir, 1);
    EXPECT_EQ(f->id, "!!!" + dir + "/f");
    std::vector<RepoObject> list;
    ASSERT_TRUE(admin->listdir("/" + bucket + "/.versions/d/f", f->id, list).ok());
    ASSERT_EQ(list.size(), 2u);
    std::map<int64_t, RepoObject> by_size;
    for (const auto& v : list) {
        EXPECT_EQ(v.name, "f - " + v.id);
        by_size[v.size] = v;
    }
    ASSERT_TRUE(by_size.count(5) && by_size.count(7));
    const RepoObject old = by_size[5];
    std::string got(5, '\0');
    int32_t n = 0;
    const std::string version_path = "/" + bucket + "/.versions/d/f/" + old.name;
    ASSERT_TRUE(admin->download(version_path, old.id, got.data(), 0, 5, 5, &n).ok());
    admin->close(version_path);
    EXPECT_EQ(got.substr(0, static_cast<size_t>(n)), "first");
    // The upload's entry carries its path as id: that reads the current content, not a version.
    std::string cur(7, '\0');
    ASSERT_TRUE(admin->download(dir + "/f", latest.object.id, cur.data(), 0, 7, 7, &n).ok());
    admin->close(dir + "/f");
    EXPECT_EQ(cur.substr(0, static_cast<size_t>(n)), "second!");
    ui_disabled = 1;
    // Without a UI there is no versions tree.
    std::vector<RepoObject> plain;
    ASSERT_TRUE(admin->listdir("/" + bucket, "", plain).ok());
    EXPECT_FALSE(find_entry(plain, ".versions"));
}

}  // namespace
}  // namespace orvo::test
