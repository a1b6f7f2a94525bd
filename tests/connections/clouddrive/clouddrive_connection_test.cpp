// CloudDriveConnection against the fake Amazon Cloud Drive: the endpoint lookup and the root node (each
// asked once), node conversion and times in UTC under a local zone with daylight saving, paged listings
// (ended by the count, a failed middle page, a repeating token), folder creation, uploads (new and
// replacing, empty and not, conflicts), renames and moves, the trash and the quota.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "connections/clouddrive/fake_clouddrive.h"
#include "connections/conformance_suite.h"
#include "connections/http/multipart_form.h"

// Nodes and rules are described by the fields a case names.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {
namespace {

using json = nlohmann::json;

// Runs a real CloudDriveConnection against an in-memory fake server. Each test gets a new fake and
// a new connection, so nodes, request log and planned failures start out empty. A test puts nodes
// into fake_, calls conn_, and then checks both the result handed back and the requests the fake
// logged. Many cases build on requests made earlier in the same test, so their order matters.
class CloudDriveTest : public ::testing::Test {
  protected:
    // start() has to come before the connection is used: it also installs the route that leads the
    // two Amazon host names to the fake's port.
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env_);
        fake_ = std::make_unique<FakeCloudDrive>(env_);
        fake_->start();
        conn_ = fake_clouddrive_drive(*fake_);
    }
    // Transfers are waited for while the server still answers. The routing is global, so it is
    // cleared for the tests that follow. fake_ is null when SetUp ended before creating it.
    void TearDown() override {
        EXPECT_TRUE(wait_for_transfers());
        if (fake_) fake_->stop();
        set_http_test_routing({});
    }
    // An empty id lists the drive's root. Google Test's ASSERT macros need a void function, so a
    // failure is only recorded here and the caller still gets whatever out holds.
    std::vector<RepoObject> list_ok(const std::string& id) {
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->listdir("", id, out);
        EXPECT_TRUE(r.ok()) << id << ": " << r.describe();
        return out;
    }

    // Members are destroyed from the bottom up: the connection goes before the fake it talks to.
    ServersEnv env_;
    std::unique_ptr<FakeCloudDrive> fake_;
    std::unique_ptr<CloudDriveConnection> conn_;
};

