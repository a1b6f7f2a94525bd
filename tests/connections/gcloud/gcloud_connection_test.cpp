// GCloudConnection against the fake Cloud Storage: bucket and object listings with their pages, folder
// prefixes and markers, refused replies, times in UTC, folder markers made, multipart uploads byte for byte,
// failed and cancelled uploads, deletions with their encoded names, renames by rewrite, ranged reads and a
// token renewed after it expired.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "connections/conformance_suite.h"
#include "connections/gcloud/fake_gcs.h"

namespace orvo::test {
namespace {

// Runs a GCloudConnection against the in-memory service and checks both ends: the results and
// entries it returns, and the requests or objects the service recorded. Tests seed objects or plan
// replies first, make the call, then read the log or the stored names; where requests are counted
// after earlier ones, the log is cleared in between. The connection finds the fake through routing
// set for its host name, so the fixture starts the fake before building the connection and clears
// the routing at the end. One test stops the fake and routes the name to a bare server instead.
constexpr const char* kProject = "proj-1";

// Each test gets a fresh fake, with nothing stored and default knobs, and a fresh connection, so
// changes such as page_size need no undoing.
class GCloudTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env_);
        fake_ = std::make_unique<FakeGcs>(env_);
        fake_->add_bucket(kProject, "photos");
        fake_->add_bucket(kProject, "docs");
        // A bucket of another project, there to show up if a root listing were not limited to its
        // own project.
        fake_->add_bucket("other-project", "elsewhere");
        fake_->start();
        conn_ = fake_gcloud_drive(*fake_, kProject);
    }
    void TearDown() override {
        // Transfers have to be over before the server they talk to stops. fake_ may still be null
        // here, because SetUp can end at its server requirement.
        EXPECT_TRUE(wait_for_transfers());
        if (fake_) fake_->stop();
        set_http_test_routing({});
    }
    // The check does not end the test: after a failed listing the caller still gets whatever was
    // filled in, so check the size before indexing.
    std::vector<RepoObject> list_ok(const std::string& path) {
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->listdir(path, "", out);
        EXPECT_TRUE(r.ok()) << path << " code " << r.code;
        return out;
    }
    // Folders get a trailing slash, so one comparison covers names, kinds and order.
    static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name + (e.isdir ? "/" : ""));
        return out;
    }

    ServersEnv env_;
    std::unique_ptr<FakeGcs> fake_;
    std::unique_ptr<GCloudConnection> conn_;
};

// The buckets are expected in the order SetUp added them, which the fake keeps; "docs" would come
// first if either side sorted them.
TEST_F(GCloudTest, RootListsTheProjectsBucketsAcrossPages) {
    fake_->page_size = 1;
    auto entries = list_ok("");
    EXPECT_EQ(names(entries), (std::vector<std::string>{"photos/", "docs/"}));
    for (const auto& e : entries) EXPECT_EQ(e.permissions, 0755);
    auto calls = fake_->log.to("/storage/v1/b");
    ASSERT_EQ(calls.size(), 2u);  // two pages of one bucket
    EXPECT_EQ(calls[0].param("project"), kProject);
    EXPECT_EQ(calls[0].param("pageToken"), "");
    EXPECT_EQ(calls[1].param("pageToken"), "page-1");
    // rfind with position 0 only tries the start of the string, so a result of 0 means "starts
    // with".
    EXPECT_EQ(calls[0].header("Authorization").rfind("Bearer access-", 0), 0u);
}

