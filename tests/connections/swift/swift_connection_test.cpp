// The Swift backend beyond the conformance suite: the setup from the drive settings, listing elements,
// the renewal of an expired v1 token, and the sign-ins that only fakes can play in front of the loopback
// Swift: Keystone v2.0 (password credentials, the catalogue's object-store endpoint by region, or the first
// one without a region), Rackspace (API-key credentials) and hubiC (an OAuth token that buys the Swift
// token and storage URL; the drive is the container "default").
#include <map>
#include <mutex>

#include "common/helpers.h"
#include "connections/object_store_test_support.h"

namespace orvo::test {
namespace {

TEST(SwiftSetup, SignInKindAndBasePath) {
    using H = HTTPConnection;
    struct Case {
        std::string type, host, remote_path, region, tenant;
        int auth;
        std::string auth_url, base, want_region, want_tenant;
    };
    const Case cases[] = {
        {"swift", "https://keystone.example/v2.0", "", "", "", H::AUTH_KEYSTONE,
         "https://keystone.example/v2.0/tokens", "", "", "blank"},
        {"swift", "https://keystone.example/v2.0", "", "", "project", H::AUTH_KEYSTONE,
         "https://keystone.example/v2.0/tokens", "", "", "project"},
        {"swift", "http://127.0.0.1:8080/auth/v1.0", "c/dir", "", "", H::AUTH_SWIFT_V1, "", "/c/dir", "", ""},
        {"cloudfiles", "https://identity.api.rackspacecloud.com/v2.0", "", "LON", "", H::AUTH_KEYSTONE,
         "https://identity.api.rackspacecloud.com/v2.0/tokens", "", "LON", "blank"},
        {"hubic", "https://api.hubic.com", "/mine", "", "", H::AUTH_HUBIC, "", "/default", "", ""},
        {"swift", "https://api.hubic.com", "", "", "", H::AUTH_HUBIC, "", "/default", "", ""},
    };
    for (const auto& c : cases) {
        Settings s = {{"type", c.type}, {"host", c.host}, {"username", "u"}, {"password", "p"}};
        if (!c.remote_path.empty()) s["remotePath"] = c.remote_path;
        if (!c.region.empty()) s["region"] = c.region;
        if (!c.tenant.empty()) s["tenant"] = c.tenant;
        SwiftConnection conn;
        conn.set_settings(s);
        conn.finish_setup();
        EXPECT_EQ(conn.auth_type(), c.auth) << c.host;
        EXPECT_EQ(conn.base_path, c.base) << c.host;
        EXPECT_EQ(conn.uses_ids.load(), 0);
        EXPECT_EQ(conn.preserves_mtime.load(), 0);
        if (auto keystone = conn.auth_as<KeystoneAuth>()) {
            const KeystoneAuth::Account a = keystone->account();
            EXPECT_EQ(a.url, c.auth_url) << c.host;
            EXPECT_EQ(a.user, "u");
            EXPECT_EQ(a.secret, "p");
            EXPECT_EQ(a.region, c.want_region) << c.host;
            EXPECT_EQ(a.tenant, c.want_tenant) << c.host;
        } else if (auto hubic = conn.auth_as<HubicAuth>()) {
            EXPECT_EQ(hubic->oauth().client().token_url, "https://api.hubic.com/oauth/token/");
            EXPECT_EQ(hubic->oauth().client().scope,
                      "usage.r,account.r,getAllLinks.r,credentials.r,activate.w,links.drw");
        } else {
            EXPECT_NE(conn.auth_as<SwiftV1Auth>(), nullptr) << c.host;
        }
    }
}

TEST(SwiftListing, ElementsAsEntries) {
    struct Case {
        std::string json;
        std::string name;
        int isdir;
        int64_t size;
    };
    const Case cases[] = {
        {R"({"name":"c","count":3,"bytes":42})", "c", 1, 42},
        {R"({"subdir":"a/b/"})", "b", 1, 0},
        {R"({"subdir":"top/"})", "top", 1, 0},
        {R"({"name":"a/b/f.txt","bytes":5,"content_type":"text/plain","last_modified":"2024-01-02T03:04:05.123"})",
         "f.txt", 0, 5},
        {R"({"name":"a/d","bytes":0,"content_type":"application/directory","last_modified":"2024-01-02T03:04:05"})",
         "d", 1, 0},
        {R"({"name":"a/b/","bytes":0,"content_type":"application/directory","last_modified":"2024-01-02T03:04:05"})",
         "", 1, 0},
    };
    for (const auto& c : cases) {
        RepoObject o = SwiftConnection::ro_from_json(nlohmann::json::parse(c.json), 1000);
        EXPECT_EQ(o.name, c.name) << c.json;
        EXPECT_EQ(o.isdir, c.isdir) << c.json;
        EXPECT_EQ(o.size, c.size) << c.json;
        EXPECT_EQ(o.permissions, 0755) << c.json;
    }
    EXPECT_EQ(SwiftConnection::ro_from_json(nlohmann::json::parse(R"({"name":"f","bytes":1,
        "last_modified":"2024-01-02T03:04:05.123"})"),
                                            1000)
                  .mtime,
              1704164645);
    EXPECT_THROW(SwiftConnection::ro_from_json(nlohmann::json::parse(R"({"name":"f","bytes":"x"})"), 0),
                 nlohmann::json::exception);
}

// An expired v1 token is renewed once, and the request goes through; container names are escaped.
TEST(SwiftServer, ExpiredV1TokenIsRenewed) {
    const std::string why = swift_unavailable();
    ASSERT_TRUE(why.empty()) << why;
    auto conn = swift_connection(swift_settings(""));
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    conn->auth_as<SwiftTokenAuth>()->set_token("AUTH_tk0000expired");
    out.clear();
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    EXPECT_NE(conn->auth_as<SwiftTokenAuth>()->token(), "AUTH_tk0000expired");
    // Container names are escaped like any other name.
    const std::string odd = "orvo odd #?& ü " + std::to_string(getpid());
    ASSERT_TRUE(conn->mkdir(odd, "/", 0).ok());
    ASSERT_TRUE(put_file(*conn, "/" + odd + "/f.txt", "f").ok());
    out.clear();
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    EXPECT_TRUE(find_entry(out, odd));
    out.clear();
    ASSERT_TRUE(conn->listdir("/" + odd, "", out).ok());
    EXPECT_TRUE(find_entry(out, "f.txt"));
    EXPECT_TRUE(conn->remove("/" + odd + "/f.txt", "", false).ok());
    EXPECT_TRUE(conn->remove("/" + odd, "", true).ok());
}

// A write as the core makes it to a file being streamed: into the queue while one is attached, else into
// the cache file.
void write_streamed(CacheFD& file, const std::string& bytes) {
    std::lock_guard lock(file.mutex());
    if (auto queue = file.transfer()) {
        queue->push(std::vector<char>(bytes.begin(), bytes.end()));
        file.set_size(file.get_size() + static_cast<int64_t>(bytes.size()));
    } else {
        ASSERT_EQ(file.pwrite(bytes.data(), bytes.size(), file.get_size()),
                  static_cast<int64_t>(bytes.size()));
    }
}

std::string cache_content(const CacheFD& file) {
    std::string out(static_cast<size_t>(file.get_size()) + 1, '\0');
    const int64_t got = file.pread(out.data(), out.size(), 0);
    out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return out;
}

// A file too large for one object (the limit lowered here) is refused: a cached one before anything is
// sent, a still-written one as soon as it grows to the limit, not after the whole transfer; nothing is
// stored either way.
TEST(SwiftServer, FilesTooLargeForOneObjectAreRefusedEarly) {
    const std::string why = swift_unavailable();
    ASSERT_TRUE(why.empty()) << why;
    const std::string root = "swift-large-" + std::to_string(getpid());
    auto conn = swift_drive(root);
    ASSERT_TRUE(conn);
    conn->largest_upload = 1'000'000;
    const std::string bytes = pattern(1'000'000);
    EXPECT_FALSE(put_file(*conn, "/cached.bin", bytes).ok());
    EXPECT_TRUE(put_file(*conn, "/under.bin", bytes.substr(1)).ok()) << "one byte less is taken";

    TestContent content("");
    auto file = content.file;
    file->attach_transfer();
    std::atomic<int> pushed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&, file] {
        // 400 KB at a time, up to 10 MB: the upload must end long before the writer does.
        for (int i = 0; i < 25 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            write_streamed(*file, std::string(400'000, 'w'));
            ++pushed;
        }
        std::lock_guard lock(file->mutex());
        file->set_done_writing(1);
    });
    std::atomic<bool> cancel{false};
    const ConnectionResult r = conn->upload("/streamed.bin", "", "", file, &cancel);
    const int pushed_then = pushed.load();
    stop = true;
    writer.join();
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find("more than Swift takes"), std::string::npos) << r.describe();
    EXPECT_LT(pushed_then, 10) << "the upload went on long past the limit";
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("", "", out).ok());
    EXPECT_FALSE(find_entry(out, "cached.bin"));
    EXPECT_FALSE(find_entry(out, "streamed.bin"));
    swift_drop(root);
}

