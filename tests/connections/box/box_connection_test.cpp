// BoxConnection against the fake Box: offset pages (and pages that do not end), listings that fail whole,
// item conversion, the versions tree and reading a version, form-data uploads (new, new version, temporary
// id) with their parts, chunked uploads resumed after a dropped connection, folders, renames and moves,
// deletions with "if-match", the change feed, the quota and writes refused in the versions tree.
#include <gtest/gtest.h>

#include "common/nativity.h"
#include "connections/box/fake_box.h"
#include "connections/conformance_suite.h"
#include "connections/http/multipart_form.h"

// Failure rules name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {
namespace {

using json = nlohmann::json;

// Each test gets its own FakeBox and a connection routed to it. Tests plant items, failures or
// settings through fake_, act through conn_, then check both what the connection returned and what
// the fake stored or logged, so a wrong request shows even when the answer looks right.
class BoxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env_);
        saved_ui_ = ui_disabled.load();
        // With 0 the versions tree is shown: the root listing gains ".corvimount" and paths below
        // it list versions. Tests of the plain view set it to 1 themselves.
        ui_disabled = 0;
        fake_ = std::make_unique<FakeBox>(env_);
        fake_->start();
        conn_ = fake_box_drive(*fake_);
    }
    // Googletest runs this even when SetUp ended early, so fake_ may be null here. Transfers are
    // waited for before the server stops, and the routing is cleared last, so that the next test
    // does not inherit hosts pointing at a closed port.
    void TearDown() override {
        ui_disabled = saved_ui_;
        EXPECT_TRUE(wait_for_transfers());
        if (fake_) fake_->stop();
        set_http_test_routing({});
    }
    // A failed listing is recorded but does not end the test; the caller then gets whatever is in
    // the vector, so callers check the size before they index.
    std::vector<RepoObject> list_ok(const std::string& path, const std::string& id) {
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->listdir(path, id, out);
        EXPECT_TRUE(r.ok()) << path << " " << r.describe();
        return out;
    }
    // Reads from offset 0 and trims the buffer to the count reported, so a short read compares as
    // a shorter string instead of one padded with NULs. The path is closed before the result is
    // checked, so a failed read is closed too.
    std::string read(const std::string& path, const std::string& id, uint64_t size) {
        std::string out(size, '\0');
        int32_t got = 0;
        ConnectionResult r = conn_->download(path, id, out.data(), 0, size, size, &got);
        conn_->close(path);
        EXPECT_TRUE(r.ok()) << r.describe();
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }
    // Returns the result unchecked, because several tests expect a refusal. An empty id means a
    // new file, another id a new version of it. The default time, 1'700'000'000, is
    // 2023-11-14T22:13:20Z, the value the upload tests look for in the attributes and in the
    // returned object.
    ConnectionResult put(const std::string& path, const std::string& id, const std::string& parent,
                         const std::string& bytes, int64_t mtime = 1'700'000'000) {
        TestContent content(bytes);
        content.file->set_mtime(mtime);
        std::atomic<bool> cancel{false};
        return conn_->upload(path, id, parent, content.file, &cancel);
    }

    ServersEnv env_;
    // Stays 1 if SetUp ends before it reads the flag; TearDown writes it back in either case.
    int saved_ui_ = 1;
    std::unique_ptr<FakeBox> fake_;
    std::unique_ptr<BoxConnection> conn_;
};

