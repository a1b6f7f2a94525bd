// GDriveConnection against the fake Google Drive: the root with its virtual folders with and without the
// UI, remote paths, conversions and merges by name, pages and failed pages, shared drives, the revisions
// tree, refused replies, folder creation, uploads byte for byte (new and replaced), failed and cancelled
// uploads, renames and moves, the trash and the quota.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "common/nativity.h"
#include "connections/conformance_suite.h"
#include "connections/gdrive/fake_gdrive.h"

// Files of the fake are described by the fields a case names.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {
namespace {

class GDriveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env_);
        saved_ui_ = ui_disabled.load();
        ui_disabled = 0;
        fake_ = std::make_unique<FakeDrive>(env_);
        fake_->start();
        conn_ = fake_gdrive_drive(*fake_);
    }
    void TearDown() override {
        ui_disabled = saved_ui_;
        EXPECT_TRUE(wait_for_transfers());
        if (fake_) fake_->stop();
        set_http_test_routing({});
    }
    std::vector<RepoObject> list_ok(const std::string& path, const std::string& id,
                                    GDriveConnection* conn = nullptr) {
        std::vector<RepoObject> out;
        ConnectionResult r = (conn ? conn : conn_.get())->listdir(path, id, out);
        EXPECT_TRUE(r.ok()) << path << " code " << r.code;
        return out;
    }
    static std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name + (e.isdir ? "/" : ""));
        return out;
    }
    static const RepoObject* entry(const std::vector<RepoObject>& entries, const std::string& name) {
        return find_entry(entries, name);
    }

    ServersEnv env_;
    int saved_ui_ = 1;
    std::unique_ptr<FakeDrive> fake_;
    std::unique_ptr<GDriveConnection> conn_;
};

TEST_F(GDriveTest, TheRootListsTheAccountThenItsVirtualFolders) {
    fake_->add_file("b.txt", "root", "b");
    fake_->add_folder("Docs");
    struct Case {
        int ui_disabled;
        std::vector<std::string> names;
    };
    for (const Case& c : {Case{0, {"Docs/", "b.txt", ".corvimount/", "Shared with Me/", "Shared Drives/"}},
                          Case{1, {"Docs/", "b.txt", "Shared with Me/", "Shared Drives/"}}}) {
        ui_disabled = c.ui_disabled;
        auto entries = list_ok("", "whatever");
        EXPECT_EQ(names(entries), c.names) << c.ui_disabled;
        EXPECT_EQ(entry(entries, "Shared with Me")->permissions, 0550);
        EXPECT_EQ(entry(entries, "Shared with Me")->id, "sharedWithMe");
    }
    const size_t asked = fake_->log.to("/drive/v3/files/root").size();
    EXPECT_EQ(list_ok("", "").size(), 4u);
    EXPECT_EQ(fake_->log.to("/drive/v3/files/root").size(), asked) << "the root id is asked for once";
    EXPECT_EQ(conn_->root_id(), FakeDrive::kRootId);
    EXPECT_EQ(fake_->log.to("/drive/v3/files").back().param("q"),
              std::string("'") + FakeDrive::kRootId + "' in parents and trashed = false");

    // A drive rooted at a folder of the account lists that folder, without virtual folders.
    const std::string docs = fake_->child(FakeDrive::kRootId, "Docs")->id;
    fake_->add_file("inside.txt", docs, "i");
    auto rooted = fake_gdrive_drive(*fake_, {{"remotePath", "Docs"}});
    rooted->set_root("/Docs");
    rooted->resolve_root_path();
    EXPECT_EQ(names(list_ok("", "", rooted.get())), std::vector<std::string>{"inside.txt"});
}

TEST_F(GDriveTest, ItemsAreConvertedAndDuplicateNamesShownApart) {
    const std::string f = fake_->add_folder("F");
    fake_->add_file("dup.txt", f, "first", 100);
    fake_->add_file("dup.txt", f, "second", 200);
    fake_->add_file("same.txt", f, "one", 300);
    fake_->add_file("same.txt", f, "two!", 300);
    fake_->add({.name = "Plan",
                .mime = "application/vnd.google-apps.document",
                .parents = {f},
                .web_link = "https://docs.google.com/document/d/P/edit"});
    fake_->add({.name = "report.pdf", .mime = "application/pdf", .parents = {f}, .bytes = "%PDF-12345"});
    fake_->add({.name = "ro",
                .mime = GDriveConnection::kFolderType,
                .parents = {f},
                .capabilities = {{"canAddChildren", false}}});
    fake_->add({.name = "locked.txt", .parents = {f}, .capabilities = {{"canModifyContent", false}}});
    // An older folder beside a folder of its name: no extension to keep last.
    fake_->add({.name = "ro", .mime = GDriveConnection::kFolderType, .parents = {f}, .modified = 50});
    auto entries = list_ok("/F", f);
    // Every item is shown: the most recent keeps the name (on equal times the smallest id), the others carry
    // their id, the same in every listing.
    const std::vector<std::string> shown = {"Plan.url",   "dup (id2).txt",  "dup.txt",
                                            "locked.txt", "report.pdf",     "ro/",
                                            "ro (id10)/", "same (id5).txt", "same.txt"};
    EXPECT_EQ(names(entries), shown);
    EXPECT_EQ(names(list_ok("/F", f)), shown);
    EXPECT_EQ(entry(entries, "dup.txt")->size, 6);
    EXPECT_EQ(entry(entries, "dup.txt")->mtime, 200);
    EXPECT_EQ(entry(entries, "dup (id2).txt")->size, 5);
    EXPECT_EQ(entry(entries, "same.txt")->size, 3) << "on equal times the first stays";
    EXPECT_EQ(entry(entries, "same (id5).txt")->size, 4);
    const RepoObject* plan = entry(entries, "Plan.url");
    const std::string text = "[InternetShortcut]\nURL=https://docs.google.com/document/d/P/edit\n";
    EXPECT_EQ(plan->cache_file, text);
    EXPECT_EQ(plan->size, static_cast<int64_t>(text.size()));
    EXPECT_EQ(entry(entries, "report.pdf")->size, 10);
    EXPECT_EQ(entry(entries, "report.pdf")->parent_id, f);
    EXPECT_EQ(entry(entries, "ro")->permissions, 0555);
    EXPECT_EQ(entry(entries, "locked.txt")->permissions, 0444);
    EXPECT_EQ(entry(entries, "report.pdf")->permissions, 0755);
}