// A file still being written whose upload cannot go on (stopped as it grows past the limit, or refused at
// once because the cached part already reaches it) loses none of its bytes: what the upload took, what was
// still queued and what is written afterwards are all in the cache file, in order.
TEST(SwiftServer, AStreamedFileOverTheLimitStaysWholeLocally) {
    const std::string why = swift_unavailable();
    ASSERT_TRUE(why.empty()) << why;
    const std::string root = "swift-keep-" + std::to_string(getpid());
    auto conn = swift_drive(root);
    ASSERT_TRUE(conn);
    conn->largest_upload = 1'000'000;
    struct Case {
        const char* name;
        size_t cached, queued;  // bytes in the cache file, then in the queue, when the upload starts
    };
    const Case cases[] = {{"stopped.bin", 0, 1'600'000}, {"refused.bin", 1'000'000, 400'000}};
    const size_t chunk = 200'000;
    for (const Case& c : cases) {
        const std::string all = pattern(c.cached + c.queued + 2 * chunk);
        TestContent content(all.substr(0, c.cached));
        auto file = content.file;
        file->attach_transfer();
        for (size_t at = c.cached; at < c.cached + c.queued; at += chunk)
            write_streamed(*file, all.substr(at, chunk));
        std::atomic<bool> cancel{false};
        const ConnectionResult r = conn->upload(std::string("/") + c.name, "", "", file, &cancel);
        EXPECT_NE(r.message.find("more than Swift takes"), std::string::npos)
            << c.name << ": " << r.describe();
        EXPECT_FALSE(file->has_transfer()) << c.name << ": later writes go to the cache file";
        for (size_t at = c.cached + c.queued; at < all.size(); at += chunk)
            write_streamed(*file, all.substr(at, chunk));
        EXPECT_EQ(file->get_size(), static_cast<int64_t>(all.size())) << c.name;
        EXPECT_TRUE(cache_content(*file) == all)
            << c.name << ": the cache file holds " << cache_content(*file).size() << " bytes, not all "
            << all.size() << " in order";
    }
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("", "", out).ok());
    EXPECT_TRUE(out.empty());
    swift_drop(root);
}

// ---- sign-in fakes in front of the real Swift

// The real Swift's token (its v1 sign-in), handed out by the fakes.
std::string real_token() {
    auto conn = swift_connection(swift_settings(""));
    conn->ensure_authorization();
    return conn->auth_as<SwiftTokenAuth>()->token();
}

// A "swift" drive signing in at the fake Keystone, with the settings of extra on top.
Settings keystone_settings(const Settings& extra = {}) {
    Settings s = {{"type", "swift"},
                  {"host", "https://keystone.orvo.test/v2.0"},
                  {"username", "alice"},
                  {"password", "pw"}};
    for (const auto& [key, value] : extra) s[key] = value;
    return s;
}

class SwiftSignInTest : public FakeServerTest<> {
  protected:
    void SetUp() override {
        FakeServerTest<>::SetUp();
        const std::string why = swift_unavailable();
        ASSERT_TRUE(why.empty()) << why;
        token_ = real_token();
        ASSERT_FALSE(token_.empty());
        storage_ = env_or_empty("ORVO_SWIFT_STORAGE_URL");
        fake->server.Post("/v2.0/tokens", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++token_requests_;
            bodies_.push_back(nlohmann::json::parse(req.body));
            const nlohmann::json reply = {
                {"access",
                 {{"token", {{"id", token_}}},
                  {"serviceCatalog",
                   {{{"type", "compute"},
                     {"endpoints", {{{"region", "RegionOne"}, {"publicURL", "http://x/"}}}}},
                    {{"type", "object-store"},
                     {"endpoints",
                      {{{"region", "RegionOne"}, {"publicURL", storage_}},
                       {{"region", "RegionTwo"}, {"publicURL", storage_ + "-two"}}}}}}}}}};
            res.set_content(reply.dump(), "application/json");
        });
        fake->server.Post("/oauth/token/", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            oauth_form_ = req.body;
            res.set_content(R"({"access_token":"AT","expires_in":3600,"token_type":"Bearer"})",
                            "application/json");
        });
        fake->server.Get(
            "/1.0/account/credentials", [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex_);
                bearer_ = req.get_header_value("Authorization");
                res.set_content(
                    nlohmann::json{{"token", token_}, {"endpoint", storage_}, {"expires", "x"}}.dump(),
                    "application/json");
            });
        start({"keystone.orvo.test", "identity.api.rackspacecloud.com", "api.hubic.com"});
    }
    std::mutex mutex_;  // guards what the handlers record
    std::string token_, storage_, oauth_form_, bearer_;
    std::vector<nlohmann::json> bodies_;
    int token_requests_ = 0;
};

