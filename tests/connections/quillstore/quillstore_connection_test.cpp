// QuillstoreConnection against the fake Quillstore service: item conversion, Office lock files in listings,
// the activity feed, folder creation answered with the new folder, the base path on every request, the
// form-data upload body, failures as results (never exceptions) and the fixed quota.
#include <gtest/gtest.h>

// Rules and records are described by the fields a case names.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <optional>

#include "connections/conformance_suite.h"
#include "connections/formats/listing_bounds.h"
#include "connections/quillstore/fake_quillstore.h"

namespace orvo::test {
namespace {

using json = nlohmann::json;

// Each test gets its own fake service and a drive signed in to it, so nothing planned, stored or
// logged carries over to the next. A test prepares the account through the fake, or plans a reply
// with failures.add() where the fake would not give the one it needs, then calls the drive and
// checks the result, the fake's tree and the logged requests. The server must be running before
// the drive is made, and the drive's transfers must be over before it stops.
class QuillstoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env_);
        fake_.start();
        conn_ = fake_quillstore_drive(fake_);
    }
    void TearDown() override {
        // Transfers may still be talking to the fake, so they have to end before the server stops;
        // the HTTP routing that start() set up is replaced last.
        EXPECT_TRUE(wait_for_transfers());
        fake_.stop();
        set_http_test_routing({});
    }
    // Uses the fixture's drive unless another is given. A failed listing is reported but does not
    // end the test, so a caller that indexes the result checks its size first or uses at().
    std::vector<RepoObject> list_ok(const std::string& path, QuillstoreConnection* conn = nullptr) {
        std::vector<RepoObject> out;
        ConnectionResult r = (conn ? conn : conn_.get())->listdir(path, "", out);
        EXPECT_TRUE(r.ok()) << path << ": " << r.describe();
        return out;
    }

    ServersEnv env_;
    // Built from env_, so it has to be declared after it. conn_ comes last and is therefore
    // destroyed first, before the service it talks to.
    FakeQuillstore fake_{env_};
    std::unique_ptr<QuillstoreConnection> conn_;
};