// Sets a time zone for the test's span and restores the one before.
class ZoneForTest {
  public:
    // The old value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned. tzset makes the C library take up the new zone.
    explicit ZoneForTest(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // A TZ that was unset must be unset again: an empty TZ is a setting of its own and not the
    // system's default zone.
    ~ZoneForTest() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore the zone a second time, perhaps in the middle of another test's span.
    ZoneForTest(const ZoneForTest&) = delete;
    ZoneForTest& operator=(const ZoneForTest&) = delete;

  private:
    // Empty when TZ was not set at all.
    std::optional<std::string> old_;
};

// The zone is one hour ahead of UTC in January and two in July. Reading the text as local time
// would put the July case 7200 seconds off and the January case 3600, so both dates are needed to
// catch a wrong or fixed offset.
TEST(CloudDriveNode, ConversionInUtcWhateverTheLocalZone) {
    // Central Europe, with daylight saving from the last Sunday of March to the last Sunday of October.
    ZoneForTest zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The time a file had on the uploading side, in seconds since 1970, kept under the
    // connection's own property key.
    const json ours = {{"Corvimount-AFT50G4HZTBC4", {{"clientModifiedDate", 1'600'000'000}}}};
    // mtime, size and isdir are compared only when valid is true; rejected nodes carry zeros as
    // filler.
    struct Case {
        json node;
        bool valid;
        int32_t mtime;
        int64_t size;
        int32_t isdir;
    };
    // Has no modifiedDate on purpose, so that each case built from it names its own.
    const json file = {
        {"id", "n1"}, {"name", "a.txt"}, {"kind", "FILE"}, {"contentProperties", {{"size", 7}}}};
    // base is taken by value, so file stays as it is. update replaces whole top-level keys: the
    // case with size "big" swaps the entire contentProperties object.
    auto with = [&](json base, const json& extra) {
        base.update(extra);
        return base;
    };
    // An own time that is not a number ("soon") falls back to modifiedDate, while an unreadable
    // modifiedDate without an own time, a size that is not a number or a missing id rejects the
    // node.
    const std::vector<Case> cases = {
        {with(file, {{"modifiedDate", "2024-07-01T12:00:00.000Z"}}), true,
         static_cast<int32_t>(utc_seconds(2024, 7, 1, 12, 0, 0)), 7, 0},
        {with(file, {{"modifiedDate", "2024-01-15T08:30:00Z"}}), true,
         static_cast<int32_t>(utc_seconds(2024, 1, 15, 8, 30, 0)), 7, 0},
        // The file's own time wins, given as a number (as uploads store it) or as text; the size stays.
        {with(file, {{"modifiedDate", "2024-07-01T12:00:00Z"}, {"properties", ours}}), true, 1'600'000'000, 7,
         0},
        {with(file, {{"modifiedDate", "2024-07-01T12:00:00Z"},
                     {"properties", {{"Corvimount-AFT50G4HZTBC4", {{"clientModifiedDate", "1500000000"}}}}}}),
         true, 1'500'000'000, 7, 0},
        {with(file, {{"modifiedDate", "2024-07-01T12:00:00Z"},
                     {"properties", {{"Corvimount-AFT50G4HZTBC4", {{"clientModifiedDate", "soon"}}}}}}),
         true, static_cast<int32_t>(utc_seconds(2024, 7, 1, 12, 0, 0)), 7, 0},
        {{{"id", "d"}, {"name", "Docs"}, {"kind", "FOLDER"}, {"modifiedDate", "2024-07-01T12:00:00Z"}},
         true,
         static_cast<int32_t>(utc_seconds(2024, 7, 1, 12, 0, 0)),
         0,
         1},
        {with(file, {{"modifiedDate", "yesterday"}}), false, 0, 0, 0},
        // A name that cannot be a file name here is kept as given: the drive's listing leaves it out.
        {with(file, {{"modifiedDate", "2024-07-01T12:00:00Z"}, {"name", "a/b"}}), true,
         static_cast<int32_t>(utc_seconds(2024, 7, 1, 12, 0, 0)), 7, 0},
        {with(file, {{"modifiedDate", "2024-07-01T12:00:00Z"}, {"contentProperties", {{"size", "big"}}}}),
         false, 0, 0, 0},
        {{{"name", "x"}, {"kind", "FILE"}, {"modifiedDate", "2024-07-01T12:00:00Z"}}, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto o = CloudDriveConnection::ro_from_json(c.node);
        ASSERT_EQ(o.has_value(), c.valid) << c.node.dump();
        if (!o) continue;
        EXPECT_EQ(o->mtime, c.mtime) << c.node.dump();
        EXPECT_EQ(o->size, c.size) << c.node.dump();
        EXPECT_EQ(o->isdir, c.isdir) << c.node.dump();
        // The service's nodes carry no permissions; files and folders alike get this fixed value.
        EXPECT_EQ(o->permissions, 0755);
    }
}

// Counts requests in the fake's log to show what the connection remembers: failed lookups are not
// kept, successful ones are.
TEST_F(CloudDriveTest, EndpointAndRootAreAskedOnce) {
    fake_->add_file("a.txt", FakeCloudDrive::kRootId, "a");
    // While the lookup fails nothing else is asked, and every call asks again.
    fake_->failures.add({.path_part = "/account/endpoint", .status = 503, .times = 1000});
    // The rule's 1000 answers outlast all tries made here, so the lookup keeps failing until the
    // plan is cleared.
    conn_->ensure_authorization();
    EXPECT_EQ(conn_->metadata_url(), "");
    std::vector<RepoObject> out;
    // Without an endpoint there is no address to send a listing to, so the caller sees a transport
    // error and not the lookup's 503.
    EXPECT_EQ(conn_->listdir("", "", out).code, ConnectionResult::TRANSPORT_ERROR);
    // At least one lookup comes from ensure_authorization and one from listdir. Retries may add
    // more, so the exact number is kept as the base for the later check.
    const size_t asked = fake_->log.to("/account/endpoint").size();
    EXPECT_GE(asked, 2u);
    EXPECT_EQ(fake_->log.count("/drive/v1/nodes"), 0u);
    fake_->failures.clear();
    // The first listing after the failures looks up the endpoint and the root; the second must
    // reuse both.
    EXPECT_EQ(list_ok("").size(), 1u);
    EXPECT_EQ(list_ok("").size(), 1u);
    EXPECT_EQ(conn_->root_id(), FakeCloudDrive::kRootId);
    (void)conn_->quota();
    EXPECT_EQ(fake_->log.to("/account/endpoint").size(), asked + 1) << "a known endpoint is not asked again";
    // Listings go to the longer children path of the root node, so this counts the root query
    // alone.
    EXPECT_EQ(fake_->log.to("/drive/v1/nodes").size(), 1u) << "the root is asked for once";
    EXPECT_EQ(fake_->log.to("/drive/v1/nodes").back().param("filters"), "isRoot:true");
    EXPECT_EQ(conn_->metadata_url(), fake_->base() + "/drive/v1/");
    EXPECT_EQ(conn_->content_url(), fake_->base() + "/cdproxy/");

    // A drive rooted at a folder lists that folder.
    const std::string docs = fake_->add_folder("Docs");
    fake_->add_file("inside.txt", docs, "i");
    // A second connection with a state of its own: it has to resolve the path "/Docs" to a node
    // id, which then stands in for the account's root.
    auto rooted = fake_clouddrive_drive(*fake_, {{"remotePath", "/Docs"}});
    rooted->set_root("/Docs");
    rooted->ensure_authorization();
    EXPECT_EQ(rooted->root_id(), docs);
    out.clear();
    ASSERT_TRUE(rooted->listdir("", "", out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, "inside.txt");
}

// Covers the ways a paged listing can end: by its count, by an error on some page, or by the limit
// on pages.
TEST_F(CloudDriveTest, ListingsFollowPagesAndFailWhole) {
    const std::string big = fake_->add_folder("big");
    for (int i = 0; i < 45; ++i) fake_->add_file("f" + std::to_string(i), big, "x");
    // 45 files come as pages of 20, 20 and 5, asked for with no token, "page-20" and "page-40".
    fake_->page_size = 20;
    fake_->token_on_last_page = true;  // only the count ends the listing
    EXPECT_EQ(list_ok(big).size(), 45u);
    auto pages = fake_->log.to("/nodes/" + big + "/children");
    // The third page still names "page-45" as the next token. A fourth request would mean the
    // connection followed it although the count of 45 was reached.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].param("startToken"), "");
    EXPECT_EQ(pages[1].param("startToken"), "page-20");
    EXPECT_EQ(pages[2].param("startToken"), "page-40");

    struct Case {
        const char* what;
        FailRule rule;
        int32_t code;
    };
    // skip = 1 lets the first page through, so the error strikes when 20 entries are already read;
    // three failures use up the connection's tries. The bodies with count 99 and no data keep the
    // count from ending the listing, so only the token can decide.
    const std::vector<Case> cases = {
        {"a failed middle page",
         {.path_part = "/children", .status = 503, .skip = 1, .times = 3},
         ConnectionResult::SERVER_ERROR},
        {"a missing folder",
         {.path_part = "/children", .status = 404, .times = 1},
         ConnectionResult::NOT_FOUND},
        {"a repeating token",
         {.path_part = "/children",
          .status = 200,
          .body = R"({"count":99,"data":[],"nextToken":"again"})",
          .times = 3},
         ConnectionResult::FAILED},
        {"a node that is not well formed",
         {.path_part = "/children", .status = 200, .body = R"({"count":1,"data":[{"name":"x"}]})"},
         ConnectionResult::FAILED},
        {"a token that is not text",
         {.path_part = "/children", .status = 200, .body = R"({"count":99,"data":[],"nextToken":5})"},
         ConnectionResult::FAILED},
        {"a page that is not JSON",
         {.path_part = "/children", .status = 200, .body = "<html>"},
         ConnectionResult::FAILED},
    };
    for (const Case& c : cases) {
        // Drops what is left of the previous rule, which may not have been used up.
        fake_->failures.clear();
        fake_->failures.add(c.rule);
        std::vector<RepoObject> out;
        ConnectionResult r = conn_->listdir("", big, out);
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.describe();
        // A partial list would look like a folder from which files have vanished, so entries of
        // the good pages must not be handed out either.
        EXPECT_TRUE(out.empty()) << c.what << ": a failed listing hands out nothing";
    }

    // Pages that never end (each with a new token) fail the listing once the bound is passed.
    fake_->failures.clear();
    // No count and a new token each time defeat both the count and the repeated-token check,
    // leaving max_pages as the only stop.
    fake_->endless_pages = true;
    conn_->max_pages = 50;
    // The log still holds the requests of the cases above, so only the difference counts.
    const size_t asked = fake_->log.to("/nodes/" + big + "/children").size();
    std::vector<RepoObject> out;
    EXPECT_EQ(conn_->listdir("", big, out).code, ConnectionResult::FAILED);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(fake_->log.to("/nodes/" + big + "/children").size(), asked + 51) << "the 51st page ends it";
}

// The steps share one account: the folder made first is the target of a move and is trashed at the
// end.
TEST_F(CloudDriveTest, FoldersRenamesMovesAndTheTrash) {
    // An empty parent id means the drive's root, which is why the request below names root-node-0.
    // 1'700'000'000 is 2023-11-14 22:13:20 UTC.
    ConnectionResult made = conn_->mkdir("Docs", "", 1'700'000'000);
    ASSERT_TRUE(made.ok()) << made.describe();
    EXPECT_EQ(made.object.isdir, 1);
    EXPECT_EQ(made.object.mtime, 1'700'000'000);
    const auto sent = fake_->log.to("/drive/v1/nodes").back();
    // Both sides are parsed, so key order and spacing do not matter.
    EXPECT_EQ(json::parse(sent.body),
              json::parse(R"({"kind":"FOLDER","modifiedDate":"2023-11-14T22:13:20.00Z",
                                                       "name":"Docs","parents":["root-node-0"]})"));
    // The fake refuses a second live node of the same name with 409, and an unknown parent with
    // 404.
    EXPECT_EQ(conn_->mkdir("Docs", "", 0).code, ConnectionResult::CONFLICT);
    EXPECT_EQ(conn_->mkdir("x", "no-such-node", 0).code, ConnectionResult::NOT_FOUND);

    const std::string docs = made.object.id;
    const std::string file = fake_->add_file("a.txt", FakeCloudDrive::kRootId, "a");
    struct Case {
        std::string to, from_parent, to_parent;
        json body;
    };
    // The cases move one file along: a.txt becomes b.txt, then Docs/c.txt, then d.txt in the root
    // again. "parents" is expected only when the folder changes, and an empty target parent is
    // sent as the root's real id.
    const std::vector<Case> cases = {
        {"/b.txt", "", "", {{"name", "b.txt"}}},
        {"/Docs/c.txt", FakeCloudDrive::kRootId, docs, {{"name", "c.txt"}, {"parents", {docs}}}},
        {"/d.txt", docs, "", {{"name", "d.txt"}, {"parents", {FakeCloudDrive::kRootId}}}},
    };
    for (const Case& c : cases) {
        // The node is addressed by its id, so the same made-up old path serves every case.
        ConnectionResult r = conn_->rename("/old", file, c.from_parent, c.to, c.to_parent, false);
        ASSERT_TRUE(r.ok()) << c.to << ": " << r.describe();
        EXPECT_EQ(r.object.name, basename(c.to));
        const auto patch = fake_->log.to("/drive/v1/nodes/" + file).back();
        EXPECT_EQ(patch.method, "PATCH");
        EXPECT_EQ(json::parse(patch.body), c.body) << c.to;
    }

    // Gives the folder content, so that the single request below proves its children are not
    // removed one by one.
    fake_->add_file("inner.txt", docs, "i");
    const size_t before = fake_->log.all().size();
    ASSERT_TRUE(conn_->remove("/Docs", docs, true).ok());
    EXPECT_EQ(fake_->log.all().size(), before + 1) << "one request moves a folder to the trash";
    EXPECT_EQ(fake_->log.all().back().method, "PUT");
    EXPECT_EQ(fake_->log.all().back().path, "/drive/v1/trash/" + docs);
    // node() also returns trashed nodes, so the mark can be read here.
    EXPECT_TRUE(fake_->node(docs)->trashed);
    // To the service a node in the trash is gone, so a second removal finds nothing.
    EXPECT_EQ(conn_->remove("/Docs", docs, true).code, ConnectionResult::NOT_FOUND);
}

// Sends the same name three times, then checks the form's exact bytes and a refused upload.
TEST_F(CloudDriveTest, UploadsNewAndReplacingWithTheirTimeAndSize) {
    struct Case {
        std::string content;
        bool replace;
        std::string filename, type;
    };
    std::string id;
    // Expected for new and replacing uploads alike: the fake demands kind, name and parents in
    // both.
    const std::string up_metadata = R"({"kind":"FILE","name":"notes.txt","parents":["root-node-0"],
                     "properties":{"Corvimount-AFT50G4HZTBC4":{"clientModifiedDate":1600000000}}})";
    // Order matters: the first case creates the node whose id the other two replace. The last one
    // empties a file that had content.
    const std::vector<Case> cases = {
        {"first", false, "notes.txt", "text/plain"},
        {"second, longer", true, "notes.txt", "text/plain"},
        {"", true, "notes.txt", "text/plain"},
    };
    for (const Case& c : cases) {
        TestContent content(c.content);
        content.file->set_mtime(1'600'000'000);
        // Marks the file as being uploaded; upload() has to bring this back to 0.
        content.file->set_uploading(1);
        std::atomic<bool> cancel{false};
        // An id starting with "__cvtemp__" stands for a file the service does not know yet, so it
        // leads to a POST that creates a node. A real id leads to a PUT of new content, and the id
        // stays.
        ConnectionResult r =
            conn_->upload("/notes.txt", c.replace ? id : "__cvtemp__0123456789", "", content.file, &cancel);
        ASSERT_TRUE(r.ok()) << r.describe();
        EXPECT_EQ(content.file->uploading(), 0);
        if (!c.replace) id = r.object.id;
        EXPECT_EQ(r.object.id, id);
        // The upload has to be the last request: nothing may follow it, such as a separate call to
        // set the time.
        const auto sent = fake_->log.all().back();
        EXPECT_EQ(sent.method, c.replace ? "PUT" : "POST");
        EXPECT_EQ(sent.path, c.replace ? "/cdproxy/nodes/" + id + "/content" : std::string("/cdproxy/nodes"));
        EXPECT_EQ(sent.param("suppress"), "deduplication");
        EXPECT_EQ(sent.header("Content-Type"),
                  std::string("multipart/form-data; boundary=\"") + kFormBoundary + "\"");
        // With no content the whole body is known in advance, so its length is sent: the form's
        // head and tail with nothing between them. Other uploads go out chunked.
        if (c.content.empty()) {
            EXPECT_EQ(sent.header("Transfer-Encoding"), "");
            auto [head, tail] = CloudDriveConnection::form_data(json::parse(up_metadata), "notes.txt");
            EXPECT_EQ(sent.header("Content-Length"), std::to_string(head.size() + tail.size()));
        } else {
            EXPECT_EQ(sent.header("Transfer-Encoding"), "chunked");
        }
        // Taken from what the server parsed, which shows that the form can be read by an
        // independent parser.
        const auto up = fake_->uploads().back();
        EXPECT_EQ(up.filename, c.filename);
        EXPECT_EQ(up.content_type, c.type);
        EXPECT_EQ(json::parse(up.metadata), json::parse(up_metadata));
        EXPECT_EQ(fake_->node(id)->bytes, c.content);
        // Listed back: the file's own time and its size.
        auto entries = list_ok("");
        const RepoObject* e = find_entry(entries, "notes.txt");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->size, static_cast<int64_t>(c.content.size()));
        // The fake stamps each upload with the current time, so this value can only come from the
        // stored properties.
        EXPECT_EQ(e->mtime, 1'600'000'000);
    }
    // A name without an extension gets the general binary type. The line break before the closing
    // boundary belongs to the delimiter, not to the content.
    auto [head, tail] = CloudDriveConnection::form_data(json{{"kind", "FILE"}}, "a");
    const std::string B = kFormBoundary;
    EXPECT_EQ(head,
              "--" + B +
                  "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"kind\":\"FILE\"}\r\n--" +
                  B + "\r\nContent-Disposition: form-data; name=\"content\"; filename=\"a\"\r\n" +
                  "Content-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(tail, "\r\n--" + B + "--\r\n");

    // An empty id also means a new node, and the name is taken by now: the upload must report a
    // conflict and not replace the file.
    TestContent again("x");
    std::atomic<bool> cancel{false};
    EXPECT_EQ(conn_->upload("/notes.txt", "", "", again.file, &cancel).code, ConnectionResult::CONFLICT);
}

// The pair holds the available bytes first, then the total.
TEST_F(CloudDriveTest, Quota) {
    EXPECT_EQ(conn_->quota(), std::make_pair(fake_->available, fake_->quota));
    // Three failures are enough to use up the tries of one quota call.
    fake_->failures.add({.path_part = "/account/quota", .status = 500, .times = 3});
    const std::pair<int64_t, int64_t> nothing{-1, -1};  // unknown, never a full volume
    EXPECT_EQ(conn_->quota(), nothing);
}

}  // namespace
}  // namespace orvo::test