// Keystone v2.0: password credentials with the tenant; the object-store endpoint of the region, or the
// first one without a region; an expired token is fetched again once.
TEST_F(SwiftSignInTest, KeystoneV2) {
    auto conn = swift_connection(keystone_settings({{"tenant", "project"}}));
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    EXPECT_EQ(conn->storage_url(), storage_);
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(bodies_.size(), 1u);
        EXPECT_EQ(bodies_[0]["auth"]["passwordCredentials"]["username"], "alice");
        EXPECT_EQ(bodies_[0]["auth"]["passwordCredentials"]["password"], "pw");
        EXPECT_EQ(bodies_[0]["auth"]["tenantName"], "project");
    }
    conn->mkdir(kSwiftTestContainer, "/", 0);  // the container may exist already
    ASSERT_TRUE(
        put_file(*conn, "/" + std::string(kSwiftTestContainer) + "/keystone.txt", "via keystone").ok());
    conn->auth_as<SwiftTokenAuth>()->set_token("AUTH_tk0000expired");
    out.clear();
    ASSERT_TRUE(conn->listdir("/" + std::string(kSwiftTestContainer), "", out).ok());
    EXPECT_TRUE(find_entry(out, "keystone.txt"));
    EXPECT_TRUE(conn->remove("/" + std::string(kSwiftTestContainer) + "/keystone.txt", "", false).ok());
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(token_requests_, 2);
    }

    auto regional = swift_connection(keystone_settings({{"region", "RegionTwo"}}));
    regional->ensure_authorization();
    EXPECT_EQ(regional->storage_url(), storage_ + "-two");

    // A region the catalogue does not list: no storage URL, and operations fail instead of going elsewhere.
    auto nowhere = swift_connection(keystone_settings({{"region", "Atlantis"}}));
    std::vector<RepoObject> none;
    EXPECT_FALSE(nowhere->listdir("/", "", none).ok());
    EXPECT_EQ(nowhere->storage_url(), "");
}