TEST_F(GDriveTest, EveryPageIsFollowedAndAFailedPageFailsTheListing) {
    const std::string f = fake_->add_folder("F");
    for (int i = 0; i < 5; ++i) fake_->add_file("f" + std::to_string(i), f, "x");
    fake_->page_size = 2;
    EXPECT_EQ(list_ok("/F", f).size(), 5u);
    EXPECT_EQ(fake_->log.to("/drive/v3/files").back().param("pageToken"), "page-4");
    struct Case {
        int status;
        int32_t code;
    };
    for (const Case& c :
         {Case{500, ConnectionResult::SERVER_ERROR}, Case{429, ConnectionResult::RATE_LIMITED},
          Case{404, ConnectionResult::NOT_FOUND}}) {
        // Failing every try the pacer allows (a 404 is not tried again).
        fake_->failures.add({"/drive/v3/files", c.status, "{}", 2, c.status == 404 ? 1 : 3});
        std::vector<RepoObject> out;
        EXPECT_EQ(conn_->listdir("/F", f, out).code, c.code) << c.status;
        EXPECT_TRUE(out.empty()) << "entries of the first two pages are not handed out";
    }
}

// Page tokens that lead back to an earlier page (a, b, a) fail the listing instead of paging for ever.
TEST_F(GDriveTest, ListingsThatPageInACircleFail) {
    const std::string f = fake_->add_folder("F");
    list_ok("/F", f);  // signed in: from here on only the listing asks for files
    fake_->log.clear();
    for (const char* next : {"a", "b", "a", "b"})
        fake_->failures.add(
            {"/drive/v3/files", 200,
             nlohmann::json{{"files", nlohmann::json::array()}, {"nextPageToken", next}}.dump()});
    std::vector<RepoObject> out;
    const ConnectionResult r = conn_->listdir("/F", f, out);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.message.find("goes round in a circle"), std::string::npos) << r.describe();
    EXPECT_EQ(fake_->log.to("/drive/v3/files").size(), 3u);
}