// Covers the defaults as well as the values. An item is a folder unless "folder" is the boolean
// false; a missing mtime is 0 for a file but about now for a folder. An id may be a number or a
// string, and any other type makes the item invalid, while a "folder" or "size" that is a string
// is passed over as if absent. A whole number written as 99.0 is accepted, 99.5 is not.
TEST(QuillstoreItem, Conversion) {
    struct Case {
        json file;
        bool valid;
        std::string id, parent_id;
        int32_t isdir;
        int32_t mtime;  // -1: about now
        int64_t size;
    };
    const std::vector<Case> cases = {
        {{{"name", "a"}, {"id", 42}, {"parent_id", 7}, {"folder", false}, {"mtime", 99}, {"size", 5}},
         true,
         "42",
         "7",
         0,
         99,
         5},
        {{{"name", "a"}, {"id", "a1"}, {"parent_id", "b2"}, {"folder", false}}, true, "a1", "b2", 0, 0, 0},
        {{{"name", "d"}, {"id", 1}}, true, "1", "", 1, -1, 0},  // no "folder": a folder
        {{{"name", "d"}, {"folder", "yes"}, {"size", "12"}}, true, "", "", 1, -1, 0},  // wrong types skipped
        {{{"name", "a"}, {"id", json::array()}}, false, "", "", 0, 0, 0},
        // numbers that are no size or no time: never cast, the item is not well formed
        {{{"name", "a"}, {"folder", false}, {"size", -5}}, false, "", "", 0, 0, 0},
        {{{"name", "a"}, {"folder", false}, {"size", 1e300}}, false, "", "", 0, 0, 0},
        {{{"name", "a"}, {"folder", false}, {"size", 1.5}}, false, "", "", 0, 0, 0},
        {{{"name", "a"}, {"folder", false}, {"mtime", 1e300}}, false, "", "", 0, 0, 0},
        {{{"name", "a"}, {"folder", false}, {"mtime", -1e300}}, false, "", "", 0, 0, 0},
        {{{"name", "a"}, {"folder", false}, {"mtime", 99.5}}, false, "", "", 0, 0, 0},
        {{{"name", "a"}, {"folder", false}, {"mtime", 99.0}, {"size", 5.0}}, true, "", "", 0, 99, 5},
        {{{"id", 1}}, false, "", "", 0, 0, 0},
        {{{"name", ".."}}, true, "", "", 1, -1, 0},  // as the service names it: the drive leaves it out
        {{{"name", "a/b"}, {"folder", false}}, true, "", "", 0, 0, 0},
        {json::array(), false, "", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto o = QuillstoreConnection::ro_from_json(c.file);
        // Has to end the test on a mismatch, as the checks below dereference the result.
        ASSERT_EQ(o.has_value(), c.valid) << c.file.dump();
        if (!o) continue;
        EXPECT_EQ(o->id, c.id) << c.file.dump();
        EXPECT_EQ(o->parent_id, c.parent_id) << c.file.dump();
        EXPECT_EQ(o->isdir, c.isdir) << c.file.dump();
        EXPECT_EQ(o->size, c.size) << c.file.dump();
        EXPECT_EQ(o->permissions, 0755);
        if (c.mtime >= 0) {
            EXPECT_EQ(o->mtime, c.mtime) << c.file.dump();
        } else {
            // The conversion reads the clock itself, so a few seconds of difference are allowed.
            EXPECT_LE(std::abs(o->mtime - now_seconds()), 5) << c.file.dump();
        }
    }
}

// The fake lists items in the order they were added, which is what separates the two folders: in
// "/one" the document comes before its lock file and becomes read-only, in "/two" it comes after
// and stays writable. The lock file itself is read-only in both.
TEST_F(QuillstoreTest, LockFilesMakeTheDocumentListedBeforeThemReadOnly) {
    fake_.add_folder("/one");
    fake_.add_file("/one/report.docx", "r");
    fake_.add_file("/one/~$report.docx", "l");
    fake_.add_file("/one/other.docx", "o");
    fake_.add_folder("/two");
    fake_.add_file("/two/~$report.docx", "l");
    fake_.add_file("/two/report.docx", "r");
    struct Case {
        std::string folder;
        int32_t document, lock;
    };
    for (const Case& c : {Case{"/one", 0555, 0555}, Case{"/two", 0755, 0555}}) {
        auto entries = list_ok(c.folder);
        // Both pointers are dereferenced below, so a missing entry must stop the test here.
        ASSERT_TRUE(find_entry(entries, "report.docx") && find_entry(entries, "~$report.docx")) << c.folder;
        EXPECT_EQ(find_entry(entries, "report.docx")->permissions, c.document) << c.folder;
        EXPECT_EQ(find_entry(entries, "~$report.docx")->permissions, c.lock) << c.folder;
    }
    // A lock file affects the document it is named after and not its neighbours.
    EXPECT_EQ(find_entry(list_ok("/one"), "other.docx")->permissions, 0755);
    // An operation the service names does not make a listed item a pending change of the drive.
    fake_.failures.add({.path_part = "/api/v2/files",
                        .status = 200,
                        .body = R"({"contents":[{"name":"a","folder":false,"operation":"write"}]})"});
    EXPECT_EQ(list_ok("/one").at(0).operation, "");
    const auto sent = fake_.log.to("/api/v2/files/one");
    ASSERT_FALSE(sent.empty());
    // Listings use the path directly below files, with the verb in the query and the access token
    // in the header.
    EXPECT_EQ(sent.back().param("verb"), "ls");
    EXPECT_EQ(sent.back().header("Authorization").rfind("Bearer ", 0), 0u);
}

// A folder's one reply is handed over in pages; the lock file on the last page still locks the document on
// the first, and an item that is not well formed anywhere fails the listing before any page is handed over.
TEST_F(QuillstoreTest, LargeListingComesInPagesAndFailsWhole) {
    // Makes 2500 items: the document, 2498 plain files, and a last one whose name the caller
    // chooses. A string gives a valid item, a number gives one that is not well formed.
    auto body = [](const json& last) {
        json contents = json::array({{{"name", "report.docx"}, {"folder", false}}});
        for (int i = 1; i < 2499; ++i)
            contents.push_back({{"name", "f" + std::to_string(i)}, {"folder", false}});
        contents.push_back({{"name", last}, {"folder", false}});
        return json{{"contents", contents}}.dump();
    };
    fake_.failures.add({.path_part = "/api/v2/files", .status = 200, .body = body("~$report.docx")});
    std::vector<size_t> pages;
    std::vector<RepoObject> entries;
    auto sink = [&](std::vector<RepoObject>& page) {
        pages.push_back(page.size());
        for (auto& e : page) entries.push_back(std::move(e));
        return true;
    };
    ASSERT_TRUE(conn_->listdir_pages("", "", sink).ok());
    // 2500 items in pages of at most 1000 leave 500 for the last.
    EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
    ASSERT_EQ(entries.size(), 2500u);
    // The first page can carry this permission only if the drive has seen the lock file, item
    // 2500, before handing that page over.
    EXPECT_EQ(entries.front().permissions, 0555);
    EXPECT_EQ(entries.back().permissions, 0555);
    EXPECT_EQ(entries[1].permissions, 0755);

    pages.clear();
    fake_.failures.add({.path_part = "/api/v2/files", .status = 200, .body = body(42)});
    // The name 42 is a number, so the last item is bad. The 2499 good ones before it must not
    // reach the sink, hence the check that no page came.
    EXPECT_EQ(conn_->listdir_pages("", "", sink).code, ConnectionResult::FAILED);
    EXPECT_TRUE(pages.empty());
}

// A one-reply listing far larger than any answer the transport holds is kept on disk as it comes and read
// from there an item at a time: every entry arrives with its name and size. A reply cut short, one nested
// deeper than any service's, or one past the listing's bytes fails with a message, and hands over nothing.
TEST_F(QuillstoreTest, AOneReplyListingIsReadFromDiskItemByItem) {
    // Three full pages of 1000, so a page boundary that lost or repeated an item would show in the
    // checks by index.
    constexpr int kItems = 3000;
    std::string whole = R"({"contents":[)";
    for (int i = 0; i < kItems; ++i)
        whole += (i ? "," : "") + json{{"name", "file-" + std::to_string(i) + ".dat"},
                                       {"folder", false},
                                       {"id", 100 + i},
                                       {"parent_id", 7},
                                       {"size", i * 7},
                                       {"mtime", 1704164645}}
                                      .dump();
    whole += R"(],"next":null})";
    // Lowered so that a reply of moderate size is already too large to hold in memory; the
    // assertion below keeps the reply above 16 times the limit should the item's fields ever
    // change.
    conn_->max_body_bytes = 16 * 1024;  // the reply is some 280 KB: it cannot be held as an answer
    ASSERT_GT(whole.size(), 16 * conn_->max_body_bytes);
    ListingLimits small_bytes;
    // Half the reply's size, so the same body that is listed in the first case goes over the limit
    // in the last.
    small_bytes.bytes = whole.size() / 2;
    struct Case {
        const char* what;
        std::string body;
        std::optional<ListingLimits> limits;
        std::string error;  // "" : listed
    };
    // The cut and the nested replies both begin with well-formed items, so a reader that handed
    // items over as it met them would fail the check for no pages. The nested one opens 300 arrays
    // against a limit of 256 levels.
    const Case cases[] = {
        {"whole", whole, std::nullopt, ""},
        {"cut short", whole.substr(0, whole.size() / 2), std::nullopt,
         "the reply is not JSON: {\"contents\":["},
        {"nested too deep",
         R"({"contents":[{"name":"a","folder":false},{"name":"b","x":)" + std::string(300, '[') +
             std::string(300, ']') + "}]}",
         std::nullopt, "nested deeper than 256 levels"},
        {"past the listing's bytes", whole, small_bytes, "is larger than"},
    };
    for (const Case& c : cases) {
        // The account has no "/big" folder; the planned reply stands in for it.
        fake_.failures.add({.path_part = "/api/v2/files", .status = 200, .body = c.body});
        // Lives until the end of the iteration, so it covers the call below and its limits are
        // gone before the next case.
        std::optional<ListingScope> scope;
        if (c.limits) scope.emplace("/big", *c.limits);
        std::vector<size_t> pages;
        std::vector<RepoObject> entries;
        const ConnectionResult r = conn_->listdir_pages("/big", "", [&](std::vector<RepoObject>& page) {
            pages.push_back(page.size());
            for (auto& e : page) entries.push_back(std::move(e));
            return true;
        });
        if (!c.error.empty()) {
            EXPECT_EQ(r.code, ConnectionResult::FAILED) << c.what;
            EXPECT_NE(r.describe().find(c.error), std::string::npos) << c.what << ": " << r.describe();
            EXPECT_TRUE(pages.empty()) << c.what;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.describe();
        // Page sizes are checked before the entries, so a wrong split is told apart from wrong
        // contents.
        EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 1000}));
        ASSERT_EQ(entries.size(), size_t{kItems});
        // Each field follows from the index, so a swapped or repeated item is noticed: entry 2
        // must be "file-2.dat" with size 14 and id "102".
        for (int i = 0; i < kItems; ++i) {
            EXPECT_EQ(entries[i].name, "file-" + std::to_string(i) + ".dat");
            EXPECT_EQ(entries[i].size, i * 7);
            EXPECT_EQ(entries[i].id, std::to_string(100 + i));
            EXPECT_EQ(entries[i].isdir, 0);
        }
    }
    // A failure's answer is still read as one, for its message.
    fake_.failures.add(
        {.path_part = "/api/v2/files", .status = 404, .body = R"({"error":"no such folder"})"});
    // The service's own message has to come through in the result's text, although a successful
    // listing is not held as an answer.
    const ConnectionResult missing = conn_->listdir_pages("/big", "", [](auto&) { return true; });
    EXPECT_EQ(missing.code, ConnectionResult::NOT_FOUND) << missing.describe();
    EXPECT_NE(missing.describe().find("no such folder"), std::string::npos) << missing.describe();
}