// Below "2020/" the service sees five entries: the marker itself, a.jpg, b.jpg, raw/ and zz/. The
// marker takes a place on a page but must not come out as an entry of the folder, so four names
// are expected.
TEST_F(GCloudTest, FolderListingsAskForTheirPrefixAndFollowEveryPage) {
    fake_->put("photos", "2020/", "");
    fake_->put("photos", "2020/a.jpg", "aaaa");
    fake_->put("photos", "2020/b.jpg", "bb");
    fake_->put("photos", "2020/raw/x.cr2", "x");
    fake_->put("photos", "2020/raw/y.cr2", "y");
    fake_->put("photos", "2020/zz/", "");
    fake_->put("photos", "top.txt", "t");
    for (size_t page : {1000u, 1u, 2u}) {
        fake_->page_size = page;
        // Cleared so that the count below covers this listing alone.
        fake_->log.clear();
        auto entries = list_ok("/photos/2020");
        EXPECT_EQ(names(entries), (std::vector<std::string>{"a.jpg", "b.jpg", "raw/", "zz/"})) << page;
        const auto calls = fake_->log.to("/storage/v1/b/photos/o");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].param("prefix"), "2020/");
        EXPECT_EQ(calls[0].param("delimiter"), "/");
        // Five entries need one page of 1000, five pages of 1 or three pages of 2.
        EXPECT_EQ(calls.size(), page == 1000 ? 1u : (page == 1 ? 5u : 3u)) << page;
    }
    // Items come before prefixes within a page.
    EXPECT_EQ(names(list_ok("/photos")), (std::vector<std::string>{"top.txt", "2020/"}));
    // At the top of a bucket there is no folder path, so the prefix is empty and not "/", which
    // would match nothing.
    EXPECT_EQ(fake_->log.to("/storage/v1/b/photos/o").back().param("prefix"), "");
    auto a = list_ok("/photos/2020")[0];
    EXPECT_EQ(a.size, 4);
    EXPECT_EQ(a.isdir, 0);
    EXPECT_TRUE(a.id.empty());
}

TEST_F(GCloudTest, AFailedPageFailsTheWholeListing) {
    // Five files in pages of two make pages of 2, 2 and 1, so the failing third request comes when
    // four entries have already been read.
    for (int i = 0; i < 5; ++i) fake_->put("docs", "f" + std::to_string(i), "x");
    fake_->page_size = 2;
    struct Case {
        int status;
        int32_t code;
    };
    for (const Case& c : {Case{500, ConnectionResult::SERVER_ERROR}, Case{403, ConnectionResult::FORBIDDEN},
                          Case{429, ConnectionResult::RATE_LIMITED}}) {
        fake_->failures.add({"/storage/v1/b/docs/o", c.status, "{}", 2, 1});  // the third page
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->listdir("/docs", "", out);
        EXPECT_EQ(r.code, c.code) << c.status;
        EXPECT_TRUE(out.empty()) << "entries of earlier pages are not handed out";
    }
}

// Page tokens that lead back to an earlier page (a, b, a) fail the listing instead of paging for ever.
TEST_F(GCloudTest, ListingsThatPageInACircleFail) {
    // No token equals the one just before it, so comparing neighbours would not notice the circle.
    // The third reply repeats "a" and must end the listing, which leaves the fourth reply unused
    // and the count at three requests.
    for (const char* next : {"a", "b", "a", "b"})
        fake_->failures.add({"/storage/v1/b/docs/o", 200,
                             nlohmann::json{{"kind", "storage#objects"}, {"nextPageToken", next}}.dump()});
    std::vector<RepoObject> out;
    const ConnectionResult r = conn_->listdir("/docs", "", out);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find("goes round in a circle"), std::string::npos) << r.describe();
    EXPECT_EQ(fake_->log.to("/storage/v1/b/docs/o").size(), 3u);
}

TEST_F(GCloudTest, HostileRepliesFailTheListingAndHandOutNothing) {
    fake_->put("docs", "d/", "");
    // Each body has one defect that makes the whole reply untrustworthy, unlike the unusable names
    // in the next test, which cost only their own entry. The request asks for prefix "d/", so
    // "elsewhere/x" and "zz/" are answers to a question nobody asked.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "<html>"},
        {"an array", "[]"},
        {"item without a name", R"({"items":[{"kind":"storage#object","size":"1"}]})"},
        {"name not a string", R"({"items":[{"name":5}]})"},
        {"name outside the folder", R"({"items":[{"name":"elsewhere/x"}]})"},
        {"size not decimal", R"({"items":[{"name":"d/a","size":"12a"}]})"},
        {"size negative", R"({"items":[{"name":"d/a","size":-4}]})"},
        {"prefix outside", R"({"prefixes":["zz/"]})"},
        {"prefix not a string", R"({"prefixes":[7]})"},
        {"items not an array", R"({"items":{}})"},
    };
    for (const auto& [what, body] : cases) {
        fake_->failures.add({"/storage/v1/b/docs/o", 200, body});
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->listdir("/docs/d", "", out);
        EXPECT_FALSE(r.ok()) << what;
        EXPECT_TRUE(out.empty()) << what;
    }
}