// A folder's pages reach the sink as Drive answers them, each before the next page is asked for. A sink
// that stops ends the listing at once; a page that fails fails the listing, after the pages before it.
TEST_F(GDriveTest, PagesReachTheSinkAsTheyCome) {
    const std::string f = fake_->add_folder("F");
    for (int i = 0; i < 6; ++i) fake_->add_file("f" + std::to_string(i), f, "x");
    list_ok("/F", f);  // signed in: from here on only the listing asks for files
    fake_->page_size = 2;
    struct Case {
        const char* what;
        std::optional<FailRule> failure;
        bool stop;
        int32_t code;
        std::vector<size_t> asked;  // the pages asked for when each page came to the sink
        std::vector<std::string> handed;
    };
    const std::vector<Case> cases = {
        {"every page", {}, false, ConnectionResult::SUCCESS, {1, 2, 3}, {"f0", "f1", "f2", "f3", "f4", "f5"}},
        {"the sink stops", {}, true, ConnectionResult::CANCELLED, {1}, {"f0"}},
        // The item at a page's end waits for the next page, which could bring another of its name.
        {"the second page fails",
         FailRule{"/drive/v3/files", 500, "{}", 1, 3},
         false,
         ConnectionResult::SERVER_ERROR,
         {1},
         {"f0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->log.clear();
        if (c.failure) fake_->failures.add(*c.failure);
        std::vector<size_t> asked;
        std::vector<std::string> handed;
        const ConnectionResult r = conn_->listdir_pages("/F", f, [&](std::vector<RepoObject>& page) {
            asked.push_back(fake_->log.to("/drive/v3/files").size());
            for (const auto& o : page) handed.push_back(o.name);
            return !c.stop;
        });
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(handed, c.handed);
        if (c.stop) {
            EXPECT_EQ(fake_->log.to("/drive/v3/files").size(), 1u) << "no page after the sink stopped";
        }
    }
}

// Items of one name get the names of a whole listing wherever the page ends fall, whether Drive keeps the
// order asked for (names compared without regard to case: "A.txt" comes between two "a.txt") or not (as in
// accounts of about a million files). A name handed over again replaces what came under it, as the
// database takes a page. A Google Docs document "Plan" is shown as "Plan.url", beside a file of that name.
TEST_F(GDriveTest, ItemsOfOneNameAreNamedAsAWholeListingNamesThemOnAnyPages) {
    const std::string f = fake_->add_folder("F");
    std::map<std::string, std::string> expected;  // name shown -> id
    const std::string a100 = fake_->add_file("a.txt", f, "1", 100);
    expected["A.txt"] = fake_->add_file("A.txt", f, "2", 300);
    expected["a.txt"] = fake_->add_file("a.txt", f, "3", 200);
    expected["b"] = fake_->add_file("b", f, "4", 50);
    const std::string a150 = fake_->add_file("a.txt", f, "5", 150);
    expected["c"] = fake_->add_file("c", f, "6", 10);
    const std::string plan = fake_->add(
        {.name = "Plan", .mime = "application/vnd.google-apps.document", .parents = {f}, .modified = 400});
    expected["Plan.url"] = fake_->add_file("Plan.url", f, "7", 500);
    expected["Plan B"] = fake_->add_file("Plan B", f, "8", 1);
    expected["a (" + a100 + ").txt"] = a100;
    expected["a (" + a150 + ").txt"] = a150;
    expected["Plan (" + plan + ").url"] = plan;
    std::vector<std::string> sorted;
    for (const auto& [name, id] : expected) sorted.push_back(name);
    list_ok("/F", f);  // signed in
    for (bool keeps_order : {true, false}) {
        for (size_t page_size : {1, 2, 3, 4, 1000}) {
            SCOPED_TRACE(std::to_string(page_size) + (keeps_order ? " in order" : " in id order"));
            fake_->keeps_order = keeps_order;
            fake_->page_size = page_size;
            fake_->log.clear();
            std::map<std::string, std::string> shown;
            size_t pages = 0;
            ASSERT_TRUE(conn_
                            ->listdir_pages("/F", f,
                                            [&](std::vector<RepoObject>& page) {
                                                std::set<std::string> names;
                                                for (const auto& o : page) {
                                                    EXPECT_TRUE(names.insert(o.name).second)
                                                        << o.name << " twice in one page";
                                                    shown[o.name] = o.id;
                                                }
                                                ++pages;
                                                return true;
                                            })
                            .ok());
            EXPECT_EQ(shown, expected);
            if (page_size < expected.size()) {
                EXPECT_GT(pages, 1u) << "handed over page by page";
            }
            if (keeps_order) {
                for (const auto& req : fake_->log.to("/drive/v3/files"))
                    EXPECT_EQ(req.param("q").find("a.txt"), std::string::npos)
                        << "a.txt waited for its next page";
            }
            EXPECT_EQ(names(list_ok("/F", f)), sorted);
        }
    }
}

// Google's "403 rate limit exceeded", a 429 and a 503 are waited out and tried again (a listing, a folder),
// and an upload refused so comes back "rate limited", which the queue tries again, not "forbidden"; a 403 of
// another reason is a refusal. A Retry-After is waited for.
TEST_F(GDriveTest, RateLimitsAreWaitedOutAndTriedAgain) {
    const std::string f = fake_->add_folder("F");
    const std::string limited =
        R"({"error":{"errors":[{"domain":"usageLimits","reason":"userRateLimitExceeded"}],"code":403,)"
        R"("message":"User Rate Limit Exceeded"}})";
    const std::string refused =
        R"({"error":{"errors":[{"domain":"global","reason":"insufficientFilePermissions"}],"code":403}})";
    struct Case {
        int status;
        std::string body;
        std::string retry_after;
        bool retried;
        int32_t upload_code;
    };
    const std::vector<Case> cases = {
        {403, limited, "", true, ConnectionResult::RATE_LIMITED},
        {429, "{}", "1", true, ConnectionResult::RATE_LIMITED},
        {503, "{}", "", true, ConnectionResult::SERVER_ERROR},
        {403, refused, "", false, ConnectionResult::FORBIDDEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        httplib::Headers wait;
        if (!c.retry_after.empty()) wait.emplace("Retry-After", c.retry_after);
        fake_->failures.add({.path_part = "/drive/v3/files", .status = c.status, .body = c.body}, wait);
        std::vector<RepoObject> out;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(conn_->listdir("/F", f, out).ok(), c.retried);
        if (!c.retry_after.empty()) {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        }
        fake_->failures.add({.path_part = "/drive/v3/files", .status = c.status, .body = c.body});
        EXPECT_EQ(conn_->mkdir("made" + std::to_string(c.status), f, 1'600'000'000).ok(), c.retried);
        fake_->failures.add({.path_part = "/upload/drive/v3/files", .status = c.status, .body = c.body});
        TestContent content("data");
        EXPECT_EQ(conn_->upload("/F/a.txt", "", f, content.file, nullptr).code, c.upload_code);
    }
}

TEST_F(GDriveTest, HostileRepliesFailAndHandOutNothing) {
    const std::string f = fake_->add_folder("F");
    const std::string good_item =
        R"({"id":"a","name":"a","mimeType":"text/plain","modifiedTime":"2024-01-02T03:04:05Z","size":"1"})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "<html>"},
        {"files not an array", R"({"files":{}})"},
        {"no name", R"({"files":[{"id":"a"}]})"},
        {"no id", R"({"files":[{"name":"a"}]})"},
        {"size not decimal", R"({"files":[{"id":"a","name":"a","size":"1e9"}]})"},
        // Drive says items may be missing: the page is no whole listing of the folder.
        {"an incomplete search", R"({"files":[)" + good_item + R"(],"incompleteSearch":true})"},
        {"incompleteSearch not a boolean", R"({"files":[)" + good_item + R"(],"incompleteSearch":"yes"})"},
    };
    EXPECT_TRUE(list_ok("/F", f).empty());  // signed in, so the planned replies meet the listings
    fake_->failures.add(
        {"/drive/v3/files", 200, R"({"files":[)" + good_item + R"(],"incompleteSearch":false})"});
    EXPECT_EQ(names(list_ok("/F", f)), std::vector<std::string>{"a"}) << "the item itself is well formed";
    for (const auto& [what, body] : cases) {
        fake_->failures.add({"/drive/v3/files", 200, body});
        std::vector<RepoObject> out;
        EXPECT_FALSE(conn_->listdir("/F", f, out).ok()) << what;
        EXPECT_TRUE(out.empty()) << what;
    }
    fake_->failures.add({"/drive/v3/teamdrives", 200, R"({"teamDrives":[{"name":"a"}]})"});
    std::vector<RepoObject> out;
    EXPECT_FALSE(conn_->listdir("/Shared Drives", "teamDrives", out).ok());
    EXPECT_TRUE(out.empty());
}

// An item whose name cannot be a file name here ("a/b" is legal on Drive) is left out; the folder's other
// items are listed, on every pull.
TEST_F(GDriveTest, AnItemWhoseNameCannotBeShownIsLeftOutAndTheRestListed) {
    const std::string f = fake_->add_folder("F");
    EXPECT_TRUE(list_ok("/F", f).empty());  // signed in, so the planned replies meet the listings
    for (const std::string& name :
         std::vector<std::string>{"a/b", "../../etc/passwd", std::string("a\0b", 3), "..", "."}) {
        const nlohmann::json page = {
            {"files",
             {{{"id", "odd"}, {"name", name}, {"mimeType", GDriveConnection::kFolderType}},
              {{"id", "kept"}, {"name", "kept.txt"}, {"size", "1"}}}}};
        fake_->failures.add({"/drive/v3/files", 200, page.dump()});
        EXPECT_EQ(names(list_ok("/F", f)), std::vector<std::string>{"kept.txt"}) << name;
    }
    fake_->failures.add({"/drive/v3/teamdrives", 200,
                         R"({"teamDrives":[{"id":"d","name":"a/b"},)"
                         R"({"id":"e","name":"Team"}]})"});
    EXPECT_EQ(names(list_ok("/Shared Drives", "teamDrives")), std::vector<std::string>{"Team/"});
}

// Drive keeps items of one name side by side; a file system does not. A folder made where one of its name
// exists is that folder (a second mount's, or one seen in a listing); a new file uploaded over a name in use
// replaces that file's content. Nothing is made twice.
TEST_F(GDriveTest, NoSecondFolderOrFileOfOneName) {
    const std::string docs = fake_->add_folder("Docs");
    const std::string there = fake_->add_folder("Made", docs);
    const auto folders_named = [&](const std::string& name) {
        std::vector<RepoObject> all = list_ok("/Docs", docs);
        return std::count_if(all.begin(), all.end(), [&](const RepoObject& o) {
            return o.isdir && (o.name == name || starts_with(o.name, name + " ("));
        });
    };
    for (const std::string name : {"Made", "Fresh", "Fresh", "it's"}) {
        ConnectionResult r = conn_->mkdir(name, docs, 0);
        ASSERT_TRUE(r.ok()) << name;
        if (name == "Made") {
            EXPECT_EQ(r.object.id, there);
        }
        EXPECT_EQ(folders_named(name), 1) << name;
    }
    const std::string old = fake_->add_file("a.txt", docs, "old");
    TestContent content("new content");
    ConnectionResult up = conn_->upload("/Docs/a.txt", "__cvtemp__0123456789", docs, content.file, nullptr);
    ASSERT_TRUE(up.ok());
    EXPECT_EQ(up.object.id, old);
    EXPECT_EQ(fake_->file(old)->bytes, "new content");
    EXPECT_EQ(names(list_ok("/Docs", docs)), (std::vector<std::string>{"Fresh/", "Made/", "a.txt", "it's/"}));
}

TEST_F(GDriveTest, SharedDrivesAndTheirFolders) {
    fake_->page_size = 2;
    for (int i = 0; i < 5; ++i)
        fake_->add_shared_drive("drive" + std::to_string(i), "Team " + std::to_string(i));
    fake_->add_file("in team.txt", "drive3", "t");
    auto drives = list_ok("/Shared Drives", "teamDrives");
    ASSERT_EQ(drives.size(), 5u) << "every page of shared drives";
    EXPECT_EQ(drives[3].id, "drive3");
    EXPECT_EQ(drives[3].permissions, 0775);

    fake_->log.clear();
    auto inside = list_ok("/Shared Drives/Team 3", "drive3");
    EXPECT_EQ(names(inside), std::vector<std::string>{"in team.txt"});
    auto sent = fake_->log.to("/drive/v3/files");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].param("teamDriveId"), "drive3");
    EXPECT_EQ(sent[0].param("corpora"), "teamDrive");
    EXPECT_EQ(sent[0].param("includeTeamDriveItems"), "true");
    EXPECT_EQ(sent[0].param("q"), "'drive3' in parents and trashed = false");

    std::vector<RepoObject> out;
    EXPECT_EQ(conn_->listdir("/Shared Drives/No such team", "x", out).code, ConnectionResult::FAILED);
    EXPECT_TRUE(out.empty());

    // A drive rooted at "/Shared Drives" lists them at its root, and their folders with the drive's id.
    auto team_root = fake_gdrive_drive(*fake_, {{"remotePath", "/Shared Drives"}});
    team_root->set_root("/Shared Drives");
    EXPECT_EQ(list_ok("", "", team_root.get()).size(), 5u);
    EXPECT_EQ(names(list_ok("/Team 3", "drive3", team_root.get())), std::vector<std::string>{"in team.txt"});

    // A drive rooted inside a shared drive, without the UI: the root walk finds it through "Shared Drives",
    // and every listing below asks within that shared drive.
    ui_disabled = 1;
    const std::string sub = fake_->add_folder("Sub", "drive3");
    const std::string deeper = fake_->add_folder("Deeper", sub);
    fake_->add_file("deep.txt", deeper, "d");
    for (const char* root : {"/Shared Drives/Team 3", "/Shared Drives/Team 3/Sub"}) {
        SCOPED_TRACE(root);
        const bool in_sub = std::string(root).ends_with("/Sub");
        auto rooted = fake_gdrive_drive(*fake_, {{"remotePath", root}});
        rooted->set_root(root);
        ASSERT_NO_THROW(rooted->ensure_authorization());  // the start-up walks the root path
        EXPECT_EQ(rooted->root_id(), in_sub ? sub : std::string("drive3"));
        fake_->log.clear();
        const std::vector<std::string> top =
            in_sub ? std::vector<std::string>{"Deeper/"} : std::vector<std::string>{"Sub/", "in team.txt"};
        EXPECT_EQ(names(list_ok("", "", rooted.get())), top);
        EXPECT_EQ(fake_->log.to("/drive/v3/files").back().param("teamDriveId"), "drive3");
        const std::string at = in_sub ? "/Deeper" : "/Sub/Deeper";
        EXPECT_EQ(names(list_ok(at, deeper, rooted.get())), std::vector<std::string>{"deep.txt"});
        EXPECT_EQ(fake_->log.to("/drive/v3/files").back().param("teamDriveId"), "drive3");
    }
}

TEST_F(GDriveTest, TheRevisionsTreeWithTheUiOnly) {
    const std::string docs = fake_->add_folder("Docs");
    const std::string report = fake_->add_file("report.pdf", docs, "v2");
    fake_->add_revision(report, {"r1", "2021-03-04T05:06:07.000Z", "report.pdf", "v1"});
    fake_->add_revision(report,
                        {"r2", "2021-03-05T05:06:07.000Z", nullptr, "v2"});  // no file name of its own
    auto tree = list_ok("/.corvimount/Docs", docs);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].name, "report.pdf");
    EXPECT_EQ(tree[0].id, "!!!" + report);
    EXPECT_EQ(tree[0].isdir, 1);
    auto root_tree = list_ok("/.corvimount", "corvimount");
    EXPECT_EQ(names(root_tree), (std::vector<std::string>{"Docs/", "Shared with Me/", "Shared Drives/"}));

    fake_->page_size = 1;  // revisions come in pages too
    auto revisions = list_ok("/.corvimount/Docs/report.pdf", "!!!" + report);
    EXPECT_EQ(names(revisions), (std::vector<std::string>{"report - 2021-03-04T05-06-07.000Z.pdf",
                                                          "report - 2021-03-05T05-06-07.000Z.pdf"}));
    EXPECT_EQ(revisions[0].id, report + "|r1");
    EXPECT_EQ(revisions[0].permissions, 0550);
    std::vector<RepoObject> out;
    int32_t n = 0;
    char buf[2];
    ASSERT_TRUE(conn_->download("/rev", report + "|r1", buf, 0, 2, 2, &n).ok());
    EXPECT_EQ(std::string(buf, n), "v1");
    conn_->close("/rev");
    EXPECT_EQ(fake_->log.to("/drive/v3/files/" + report + "/revisions/r1").back().param("alt"), "media");

    // Without the UI these are ordinary paths and ids.
    ui_disabled = 1;
    fake_->log.clear();
    EXPECT_FALSE(conn_->listdir("/.corvimount/Docs/report.pdf", "!!!" + report, out).ok());
    EXPECT_EQ(fake_->log.to("/drive/v3/files").back().param("q"),
              "'!!!" + report + "' in parents and trashed = false");
}