// The fake holds four records in this order: a.txt, b.txt, "c:d", c.txt. With three to a page the
// first reply lists "c:d", b.txt, a.txt, and the drive has to turn that round so changes are
// applied in the order they happened.
TEST_F(QuillstoreTest, ActivityFeedPagesOldestFirst) {
    fake_.add_file("/a.txt", "a");
    fake_.add_file("/b.txt", "b");
    fake_.add_activity({{"File", {{"name", "c:d"}, {"folder", false}, {"id", 9}}}, {"Operation", "create"}});
    fake_.add_file("/c.txt", "c");
    fake_.activity_page = 3;

    std::vector<RepoObject> out;
    // An empty cursor means a first call, which the drive sends as "0".
    std::string cursor;
    ASSERT_TRUE(conn_->listdirfull(out, cursor).ok());
    EXPECT_EQ(fake_.log.to("/api/v2/activity").back().param("activityCursor"), "0");
    // The cursor counts the record that was left out too. If it counted only the two returned, the
    // next call would read "c:d" again.
    EXPECT_EQ(cursor, "3");
    ASSERT_EQ(out.size(), 2u) << "the record named with ':' is left out";
    EXPECT_EQ(out[0].name, "a.txt");
    EXPECT_EQ(out[1].name, "b.txt");
    EXPECT_EQ(out[0].operation, "") << "a first call clears the pending operations";

    out.clear();
    ASSERT_TRUE(conn_->listdirfull(out, cursor).ok());
    EXPECT_EQ(fake_.log.to("/api/v2/activity").back().param("activityCursor"), "3");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "c.txt");
    // With a cursor from an earlier call the operation is kept, unlike on the first call.
    EXPECT_EQ(out[0].operation, "create");
    EXPECT_EQ(cursor, "4");

    // A failed call keeps the cursor; a reply that is not the feed fails without throwing.
    fake_.failures.add({.path_part = "/api/v2/activity", .status = 503});
    EXPECT_EQ(conn_->listdirfull(out, cursor).code, ConnectionResult::SERVER_ERROR);
    EXPECT_EQ(cursor, "4");
    // Valid JSON with status 200, but without "activityCursor": accepting it would leave the drive
    // with no place to continue from.
    fake_.failures.add({.path_part = "/api/v2/activity", .status = 200, .body = "{\"contents\":[]}"});
    EXPECT_EQ(conn_->listdirfull(out, cursor).code, ConnectionResult::FAILED);
    // Still the position after c.txt, so a later call can repeat the step without losing a record.
    EXPECT_EQ(cursor, "4");
}