// An object whose name cannot be a file name here is left out of the drive's listing; the rest is listed.
TEST_F(GCloudTest, AnObjectWithAnUnusableNameIsLeftOut) {
    fake_->put("docs", "d/", "");
    // A valid neighbour in each reply shows that only the bad entry is dropped and not the
    // listing.
    const std::string good = R"({"name":"d/good","size":"1"})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"name with NUL", R"({"items":[)" + good + R"(,{"name":"d/a\u0000b"}]})"},
        {"name with a slash below the folder", R"({"items":[)" + good + R"(,{"name":"d/x/y"}]})"},
        {"dot-dot", R"({"items":[)" + good + R"(,{"name":"d/.."}]})"},
        {"prefix with two levels", R"({"items":[)" + good + R"(],"prefixes":["d/a/b/"]})"},
    };
    for (const auto& [what, body] : cases) {
        fake_->failures.add({"/storage/v1/b/docs/o", 200, body});
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->list_entries("/docs/d", "", out);
        ASSERT_TRUE(r.ok()) << what << ": " << r.describe();
        ASSERT_EQ(out.size(), 1u) << what;
        EXPECT_EQ(out[0].name, "good") << what;
    }
    // A bucket name holding a slash is not a folder of the root; the other buckets are.
    fake_->failures.add(
        {"/storage/v1/b", 200,
         R"({"items":[{"kind":"storage#bucket","name":"a/b"},{"kind":"storage#bucket","name":"c"}]})"});
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn_->list_entries("", "", out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "c");
}

TEST_F(GCloudTest, TimesAreTheUpdatedTimeInUtcWhateverTheZone) {
    const char* old = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);  // daylight saving in summer
    tzset();
    // Created and updated differ by two and a half hours, so mixing them up shows. Reading the
    // times as local would shift the summer file by two hours and the winter file by one.
    const int64_t created = utc_seconds(2021, 7, 1, 10, 0, 0);
    const int64_t updated = utc_seconds(2021, 7, 1, 12, 30, 0);
    fake_->put("docs", "summer.txt", "s", updated, created);
    fake_->put("docs", "winter.txt", "w", utc_seconds(2021, 1, 5, 8, 0, 0), created);
    auto entries = list_ok("/docs");
    // The zone is put back before the first ASSERT, which would otherwise leave the test early and
    // pass Berlin time on to later tests.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mtime, updated);
    EXPECT_EQ(entries[1].mtime, utc_seconds(2021, 1, 5, 8, 0, 0));
}

TEST_F(GCloudTest, MissingFoldersAreNotFoundAndEmptyOnesListEmpty) {
    fake_->put("docs", "empty/", "");
    EXPECT_TRUE(list_ok("/docs/empty").empty());
    EXPECT_TRUE(list_ok("/docs").size() == 1);
    std::vector<RepoObject> out;
    // For a missing folder the service answers 200 with an empty listing; the connection has to
    // conclude NOT_FOUND from there being not even a marker. The missing bucket is different:
    // there the service itself answers 404.
    EXPECT_EQ(conn_->listdir("/docs/missing", "", out).code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(conn_->listdir("/nobucket", "", out).code, ConnectionResult::NOT_FOUND);
}

TEST_F(GCloudTest, FoldersAreMarkerObjects) {
    fake_->put("photos", "2020/", "");
    ConnectionResult r = conn_->mkdir("new", "/photos/2020", 0);
    ASSERT_TRUE(r.ok()) << r.code;
    EXPECT_EQ(r.object.name, "new");
    EXPECT_EQ(r.object.isdir, 1);
    // A folder is an empty object whose name ends in a slash.
    EXPECT_TRUE(fake_->has("photos", "2020/new/"));
    auto made = fake_->log.to("/upload/storage/v1/b/photos/o");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].param("uploadType"), "media");
    EXPECT_EQ(made[0].param("name"), "2020/new/");
    EXPECT_EQ(made[0].body_size, 0u);

    struct Case {
        std::string name, parent;
        int32_t code;
    };
    fake_->put("photos", "2020/file", "f");
    // A folder at the root would be a bucket, which is refused; a parent without marker or content
    // is not found; and a file of the same name blocks the folder, although "2020/file" and
    // "2020/file/" could both exist in the service.
    for (const Case& c : {Case{"bucket", "", ConnectionResult::FORBIDDEN},
                          Case{"x", "/photos/missing", ConnectionResult::NOT_FOUND},
                          Case{"file", "/photos/2020", ConnectionResult::CONFLICT}}) {
        EXPECT_EQ(conn_->mkdir(c.name, c.parent, 0).code, c.code) << c.name;
    }
    EXPECT_FALSE(fake_->has("photos", "missing/x/"));
    EXPECT_FALSE(fake_->has("photos", "2020/file/"));
}