TEST_F(GDriveTest, FoldersAndUploadsByteForByte) {
    const std::string docs = fake_->add_folder("Docs");
    ConnectionResult made = conn_->mkdir("New", docs, 0);
    ASSERT_TRUE(made.ok()) << made.code;
    EXPECT_EQ(made.object.isdir, 1);
    EXPECT_EQ(fake_->log.to("/drive/v3/files").back().body,
              R"({"mimeType":"application/vnd.google-apps.folder","modifiedTime":"1970-01-01T00:00:00.00Z",)"
              R"("name":"New","parents":[")" +
                  docs + R"("]})");
    EXPECT_EQ(conn_->mkdir("x", "missing-id", 0).code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(conn_->mkdir("x", "sharedWithMe", 0).code, ConnectionResult::FORBIDDEN);

    const std::string b = GDriveConnection::kBoundary;
    struct Case {
        std::string path, id, content, metadata;
        const char* method;
        std::string media_type = "application/octet-stream";
    };
    const std::string pdf_meta = R"({"mimeType":"application/pdf","modifiedTime":"1970-01-01T00:00:00.00Z",)"
                                 R"("name":"b.pdf","parents":[")" +
                                 docs + R"("]})";
    TestContent first("%PDF first");
    ConnectionResult created =
        conn_->upload("/Docs/a.pdf", "__cvtemp__0123456789", docs, first.file, nullptr);
    ASSERT_TRUE(created.ok()) << created.code;
    const std::string id = created.object.id;
    const std::vector<Case> cases = {
        {"/Docs/b.pdf", "", "%PDF first", pdf_meta, "POST", "application/pdf"},
        {"/Docs/a.pdf", id, "%PDF replaced",
         R"({"mimeType":"application/pdf","modifiedTime":"1970-01-01T00:00:00.00Z","name":"a.pdf"})", "PATCH",
         "application/pdf"},
        {"/Docs/NOEXT", "", "",
         R"({"modifiedTime":"1970-01-01T00:00:00.00Z","name":"NOEXT","parents":[")" + docs + R"("]})",
         "POST"},
        {"/Docs/Ünï.TXT", "", "u",
         R"({"modifiedTime":"1970-01-01T00:00:00.00Z","name":"Ünï.TXT","parents":[")" + docs + R"("]})",
         "POST"},
    };
    for (const auto& c : cases) {
        fake_->log.clear();
        TestContent content(c.content);
        std::atomic<bool> cancel{false};
        ConnectionResult r = conn_->upload(c.path, c.id, docs, content.file, &cancel);
        ASSERT_TRUE(r.ok()) << c.path << " code " << r.code;
        EXPECT_EQ(fake_->file(r.object.id)->bytes, c.content);
        if (!c.id.empty()) {
            EXPECT_EQ(r.object.id, c.id);
        }
        std::vector<RecordedRequest> sent;
        for (const auto& s : fake_->log.all())
            if (starts_with(s.path, "/upload/drive/v3/files")) sent.push_back(s);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_EQ(sent[0].header("Content-Type"), "multipart/related;boundary=" + b);
        EXPECT_EQ(sent[0].param("uploadType"), "multipart");
        EXPECT_EQ(sent[0].body, "--" + b + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                                    c.metadata + "\r\n--" + b + "\r\nContent-Type: " + c.media_type +
                                    "\r\n\r\n" + c.content + "\r\n--" + b + "--\r\n");
    }
    EXPECT_EQ(fake_->file(id)->parents, std::vector<std::string>{docs})
        << "a replaced file stays in its folder";
}