TEST_F(BoxTest, TheRootIsListedInOffsetPagesThenTheVersionsFolder) {
    // With 1000 entries a page, 2500 files take requests at offsets 0, 1000 and 2000. The third
    // page brings 500 and reaches the total, so a fourth request would be a fault, and the exact
    // count of three catches it.
    for (int i = 0; i < 2500; ++i) fake_->add("0", "f" + std::to_string(i), false, "x");
    for (int ui : {0, 1}) {
        ui_disabled = ui;
        // Cleared so that the second pass counts its own three pages and not six.
        fake_->log.clear();
        auto entries = list_ok("", "0");
        const auto pages = fake_->log.to("/2.0/folders/0/items");
        ASSERT_EQ(pages.size(), 3u);
        EXPECT_EQ(pages[0].param("offset"), "0");
        EXPECT_EQ(pages[1].param("offset"), "1000");
        EXPECT_EQ(pages[2].param("offset"), "2000");
        EXPECT_EQ(pages[0].param("limit"), "1000");
        EXPECT_EQ(pages[0].param("fields"), BoxConnection::kListFields);
        ASSERT_EQ(entries.size(), ui ? 2500u : 2501u);
        if (!ui) {
            // The versions folder is made by the connection and is no Box item, hence the empty
            // id. It comes after the 2500 real entries and is not writable.
            EXPECT_EQ(entries.back().name, ".corvimount");
            EXPECT_EQ(entries.back().id, "");
            EXPECT_EQ(entries.back().isdir, 1);
            EXPECT_EQ(entries.back().permissions, 0550);
        }
    }
}

