// OneDriveConnection against the fake OneDrive service: setup by drive type, the root with "Shared with Me",
// shared items, SharePoint sites and libraries, versions, paged listings that fail whole, uploads in one
// request and through sessions (exact Content-Range, resent chunks, bounded retries), folders that are never
// replaced, moves, the quota as the service reports it, the change feed and the name rules.
#include <gtest/gtest.h>

#include "common/nativity.h"
#include "connections/auth/authorization.h"
#include "connections/conformance_suite.h"
#include "connections/onedrive/onedrive_test_support.h"

namespace orvo::test {
namespace {

// Each test gets its own fake service, built in SetUp but not started: the test seeds drives and
// sites, then calls start itself. Seeding may go on while the fake runs, as the business file in
// the root listing test and the late sites in the change feed test do.
class OneDriveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env);
        fake = std::make_unique<FakeOneDrive>(env);
    }
    void TearDown() override {
        // Transfers still running need the fake to answer them, so they are waited for before it
        // stops.
        EXPECT_TRUE(wait_for_transfers());
        // GoogleTest runs TearDown even when SetUp ended early by a skip or a fatal failure, and
        // then the fake was never made.
        if (fake) fake->stop();
        // The routing is not owned by the fixture, so it is reset here; otherwise a later test of
        // the binary could be sent to a fake that has stopped.
        set_http_test_routing({});
    }
    // Without a result pointer a failed listing is reported here as a test failure. A test that
    // expects an error passes one and checks the code itself; the entries are returned either way.
    std::vector<RepoObject> list(OneDriveConnection& c, const std::string& path, const std::string& id,
                                 ConnectionResult* result = nullptr) {
        std::vector<RepoObject> out;
        ConnectionResult r = c.listdir(path, id, out);
        if (result) *result = r;
        EXPECT_TRUE(result || r.ok()) << "listing " << path << " gave code " << r.code;
        return out;
    }
    // Sorting makes comparisons independent of the order the service lists in. The order is by
    // byte, so expected lists put ".ds_store" before "Shared with Me" and capitals before small
    // letters.
    static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Uploads bytes held in a local content object, which outlives the call because upload returns
    // before it goes out of scope. With cancelled set, the flag is already up when the upload
    // starts, so the cancel tests do not depend on timing.
    ConnectionResult put(OneDriveConnection& c, const std::string& path, const std::string& parent,
                         const std::string& bytes, bool cancelled = false) {
        TestContent content(bytes);
        std::atomic<bool> cancel{cancelled};
        return c.upload(path, "", parent, content.file, &cancel);
    }

    // Declared before the fake, which is constructed from it, so members are destroyed in the safe
    // order: the fake first, then the environment.
    ServersEnv env;
    std::unique_ptr<FakeOneDrive> fake;
};

// Needs no service, hence a plain TEST. Validity and cleaning cover different characters: a
// percent sign, a double quote and a backslash make a name invalid, yet clean_name leaves them in
// place.
TEST(OneDriveNames, ValidNamesAndCleaning) {
    OneDriveConnection c;
    for (const char* bad : {"a:b", "a|b", "50%", "why?", "<x>", "a*b", "say \"hi\"", "back\\slash"})
        EXPECT_FALSE(c.is_valid_name(bad)) << bad;
    for (const char* good : {"a#b", " inner blank ", "été.txt", "plain"})
        EXPECT_TRUE(c.is_valid_name(good)) << good;
    struct Case {
        const char* in;
        const char* out;
    };
    // A colon becomes a blank, the characters * ? | < > are dropped, and white space at the ends
    // is trimmed. So "  a:b*c?.txt  " gives "a bc.txt", and " |*? " has nothing left, which makes
    // an empty name a possible result that callers must handle.
    for (const Case& k : {Case{"  a:b*c?.txt  ", "a bc.txt"}, Case{"x|y<z>", "xyz"}, Case{" |*? ", ""},
                          Case{"keep\\\"%", "keep\\\"%"}, Case{"\ttab\n", "tab"}})
        EXPECT_EQ(c.clean_name(k.in), k.out) << k.in;
    // A path is cleaned with its slashes kept: the outer blanks and the star go, and the colon
    // turns into a blank inside its own segment.
    EXPECT_EQ(c.clean_path(" /a:b/c* "), "/a b/c");
}