TEST_F(GDriveTest, AFailedUploadStopsTheWriter) {
    const std::string docs = fake_->add_folder("Docs");
    struct Case {
        std::string parent;
        int status;
        bool cancel;
        int32_t code;
    };
    for (const Case& c : {Case{docs, 503, false, ConnectionResult::SERVER_ERROR},
                          Case{docs, 403, false, ConnectionResult::FORBIDDEN},
                          Case{"gone-folder", 0, false, ConnectionResult::NOT_FOUND},
                          Case{docs, 0, true, ConnectionResult::CANCELLED},
                          Case{"teamDrives", 0, false, ConnectionResult::FORBIDDEN}}) {
        if (c.status) fake_->failures.add({"/upload/drive/v3/files", c.status, "{}"});
        TestContent content("data");
        std::atomic<bool> cancel{c.cancel};
        EXPECT_EQ(conn_->upload("/Docs/a.txt", "", c.parent, content.file, &cancel).code, c.code) << c.parent;
        EXPECT_EQ(content.file->upload_failed(), 1);
    }
    EXPECT_FALSE(fake_->child(docs, "a.txt"));
}

// A file over 5 MB goes up through a resumable session. A connection dropped in the middle of a chunk, or
// after the service took it (its answer lost), is followed by asking the session where it stands: the file
// ends with the exact bytes, once, whichever part of the chunk the service kept, and a final answer that is
// lost still gives the one file.
TEST_F(GDriveTest, LargeUploadsResumeWhereTheSessionStands) {
    const std::string docs = fake_->add_folder("Docs");
    conn_->resumable_chunk = 1024 * 1024;
    const std::string bytes = pattern(5 * 1024 * 1024 + 300'000);  // six chunks, the last a short one
    struct Case {
        const char* what;
        int cut_from;
        int cut_times;
        int64_t keep;
        bool existing = false;
        bool last = false;
    };
    for (const Case& c :
         {Case{"nothing of the chunk kept", 1, 2, 0}, Case{"part of the chunk kept", 2, 2, 100'000},
          Case{"the whole chunk kept, its answer lost", 3, 2, -1, true},
          Case{"the last answer lost", 5, 1, -1, false, true}}) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("big") + std::to_string(c.cut_from) + ".bin";
        const std::string id = c.existing ? fake_->add_file(name, docs, "old") : "";
        fake_->log.clear();
        fake_->cuts.plan(c.cut_from, c.cut_times, c.keep);
        fake_->status_queries = 0;
        TestContent content(bytes);
        std::atomic<bool> cancel{false};
        ConnectionResult r = conn_->upload("/Docs/" + name, id, docs, content.file, &cancel);
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(fake_->cuts.made.load(), c.cut_times);
        if (c.keep != -1 || !c.last) {  // a lost last answer may be mended by sending it again
            EXPECT_GE(fake_->status_queries.load(), 1);
        }
        EXPECT_EQ(fake_->count(docs, name), 1u);
        ASSERT_TRUE(fake_->child(docs, name));
        EXPECT_TRUE(fake_->child(docs, name)->bytes == bytes) << "the stored bytes differ";
        EXPECT_EQ(r.object.id, fake_->child(docs, name)->id);
        if (c.existing) {
            EXPECT_EQ(r.object.id, id);
        }
        std::vector<RecordedRequest> started;
        for (const auto& q : fake_->log.all())
            if (starts_with(q.path, "/upload/drive/v3/files") && q.method != "PUT") started.push_back(q);
        ASSERT_EQ(started.size(), 1u) << "one session";
        EXPECT_EQ(started[0].method, c.existing ? "PATCH" : "POST");
        EXPECT_EQ(started[0].param("uploadType"), "resumable");
        EXPECT_EQ(started[0].header("X-Upload-Content-Length"), std::to_string(bytes.size()));
        EXPECT_EQ(content.file->upload_failed(), 0);
    }
}

// A file still being written that is over 5 MB when its upload starts goes up through a session too, once the
// writer is done (the session names the length first), and a dropped connection resumes there as well.
TEST_F(GDriveTest, AFileStillBeingWrittenGoesUpThroughASession) {
    const std::string docs = fake_->add_folder("Docs");
    conn_->resumable_chunk = 1024 * 1024;
    const std::string bytes = pattern(6'000'000, 9);
    fake_->cuts.plan(2, 1, 0);
    ConnectionResult r;
    {
        StillWritten writing(bytes, 5'500'000, 500'000);  // over 5 MB when the upload starts
        std::atomic<bool> cancel{false};
        r = conn_->upload("/Docs/streamed.bin", "", docs, writing.file, &cancel);
        EXPECT_EQ(writing.file->upload_failed(), 0);
    }
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_TRUE(fake_->child(docs, "streamed.bin"));
    EXPECT_TRUE(fake_->child(docs, "streamed.bin")->bytes == bytes) << "the stored bytes differ";
    EXPECT_EQ(fake_->cuts.made.load(), 1);
}

// A file still being written that is small when its upload starts goes up in one request, which can be sent
// again (here after the service refused the token and it was renewed): the writer gives each byte once, so
// the file is copied aside from it first.
TEST_F(GDriveTest, ASmallFileStillBeingWrittenCanBeSentAgain) {
    const std::string docs = fake_->add_folder("Docs");
    const std::string bytes = pattern(700'000, 4);
    fake_->failures.add({.path_part = "/upload/drive/v3/files", .status = 401, .body = "{}"});
    ConnectionResult r;
    {
        StillWritten writing(bytes, 200'000, 100'000);  // far under 5 MB when the upload starts
        std::atomic<bool> cancel{false};
        r = conn_->upload("/Docs/small.bin", "", docs, writing.file, &cancel);
    }
    ASSERT_TRUE(r.ok()) << r.describe();
    ASSERT_TRUE(fake_->child(docs, "small.bin"));
    EXPECT_TRUE(fake_->child(docs, "small.bin")->bytes == bytes) << "the stored bytes differ";
    EXPECT_EQ(fake_->log.to("/upload/drive/v3/files").size(), 2u) << "sent again once";
}

// A cancel that comes once the service has the whole body does not end the transfer: the answer decides, and
// an upload the service stored is reported stored (else the next try would make a second file).
TEST_F(GDriveTest, ACancelAfterTheWholeBodyWaitsForTheAnswer) {
    const std::string docs = fake_->add_folder("Docs");
    std::atomic<bool> cancel{false};
    fake_->on_upload = [&] {
        cancel = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the transfer's progress calls see it
    };
    TestContent content("data");
    ConnectionResult r = conn_->upload("/Docs/a.txt", "", docs, content.file, &cancel);
    EXPECT_TRUE(r.ok()) << r.describe();
    ASSERT_TRUE(fake_->child(docs, "a.txt"));
    EXPECT_EQ(r.object.id, fake_->child(docs, "a.txt")->id);
}

// New content for a file moved to the service's trash, or deleted for good there, goes into a new file in its
// folder: never into the trashed item, where nobody would see it.
TEST_F(GDriveTest, NewContentOfATrashedOrDeletedFileGoesIntoANewFile) {
    const std::string docs = fake_->add_folder("Docs");
    const std::string trashed =
        fake_->add({.name = "a.txt", .parents = {docs}, .bytes = "old", .trashed = true});
    for (const std::string& id : {trashed, std::string("deleted-for-good")}) {
        TestContent content("new " + id);
        ConnectionResult r = conn_->upload("/Docs/a.txt", id, docs, content.file, nullptr);
        ASSERT_TRUE(r.ok()) << id << " " << r.describe();
        EXPECT_NE(r.object.id, id);
        ASSERT_TRUE(fake_->child(docs, "a.txt")) << id;
        EXPECT_EQ(fake_->child(docs, "a.txt")->bytes, "new " + id);
        EXPECT_EQ(fake_->file(trashed)->bytes, "old");
    }
}

// The change feed starts at the present ("latest"), then gives each change in order, page by page: an item
// as it is now (in the trash: deleted), an item gone for good by its id alone; changes of shared drives
// themselves and items whose names cannot be shown give nothing. A failed page fails and moves nothing.
TEST_F(GDriveTest, TheChangeFeedFromItsStartToken) {
    fake_->page_size = 2;
    fake_->add_folder("Before");
    std::string cursor = "latest";
    std::vector<RepoObject> got;
    ASSERT_TRUE(conn_->list_changes(got, &cursor).ok());
    EXPECT_TRUE(got.empty()) << "nothing from before the start";
    const std::string docs = fake_->add_folder("Docs");
    const std::string a = fake_->add_file("a.txt", docs, "a");
    const std::string gone = fake_->add_file("gone.txt", docs, "g");
    fake_->remove_for_good(gone);
    fake_->change_shared_drive("0ASharedDrive");
    fake_->add_file("x/y", docs, "not a name here");
    ASSERT_TRUE(conn_->remove("/Docs/a.txt", a, false).ok());
    for (int pages = 0;; ++pages) {
        ASSERT_LT(pages, 10) << "the feed does not end";
        const std::string last = cursor;
        const size_t had = got.size();
        ASSERT_TRUE(conn_->list_changes(got, &cursor).ok());
        if (cursor == last && got.size() == had) break;
    }
    std::vector<std::string> seen;
    for (const auto& o : got)
        seen.push_back(o.id + (o.deleted ? " deleted" : "") + (o.name.empty() ? "" : " " + o.name));
    EXPECT_EQ(seen, (std::vector<std::string>{docs + " Docs", a + " deleted a.txt", gone + " deleted",
                                              gone + " deleted", a + " deleted a.txt"}));
    EXPECT_EQ(got[0].isdir, 1);

    // Failures: no start token, a page refused. Neither moves the cursor nor hands out entries.
    got.clear();
    fake_->failures.add({"startPageToken", 403, "{}"});
    std::string latest = "latest";
    EXPECT_FALSE(conn_->list_changes(got, &latest).ok());
    EXPECT_EQ(latest, "latest");
    std::string bogus = "t999";
    EXPECT_FALSE(conn_->list_changes(got, &bogus).ok());
    EXPECT_EQ(bogus, "t999");
    EXPECT_TRUE(got.empty());
}

// The whole account in one listing, every page: items of one name in one folder are named apart as in the
// folder's own listing (the same name in two folders stays), the trash and names that cannot be shown are
// left out.
// A collaborator can make a name that the drive would give a duplicate ("a (<id>).txt" beside two "a.txt"):
// the duplicate then gets a name the folder does not hold, so that no item hides another, in a folder's
// listing and in the full listing alike.
TEST_F(GDriveTest, ANameGivenToADuplicateIsNoneTheFolderHolds) {
    const std::string f = fake_->add_folder("F");
    fake_->add_file("a.txt", f, "new", 200);
    const std::string older = fake_->add_file("a.txt", f, "old", 100);
    fake_->add_file("a (" + older + ").txt", f, "collaborator's", 300);
    fake_->add_file("a (" + older + " 2).txt", f, "and another", 300);
    const std::vector<std::string> shown = {"a (" + older + " 2).txt", "a (" + older + " 3).txt",
                                            "a (" + older + ").txt", "a.txt"};
    auto entries = list_ok("/F", f);
    auto sorted = names(entries);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, shown);
    EXPECT_EQ(entry(entries, "a (" + older + " 3).txt")->size, 3);
    EXPECT_EQ(entry(entries, "a (" + older + ").txt")->size, 14);
    std::vector<RepoObject> all;
    std::string cursor;
    ASSERT_TRUE(conn_->listdirfull(all, cursor).ok());
    auto full = names(all);
    full.erase(std::remove(full.begin(), full.end(), "F/"), full.end());
    std::sort(full.begin(), full.end());
    EXPECT_EQ(full, shown);
}

TEST_F(GDriveTest, TheFullListingShowsEveryLiveItem) {
    fake_->page_size = 2;
    const std::string docs = fake_->add_folder("Docs");
    const std::string other = fake_->add_folder("Other");
    fake_->add_file("a.txt", docs, "1", 100);
    const std::string older = fake_->add_file("a.txt", docs, "2", 50);
    fake_->add_file("a.txt", other, "3");
    fake_->add({.name = "old.txt", .parents = {docs}, .trashed = true});
    fake_->add_file("x/y", docs, "not a name here");
    std::vector<RepoObject> all;
    std::string cursor;
    ASSERT_TRUE(conn_->listdirfull(all, cursor).ok());
    EXPECT_EQ(names(all),
              (std::vector<std::string>{"Docs/", "Other/", "a (" + older + ").txt", "a.txt", "a.txt"}));
    EXPECT_GE(fake_->log.to("/drive/v3/files").size(), 3u) << "every page";
    fake_->failures.add({"/drive/v3/files", 403, "{}", 1});
    all.clear();
    EXPECT_FALSE(conn_->listdirfull(all, cursor).ok());
    EXPECT_TRUE(all.empty()) << "a failed page hands out nothing";
    // A page on which Drive says its search is incomplete is no whole listing either.
    fake_->failures.add({"/drive/v3/files", 200, R"({"files":[],"incompleteSearch":true})"});
    EXPECT_FALSE(conn_->listdirfull(all, cursor).ok());
    EXPECT_TRUE(all.empty());
}

TEST_F(GDriveTest, RenamesMovesAndTheTrash) {
    const std::string p = fake_->add_folder("P"), q = fake_->add_folder("Q");
    const std::string plan =
        fake_->add({.name = "Plan", .mime = "application/vnd.google-apps.document", .parents = {p}});
    const std::string real = fake_->add_file("a.url", p, "[InternetShortcut]\nURL=x\n");
    const std::string file = fake_->add_file("f.txt", p, "f");
    struct Case {
        std::string id, from, to, parent, new_parent, sent_name, service_name;
    };
    for (const Case& c : {Case{plan, "/P/Plan.url", "/P/Budget.url", p, p, "Budget", "Budget"},
                          Case{real, "/P/a.url", "/P/b.url", p, p, "b.url", "b.url"},
                          Case{file, "/P/f.txt", "/Q/g.txt", p, q, "g.txt", "g.txt"}}) {
        fake_->log.clear();
        ConnectionResult r = conn_->rename(c.from, c.id, c.parent, c.to, c.new_parent, false);
        ASSERT_TRUE(r.ok()) << c.to << " code " << r.code;
        EXPECT_EQ(r.object.name, basename(c.to));
        EXPECT_EQ(fake_->file(c.id)->name, c.service_name);
        auto patch = fake_->log.to("/drive/v3/files/" + c.id);
        ASSERT_FALSE(patch.empty());
        EXPECT_EQ(patch.back().method, "PATCH");
        EXPECT_EQ(patch.back().body, R"({"name":")" + c.sent_name + R"("})");
        EXPECT_EQ(patch.back().param("addParents"), c.parent == c.new_parent ? "" : c.new_parent);
        EXPECT_EQ(patch.back().param("removeParents"), c.parent == c.new_parent ? "" : c.parent);
    }
    EXPECT_EQ(fake_->file(file)->parents, std::vector<std::string>{q});
    EXPECT_EQ(conn_->rename("/P/x", "missing", p, "/P/y", p, false).code, ConnectionResult::NOT_FOUND);

    ASSERT_TRUE(conn_->remove("/Q/g.txt", file, false).ok());
    EXPECT_TRUE(fake_->file(file)->trashed);
    EXPECT_EQ(fake_->log.to("/drive/v3/files/" + file).back().body, R"({"trashed":true})");
    EXPECT_TRUE(list_ok("/Q", q).empty()) << "trashed items are not listed";
    EXPECT_EQ(conn_->remove("/x", "missing", false).code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(conn_->remove("/Shared with Me", "sharedWithMe", true).code, ConnectionResult::FORBIDDEN);
}

TEST_F(GDriveTest, QuotaNeverReportsMoreThanIsFree) {
    struct Case {
        nlohmann::json quota;
        std::pair<int64_t, int64_t> expected;
    };
    const std::vector<Case> cases = {
        {{{"limit", "1000"}, {"usage", "250"}}, {750, 1000}},
        {{{"usage", "250"}}, {GDriveConnection::kUnlimited - 250, GDriveConnection::kUnlimited}},
        {{{"limit", "1000"}, {"usage", "1000"}}, {0, 1000}},
        {{{"limit", "1000"}, {"usage", "5000"}}, {0, 1000}},
        {{{"limit", "1000"}}, {-1, -1}},  // unknown, never a full volume
        {{{"limit", "x"}, {"usage", "1"}}, {-1, -1}},
    };
    for (const auto& c : cases) {
        fake_->set_about({{"storageQuota", c.quota}});
        EXPECT_EQ(conn_->quota(), c.expected) << c.quota.dump();
    }
    fake_->set_about({{"kind", "drive#about"}});
    EXPECT_EQ(conn_->quota(), (std::pair<int64_t, int64_t>{-1, -1}));
    fake_->failures.add({"/drive/v3/about", 500, "{}", 0, 5});
    EXPECT_EQ(conn_->quota(), (std::pair<int64_t, int64_t>{-1, -1}));
}

}  // namespace
}  // namespace orvo::test