TEST_F(GCloudTest, UploadsSendTheMultipartBodyByteForByte) {
    fake_->put("docs", "sub/", "");
    struct Case {
        std::string path, object, content, metadata;
    };
    // The metadata is compared as text. nlohmann::json sorts keys, so contentType precedes name,
    // and it is absent when the extension gives no type. The last case covers an empty file and a
    // name with non-ASCII letters, which are sent as plain UTF-8.
    const std::vector<Case> cases = {
        {"/docs/sub/report.pdf", "sub/report.pdf", "%PDF-1.4 body",
         R"({"contentType":"application/pdf","name":"sub/report.pdf"})"},
        {"/docs/no-extension", "no-extension", "plain", R"({"name":"no-extension"})"},
        {"/docs/Straße ünï.txt", "Straße ünï.txt", "",
         R"({"contentType":"text/plain","name":"Straße ünï.txt"})"},
    };
    const std::string b = GCloudConnection::kBoundary;
    for (const auto& c : cases) {
        fake_->log.clear();
        TestContent content(c.content);
        std::atomic<bool> cancel{false};
        // The id handed in differs from the file's name; the result and the stored object must
        // both take their name from the path.
        ConnectionResult r = conn_->upload(c.path, "__cvtemp__0123456789", "", content.file, &cancel);
        ASSERT_TRUE(r.ok()) << c.path << " code " << r.code;
        EXPECT_EQ(r.object.name, basename(c.path));
        EXPECT_EQ(r.object.size, static_cast<int64_t>(c.content.size()));
        EXPECT_EQ(fake_->content("docs", c.object), c.content);
        auto sent = fake_->log.to("/upload/storage/v1/b/docs/o");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].param("uploadType"), "multipart");
        EXPECT_EQ(sent[0].header("Content-Type"), "multipart/related;boundary=\"" + b + "\"");
        EXPECT_EQ(sent[0].header("Transfer-Encoding"), "chunked");
        // The separators are bare line feeds, and the content starts right after a part with no
        // headers. A change to the connection's framing has to be matched here.
        EXPECT_EQ(sent[0].body, "--" + b + "\nContent-Type: application/json; charset=UTF-8\n\n" +
                                    c.metadata + "\n\n--" + b + "\n\n" + c.content + "\n--" + b + "--");
    }
}

TEST_F(GCloudTest, AFailedUploadStopsTheWriterAndNothingIsMadeInMissingFolders) {
    struct Case {
        std::string path;
        int status;  // planned failure of the upload request; 0: none
        bool cancel;
        int32_t code;
    };
    // The cases are a refusal by the service, a cancel flag already set before the upload starts,
    // a folder that does not exist, and a path that names a bucket instead of an object.
    for (const Case& c : {Case{"/docs/a.txt", 503, false, ConnectionResult::SERVER_ERROR},
                          Case{"/docs/a.txt", 0, true, ConnectionResult::CANCELLED},
                          Case{"/docs/missing/a.txt", 0, false, ConnectionResult::NOT_FOUND},
                          Case{"/docs", 0, false, ConnectionResult::FORBIDDEN}}) {
        if (c.status) fake_->failures.add({"/upload/storage/v1/b/docs/o", c.status, "{}"});
        TestContent content("data");
        std::atomic<bool> cancel{c.cancel};
        ConnectionResult r = conn_->upload(c.path, "", "", content.file, &cancel);
        EXPECT_EQ(r.code, c.code) << c.path;
        // The cache file must be marked failed in each case, including those refused without a
        // planned failure, so that whoever is writing to it learns of it.
        EXPECT_EQ(content.file->upload_failed(), 1) << c.path;
    }
    EXPECT_TRUE(fake_->names("docs").empty());
}