TEST_F(QuillstoreTest, FolderCreationIsASuccessWithTheFolder) {
    ConnectionResult r = conn_->mkdir("Docs", "", 1'700'000'000);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.object.name, "Docs");
    EXPECT_EQ(r.object.isdir, 1);
    // The id must be the one the service gave, which shows that the result was read from the
    // reply.
    EXPECT_EQ(r.object.id, std::to_string(fake_.at("/Docs")->id));
    EXPECT_EQ(fake_.at("/Docs")->mtime, 1'700'000'000);
    const auto sent = fake_.log.to("/api/v2/mkdir_batch").back();
    // Compared as parsed JSON, so the order of the keys does not matter. The empty parent is sent
    // as "/", and the time as a string.
    EXPECT_EQ(json::parse(sent.body),
              json::parse(R"([{"modified_at":"1700000000","name":"Docs","parent_id":"/"}])"));
    ASSERT_TRUE(conn_->mkdir("Inner", "/Docs", 0).ok());
    EXPECT_TRUE(fake_.at("/Docs/Inner"));

    struct Case {
        std::string name, parent;
        int32_t code;
    };
    fake_.add_file("/file", "f");
    // A folder and a file of the same name both count as a conflict, and a missing parent is told
    // apart from either.
    for (const Case& c :
         {Case{"Docs", "", ConnectionResult::CONFLICT}, Case{"file", "", ConnectionResult::CONFLICT},
          Case{"x", "/missing", ConnectionResult::NOT_FOUND}}) {
        EXPECT_EQ(conn_->mkdir(c.name, c.parent, 0).code, c.code) << c.name;
    }
    // A reply that names another folder, or none, is no success.
    for (const std::string body : {"[]", "{\"x\":1}", "[{\"name\":\"other\",\"folder\":true}]", "not json"}) {
        fake_.failures.add({.path_part = "/api/v2/mkdir_batch", .status = 200, .body = body});
        EXPECT_EQ(conn_->mkdir("New", "", 0).code, ConnectionResult::FAILED) << body;
    }
}

TEST_F(QuillstoreTest, TheBasePathAppliesToEveryRequest) {
    fake_.add_folder("/Base");
    // The same name exists inside and outside the base folder with different content, so a request
    // that lost the base path would read or delete the wrong file and be noticed.
    fake_.add_file("/x.txt", "outside");
    fake_.add_file("/Base/x.txt", "inside");
    auto based = fake_quillstore_drive(fake_, {{"remotePath", "Base"}});

    auto top = list_ok("", based.get());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, "x.txt");
    // "" and "/" both mean the base folder, not the account's root.
    EXPECT_EQ(list_ok("/", based.get()).size(), 1u);
    std::string got;
    // "inside" is six bytes long, the whole file; the file outside has seven.
    ASSERT_TRUE(read_range(*based, "/x.txt", 0, 6, 6, got).ok());
    based->close("/x.txt");
    EXPECT_EQ(got, "inside");
    ASSERT_TRUE(based->mkdir("Sub", "", 0).ok());
    ASSERT_TRUE(put_file(*based, "/Sub/new.txt", "new").ok());
    // A move carries two paths, the target in the address and the source in "srcpath", and both
    // need the base. The last check of this test reads the source from the log.
    ASSERT_TRUE(based->rename("/Sub/new.txt", "", "", "/moved.txt", "", false).ok());
    ASSERT_TRUE(based->remove("/x.txt", "", false).ok());

    EXPECT_TRUE(fake_.at("/Base/Sub"));
    EXPECT_EQ(fake_.content("/Base/moved.txt"), "new");
    EXPECT_FALSE(fake_.at("/Base/x.txt"));
    EXPECT_EQ(fake_.content("/x.txt"), "outside") << "the deletion reached an item outside the base path";
    // The folder and the moved file must not turn up at the account's root either.
    EXPECT_FALSE(fake_.at("/Sub"));
    EXPECT_FALSE(fake_.at("/moved.txt"));
    EXPECT_EQ(fake_.log.to("/api/v2/files/Base/moved.txt").back().param("srcpath"), "/Base/Sub/new.txt");
}

// Where a file is stored follows from the request's path, not from the file name in the form. In
// the third case the stored name keeps its quotes, while the form's filename has each as %22,
// since a bare quote would end the quoted value. A name without an extension is sent as
// application/octet-stream.
TEST_F(QuillstoreTest, UploadsAreFormDataWithTheFileAndItsTimes) {
    fake_.add_folder("/Docs");
    struct Case {
        std::string path, stored, filename, type;
    };
    const std::vector<Case> cases = {
        {"/Docs/notes.txt", "/Docs/notes.txt", "notes.txt", "text/plain"},
        {"/Docs//README", "/Docs/README", "README", "application/octet-stream"},
        {"/Docs/say \"hi\".txt", "/Docs/say \"hi\".txt", "say %22hi%22.txt", "text/plain"},
    };
    for (const Case& c : cases) {
        // The bytes differ from case to case, so content left from an earlier upload cannot pass
        // for the current one.
        TestContent content("bytes of " + c.filename);
        content.file->set_mtime(1'600'000'000);
        // Set here so that the zero checked after the call can only come from the upload itself.
        content.file->set_uploading(1);
        std::atomic<bool> cancel{false};
        ConnectionResult r = conn_->upload(c.path, "", "", content.file, &cancel);
        ASSERT_TRUE(r.ok()) << c.path << ": " << r.describe();
        EXPECT_EQ(content.file->uploading(), 0);
        EXPECT_EQ(r.object.isdir, 0);
        EXPECT_EQ(r.object.size, static_cast<int64_t>(("bytes of " + c.filename).size()));
        EXPECT_EQ(fake_.content(c.stored), "bytes of " + c.filename) << c.path;
        EXPECT_EQ(fake_.at(c.stored)->mtime, 1'600'000'000);
        const auto up = fake_.uploads().back();
        EXPECT_EQ(up.path, c.stored);
        EXPECT_EQ(up.filename, c.filename);
        EXPECT_EQ(up.content_type, c.type);
        // Compared as text, so the order of the keys counts here. Both times come from the file's
        // mtime.
        EXPECT_EQ(up.attributes, R"({"created_at":"1600000000","modified_at":"1600000000"})");
        const auto sent = fake_.log.all().back();
        EXPECT_EQ(sent.header("Content-Type"),
                  std::string("multipart/form-data; boundary=\"") + QuillstoreConnection::kBoundary + "\"");
        // The body is sent in chunks, with no length announced beforehand.
        EXPECT_EQ(sent.header("Transfer-Encoding"), "chunked");
    }
    // The two pieces go before and after the file's bytes. The line break that opens the tail
    // belongs to the boundary and not to the file; without it the parser would not find the end of
    // the content.
    auto [head, tail] = QuillstoreConnection::form_data("a.pdf", 5);
    EXPECT_EQ(head, std::string("--") + QuillstoreConnection::kBoundary +
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n"
                        "Content-Type: application/pdf\r\n\r\n");
    EXPECT_EQ(tail, std::string("\r\n--") + QuillstoreConnection::kBoundary +
                        "\r\nContent-Disposition: form-data; name=\"attributes\"\r\n\r\n"
                        "{\"created_at\":\"5\",\"modified_at\":\"5\"}\r\n--" +
                        QuillstoreConnection::kBoundary + "--\r\n");

    // A failure is its status's result, and the upload flag is cleared all the same.
    TestContent content("x");
    content.file->set_uploading(1);
    std::atomic<bool> cancel{false};
    // The parent folder does not exist, so the fake answers 404. The flag must be cleared on this
    // path too, or the file would go on counting as being uploaded.
    EXPECT_EQ(conn_->upload("/missing/a.txt", "", "", content.file, &cancel).code,
              ConnectionResult::NOT_FOUND);
    EXPECT_EQ(content.file->uploading(), 0);
}

// One item whose name cannot be a file name here hides nothing else: the drive lists the rest of the folder
// and says which item it left out.
TEST_F(QuillstoreTest, AnItemWithAnUnusableNameIsLeftOutAndTheRestListed) {
    const std::string body = R"({"contents":[{"name":"good.txt","folder":false,"size":1},)"
                             R"({"name":"..","folder":true},{"name":"a/b","folder":false},)"
                             R"({"name":"n\u0000ul","folder":false},{"name":"sub","folder":true}]})";
    // Run for the root and for a subfolder, as the two differ in the path they request.
    for (const std::string folder : {"", "/sub"}) {
        fake_.failures.add({.path_part = "/api/v2/files", .status = 200, .body = body});
        std::vector<RepoObject> out;
        testing::internal::CaptureStdout();
        // Goes through list_entries(), which drops unusable names; the item conversion itself
        // accepts ".." and "a/b" as the service names them.
        ConnectionResult r = conn_->list_entries(folder, "", out);
        // Taken before the first assertion, so a failing one cannot leave the output captured.
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.ok()) << folder << ": " << r.describe();
        std::vector<std::string> names;
        for (const auto& e : out) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"good.txt", "sub"})) << folder;
        for (const char* left : {"'..'", "'a/b'", "'n\\0ul'"})
            EXPECT_NE(log.find(left), std::string::npos) << log;
    }
}