TEST_F(SwiftSignInTest, RackspaceApiKey) {
    auto conn = swift_connection({{"type", "cloudfiles"},
                                  {"host", "https://identity.api.rackspacecloud.com/v2.0"},
                                  {"username", "bob"},
                                  {"password", "api-key"}});
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    std::lock_guard lock(mutex_);
    ASSERT_EQ(bodies_.size(), 1u);
    EXPECT_EQ(bodies_[0]["auth"]["RAX-KSKEY:apiKeyCredentials"]["username"], "bob");
    EXPECT_EQ(bodies_[0]["auth"]["RAX-KSKEY:apiKeyCredentials"]["apiKey"], "api-key");
}

// hubiC: the stored password is the refresh token; its access token buys the Swift credentials, and the
// drive shows the container "default".
TEST_F(SwiftSignInTest, Hubic) {
    auto admin = swift_connection(swift_settings(""));
    admin->mkdir("default", "/", 0);
    ASSERT_TRUE(put_file(*admin, "/default/hubic.txt", "hubic").ok());
    auto conn = swift_connection({{"type", "hubic"},
                                  {"host", "https://api.hubic.com"},
                                  {"username", "carol"},
                                  {"password", "REFRESH"}});
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/", "", out).ok());
    EXPECT_TRUE(find_entry(out, "hubic.txt"));
    EXPECT_TRUE(admin->remove("/default/hubic.txt", "", false).ok());
    std::lock_guard lock(mutex_);
    EXPECT_NE(oauth_form_.find("refresh_token=REFRESH"), std::string::npos) << oauth_form_;
    EXPECT_NE(oauth_form_.find("grant_type=refresh_token"), std::string::npos) << oauth_form_;
    EXPECT_EQ(bearer_, "Bearer AT");
}