// A folder goes only once nothing is below it but its marker: an object the drive never listed keeps it.
TEST_F(GCloudTest, DeletionsSendEncodedNamesAndFoldersGoOnlyWhenEmpty) {
    fake_->put("photos", "2020/new/", "");
    fake_->put("photos", "2020/new/inner.jpg", "i");
    fake_->put("photos", "2020/with space.jpg", "s");
    fake_->put("photos", "2020/keep.jpg", "k");
    ASSERT_TRUE(conn_->remove("/photos/2020/with space.jpg", "", false).ok());
    // inner.jpg is still below the folder, so the marker must stay too; the names checked next
    // show that nothing but the earlier file went.
    EXPECT_EQ(conn_->remove("/photos/2020/new", "", true).code, ConnectionResult::CONFLICT);
    EXPECT_EQ(fake_->names("photos"),
              (std::vector<std::string>{"2020/keep.jpg", "2020/new/", "2020/new/inner.jpg"}));
    ASSERT_TRUE(conn_->remove("/photos/2020/new/inner.jpg", "", false).ok());
    // Now only the marker "2020/new/" is left, which does not count as content, so the folder can
    // go.
    ASSERT_TRUE(conn_->remove("/photos/2020/new", "", true).ok());
    std::vector<std::string> targets;
    for (const auto& r : fake_->log.all())
        if (r.method == "DELETE") targets.push_back(r.path);
    EXPECT_EQ(fake_->names("photos"), (std::vector<std::string>{"2020/keep.jpg"}));
    struct Case {
        std::string path;
        bool dir;
        int32_t code;
    };
    for (const Case& c : {Case{"/photos/2020/gone.jpg", false, ConnectionResult::NOT_FOUND},
                          Case{"/photos/2020/gone", true, ConnectionResult::NOT_FOUND},
                          Case{"/photos", true, ConnectionResult::FORBIDDEN}}) {
        EXPECT_EQ(conn_->remove(c.path, "", c.dir).code, c.code) << c.path;
    }
}

// A refused request carries the service's status and message, so the log and the UI can say why.
TEST_F(GCloudTest, FailuresCarryTheStatusAndTheServiceMessage) {
    const ConnectionResult r = conn_->remove("/photos/none.jpg", "", false);
    EXPECT_EQ(r.code, ConnectionResult::NOT_FOUND);
    // The fake answers 404 with the text "No such object: photos/none.jpg"; the message is only
    // checked for not being empty, so its wording may change.
    EXPECT_EQ(r.http_status, 404);
    EXPECT_FALSE(r.message.empty()) << r.describe();
}

// A listing with an item that cannot be read stops the folder's deletion: nothing is deleted on the strength
// of the part before it.
TEST_F(GCloudTest, MalformedListingItemFailsTheFolderDeletion) {
    fake_->put("photos", "old/", "");
    fake_->put("photos", "old/file.jpg", "f");
    // The broken item lands between the marker "old/" and "old/file.jpg". Code that stopped
    // reading there would have seen only the marker, taken the folder for empty and deleted it.
    fake_->nameless_item = true;
    EXPECT_FALSE(conn_->remove("/photos/old", "", true).ok());
    fake_->nameless_item = false;
    EXPECT_EQ(fake_->names("photos"), (std::vector<std::string>{"old/", "old/file.jpg"}));
}