TEST_F(QuillstoreTest, FailuresAreResultsAndTheQuotaIsFixed) {
    struct Case {
        int status;
        std::string body;
        int32_t code;
    };
    // The first three are mapped by status. The other three arrive as 200 and are refused for
    // their content: text that is not JSON, an item without a name, and "contents" that is no
    // array.
    const std::vector<Case> cases = {{404, "{\"error\":\"no\"}", ConnectionResult::NOT_FOUND},
                                     {403, "{}", ConnectionResult::FORBIDDEN},
                                     {503, "{}", ConnectionResult::SERVER_ERROR},
                                     {200, "<html>", ConnectionResult::FAILED},
                                     {200, "{\"contents\":[{\"folder\":true}]}", ConnectionResult::FAILED},
                                     {200, "{\"contents\":7}", ConnectionResult::FAILED}};
    fake_.add_file("/kept.txt", "k");
    for (const Case& c : cases) {
        fake_.failures.add({.path_part = "/api/v2/files", .status = c.status, .body = c.body});
        std::vector<RepoObject> out;
        EXPECT_EQ(conn_->listdir("", "", out).code, c.code) << c.body;
        // The list must stay empty, as a caller could otherwise take part of a folder for all of
        // it.
        EXPECT_TRUE(out.empty()) << "a failed listing hands out nothing";
    }
    fake_.failures.add({.path_part = "/api/v2/files", .status = 200, .body = "{}"});
    // The file exists and the target is free, so the move would succeed on the fake; it fails only
    // because the planned reply names no item.
    EXPECT_EQ(conn_->rename("/kept.txt", "", "", "/b.txt", "", false).code, ConnectionResult::FAILED);
    // 10 times 2 to the 40th is 10,995,116,277,760 bytes. The LL suffix is needed, as the shift
    // does not fit a 32-bit int. Both numbers of the quota have this value, whatever the account
    // holds.
    const int64_t ten_tib = 10LL << 40;
    EXPECT_EQ(conn_->quota(), std::make_pair(ten_tib, ten_tib));
}

}  // namespace
}  // namespace orvo::test