// Listing pages a fake Swift answers (behind a fake Keystone): a listing ends with an error, never with what
// was read so far or in an endless paging, when a page is not a JSON array of elements or does not move on.
class SwiftFakeListingTest : public FakeServerTest<> {
  protected:
    struct Page {
        int status;
        std::string body;
    };
    void SetUp() override {
        FakeServerTest<>::SetUp();
        fake->server.Post("/v2.0/tokens", [](const httplib::Request&, httplib::Response& res) {
            const nlohmann::json reply = {
                {"access",
                 {{"token", {{"id", "T"}}},
                  {"serviceCatalog",
                   {{{"type", "object-store"},
                     {"endpoints",
                      {{{"region", "R"}, {"publicURL", "https://swift.orvo.test/v1/AUTH_x"}}}}}}}}}};
            res.set_content(reply.dump(), "application/json");
        });
        fake->server.Get("/v1/AUTH_x/c", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++requests_;
            auto it = pages_.find(req.get_param_value("marker"));
            if (it == pages_.end()) {
                res.set_content("[]", "application/json");
                return;
            }
            res.status = it->second.status;
            res.set_content(it->second.body, "application/json");
        });
        start({"keystone.orvo.test", "swift.orvo.test"});
    }
    std::mutex mutex_;                   // guards pages_ and requests_
    std::map<std::string, Page> pages_;  // by the "marker" asked for
    int requests_ = 0;
};

TEST_F(SwiftFakeListingTest, PagesEndOrFail) {
    const std::string a =
        R"({"name":"a","bytes":1,"content_type":"text/plain","last_modified":"2024-01-02T03:04:05"})";
    const std::string b =
        R"({"name":"b","bytes":2,"content_type":"text/plain","last_modified":"2024-01-02T03:04:05"})";
    struct Case {
        std::string what;
        std::map<std::string, Page> pages;
        bool ok;
        size_t entries;
    };
    const std::vector<Case> cases = {
        {"two pages, then an empty one", {{"", {200, "[" + a + "]"}}, {"a", {200, "[" + b + "]"}}}, true, 2},
        {"a page that is not JSON",
         {{"", {200, "[" + a + "]"}}, {"a", {200, "<html>busy</html>"}}},
         false,
         0},
        {"a page that is no array", {{"", {200, R"({"name":"a"})"}}}, false, 0},
        {"an element of the wrong shape", {{"", {200, R"([{"name":"a","bytes":"1"}])"}}}, false, 0},
        {"a marker that does not move on",
         {{"", {200, "[" + a + "]"}}, {"a", {200, "[" + a + "]"}}},
         false,
         0},
        {"a refused page", {{"", {200, "[" + a + "]"}}, {"a", {403, "{}"}}}, false, 0},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            pages_ = c.pages;
            requests_ = 0;
        }
        auto conn = swift_connection(keystone_settings());
        std::vector<RepoObject> out;
        const ConnectionResult r = conn->listdir("/c", "", out);
        EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << r.describe();
        EXPECT_EQ(out.size(), c.entries) << c.what;
        std::lock_guard lock(mutex_);
        EXPECT_LE(requests_, 3) << c.what;
    }
}