// The raw request targets, to see the escaping the service gets.
TEST_F(GCloudTest, ObjectNamesAreEscapedWholeInRequestPaths) {
    std::mutex mutex;
    std::vector<std::string> targets;
    // The fake's log shows decoded paths, so a bare server takes its place, and the host name is
    // routed to it once it runs.
    fake_->stop();
    // Declared after the mutex and the vector, so it is destroyed before these locals that its
    // handler captures by reference.
    FakeServer raw(env_);
    raw.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            targets.push_back(req.method + " " + req.target);
        }
        // The token request needs a usable answer, or no deletion would be sent. The rest gets
        // 204, since only the targets matter and the results of the removals are ignored.
        if (req.path == "/oauth2/v4/token")
            res.set_content(R"({"access_token":"t","expires_in":3600})", "application/json");
        else
            res.status = 204;
        return httplib::Server::HandlerResponse::Handled;
    });
    raw.start();
    route({{FakeGcs::kHost, raw.port}}, env_.ca);
    conn_->remove("/photos/2020/new", "", false);
    conn_->remove("/photos/2020/with space+plus.jpg", "", false);
    std::lock_guard lock(mutex);
    // The slash has to become %2F to keep the name in one path segment. Below, the space becomes
    // %20 and the plus sign %2B, so a plus cannot be read as a space.
    EXPECT_NE(std::find(targets.begin(), targets.end(), "DELETE /storage/v1/b/photos/o/2020%2Fnew"),
              targets.end());
    EXPECT_NE(std::find(targets.begin(), targets.end(),
                        "DELETE /storage/v1/b/photos/o/2020%2Fwith%20space%2Bplus.jpg"),
              targets.end());
    raw.stop();
}

TEST_F(GCloudTest, FilesAreRenamedByRewriteFoldersAreNot) {
    fake_->put("docs", "a.txt", "alpha");
    fake_->put("docs", "dir/", "");
    fake_->rewrite_rounds = 3;
    ConnectionResult r = conn_->rename("/docs/a.txt", "", "", "/docs/dir/b.txt", "", false);
    ASSERT_TRUE(r.ok()) << r.code;
    EXPECT_EQ(r.object.name, "b.txt");
    // The new name is there and the old one gone: the rewrite only copies, so the connection must
    // have deleted the source after the last round.
    EXPECT_EQ(fake_->names("docs"), (std::vector<std::string>{"dir/", "dir/b.txt"}));
    auto rounds = fake_->log.to("/o/dir/b.txt");
    ASSERT_EQ(rounds.size(), 3u);
    // Each request passes on the token of the reply before it, so the third of three rounds
    // carries "round-2".
    EXPECT_EQ(rounds[2].param("rewriteToken"), "round-2");

    fake_->log.clear();
    EXPECT_FALSE(conn_->rename("/docs/dir", "", "", "/docs/moved", "", true).ok());
    EXPECT_TRUE(fake_->log.all().empty()) << "nothing is sent for a folder";
    EXPECT_EQ(conn_->rename("/docs/missing.txt", "", "", "/docs/x.txt", "", false).code,
              ConnectionResult::NOT_FOUND);
    fake_->put("docs", "f.txt", "f");
    // "/docs/dir" exists only as the marker "dir/", yet it has to block a file of that name; the
    // source must then still be there.
    EXPECT_EQ(conn_->rename("/docs/f.txt", "", "", "/docs/dir", "", false).code, ConnectionResult::CONFLICT);
    EXPECT_TRUE(fake_->has("docs", "f.txt"));
}

TEST_F(GCloudTest, RangedReadsAndARenewedToken) {
    const std::string bytes = pattern(3 * 1048576 + 77);
    fake_->put("docs", "big.bin", bytes);
    std::string got;
    // Ten bytes from 1048571 end at 1048580, because the last position in a Range header is
    // inclusive. The read straddles the 1 MiB mark.
    ASSERT_TRUE(read_range(*conn_, "/docs/big.bin", 1048576 - 5, 10, bytes.size(), got).ok());
    EXPECT_EQ(got, bytes.substr(1048576 - 5, 10));
    conn_->close("/docs/big.bin");
    auto media = fake_->log.to("/storage/v1/b/docs/o/big.bin");
    ASSERT_FALSE(media.empty());
    EXPECT_EQ(media[0].param("alt"), "media");
    EXPECT_EQ(media[0].header("Range"), "bytes=1048571-1048580");  // a read of its own range

    fake_->oauth.expire_tokens();
    // The listing after the expiry must succeed without the caller noticing, at the cost of
    // exactly one new grant, made with the refresh token from the settings.
    const int before = fake_->oauth.grants();
    EXPECT_EQ(list_ok("/docs").size(), 1u);
    EXPECT_EQ(fake_->oauth.grants(), before + 1);
    auto tokens = fake_->log.to("/oauth2/v4/token");
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.back().param("grant_type"), "refresh_token");
    EXPECT_EQ(tokens.back().param("refresh_token"), fake_->oauth.refresh_token);
}

}  // namespace
}  // namespace orvo::test