TEST_F(BoxTest, PagesEndOnAnEmptyPageAndNeverLoop) {
    const std::string folder = fake_->add("0", "odd", true);
    // The reply function gets the offset asked for and returns the whole page, so a case can
    // answer with an offset, limit or total that contradicts the request. The entries field is
    // what the listing must hand back, which is 0 for each failing case.
    struct Case {
        const char* what;
        std::function<json(int64_t)> reply;
        bool ok;
        size_t entries;
    };
    // The least an item needs to convert; the cases below break one thing at a time, so a failure
    // has a single cause.
    auto item = [](int64_t n) {
        return json{{"type", "file"},
                    {"id", std::to_string(n)},
                    {"name", "n" + std::to_string(n)},
                    {"size", 1},
                    {"modified_at", "2020-01-01T00:00:00Z"}};
    };
    const std::vector<Case> cases = {
        {"an empty page ends it, whatever the total says",
         [&](int64_t off) {
             // Offset 0 brings one item and the next request an empty page. The total of 50 is
             // never reached, yet the listing must succeed with that one item.
             json e = off == 0 ? json::array({item(1)}) : json::array();
             return json{{"total_count", 50}, {"entries", e}, {"offset", off}, {"limit", 1}};
         },
         true, 1},
        {"a repeating offset fails it",
         [&](int64_t off) {
             // Whatever offset is asked for, the reply claims to start at 0, so the listing makes
             // no progress. Without a check it would ask for the same page for ever.
             return json{{"total_count", 50}, {"entries", {item(off)}}, {"offset", 0}, {"limit", 1}};
         },
         false, 0},
        {"pages that never end fail it",
         [&](int64_t off) {
             // Each page does advance, by one item towards a billion, so the check for repeated
             // offsets cannot stop this one. The limit on pages, lowered to 20 below, has to.
             return json{
                 {"total_count", 1'000'000'000}, {"entries", {item(off)}}, {"offset", off}, {"limit", 1}};
         },
         false, 0},
        {"a count beyond the total ends it",
         [&](int64_t off) {
             // Two items arrive against a total of 1. Being past the total ends the listing just
             // as reaching it does, and both items are kept.
             return json{
                 {"total_count", 1}, {"entries", {item(off), item(off + 1)}}, {"offset", off}, {"limit", 2}};
         },
         true, 2},
        {"an item without a name fails it",
         [&](int64_t off) {
             // The first item is valid, but it must not be returned alone: a partial listing would
             // look like a folder from which the other file had gone.
             json bad = item(off);
             bad.erase("name");
             return json{{"total_count", 2}, {"entries", {item(off), bad}}, {"offset", off}, {"limit", 2}};
         },
         false, 0},
        {"pages without a total go on until an empty page",
         [&](int64_t off) {
             // Offsets 0 and 1 bring ids 1 and 2, and offset 2 an empty page. A missing total is
             // accepted, unlike the negative and fractional ones below, which fail the listing.
             json e = off < 2 ? json::array({item(off + 1)}) : json::array();
             return json{{"entries", e}, {"offset", off}, {"limit", 1}};
         },
         true, 2},
        {"a total that is no count fails it",
         [&](int64_t off) {
             return json{{"total_count", -1}, {"entries", {item(off)}}, {"offset", off}, {"limit", 1}};
         },
         false, 0},
        {"a total that is a fraction fails it",
         [&](int64_t off) {
             return json{{"total_count", 2.5}, {"entries", {item(off)}}, {"offset", off}, {"limit", 1}};
         },
         false, 0},
        {"a next offset past 64 bits fails it",
         [&](int64_t off) {
             // INT64_MAX - 1 plus a limit of 1000 does not fit in int64_t. Signed overflow is
             // undefined in C++, so the sum has to be checked before it is made.
             return json{
                 {"total_count", 50}, {"entries", {item(off)}}, {"offset", INT64_MAX - 1}, {"limit", 1000}};
         },
         false, 0},
        {"a name holding a slash is left out, the rest listed",
         [&](int64_t off) {
             // Unlike a missing name, which fails the listing, a name with a slash costs only its
             // own entry. It could not stand as one component of a path.
             json bad = item(off);
             bad["name"] = "../x";
             return json{{"total_count", 2}, {"entries", {item(off), bad}}, {"offset", off}, {"limit", 2}};
         },
         true, 1},
    };
    conn_->max_pages = 20;
    for (const Case& c : cases) {
        fake_->set_listing_override(c.reply);
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->list_entries("/odd", folder, out);
        EXPECT_EQ(r.ok(), c.ok) << c.what << ": " << r.describe();
        EXPECT_EQ(out.size(), c.entries) << c.what;
    }
    // An empty function gives the folder back its own listing. While an override is set, the fake
    // ignores both its items and page_size, which the next case relies on.
    fake_->set_listing_override({});
    // A page that fails after the service's retries fails the listing whole, with its status.
    for (int i = 0; i < 3; ++i) fake_->add(folder, "k" + std::to_string(i), false);
    // Three files at two a page make two pages. The plan lets the first through and answers the
    // second with 404, so there are already two items that must not reach the caller.
    fake_->page_size = 2;
    fake_->failures.add({.path_part = "/items", .status = 404, .skip = 1});
    std::vector<RepoObject> out;
    ConnectionResult r = conn_->listdir("/odd", folder, out);
    EXPECT_EQ(r.code, ConnectionResult::NOT_FOUND);
    EXPECT_TRUE(out.empty());
}

TEST_F(BoxTest, ItemsConvert) {
    struct Case {
        const char* what;
        json item;
        bool ok;
        int isdir, permissions, deleted;
        int64_t size;
        int32_t mtime;
    };
    // The time carries a zone on purpose: 10:00 at -08:00 is 18:00 UTC, so a conversion that
    // dropped the offset would be eight hours out.
    const json base = {
        {"type", "file"}, {"id", "9"}, {"name", "a.txt"}, {"modified_at", "2020-01-01T10:00:00-08:00"}};
    // Replaces top-level keys on a copy of the base; a nested object such as the permissions is
    // replaced whole, not merged.
    auto with = [&](json extra) {
        json j = base;
        for (auto& [k, v] : extra.items()) j[k] = v;
        return j;
    };
    const int32_t t = 1'577'901'600;  // 2020-01-01T18:00:00Z
    // Permissions are cut only when can_upload is present and false, or the number 0; without it
    // the item stays 0755. A missing or non-numeric size reads as 0, while a missing id or time
    // rejects the item, and the remaining expectations of those rows are not looked at.
    const std::vector<Case> cases = {
        {"a file", with({{"size", 12}}), true, 0, 0755, 0, 12, t},
        {"a folder", with({{"type", "folder"}, {"size", 0}}), true, 1, 0755, 0, 0, t},
        {"read-only file", with({{"permissions", {{"can_upload", false}}}}), true, 0, 0444, 0, 0, t},
        {"read-only folder", with({{"type", "folder"}, {"permissions", {{"can_upload", 0}}}}), true, 1, 0555,
         0, 0, t},
        {"permissions without can_upload", with({{"permissions", json::object()}}), true, 0, 0755, 0, 0, t},
        {"trashed", with({{"item_status", "trashed"}}), true, 0, 0755, 1, 0, t},
        {"the content time wins", with({{"content_modified_at", "2021-01-01T00:00:00Z"}}), true, 0, 0755, 0,
         0, 1'609'459'200},
        {"a size that is not a number", with({{"size", "12"}}), true, 0, 0755, 0, 0, t},
        {"no id",
         [&] {
             json j = base;
             j.erase("id");
             return j;
         }(),
         false, 0, 0, 0, 0, 0},
        {"no time",
         [&] {
             json j = base;
             j.erase("modified_at");
             return j;
         }(),
         false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto o = BoxConnection::ro_from_json(c.item);
        ASSERT_EQ(o.has_value(), c.ok) << c.what;
        if (!o) continue;
        EXPECT_EQ(o->isdir, c.isdir) << c.what;
        EXPECT_EQ(o->permissions, c.permissions) << c.what;
        EXPECT_EQ(o->deleted, c.deleted) << c.what;
        EXPECT_EQ(o->size, c.size) << c.what;
        EXPECT_EQ(o->mtime, c.mtime) << c.what;
        EXPECT_EQ(o->id, "9") << c.what;
    }
}

TEST_F(BoxTest, TheVersionsTreeShowsFilesAsFoldersOfTheirVersions) {
    const std::string docs = fake_->add("0", "Docs", true);
    const std::string report = fake_->add(docs, "report.pdf", false, "current");
    // 1'600'000'000 is 2020-09-13T12:26:40Z, which the fake writes in its -08:00 zone as 04:26:40.
    // The version's name checked below is built from that local form.
    fake_->add_version(report, "first", 1'600'000'000);
    auto tree = list_ok("/.corvimount/Docs", docs);
    ASSERT_EQ(tree.size(), 1u);
    // The prefix marks the id of a file shown as a folder, so a later call given only this id
    // knows to list versions and not folder items.
    EXPECT_EQ(tree[0].id, "!!!" + report);
    EXPECT_EQ(tree[0].isdir, 1);
    EXPECT_TRUE(list_ok("/.corvimount", "").size() == 1u) << "the versions tree's root lists the drive's";

    auto versions = list_ok("/.corvimount/Docs/report.pdf", "!!!" + report);
    ASSERT_EQ(versions.size(), 1u);
    // The time goes between the stem and the extension, with its colons turned into hyphens:
    // "2020-09-13T04:26:40-08:00" becomes "2020-09-13T04-26-40-08-00". The extension stays last.
    EXPECT_EQ(versions[0].name, "report - 2020-09-13T04-26-40-08-00.pdf");
    EXPECT_EQ(versions[0].permissions, 0444);
    EXPECT_EQ(versions[0].mtime, 1'600'000'000);
    // One request in all: listing Docs in the tree asks for no versions, only opening the file's
    // own folder does.
    EXPECT_EQ(fake_->log.to("/versions").size(), 1u);
    // The last name in this path, "v", is made up, so the version has to be found by its id.
    EXPECT_EQ(read("/.corvimount/Docs/report.pdf/v", versions[0].id, 5), "first");
    EXPECT_EQ(read("/Docs/report.pdf", report, 7), "current") << "a content redirect named \"Location\"";

    // Nothing is written in the versions tree, and nothing is asked of the service for it.
    const size_t before = fake_->log.all().size();
    EXPECT_EQ(conn_->mkdir("x", "!!!" + report, 0).code, ConnectionResult::FORBIDDEN);
    EXPECT_EQ(put("/.corvimount/Docs/report.pdf/y", "", "!!!" + report, "y").code,
              ConnectionResult::FORBIDDEN);
    EXPECT_EQ(conn_->remove("/v", versions[0].id, false).code, ConnectionResult::FORBIDDEN);
    // Moving a version out to the drive's root is refused as well, although the target itself is
    // writable.
    EXPECT_EQ(conn_->rename("/v", versions[0].id, "", "/w", "0", false).code, ConnectionResult::FORBIDDEN);
    EXPECT_EQ(fake_->log.all().size(), before);

    // Without the UI the tree is an ordinary path.
    ui_disabled = 1;
    EXPECT_TRUE(list_ok("", "0").size() == 1u);
    std::vector<RepoObject> out;
    // With the tree switched off, the prefixed id has no special meaning left and matches no
    // folder of the account.
    EXPECT_FALSE(conn_->listdir("/.corvimount/Docs/report.pdf", "!!!" + report, out).ok());
}

TEST_F(BoxTest, UploadsSendTheFormDataParts) {
    const std::string folder = fake_->add("0", "Docs", true);
    ConnectionResult r = put("/Docs/a.txt", "", folder, "hello");
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.object.name, "a.txt");
    EXPECT_EQ(r.object.size, 5);
    EXPECT_EQ(r.object.mtime, 1'700'000'000);
    auto sent = fake_->log.to("/api/2.0/files/content");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, FakeBox::kUploadHost);
    EXPECT_EQ(sent[0].header("if-match"), "*");
    auto up = fake_->last_upload();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->filename, "a.txt");
    EXPECT_EQ(up->content_type, "text/plain");
    // Compared as whole JSON, so an additional or missing attribute fails too. Both times come
    // from the file's own time, not from the moment of the upload.
    EXPECT_EQ(up->attributes, (json{{"parent", {{"id", folder}}},
                                    {"name", "a.txt"},
                                    {"content_created_at", "2023-11-14T22:13:20Z"},
                                    {"content_modified_at", "2023-11-14T22:13:20Z"}}));
    EXPECT_EQ(fake_->content("Docs/a.txt"), "hello");

    // Once it has an id, a new version of that file; a temporary id is a new file.
    ASSERT_TRUE(put("/Docs/a.txt", r.object.id, folder, "second").ok());
    // With an id the request goes to that file's content address, and the fake moves the old bytes
    // into its versions. Sent to the address for new files, it would be refused as a name in use.
    EXPECT_EQ(fake_->log.to("/api/2.0/files/" + r.object.id + "/content").size(), 1u);
    EXPECT_EQ(fake_->content("Docs/a.txt"), "second");
    EXPECT_EQ(fake_->item(r.object.id)->versions.size(), 1u);
    // The parent is empty here and the file still lands in the root: the fake finds no folder for
    // an empty id, so the connection has to send "0".
    ASSERT_TRUE(put("/b \"q\".bin", "__cvtemp__0123456789", "", "b").ok());
    EXPECT_EQ(fake_->last_upload()->filename, "b %22q%22.bin");
    EXPECT_EQ(fake_->last_upload()->content_type, "application/octet-stream");
    EXPECT_EQ(fake_->content("b \"q\".bin"), "b") << "the name itself goes in the attributes";

    // A name in use is a conflict; a missing folder is not found; a reply without entries is a failure.
    EXPECT_EQ(put("/Docs/a.txt", "", folder, "again").code, ConnectionResult::CONFLICT);
    EXPECT_EQ(put("/gone/a.txt", "", "999", "x").code, ConnectionResult::NOT_FOUND);
    // Status 201 alone is not enough. Without an entry there is no id or size to return, so the
    // upload must count as failed.
    fake_->failures.add(
        {.path_part = "/api/2.0/files/content", .status = 201, .body = "{\"total_count\":0}"});
    EXPECT_EQ(put("/c.txt", "", "0", "c").code, ConnectionResult::FAILED);
}

// A large file goes up in a chunked session. A connection dropped in the middle (before a part arrived,
// after it arrived, after the last one, or after the commit took place) is followed by asking the session
// which parts it holds, or by looking the file up: the file ends with the exact bytes, made once, and no part
// is ever sent over one the session holds. A file still being written goes up the same way.
TEST_F(BoxTest, ADroppedConnectionResumesFromTheSessionsParts) {
    // Both limits meet at 1'048'576 bytes, so the fake refuses a direct upload of the
    // 1'300'000-byte file and accepts a session for it. The threshold of the connection is set to
    // the same value.
    fake_->min_session_size = fake_->max_direct_size = 1 << 20;
    fake_->part_size = 256 * 1024;
    conn_->chunked_threshold = 1 << 20;
    conn_->part_retry_pause = std::chrono::milliseconds(1);
    // Four parts of 262'144 bytes make 1'048'576, which leaves a last part of 251'424.
    const std::string bytes = pattern(1'300'000, 7);  // four whole parts and a short one
    // The fields from, times and keep plan the cuts: the first part affected, counted from 0, how
    // many connections drop, and how many bytes arrive, with -1 for the whole part. A part that
    // arrived whole is stored although its answer is lost; one cut short is dropped and has to be
    // sent again.
    struct Case {
        const char* what;
        bool version;
        int from, times;
        int64_t keep;
        int lost_commits;
    };
    const Case cases[] = {
        {"nothing arrived", false, 1, 2, 0, 0},
        {"part of it arrived", false, 2, 1, 100'000, 0},
        {"the part arrived, its answer lost", false, 1, 2, -1, 0},
        {"the last part arrived, its answer lost", false, 4, 1, -1, 0},
        {"the commit took place, its answer lost", false, -1, 0, 0, 1},
        {"a new version, its commit's answer lost", true, 3, 1, -1, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The case's index makes the name unique; a repeated name would be refused as a conflict.
        const std::string name = "big" + std::to_string(&k - cases) + ".bin";
        std::string id;
        if (k.version) id = fake_->add("0", name, false, "old");
        const int opened = fake_->sessions_opened.load();
        fake_->cuts.plan(k.from, k.times, k.keep);
        // The fake stores the file and ends the session before it drops the connection. The
        // session can then no longer be asked, and only looking up the file shows that the commit
        // took place.
        fake_->lost_commits = k.lost_commits;
        ConnectionResult r = put("/" + name, id, "0", bytes);
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(fake_->cuts.made.load(), k.times);
        EXPECT_EQ(fake_->lost_commits.load(), 0);
        // Compared inside EXPECT_TRUE so that a failure does not print two strings of 1.3 MB.
        EXPECT_TRUE(fake_->content(name) == bytes) << "the stored bytes differ";
        EXPECT_EQ(r.object.size, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(r.object.mtime, 1'700'000'000);
        EXPECT_EQ(fake_->sessions_opened.load(), opened + 1) << "one session, one file";
        // The fake counts a part with a wrong range, an overlap or a bad digest. Zero shows that
        // after each drop only parts the session did not hold were sent.
        EXPECT_EQ(fake_->parts_refused.load(), 0);
        if (k.version) {
            EXPECT_EQ(r.object.id, id);
            EXPECT_EQ(fake_->item(id)->versions.size(), 1u) << "one new version, not two";
        }
    }
    EXPECT_TRUE(fake_->log.to("/api/2.0/files/content").empty()) << "no direct upload";

    fake_->cuts.plan(2, 1, 0);
    ConnectionResult r;
    {
        // If the 300'000 bytes present at the start decided the route, the file would go up
        // directly, and at its full 1'300'000 bytes the fake would refuse it as too large.
        StillWritten writing(bytes, 300'000, 100'000);  // under the threshold when its upload starts
        std::atomic<bool> cancel{false};
        r = conn_->upload("/streamed.bin", "", "0", writing.file, &cancel);
    }
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(fake_->content("streamed.bin") == bytes) << "the stored bytes differ";
    EXPECT_EQ(fake_->cuts.made.load(), 1);
    EXPECT_EQ(fake_->parts_refused.load(), 0);
}

TEST(BoxFormData, PartsAreLaidOutLineByLine) {
    const std::string b = kFormBoundary;
    // A raw quote would end the quoted file name early and a raw line break would end the header
    // line, so they become %22, %0D and %0A.
    EXPECT_EQ(form_data_head("file", "a\"b\r\n.txt", "text/plain"),
              "--" + b +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0A.txt\"\r\n" +
                  "Content-Type: text/plain\r\n\r\n");
    // The attributes come first: Box reads them before the content, and refuses the other order.
    EXPECT_EQ(form_data_json_then_file("attributes", json{{"parent", {{"id", "0"}}}, {"name", "x"}}, "file",
                                       "x", "text/plain"),
              "--" + b + "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n" +
                  R"({"name":"x","parent":{"id":"0"}})" + "\r\n--" + b +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\nContent-Type: "
                  "text/plain\r\n\r\n");
    // The line break in front belongs to the delimiter, not to the file. Without it the closing
    // delimiter would run on from the last byte of the content.
    EXPECT_EQ(form_data_end(), "\r\n--" + b + "--\r\n");
    EXPECT_EQ(form_data_content_type(), "multipart/form-data; boundary=\"" + b + "\"");
}

TEST_F(BoxTest, FoldersRenamesMovesAndDeletions) {
    ConnectionResult made = conn_->mkdir("Docs", "0", 0);
    ASSERT_TRUE(made.ok()) << made.describe();
    EXPECT_EQ(made.object.isdir, 1);
    // An empty parent id stands for the root, so this meets the folder just made under "0".
    EXPECT_EQ(conn_->mkdir("Docs", "", 0).code, ConnectionResult::CONFLICT);
    const std::string file = fake_->add("0", "a.txt", false, "a");

    // One PUT renames and moves.
    ConnectionResult moved = conn_->rename("/a.txt", file, "0", "/Docs/b.txt", made.object.id, false);
    ASSERT_TRUE(moved.ok()) << moved.describe();
    EXPECT_EQ(moved.object.name, "b.txt");
    auto puts = fake_->log.to("/2.0/files/" + file);
    ASSERT_EQ(puts.size(), 1u);
    // Name and parent travel in the same body. Two requests could stop halfway, with the file
    // renamed but not moved.
    EXPECT_EQ(json::parse(puts[0].body), (json{{"name", "b.txt"}, {"parent", {{"id", made.object.id}}}}));
    EXPECT_EQ(fake_->content("Docs/b.txt"), "a");
    // Children refer to their folder by id, so renaming the folder leaves them in place under the
    // new path.
    ASSERT_TRUE(conn_->rename("/Docs", made.object.id, "0", "/Papers", "0", true).ok());
    EXPECT_TRUE(fake_->at("Papers/b.txt"));

    // Deletions carry "if-match" (the fake refuses them without).
    ASSERT_TRUE(conn_->remove("/Papers/b.txt", file, false).ok());
    // The rename's PUT went to this same address earlier; the last entry is the DELETE.
    EXPECT_EQ(fake_->log.to("/2.0/files/" + file).back().header("If-Match"), "*");
    ASSERT_TRUE(conn_->remove("/Papers", made.object.id, true).ok());
    EXPECT_FALSE(fake_->at("Papers"));
    EXPECT_EQ(conn_->remove("/Papers", made.object.id, true).code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(conn_->remove("/", "0", true).code, ConnectionResult::FORBIDDEN);
}

// The content redirect's host gets the download without the bearer token, which stays with the API.
TEST_F(BoxTest, TheTokenNeverGoesToTheDownloadHost) {
    const std::string id = fake_->add("0", "a.txt", false, "content");
    EXPECT_EQ(read("/a.txt", id, 7), "content");
    size_t downloads = 0;
    for (const auto& r : fake_->log.all()) {
        if (r.host != FakeBox::kDownloadHost) continue;
        ++downloads;
        EXPECT_EQ(r.header("Authorization"), "") << r.path;
    }
    // Without this, a read that never reached the download host would pass, as the loop above
    // would have nothing to check.
    EXPECT_GE(downloads, 1u);
}

TEST_F(BoxTest, TheChangeFeedReadsOnePage) {
    // Three events go in and two come out: the upload and the deletion change the listing, while
    // the preview changes nothing and is left out.
    fake_->set_events(
        {{"chunk_size", 3},
         {"next_stream_position", 1234567},
         {"entries",
          {{{"event_type", "ITEM_UPLOAD"},
            {"source",
             {{"type", "file"}, {"id", "5"}, {"name", "n.txt"}, {"modified_at", "2020-01-01T00:00:00Z"}}}},
           {{"event_type", "ITEM_PREVIEW"},
            {"source",
             {{"type", "file"}, {"id", "6"}, {"name", "p.txt"}, {"modified_at", "2020-01-01T00:00:00Z"}}}},
           {{"event_type", "ITEM_TRASH"},
            {"source",
             {{"type", "folder"},
              {"id", "7"},
              {"name", "old"},
              {"item_status", "trashed"},
              {"modified_at", "2020-01-01T00:00:00Z"}}}}}}});
    // The connection's own word for "from here on", sent to Box as "now". Afterwards the cursor
    // holds the numeric position from the reply as text.
    std::string cursor = "latest";
    std::vector<RepoObject> out;
    ConnectionResult r = conn_->list_changes(out, &cursor);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(fake_->log.to("/2.0/events").at(0).param("stream_position"), "now");
    EXPECT_EQ(cursor, "1234567");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "n.txt");
    EXPECT_EQ(out[1].deleted, 1);
    fake_->failures.add({.path_part = "/2.0/events", .status = 403});
    out.clear();
    EXPECT_EQ(conn_->list_changes(out, &cursor).code, ConnectionResult::FORBIDDEN);
    // A failed call leaves the cursor where it was, so the next one asks from the same position
    // and no change is skipped.
    EXPECT_EQ(cursor, "1234567");
}

TEST_F(BoxTest, QuotaNeverWraps) {
    struct Case {
        json user;
        std::pair<int64_t, int64_t> expect;
    };
    // Pairs are free space, then total. With 3'000'000'000 used of 2'000'000'000 the plain
    // difference is -1'000'000'000, which must come out as 0 free and not as a negative or, read
    // as unsigned, huge number.
    const std::vector<Case> cases = {
        {{{"space_amount", 2'000'000'000}, {"space_used", 500'000'000}}, {1'500'000'000, 2'000'000'000}},
        {{{"space_amount", 2'000'000'000}, {"space_used", 2'000'000'000}}, {0, 2'000'000'000}},
        {{{"space_amount", 2'000'000'000}, {"space_used", 3'000'000'000}}, {0, 2'000'000'000}},
        {{{"space_used", 1}}, {-1, -1}},  // unknown, never a full volume
    };
    for (const Case& c : cases) {
        fake_->set_user(c.user);
        EXPECT_EQ(conn_->quota(), c.expect) << c.user.dump();
    }
    // Planned five times so that repeated attempts meet the error as well. A failed request
    // reports unknown, as a missing amount does.
    fake_->failures.add({.path_part = "/users/me", .status = 500, .times = 5});
    EXPECT_EQ(conn_->quota(), (std::pair<int64_t, int64_t>{-1, -1}));
}

}  // namespace
}  // namespace orvo::test