// Setup derives the API address, the OAuth client and the base path from the settings alone, so no
// request and no fake are needed.
TEST(OneDriveSetup, EndpointsAndClientByDriveType) {
    struct Case {
        const char* type;
        const char* host;
        const char* api;
        const char* token;
        const char* client;
        bool secret;
    };
    // An empty type counts as personal. A business host loses its last three characters when it
    // ends in "/me", while the short "ab" stays whole. A SharePoint host gets "/_api/v2.0"
    // appended, and one that already ends in "/_api" gets just "/v2.0", so the segment is not
    // doubled.
    const Case cases[] = {
        {"onedrive", "", OneDriveConnection::kPersonalApi, OneDriveConnection::kLiveTokenUrl,
         OneDriveConnection::kPersonalClientId, true},
        {"", "", OneDriveConnection::kPersonalApi, OneDriveConnection::kLiveTokenUrl,
         OneDriveConnection::kPersonalClientId, true},
        {"onedrivebusiness", "https://x-my.sharepoint.com/_api/v2.0/me",
         "https://x-my.sharepoint.com/_api/v2.0", OneDriveConnection::kOnlineTokenUrl,
         OneDriveConnection::kBusinessClientId, false},
        {"onedrivebusiness", "ab", "ab", OneDriveConnection::kOnlineTokenUrl,
         OneDriveConnection::kBusinessClientId, false},
        {"sharepoint", "https://x.sharepoint.com", "https://x.sharepoint.com/_api/v2.0",
         OneDriveConnection::kOnlineTokenUrl, OneDriveConnection::kSharePointClientId, false},
        {"sharepoint", "https://x.sharepoint.com/_api", "https://x.sharepoint.com/_api/v2.0",
         OneDriveConnection::kOnlineTokenUrl, OneDriveConnection::kSharePointClientId, false},
    };
    for (const Case& k : cases) {
        OneDriveConnection c;
        c.set_settings(
            {{"type", k.type}, {"host", k.host}, {"username", "https://res/ user"}, {"remotePath", "a/b"}});
        c.finish_setup();
        EXPECT_EQ(c.api_base, k.api) << k.type << " " << k.host;
        const auto client = c.auth_as<OAuthAuth>()->client();
        EXPECT_EQ(client.token_url, k.token) << k.type;
        EXPECT_EQ(client.client_id, k.client) << k.type;
        EXPECT_EQ(client.client_secret.empty(), !k.secret) << k.type;
        // The secret flag also marks the personal client here: that client has a secret and no
        // resource, the other two have a resource and no secret.
        EXPECT_EQ(client.resource, k.secret ? "" : "https://res/") << k.type;
        EXPECT_EQ(c.base_path, "/a/b");
        EXPECT_EQ(c.preserves_mtime.load(), 0);
        EXPECT_EQ(c.uses_ids.load(), 1);
    }
}