// Replies of a server that ignores the prefix or the delimiter, or writes impossible numbers: listing "dir",
// an entry outside the folder or below its first level is left out (under its last name it would stand
// for another object), and so is one whose size is negative, a fraction or past 64 bits. An object without
// a time has the listing's.
TEST_F(SwiftFakeListingTest, EntriesOutsideTheFolderOrOfImpossibleSizesAreLeftOut) {
    const auto object = [](const std::string& name, const std::string& bytes) {
        return R"({"name":")" + name + R"(","bytes":)" + bytes +
               R"(,"content_type":"text/plain","last_modified":"2024-01-02T03:04:05"})";
    };
    const std::string good = object("dir/a", "1");
    struct Case {
        std::string what, element;
    };
    const std::vector<Case> cases = {
        {"an object elsewhere", object("elsewhere/deep/b.txt", "1")},
        {"an object below the folder's first level", object("dir/sub/b.txt", "1")},
        {"a subdir elsewhere", R"({"subdir":"other/x/"})"},
        {"a subdir two levels down", R"({"subdir":"dir/x/y/"})"},
        {"an object of the top level", object("b.txt", "1")},
        {"a negative size", object("dir/b.txt", "-5")},
        {"a size past 64 bits", object("dir/b.txt", "1e300")},
        {"a fraction of a byte", object("dir/b.txt", "1.5")},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            pages_ = {{"", {200, "[" + good + "," + c.element + "]"}}};
        }
        auto conn = swift_connection(keystone_settings());
        std::vector<RepoObject> out;
        const ConnectionResult r = conn->listdir("/c/dir", "", out);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.describe();
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(out[0].name, "a") << c.what;
    }
    {
        std::lock_guard lock(mutex_);
        pages_ = {{"", {200, R"([{"name":"dir/t","bytes":3,"content_type":"text/plain"}])"}}};
    }
    auto conn = swift_connection(keystone_settings());
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn->listdir("/c/dir", "", out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(static_cast<double>(out[0].mtime), static_cast<double>(now_seconds()), 60);
}

// Through listdir_pages, a page at a time: a folder's marker object and its "subdir" stay one entry, the
// marker's, when a page boundary falls between them; a later page that is refused fails the listing after
// the first page came.
TEST_F(SwiftFakeListingTest, FolderMarkersAcrossPagesAndALaterFailure) {
    const std::string marker =
        R"({"name":"d","bytes":0,"content_type":"application/directory","last_modified":"2024-01-02T03:04:05"})";
    const std::string file =
        R"({"name":"d.txt","bytes":1,"content_type":"text/plain","last_modified":"2024-01-02T03:04:05"})";
    const std::string subdir = R"({"subdir":"d/"})";
    const int32_t marker_time = parse_iso8601_time("2024-01-02T03:04:05");
    struct Case {
        std::string what;
        std::map<std::string, Page> pages;
        bool ok;
        std::vector<size_t> page_sizes;  // what the sink gets, page by page
    };
    const std::vector<Case> cases = {
        {"marker, then its subdir on the next page",
         {{"", {200, "[" + marker + "," + file + "]"}}, {"d.txt", {200, "[" + subdir + "]"}}},
         true,
         {2, 0, 0}},
        {"subdir, then its marker on the next page",
         {{"", {200, "[" + subdir + "]"}}, {"d/", {200, "[" + file + "," + marker + "]"}}},
         true,
         {1, 2, 0}},
        {"marker and subdir on one page",
         {{"", {200, "[" + marker + "," + subdir + "," + file + "]"}}},
         true,
         {2, 0}},
        {"a later page refused", {{"", {200, "[" + file + "]"}}, {"d.txt", {403, "{}"}}}, false, {1}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            pages_ = c.pages;
        }
        auto conn = swift_connection(keystone_settings());
        std::vector<size_t> sizes;
        std::map<std::string, RepoObject> latest;  // by name, as the database keeps the later one
        const ConnectionResult r = conn->listdir_pages("/c", "", [&](std::vector<RepoObject>& page) {
            sizes.push_back(page.size());
            for (auto& e : page) latest[e.name] = e;
            return true;
        });
        EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << r.describe();
        EXPECT_EQ(sizes, c.page_sizes) << c.what;
        if (!c.ok) continue;
        ASSERT_EQ(latest.size(), 2u) << c.what;
        EXPECT_EQ(latest["d"].isdir, 1) << c.what;
        EXPECT_EQ(latest["d"].mtime, marker_time) << c.what << ": the marker's time wins";
        std::vector<RepoObject> whole;
        ASSERT_TRUE(conn->listdir("/c", "", whole).ok()) << c.what;
        EXPECT_EQ(whole.size(), 2u) << c.what;
    }
}

}  // namespace
}  // namespace orvo::test