TEST_F(OneDriveTest, RootListsEveryPageThenSharedWithMe) {
    // Five files at two per page make three pages, so a listing that stopped at the first
    // next-page link would miss names.
    fake->page_size = 2;
    for (const char* n : {"a", "b", "c", ".DS_Store", ".ds_store"})
        fake->add(fake->personal_drive, "", n, false, n);
    const std::string other = fake->add_drive("Friend");
    const std::string shared = fake->add(other, "", "Holiday", true, {}, 1'600'000'000);
    fake->add(other, shared, "photo.jpg", false, "jpeg");
    fake->share(shared);
    fake->start(env.ca);
    for (OneDriveKind kind : {OneDriveKind::personal, OneDriveKind::business}) {
        auto c = onedrive_connection(kind);
        if (kind == OneDriveKind::business) fake->add(fake->business_drive, "", "work.doc", false, "w");
        auto root = list(*c, "", "root");
        if (kind == OneDriveKind::personal) {
            // The .DS_Store entry is absent from the expected names while .ds_store is there, so
            // the filter must compare case exactly.
            EXPECT_EQ(names(root), (std::vector<std::string>{".ds_store", "Shared with Me", "a", "b", "c"}));
        } else {
            EXPECT_EQ(names(root), (std::vector<std::string>{"Shared with Me", "work.doc"}));
        }
        const RepoObject* sw = find_entry(root, "Shared with Me");
        ASSERT_TRUE(sw);
        EXPECT_EQ(sw->id, "sharedWithMe");
        // Read and enter, with no write bit: the folder is virtual and has no item on the service
        // that could take a child.
        EXPECT_EQ(sw->permissions, 0550);
        EXPECT_EQ(sw->isdir, 1);
        auto with_me = list(*c, "/Shared with Me", "sharedWithMe");
        ASSERT_EQ(with_me.size(), 1u);
        // Ids have the form item|drive. The part after the bar names the friend's drive, which is
        // how the next listing finds the content there instead of in the user's own drive.
        EXPECT_EQ(with_me[0].id, shared + "|" + other);
        EXPECT_EQ(with_me[0].parent_id, "");
        EXPECT_EQ(with_me[0].mtime, 1'600'000'000);
        auto inside = list(*c, "/Shared with Me/Holiday", with_me[0].id);
        EXPECT_EQ(names(inside), std::vector<std::string>{"photo.jpg"});
        // Writes into the virtual folder are refused without a request.
        EXPECT_EQ(c->mkdir("x", "sharedWithMe", 0).code, ConnectionResult::FORBIDDEN);
    }
    // A drive rooted at a folder shows no "Shared with Me".
    auto c = onedrive_connection(OneDriveKind::personal);
    const std::string folder = fake->add(fake->personal_drive, "", "sub", true);
    c->set_root_folder_id(folder + "|" + fake->personal_drive);
    EXPECT_TRUE(list(*c, "", c->root_id()).empty());
}

// Five files at two per page give pages of 2, 2 and 1, so skipping 0, 1 or 2 requests makes the
// first, middle or last page fail. Each planned failure is used once and is spent before the next
// case starts.
TEST_F(OneDriveTest, AListingFailsWholeWhenAnyPageFails) {
    fake->page_size = 2;
    for (int i = 0; i < 5; ++i) fake->add(fake->personal_drive, "", "f" + std::to_string(i), false);
    struct Case {
        int skip;
        int status;
        int32_t code;
    };
    fake->start(env.ca);
    for (const Case& k :
         {Case{0, 404, ConnectionResult::NOT_FOUND}, Case{1, 503, ConnectionResult::SERVER_ERROR},
          Case{2, 429, ConnectionResult::RATE_LIMITED}}) {
        auto c = onedrive_connection(OneDriveKind::personal);
        fake->fail({"GET", "/children", k.status, 1, k.skip});
        ConnectionResult r;
        // One entry is put in beforehand. With the failure on page two, the two entries already
        // read from page one must be thrown away, so the size stays 1 instead of becoming 3.
        std::vector<RepoObject> out(1);  // what the caller held stays
        r = c->listdir("", "root", out);
        EXPECT_EQ(r.code, k.code) << "page " << k.skip;
        EXPECT_EQ(out.size(), 1u) << "page " << k.skip;
    }
}

// A next-page link to another host never gets the token, and a link back to an earlier page (A to B to A)
// fails the listing instead of paging for ever.
TEST_F(OneDriveTest, NextPageLinksStayOnTheServiceAndNeverCycle) {
    fake->start(env.ca);
    const std::string api = OneDriveConnection::kPersonalApi;
    // Both links are on the API's own host, so the host check lets them pass and the repeated
    // address alone has to end the listing.
    const std::string a = api + "/drives/" + fake->personal_drive + "/items/root/children?$skiptoken=a";
    const std::string b = api + "/drives/" + fake->personal_drive + "/items/root/children?$skiptoken=b";
    const auto page = [](const std::string& name, const std::string& next) {
        return nlohmann::json{
            {"value", {{{"id", "id-" + name}, {"name", name}, {"file", nlohmann::json::object()}}}},
            {"@odata.nextLink", next}}
            .dump();
    };
    const std::string foreign =
        std::string("https://") + FakeOneDrive::kSharePointHost + "/drives/x/items/root/children";
    const std::vector<std::vector<std::string>> cases = {
        {page("one", foreign)},                              // to another host
        {page("one", a), page("two", b), page("three", a)},  // A, B, A
    };
    for (const auto& pages : cases) {
        // A listing that ends early can leave canned pages unused, and those would answer the
        // first request of the next case.
        fake->clear_failures();
        // A planned failure with status 200 and a body works as a canned answer: each page is
        // served once in place of the fake's own listing.
        for (size_t i = 0; i < pages.size(); ++i) fake->fail({"GET", "/children", 200, 1, 0, pages[i]});
        fake->clear_log();
        auto c = onedrive_connection(OneDriveKind::personal);
        ConnectionResult r;
        auto out = list(*c, "", "root", &r);
        EXPECT_EQ(r.code, ConnectionResult::FAILED) << pages.size();
        EXPECT_TRUE(out.empty());
        for (const auto& l : fake->log()) EXPECT_NE(l.host, FakeOneDrive::kSharePointHost) << l.path;
        // For the cycle the requests are the first page, a and b. The third answer points to a
        // again, which must be recognised before a fourth request goes out.
        EXPECT_LE(fake->requests("GET", "/children").size(), pages.size());
    }
}

// One bad item spoils the whole page. Without an id the entry could not be addressed later, and
// leaving it out silently would make the file look deleted.
TEST_F(OneDriveTest, AnItemWithoutAnIdFailsTheListing) {
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    fake->fail({"GET", "/children", 200, 1, 0, R"({"value":[{"name":"no id"}]})"});
    ConnectionResult r;
    auto out = list(*c, "", "root", &r);
    EXPECT_EQ(r.code, ConnectionResult::FAILED);
    EXPECT_TRUE(out.empty());
}

// An item (or a shared item) whose size is negative, a fraction or past 64 bits is no item: the listing
// fails, as for an item of another shape, rather than storing a size the file does not have.
TEST_F(OneDriveTest, AnItemOfAnImpossibleSizeFailsTheListing) {
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    // The size is pasted in as raw JSON text, so forms such as 1e300 or 1.5 reach the parser
    // exactly as written.
    const auto item = [](const std::string& size) {
        return R"({"value":[{"id":"A1","name":"a.txt","file":{},"size":)" + size +
               R"(,"lastModifiedDateTime":"2024-01-02T03:04:05Z"}]})";
    };
    const auto shared = [](const std::string& size) {
        return R"({"value":[{"id":"S1","name":"s.txt","remoteItem":{"id":"R1","file":{},"size":)" + size +
               "}}]}";
    };
    // A size of 3 in the same hand-written body must list well first; that shows the later
    // failures for this shape come from the size and not from some other part of the text.
    fake->fail({"GET", "/children", 200, 1, 0, item("3")});
    ConnectionResult r;
    auto out = list(*c, "", "root", &r);
    ASSERT_TRUE(r.ok()) << "the item itself is well formed: " << r.describe();
    for (const std::string& body : {item("-5"), item("1e300"), item("1.5"), shared("-1"), shared("1e300")}) {
        fake->fail({"GET", "/children", 200, 1, 0, body});
        out = list(*c, "", "root", &r);
        EXPECT_EQ(r.code, ConnectionResult::FAILED) << body;
        EXPECT_TRUE(out.empty()) << body;
    }
}

// The tree has up to three levels: sites, their libraries, then files. A level with a single
// member is left out, so what the root shows depends on how many sites are configured and how many
// libraries each one has.
TEST_F(OneDriveTest, SharePointSitesAndLibraries) {
    const auto team = fake->add_site("Team", {"Documents", "Archive"});
    const auto hr = fake->add_site("HR", {"Policies"});
    fake->add(hr[0], "", "handbook.pdf", false, "rules");
    fake->start(env.ca);
    {
        auto c = onedrive_connection(OneDriveKind::sharepoint, "Team,HR");
        // Listing the root also fills site_entries, one for each configured site. A site's id is
        // "site@" and its name, and a library's id is "root|" and its drive, so the following
        // listings can tell the levels apart.
        auto root = list(*c, "", "root");
        ASSERT_EQ(names(root), (std::vector<std::string>{"HR", "Team"}));
        EXPECT_EQ(find_entry(root, "Team")->id, "site@Team");
        EXPECT_EQ(find_entry(root, "Team")->path, "/Team");
        EXPECT_EQ(c->site_entries().size(), 2u);
        auto libraries = list(*c, "/Team", "site@Team");
        EXPECT_EQ(names(libraries), (std::vector<std::string>{"Archive", "Documents"}));
        EXPECT_EQ(find_entry(libraries, "Documents")->id, "root|" + team[0]);
        EXPECT_EQ(find_entry(libraries, "Documents")->permissions, 0700);
        // A site of one library shows the library's content.
        EXPECT_EQ(names(list(*c, "/HR", "site@HR")), std::vector<std::string>{"handbook.pdf"});
        // The root of several sites is no folder to write in.
        EXPECT_EQ(put(*c, "/x.txt", "", "x").code, ConnectionResult::FORBIDDEN);
        EXPECT_EQ(c->mkdir("x", "root", 0).code, ConnectionResult::FORBIDDEN);
    }
    {
        auto c = onedrive_connection(OneDriveKind::sharepoint, "Team");
        // With one configured site the site level disappears, and its two libraries stand directly
        // at the root.
        EXPECT_EQ(names(list(*c, "", "root")), (std::vector<std::string>{"Archive", "Documents"}));
    }
    {
        // One site of one library: its content at the root, and writes there go to that library.
        auto c = onedrive_connection(OneDriveKind::sharepoint, "HR");
        EXPECT_EQ(names(list(*c, "", "root")), std::vector<std::string>{"handbook.pdf"});
        // The root is named as "root" here and as an empty parent in the mkdir below; both must
        // lead to the single library's drive and not to the drive that holds the sites.
        ASSERT_TRUE(put(*c, "/memo.txt", "root", "memo").ok());
        ASSERT_TRUE(c->mkdir("Forms", "", 0).ok());
        EXPECT_EQ(fake->content(hr[0], "memo.txt"), "memo");
        EXPECT_TRUE(fake->at(hr[0], "Forms"));
        EXPECT_FALSE(fake->at(fake->sites_drive, "memo.txt"));
    }
    {
        // A site whose libraries cannot be asked for fails its listing: it is not an empty site.
        auto c = onedrive_connection(OneDriveKind::sharepoint, "Team,HR");
        // The request for the site's libraries fails once with 404. That code must reach the
        // caller, because an empty success would look like a site whose content was deleted.
        fake->fail({"GET", "/_api/v2.0/drives", 404, 1});
        ConnectionResult r;
        EXPECT_TRUE(list(*c, "/Team", "site@Team", &r).empty());
        EXPECT_EQ(r.code, ConnectionResult::NOT_FOUND);
    }
    {
        // An empty site list is stored as "/". The request path is then "/sites/" plus "/" plus
        // "/_api/v2.0/drives", which explains the three slashes below. The result is taken so that
        // a failed listing does not fail the test; what counts is the address asked.
        auto c = onedrive_connection(OneDriveKind::sharepoint, "");
        ConnectionResult r;
        list(*c, "", "root", &r);
        EXPECT_EQ(c->setting("region"), "/");
        EXPECT_FALSE(fake->requests("GET", "/sites///_api/v2.0/drives").empty());
    }
}

TEST_F(OneDriveTest, VersionsOfAFileAreReadOnlyEntriesReadFromTheirAddress) {
    const std::string id = fake->add(fake->personal_drive, "", "report.pdf", false, "current");
    fake->add_version(id, 1'614'834'367, "old one");  // 2021-03-04T05:06:07Z
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    const int saved = ui_disabled.load();
    // This flag is shared by the whole process, so it is changed for the one listing and put back
    // straight after, before any assertion could leave the test early.
    ui_disabled = 0;
    // The "!!!" before an ordinary item|drive id asks for the versions of that file instead of the
    // children of a folder.
    auto versions = list(*c, "/.corvimount/Docs/report.pdf", "!!!" + id + "|" + fake->personal_drive);
    ui_disabled = saved;
    ASSERT_EQ(versions.size(), 1u);
    // The entry's name is the file name followed by the version's time, with the colons of the
    // time written as dashes because a colon is not valid in a name.
    EXPECT_EQ(versions[0].name, "report.pdf2021-03-04T05-06-07Z");
    EXPECT_EQ(versions[0].permissions, 0555);
    EXPECT_EQ(versions[0].size, 7);
    ASSERT_TRUE(versions[0].id.starts_with("https://"));
    fake->clear_log();
    std::string got;
    int32_t n = 0;
    // The download writes into this buffer directly, so it must already have room for the seven
    // bytes of "old one".
    got.resize(7);
    ASSERT_TRUE(c->download("/v", versions[0].id, got.data(), 0, 7, 7, &n).ok());
    EXPECT_EQ(got.substr(0, n), "old one");
    c->close("/v");
    EXPECT_TRUE(fake->requests("GET", "/content").empty()) << "a version is read from its own address";
}

TEST_F(OneDriveTest, DownloadsFollowTheLowerCaseRedirectWithoutTheToken) {
    const std::string bytes = pattern(3'000'000);
    const std::string id = fake->add(fake->personal_drive, "", "big.bin", false, bytes);
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    std::string got;
    PathOneDrive p(std::move(c));
    // The range starts in the middle of the file, bytes 1500000 to 2499999, so a download that
    // ignored the offset would return the wrong part of the pattern.
    ASSERT_TRUE(read_range(p, "/big.bin", 1'500'000, 1'000'000, bytes.size(), got).ok());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print up to a megabyte of data on a
    // mismatch. The other tests with large contents do the same.
    EXPECT_TRUE(got == bytes.substr(1'500'000, 1'000'000));
    p.close("/big.bin");
    auto downloads = fake->requests("GET", "/dl/");
    // Without a logged download the loop below would check nothing and still pass.
    ASSERT_FALSE(downloads.empty());
    for (const auto& d : downloads)
        EXPECT_EQ(d.header("Authorization"), "") << "the token went to the download host";
    (void)id;
}

TEST_F(OneDriveTest, UploadsInOneRequestOrInExactChunks) {
    struct Case {
        int64_t size;
        std::vector<std::string> ranges;  // empty: one PUT of the content
    };
    // The sizes sit on both sides of two limits. From 3932160 bytes (12 x 327680) a session is
    // used, and one chunk holds at most 7864320 bytes (24 x 327680). A file of exactly one chunk
    // sends no empty second one, one byte more sends a chunk of a single byte, and 20000000 bytes
    // leave 4271360 for the third.
    const Case cases[] = {
        {0, {}},
        {3'932'159, {}},
        {3'932'160, {"bytes 0-3932159/3932160"}},
        {7'864'320, {"bytes 0-7864319/7864320"}},
        {7'864'321, {"bytes 0-7864319/7864321", "bytes 7864320-7864320/7864321"}},
        {20'000'000,
         {"bytes 0-7864319/20000000", "bytes 7864320-15728639/20000000", "bytes 15728640-19999999/20000000"}},
    };
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    for (const Case& k : cases) {
        fake->clear_log();
        // The blank and the hash sign must be escaped in the request address; an unescaped hash
        // would start a fragment and cut the name off.
        const std::string name = "up #" + std::to_string(k.size) + ".bin";
        const std::string bytes = pattern(static_cast<size_t>(k.size), static_cast<size_t>(k.size));
        ConnectionResult r = put(*c, "/" + name, "", bytes);
        ASSERT_TRUE(r.ok()) << k.size << " code " << r.code;
        const std::string trimmed = "up #" + std::to_string(k.size) + ".bin";
        EXPECT_EQ(r.object.name, trimmed);
        EXPECT_EQ(r.object.size, k.size);
        EXPECT_EQ(r.object.id.find('|') != std::string::npos, true);
        EXPECT_TRUE(fake->content(fake->personal_drive, trimmed) == bytes) << k.size;
        auto singles = fake->requests("PUT", "/content");
        auto chunks = fake->requests("PUT", "/session/");
        if (k.ranges.empty()) {
            ASSERT_EQ(singles.size(), 1u) << k.size;
            EXPECT_TRUE(singles[0].path.ends_with("/children/" + trimmed + "/content")) << singles[0].path;
            EXPECT_TRUE(chunks.empty());
        } else {
            EXPECT_TRUE(singles.empty()) << k.size;
            ASSERT_EQ(chunks.size(), k.ranges.size()) << k.size;
            for (size_t i = 0; i < chunks.size(); ++i) {
                EXPECT_EQ(chunks[i].header("Content-Range"), k.ranges[i]);
                EXPECT_EQ(chunks[i].header("Authorization"), "")
                    << "the session address carries its own rights";
            }
            const auto session = fake->requests("POST", "upload.createSession");
            ASSERT_EQ(session.size(), 1u);
            // Files are uploaded with "replace", so an existing file gets new content, whereas
            // mkdir sends "fail" for folders.
            EXPECT_EQ(session[0].body, R"({"item":{"@name.conflictBehavior":"replace"}})");
        }
    }
    // The fake's own count of range errors covers all the cases above, since it is read once after
    // the loop.
    EXPECT_EQ(fake->range_errors.load(), 0);
}

TEST_F(OneDriveTest, FailedChunksAreResentWithinBoundsThenTheUploadFails) {
    // 9000000 bytes are two chunks, of 7864320 and 1135680 bytes, so the request counts below can
    // tell a resent first chunk from progress to the second.
    const std::string bytes = pattern(9'000'000);
    struct Case {
        int failures;
        int status;
        int32_t code;  // the result; 10 success
        size_t chunk_requests;
    };
    // In the first case two refusals, the accepted third try and the second chunk make four
    // requests. With 99 failures planned the three attempts run out first, and the second chunk is
    // never reached.
    const Case cases[] = {
        {2, 503, ConnectionResult::SUCCESS, 4},  // the first chunk twice refused, then both go through
        {99, 503, ConnectionResult::SERVER_ERROR,
         3},  // refused every time: three tries, then the status's code
        {99, 429, ConnectionResult::RATE_LIMITED, 3},
        {1, 404, ConnectionResult::NOT_FOUND, 1},  // a session that is gone is not tried again
    };
    fake->start(env.ca);
    for (const Case& k : cases) {
        auto c = onedrive_connection(OneDriveKind::personal);
        c->chunk_attempts = 3;
        fake->clear_log();
        fake->fail({"PUT", "/session/", k.status, k.failures});
        ConnectionResult r = put(*c, "/retry.bin", "", bytes);
        EXPECT_EQ(r.code, k.code) << k.failures << "x" << k.status;
        auto chunks = fake->requests("PUT", "/session/");
        EXPECT_EQ(chunks.size(), k.chunk_requests) << k.failures << "x" << k.status;
        if (chunks.size() >= 2) {
            // A resend must repeat the same range: the refused bytes were not stored, and moving
            // on would leave a hole in the file.
            EXPECT_EQ(chunks[1].header("Content-Range"), chunks[0].header("Content-Range"));
        }
        if (r.ok()) {
            EXPECT_TRUE(fake->content(fake->personal_drive, "retry.bin") == bytes);
        }
        EXPECT_TRUE(fake->requests("DELETE", "~temp_").empty());
        // Most of the 99 planned failures are still unused after three attempts and would
        // otherwise hit the next case.
        fake->clear_failures();
    }
}

// A connection dropped in the middle of a session, before the service kept the chunk, after it kept part of
// it, or after it kept it all and the answer was lost (the last chunk's included), is followed by asking the
// session where it stands: the file ends with the exact bytes, once.
TEST_F(OneDriveTest, ADroppedConnectionResumesWhereTheSessionStands) {
    const std::string bytes = pattern(9'000'000, 3);
    struct Case {
        const char* what;
        int from, times;
        int64_t keep;
    };
    // The numbers are how many chunk requests pass before the first cut, how many are cut, and how
    // many bytes the fake keeps of each, with -1 for all of them. Keeping 3 x 327680 means the
    // upload has to go on from byte 983040, inside the first chunk.
    const Case cases[] = {
        {"nothing kept", 0, 2, 0},
        {"part kept", 0, 1, 3 * 327'680},
        {"all kept, the answer lost", 0, 2, -1},
        {"the last chunk kept, its answer lost", 1, 1, -1},
    };
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fake->clear_log();
        fake->cuts.plan(k.from, k.times, k.keep);
        // The case's index is computed from its address, which works because k is a reference into
        // the array. Each case gets its own file name, cut0 to cut3, so content left by one cannot
        // satisfy another.
        const std::string name = "cut" + std::to_string(&k - cases) + ".bin";
        ConnectionResult r = put(*c, "/" + name, "", bytes);
        ASSERT_TRUE(r.ok()) << r.describe();
        // Proves that the planned cuts took place; a case without a dropped connection would pass
        // for the wrong reason.
        EXPECT_EQ(fake->cuts.made.load(), k.times);
        EXPECT_TRUE(fake->content(fake->personal_drive, name) == bytes) << "the stored bytes differ";
        EXPECT_EQ(r.object.size, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(fake->requests("POST", "upload.createSession").size(), 1u) << "one session, one file";
        EXPECT_FALSE(fake->requests("GET", "/session/").empty()) << "the session was asked";
    }
}

// A file still being written when its upload starts goes up through a session once the writer is done:
// every chunk names the file's final total, as the service asks, and a dropped connection resumes there too
// (the writer's bytes were kept).
TEST_F(OneDriveTest, AFileStillBeingWrittenGoesUpWithItsFinalTotal) {
    const std::string bytes = pattern(9'000'000, 5);
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    // The second chunk request is cut and none of it kept, so those bytes have to be read again
    // from what the writer left.
    fake->cuts.plan(1, 1, 0);
    ConnectionResult r;
    {
        // The writer and the cancel flag live just for this block, while the result is declared
        // outside it to be checked once the writer is gone.
        StillWritten writing(bytes, 4'000'000, 500'000);  // over the session threshold when the upload starts
        std::atomic<bool> cancel{false};
        r = c->upload("/streamed.bin", "", "", writing.file, &cancel);
    }
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(fake->content(fake->personal_drive, "streamed.bin") == bytes) << "the stored bytes differ";
    // The total must be the final 9000000 even in the first chunk, not the 4000000 bytes present
    // when the upload began.
    for (const auto& chunk : fake->requests("PUT", "/session/"))
        EXPECT_TRUE(chunk.header("Content-Range").ends_with("/9000000")) << chunk.header("Content-Range");
    EXPECT_EQ(fake->range_errors.load(), 0);
    EXPECT_EQ(fake->cuts.made.load(), 1);
}

TEST_F(OneDriveTest, UploadFailuresAndCancels) {
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    // A session reply without its address fails the upload; nothing is deleted at the root.
    fake->session_without_url = true;
    // 4000000 bytes are above the session limit of 3932160, so this upload asks for a session; the
    // 1000 bytes used further down go in one request.
    EXPECT_EQ(put(*c, "/s.bin", "", pattern(4'000'000)).code, ConnectionResult::FAILED);
    // An empty path fragment matches any path, so this rules out every deletion since the fake
    // started.
    EXPECT_TRUE(fake->requests("DELETE", "").empty());
    fake->session_without_url = false;
    // A cancelled upload ends with code 3, in one request and in a session.
    EXPECT_EQ(put(*c, "/c1.bin", "", pattern(1000), true).code, ConnectionResult::CANCELLED);
    EXPECT_EQ(put(*c, "/c2.bin", "", pattern(4'000'000), true).code, ConnectionResult::CANCELLED);
    EXPECT_TRUE(fake->requests("PUT", "/session/").empty());
    // Into a folder that is gone: not found.
    EXPECT_EQ(put(*c, "/g/x.bin", "gone|" + fake->personal_drive, "x").code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(put(*c, "/g/y.bin", "gone|" + fake->personal_drive, pattern(4'000'000)).code,
              ConnectionResult::NOT_FOUND);
}

TEST_F(OneDriveTest, FoldersAreNeverReplaced) {
    const std::string docs = fake->add(fake->personal_drive, "", "Docs", true);
    fake->add(fake->personal_drive, docs, "keep.txt", false, "keep");
    const std::string other = fake->add_drive("Other");
    const std::string there = fake->add(other, "", "There", true);
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    ConnectionResult again = c->mkdir("Docs", "", 0);
    EXPECT_EQ(again.code, ConnectionResult::CONFLICT);
    EXPECT_EQ(fake->content(fake->personal_drive, "Docs/keep.txt"), "keep");
    const auto posts = fake->requests("POST", "/children");
    // Exactly one request: the conflict is reported as it came and not followed by another attempt
    // under different terms.
    ASSERT_EQ(posts.size(), 1u);
    // The text can be compared as a whole because nlohmann::json writes object keys in sorted
    // order by default.
    EXPECT_EQ(posts[0].body, R"({"@name.conflictBehavior":"fail","folder":{},"name":"Docs"})");
    // Under P|D: in drive D, below item P; the name cleaned.
    ConnectionResult made = c->mkdir("new:one", there + "|" + other, 0);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made.object.name, "new one");
    EXPECT_EQ(made.object.parent_id, there + "|" + other);
    EXPECT_TRUE(fake->at(other, "There/new one"));
}

// OneDrive takes the blanks off the ends of a name: a name it would change so is refused before anything is
// sent, never made under another name that the next listing would show beside the local one.
TEST_F(OneDriveTest, NamesWithBlankEndsAreRefusedBeforeAnythingIsSent) {
    const std::string docs = fake->add(fake->personal_drive, "", "Docs", true);
    const std::string file = fake->add(fake->personal_drive, docs, "f.txt", false, "f");
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    // "colon:" is here because cleaning turns its colon into a blank, which then stands at the
    // end. A single blank would be left with no name at all. A colon inside a name, as in
    // "new:one", is still accepted.
    for (const std::string name : {" lead", "trail ", "colon:", " "}) {
        fake->clear_log();
        EXPECT_EQ(c->mkdir(name, docs, 0).code, ConnectionResult::FORBIDDEN) << name;
        EXPECT_EQ(put(*c, "/Docs/" + name, docs, "x").code, ConnectionResult::FORBIDDEN) << name;
        EXPECT_EQ(c->rename("/Docs/f.txt", file, docs, "/Docs/" + name, docs, false).code,
                  ConnectionResult::FORBIDDEN)
            << name;
        // An empty log shows that the three calls were refused locally; a FORBIDDEN sent back by
        // the service would have left a request behind.
        EXPECT_TRUE(fake->log().empty()) << name;
    }
    EXPECT_TRUE(c->mkdir("inner blank", "", 0).ok());
}

TEST_F(OneDriveTest, RenamesAndMoves) {
    const std::string d = fake->personal_drive;
    const std::string a = fake->add(d, "", "A", true);
    const std::string b = fake->add(d, "", "B", true);
    const std::string f = fake->add(d, a, "f.txt", false, "f");
    const std::string other = fake->add_drive("Other");
    const std::string x = fake->add(other, "", "X", true);
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::personal);
    const std::string fid = f + "|" + d, aid = a + "|" + d, bid = b + "|" + d;
    ASSERT_TRUE(c->rename("/A/f.txt", fid, aid, "/A/g.txt", aid, false).ok());
    auto patches = fake->requests("PATCH", "/items/" + f);
    ASSERT_EQ(patches.size(), 1u);
    // A rename within the same folder sends the name alone, without a parent, so the service has
    // no move to carry out.
    EXPECT_EQ(patches[0].body, R"({"name":"g.txt"})");
    // Name and folder change in one call. The file keeps its id through the earlier rename, so the
    // same fid is used until the deletion at the end.
    ConnectionResult moved = c->rename("/A/g.txt", fid, aid, "/B/h.txt", bid, false);
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved.object.parent_id, bid);
    EXPECT_EQ(fake->content(d, "B/h.txt"), "f");
    // Another drive: refused, and nothing is sent.
    fake->clear_log();
    // The two parents differ in the part after the bar, which is the drive. The move must be
    // refused from the ids alone, with the file left where it was.
    ConnectionResult across = c->rename("/B/h.txt", fid, bid, "/X/h.txt", x + "|" + other, false);
    EXPECT_FALSE(across.ok());
    EXPECT_TRUE(fake->requests("PATCH", "").empty());
    EXPECT_EQ(fake->content(d, "B/h.txt"), "f");
    // Deletions by id.
    ASSERT_TRUE(c->remove("/B/h.txt", fid, false).ok());
    // Deleting an id that is already gone is reported as not found and not turned into a success,
    // so callers have to decide what it means for them.
    EXPECT_EQ(c->remove("/B/h.txt", fid, false).code, ConnectionResult::NOT_FOUND);
}

TEST_F(OneDriveTest, QuotaIsWhatTheServiceSays) {
    struct Case {
        // An empty optional leaves the fake's own answer, a JSON null gives a reply without the
        // quota member, and any other value is sent as the quota.
        std::optional<nlohmann::json> quota;
        int status;  // of the request; 200 the fake's answer
        std::pair<int64_t, int64_t> expect;
    };
    // The expected pair is remaining first, then total, and -1 for both means unknown. Zeros are
    // real values and pass through: {0, 1000} is a full drive. One unusable number discards both,
    // so a remaining of 2.5 loses the valid total of 1000 too.
    const Case cases[] = {
        {nlohmann::json{{"total", 1000}, {"remaining", 400}}, 200, {400, 1000}},
        {nlohmann::json{{"total", 1000}, {"remaining", 0}}, 200, {0, 1000}},  // full
        {nlohmann::json{{"total", 0}, {"remaining", 5}}, 200, {5, 0}},
        {nlohmann::json(nullptr), 200, {-1, -1}},  // no quota member
        {nlohmann::json{{"total", "many"}}, 200, {-1, -1}},
        {nlohmann::json{{"total", 1e300}, {"remaining", 5}}, 200, {-1, -1}},  // no count: not cast
        {nlohmann::json{{"total", 1000}, {"remaining", 2.5}}, 200, {-1, -1}},
        {std::nullopt, 503, {-1, -1}},
    };
    fake->start(env.ca);
    for (const Case& k : cases) {
        auto c = onedrive_connection(OneDriveKind::personal);
        // Authorization is done first, so the reply or failure set next applies to the quota
        // request.
        c->ensure_authorization();
        fake->quota_reply = k.quota;
        if (k.status != 200) fake->fail({"GET", "/drive", k.status, 1});
        EXPECT_EQ(c->quota(), k.expect) << (k.quota ? k.quota->dump() : "failed");
    }
}

TEST_F(OneDriveTest, ChangeFeedWithoutSitesAsksNothing) {
    fake->start(env.ca);
    auto c = onedrive_connection(OneDriveKind::sharepoint, "A,B");
    std::string cursor = "latest";
    std::vector<RepoObject> out;
    // The sites are known only after a root listing. Until then the call fails without a request
    // and leaves the cursor alone, so the caller can try again with the same one.
    EXPECT_EQ(c->list_changes(out, &cursor).code, ConnectionResult::FAILED);
    EXPECT_EQ(cursor, "latest");
    EXPECT_TRUE(fake->log().empty());
    // After a listing of two sites: one request per site, and a cursor of one link per site.
    fake->add_site("A", {"LibA"});
    fake->add_site("B", {"LibB"});
    // This listing fills in the two sites that the feed then asks about.
    list(*c, "", "root");
    fake->clear_log();
    // Starting from "latest" the call does not report success, yet it does replace the cursor: the
    // two links are joined by a bar, one for each site. A caller must therefore look at the cursor
    // as well as the code.
    EXPECT_FALSE(c->list_changes(out, &cursor).ok());
    EXPECT_EQ(fake->requests("GET", "oneDrive.delta").size(), 2u);
    const auto tokens = split(cursor, '|');
    ASSERT_EQ(tokens.size(), 2u);
    for (const auto& t : tokens) EXPECT_TRUE(t.starts_with("https://")) << t;
}

}  // namespace
}  // namespace orvo::test
