// DropboxConnection against the fake Dropbox: the remote paths sent (base path,
// root, "//"), listings page by page and listings that fail whole (a reply
// holding "error", pages that do not end), the "~$" name rule on every path and
// name, entry conversion, downloads by id, uploads in one request and in
// sessions (and a session that fails before its commit), moves and deletions
// below a base path, the change feed and the quota.
#include <gtest/gtest.h>

#include "connections/conformance_suite.h"
#include "connections/dropbox/fake_dropbox.h"

// Failure rules name only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvo::test {
namespace {

using json = nlohmann::json;

class DropboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVO_REQUIRE_SERVERS(env_);
        fake_ = std::make_unique<FakeDropbox>(env_);
        fake_->start();
        conn_ = fake_dropbox_drive(*fake_);
    }
    // Transfers must finish while the fake still answers them, so the wait comes before the stop.
    // fake_ is null when SetUp ended before creating it. Clearing the routing last keeps later
    // tests from being sent to a stopped server.
    void TearDown() override {
        EXPECT_TRUE(wait_for_transfers());
        if (fake_) fake_->stop();
        set_http_test_routing({});
    }
    // Uploads bytes as a new file without ids. The default mtime, 1'700'000'000, is
    // 2023-11-14T22:13:20Z, the text the upload test expects in the commit. The content and the
    // cancel flag live only for this call, so the upload has to be done with them when it returns.
    ConnectionResult put(DropboxConnection& conn, const std::string& path, const std::string& bytes,
                         int64_t mtime = 1'700'000'000) {
        TestContent content(bytes);
        content.file->set_mtime(mtime);
        std::atomic<bool> cancel{false};
        return conn.upload(path, "", "", content.file, &cancel);
    }
    // Folders get a trailing slash, so one comparison covers both name and kind. Deleted entries
    // convert with isdir set and therefore show a slash too, as "old.txt/" does in the change feed
    // test.
    std::vector<std::string> names(const std::vector<RepoObject>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name + (e.isdir ? "/" : ""));
        return out;
    }

    ServersEnv env_;
    std::unique_ptr<FakeDropbox> fake_;
    // Declared after fake_, so it is destroyed first and does not outlive the server it talks to.
    std::unique_ptr<DropboxConnection> conn_;
};

TEST_F(DropboxTest, ListingsSendTheRemotePath) {
    // This one file gives every folder on its path exactly one entry: "Work" in the root, "a" in
    // /Work and "x.txt" in /Work/a. That is why each case below expects one result.
    fake_->add("/Work/a/x.txt", false, "x");
    struct Case {
        std::string base, path, sent;
    };
    // The root is sent as an empty path, not as "/". A base path gives the same result with or
    // without a leading or trailing slash: "Work", "/Work" and "/Work/" all lead to "/Work" plus
    // the path asked for.
    for (const Case& c : {Case{"", "", ""}, Case{"", "/", ""}, Case{"/Work", "/", "/Work"},
                          Case{"Work", "/a", "/Work/a"}, Case{"/Work/", "/a", "/Work/a"}}) {
        auto conn =
            fake_dropbox_drive(*fake_, c.base.empty() ? Settings{} : Settings{{"remotePath", c.base}});
        fake_->log.clear();
        std::vector<RepoObject> out;
        ConnectionResult r = conn->listdir(c.path, "ignored", out);
        EXPECT_TRUE(r.ok()) << c.base << c.path << ": " << r.describe();
        auto sent = fake_->log.to("/2/files/list_folder");
        ASSERT_EQ(sent.size(), 1u);
        // The whole body is compared, so an extra or missing field fails as well as a wrong path.
        EXPECT_EQ(json::parse(sent[0].body), (json{{"path", c.sent}, {"recursive", false}}))
            << c.base << c.path;
        EXPECT_EQ(out.size(), 1u) << c.base << c.path;
    }
}

TEST_F(DropboxTest, ListingsFollowTheirCursorAndFailWhole) {
    // With pages of 1000, 2500 files take one first request and two continuations, of 1000 and 500
    // entries.
    for (int i = 0; i < 2500; ++i) fake_->add("/big/f" + std::to_string(i), false, "1");
    fake_->page_size = 1000;
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn_->listdir("/big", "", out).ok());
    EXPECT_EQ(out.size(), 2500u);
    EXPECT_EQ(fake_->log.to("/2/files/list_folder").size(), 1u);
    EXPECT_EQ(fake_->log.to("/2/files/list_folder/continue").size(), 2u);

    struct Case {
        const char* what;
        std::function<json(const json&)> reply;
        int32_t code;
    };
    const json entry = {{".tag", "file"}, {"name", "a"}, {"id", "id:1"}, {"size", 1}};
    const std::vector<Case> cases = {
        {"a reply holding an error",
         [](const json&) {
             return json{{"error", {{".tag", "path"}}}};
         },
         ConnectionResult::FAILED},
        {"pages that never end",
         [&](const json&) {
             // Every page has a new cursor, so a check for repeated cursors cannot end this
             // listing; only the page limit can. The next case covers the repeated cursor.
             static int n = 0;
             return json{{"entries", {entry}}, {"cursor", "c" + std::to_string(++n)}, {"has_more", true}};
         },
         ConnectionResult::FAILED},
        {"a repeating cursor",
         [&](const json&) {
             return json{{"entries", {entry}}, {"cursor", "same"}, {"has_more", true}};
         },
         ConnectionResult::FAILED},
        {"has_more that is not true or false",
         [&](const json&) {
             return json{{"entries", {entry}}, {"cursor", "c"}, {"has_more", "no"}};
         },
         ConnectionResult::FAILED},
    };
    // A low limit lets the endless listing fail after a few requests.
    conn_->max_pages = 20;
    for (const Case& c : cases) {
        fake_->set_listing_override(c.reply);
        out.clear();
        ConnectionResult r = conn_->listdir("/big", "", out);
        EXPECT_EQ(r.code, c.code) << c.what << ": " << r.describe();
        // Pages that arrived before the failure must not be handed over, since a caller could take
        // a partial listing for the whole folder and treat the remaining files as gone.
        EXPECT_TRUE(out.empty()) << c.what;
    }
    // An entry whose name cannot be a file name here is left out by the drive; the rest is listed.
    fake_->set_listing_override([&](const json&) {
        json bad = entry;
        // The slash would make one entry look like a path of two parts. Unlike the broken replies
        // above, a single bad name costs only that entry and the listing succeeds.
        bad["name"] = "a/b";
        return json{{"entries", {entry, bad}}, {"cursor", "c"}, {"has_more", false}};
    });
    out.clear();
    ASSERT_TRUE(conn_->list_entries("/big", "", out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, entry["name"].get<std::string>());
    // An empty override brings back the fake's own tree, which the two error cases below need.
    fake_->set_listing_override({});
    out.clear();
    EXPECT_EQ(conn_->listdir("/missing", "", out).code, ConnectionResult::NOT_FOUND);
    // The first page of /big still succeeds and only its continuation fails, so this checks that
    // entries already received are dropped. The rule applies to five requests so that a repeated
    // request meets the error too.
    fake_->failures.add({.path_part = "/list_folder/continue", .status = 500, .times = 5});
    EXPECT_EQ(conn_->listdir("/big", "", out).code, ConnectionResult::SERVER_ERROR);
    EXPECT_TRUE(out.empty());
}

TEST_F(DropboxTest, OfficeLockNamesTravelWithATilde) {
    ASSERT_TRUE(conn_->mkdir("~$dir", "/", 0).ok());
    ASSERT_TRUE(put(*conn_, "/~$dir/~$report.docx", "lock").ok());
    // Ten bytes against a threshold of four force a session, so the name rule is also checked on
    // the path sent with a session's commit, not only on the single request above.
    conn_->session_threshold = conn_->chunk_size = 4;
    ASSERT_TRUE(put(*conn_, "/~$dir/~$big.bin", "0123456789").ok());
    EXPECT_TRUE(fake_->at("/~!dir/~!report.docx"));
    EXPECT_EQ(fake_->content("/~!dir/~!big.bin"), "0123456789");
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn_->listdir("/~$dir", "", out).ok());
    // The stored "~!" names come back as "~$", for the folder's own path as well as for its
    // entries. Without the reverse step the program would not find the files it had just written.
    EXPECT_EQ(names(out), (std::vector<std::string>{"~$big.bin", "~$report.docx"}));
    // Both the old and the new path must be translated: a missed source would not be found, and a
    // missed target would be stored under the wrong name.
    ASSERT_TRUE(conn_->rename("/~$dir/~$report.docx", "", "", "/~$dir/~$old.docx", "", false).ok());
    EXPECT_TRUE(fake_->at("/~!dir/~!old.docx"));
    ASSERT_TRUE(conn_->remove("/~$dir/~$old.docx", "", false).ok());
    EXPECT_FALSE(fake_->at("/~!dir/~!old.docx"));
}

TEST_F(DropboxTest, EntriesConvert) {
    struct Case {
        const char* what;
        json entry;
        int isdir, deleted;
        int64_t size;
        std::string id;
        int32_t mtime;
    };
    // The file case carries two times and expects the client's, 1'577'836'800 for 2020, not the
    // server's for 2021, which is used only when it stands alone. The deleted entry has no id, so
    // its path takes that place, with "~!" turned back to "~$".
    const std::vector<Case> cases = {
        {"a file",
         {{".tag", "file"},
          {"name", "a"},
          {"id", "id:1"},
          {"size", 0},
          {"client_modified", "2020-01-01T00:00:00Z"},
          {"server_modified", "2021-01-01T00:00:00Z"}},
         0,
         0,
         0,
         "id:1",
         1'577'836'800},
        {"a folder", {{".tag", "folder"}, {"name", "d"}, {"id", "id:2"}}, 1, 0, 0, "id:2", -1},
        {"server time only",
         {{".tag", "file"},
          {"name", "a"},
          {"id", "id:3"},
          {"size", 7},
          {"server_modified", "2021-01-01T00:00:00Z"}},
         0,
         0,
         7,
         "id:3",
         1'609'459'200},
        {"deleted",
         {{".tag", "deleted"}, {"name", "~!x"}, {"path_display", "/p/~!x"}},
         1,
         1,
         0,
         "/p/~$x",
         -1},
    };
    for (const Case& c : cases) {
        auto o = DropboxConnection::ro_from_json(c.entry);
        ASSERT_TRUE(o) << c.what;
        EXPECT_EQ(o->isdir, c.isdir) << c.what;
        EXPECT_EQ(o->deleted, c.deleted) << c.what;
        EXPECT_EQ(o->size, c.size) << c.what;
        EXPECT_EQ(o->id, c.id) << c.what;
        // A negative mtime in a case means that the entry holds no time and the converted value is
        // not checked.
        if (c.mtime >= 0) {
            EXPECT_EQ(o->mtime, c.mtime) << c.what;
        }
        EXPECT_EQ(o->permissions, 0755) << c.what;
    }
}

TEST_F(DropboxTest, UploadsGoInOneRequestOrInASession) {
    // The threshold belongs to the session side: 999 bytes go in one request and exactly 1000 open
    // a session. For 2400 bytes the start carries 1000, the appends at 1000 and 2000 carry 1000
    // and 400, and the finish at 2400 has no bytes left to send.
    conn_->session_threshold = conn_->chunk_size = 1000;
    struct Case {
        size_t size;
        std::vector<std::string> calls;  // the content calls, in order, with their offsets
    };
    const std::vector<Case> cases = {
        {999, {"/2/files/upload"}},
        {1000, {"/2/files/upload_session/start", "/2/files/upload_session/finish@1000"}},
        {2400,
         {"/2/files/upload_session/start", "/2/files/upload_session/append@1000",
          "/2/files/upload_session/append@2000", "/2/files/upload_session/finish@2400"}},
    };
    for (const Case& c : cases) {
        const std::string bytes = pattern(c.size, c.size);
        fake_->log.clear();
        const std::string path = "/f" + std::to_string(c.size) + ".bin";
        ConnectionResult r = put(*conn_, path, bytes);
        ASSERT_TRUE(r.ok()) << c.size << ": " << r.describe();
        EXPECT_EQ(r.object.size, static_cast<int64_t>(c.size));
        EXPECT_EQ(r.object.mtime, 1'700'000'000);
        EXPECT_TRUE(fake_->content(path) == bytes) << c.size;
        std::vector<std::string> calls;
        for (const auto& q : fake_->log.all()) {
            if (q.host != FakeDropbox::kContentHost) continue;
            // A request without the header is parsed as an empty object, because parsing an empty
            // string would throw.
            const json arg =
                json::parse(q.header("Dropbox-API-Arg").empty() ? "{}" : q.header("Dropbox-API-Arg"));
            std::string call = q.path;
            // The offset is either a field of its own or part of the cursor, depending on the
            // call. A start has neither and is recorded by its path alone.
            if (arg.contains("offset")) call += "@" + arg["offset"].dump();
            if (arg.contains("cursor")) call += "@" + arg["cursor"]["offset"].dump();
            if (q.path == "/2/files/upload" || arg.contains("commit")) {
                // The single upload holds the commit fields at the top level, while a session's
                // finish nests them under "commit". Both must carry the same time, mode and path.
                const json& commit = arg.contains("commit") ? arg["commit"] : arg;
                EXPECT_EQ(commit.value("client_modified", ""), "2023-11-14T22:13:20Z");
                EXPECT_EQ(commit.value("mode", ""), "overwrite");
                EXPECT_EQ(commit.value("path", ""), path);
            }
            calls.push_back(call);
        }
        EXPECT_EQ(calls, c.calls) << c.size;
    }
    // A session whose second append fails every time is never committed: no
    // partial file appears.
    fake_->log.clear();
    // Of 3500 bytes the start takes the first 1000 and the append at 1000 is let through by skip;
    // the append at 2000 then fails. The high count keeps retries from getting past the error.
    fake_->failures.add({.path_part = "/upload_session/append", .status = 500, .skip = 1, .times = 99});
    EXPECT_FALSE(put(*conn_, "/partial.bin", pattern(3500)).ok());
    EXPECT_EQ(fake_->log.to("/upload_session/finish").size(), 0u);
    EXPECT_FALSE(fake_->at("/partial.bin"));
    // A full account is no name conflict: the program hears "no space".
    fake_->failures.add({.path_part = "/2/files/upload",
                         .status = 409,
                         .body = R"({"error_summary": "path/insufficient_space/..",)"
                                 R"( "error": {".tag": "path", "reason": {".tag": "insufficient_space"}}})"});
    // The status is 409, which elsewhere means a conflict, so the reason inside the body has to
    // decide the result.
    ConnectionResult full = put(*conn_, "/full.bin", pattern(10));
    EXPECT_EQ(full.code, ConnectionResult::INSUFFICIENT_STORAGE) << full.describe();
    EXPECT_EQ(result_errno(full), -ENOSPC);
    // A start that names no session fails the upload.
    fake_->failures.add({.path_part = "/upload_session/start", .status = 200, .body = "{}"});
    // With 1500 bytes the upload needs a session. The reply has status 200 but an empty object, so
    // success must be judged by the session id and not by the status alone.
    EXPECT_FALSE(put(*conn_, "/nosession.bin", pattern(1500)).ok());
    EXPECT_FALSE(fake_->at("/nosession.bin"));
}

// A connection dropped in the middle of a session, before the service kept a piece, after it kept part of
// it, after it kept it all and the answer was lost, or after the commit took place, is followed by sending
// from where the session says it stands (or by finding the committed file): the file ends with the exact
// bytes, committed once and never sent again whole. A file still being written resumes the same way.
TEST_F(DropboxTest, ADroppedConnectionResumesWhereTheSessionStands) {
    conn_->session_threshold = conn_->chunk_size = 1000;
    // Keeps the waits between attempts short, since most cases here drop the connection on
    // purpose.
    conn_->chunk_retry_pause = std::chrono::milliseconds(1);
    const std::string bytes = pattern(3500, 7);
    // "times" is the number of connections dropped, "keep" the bytes of the cut piece that the
    // fake still stores, with -1 for all of them, and "lost_finishes" the number of commits whose
    // answer does not arrive. With 300 bytes kept, resending the piece from its start would repeat
    // them, so the upload must go on 300 bytes further.
    struct Case {
        const char* what;
        int times;
        int64_t keep;
        int lost_finishes;
    };
    const Case cases[] = {
        {"nothing kept", 2, 0, 0},
        {"part kept", 1, 300, 0},
        {"all kept", 2, -1, 0},
        {"the commit took place, its answer lost", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_->log.clear();
        fake_->cuts.plan(0, c.times, c.keep);
        fake_->lost_finishes = c.lost_finishes;
        // The count runs on across the cases, so each one compares with its value from before the
        // upload.
        const int finished = fake_->sessions_finished();
        // c refers to an element of the array, so the subtraction gives its index and each case
        // gets a file of its own.
        const std::string path = "/cut" + std::to_string(&c - cases) + ".bin";
        ConnectionResult r = put(*conn_, path, bytes);
        ASSERT_TRUE(r.ok()) << r.describe();
        // Confirms that the planned drops really took place; otherwise an undisturbed upload would
        // pass as a successful resume.
        EXPECT_EQ(fake_->cuts.made.load(), c.times);
        EXPECT_EQ(fake_->lost_finishes.load(), 0);
        EXPECT_TRUE(fake_->content(path) == bytes) << "the stored bytes differ";
        EXPECT_EQ(r.object.size, static_cast<int64_t>(bytes.size()));
        // One start and no plain upload show that the same session was resumed. Starting over
        // would also end with the right bytes, so the content check alone would not notice it.
        EXPECT_EQ(fake_->log.to("/upload_session/start").size(), 1u);
        EXPECT_EQ(fake_->sessions_finished(), finished + 1) << "committed once";
        EXPECT_TRUE(fake_->log.to("/2/files/upload").empty());
    }

    fake_->cuts.plan(1, 1, 0);
    ConnectionResult r;
    {
        // The block ends the writing object and the cancel flag as soon as the upload returns; the
        // result is declared outside so that it can still be checked.
        StillWritten writing(bytes, 500, 500);
        std::atomic<bool> cancel{false};
        r = conn_->upload("/streamed.bin", "", "", writing.file, &cancel);
    }
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_TRUE(fake_->content("/streamed.bin") == bytes) << "the stored bytes differ";
    EXPECT_EQ(fake_->cuts.made.load(), 1);
}

TEST_F(DropboxTest, ABasePathHoldsEveryWrite) {
    fake_->add("/Work/a.txt", false, "a");
    auto conn = fake_dropbox_drive(*fake_, {{"remotePath", "/Work"}});
    conn->session_threshold = conn->chunk_size = 1000;
    // Both ends of a rename need the base path. With it missing from either, the file would not be
    // found or would land outside /Work.
    ASSERT_TRUE(conn->rename("/a.txt", "", "", "/b.txt", "", false).ok());
    EXPECT_EQ(fake_->content("/Work/b.txt"), "a");
    // 2500 bytes against a threshold of 1000 go through a session, so the base path is checked in
    // its commit too.
    ASSERT_TRUE(put(*conn, "/big.bin", pattern(2500)).ok());
    EXPECT_TRUE(fake_->content("/Work/big.bin") == pattern(2500));
    ASSERT_TRUE(conn->mkdir("d", "/", 0).ok());
    EXPECT_TRUE(fake_->at("/Work/d"));
    ASSERT_TRUE(conn->remove("/d", "", true).ok());
    EXPECT_FALSE(fake_->at("/Work/d"));
    EXPECT_EQ(conn->remove("/d", "", true).code, ConnectionResult::NOT_FOUND);
    EXPECT_EQ(conn->mkdir("b.txt", "/", 0).code, ConnectionResult::CONFLICT);
    // "/" here stands for /Work itself, so a plain translation of the path would delete the whole
    // drive. The call is refused instead, even with the flag that let the folder "/d" be removed.
    EXPECT_EQ(conn->remove("/", "", true).code, ConnectionResult::FORBIDDEN)
        << "never the drive's own folder";
}

TEST_F(DropboxTest, DownloadsNameTheFileById) {
    const std::string id = fake_->add("/ünï €.txt", false, "content");
    // Seven bytes match the length of both "content" and "percent", so each download reads its
    // whole file in one call.
    std::string buf(7, '\0');
    int32_t got = 0;
    ASSERT_TRUE(conn_->download("/ünï €.txt", id, buf.data(), 0, 7, 7, &got).ok());
    conn_->close("/ünï €.txt");
    EXPECT_EQ(buf, "content");
    auto sent = fake_->log.to("/2/files/download");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].header("Dropbox-API-Arg")), (json{{"path", id}}));
    // A row without the service's id (none yet, or its upload's temporary one)
    // is read by its path; the header is ASCII whatever the name, and a "%" in
    // it stays a "%".
    fake_->add("/100%20 ünï.txt", false, "percent");
    for (const std::string no_id : {"", "__cvtemp__0123456789"}) {
        // The buffer is cleared each round, so text left from the previous download cannot make
        // the comparison succeed.
        buf.assign(7, '\0');
        ASSERT_TRUE(conn_->download("/100%20 ünï.txt", no_id, buf.data(), 0, 7, 7, &got).ok()) << no_id;
        conn_->close("/100%20 ünï.txt");
        EXPECT_EQ(buf, "percent") << no_id;
    }
}

TEST_F(DropboxTest, TheChangeFeedPlacesEntriesByTheirParentRows) {
    fake_->add("/known/old.txt", false, "o");
    // Only the root, whose path is empty, and /known have rows. An entry can be placed only if
    // row_id finds its parent here.
    std::map<std::string, std::string> rows = {{"", "root-row"}, {"/known", "known-row"}};
    conn_->row_id = [&](const std::string& path) -> std::optional<std::string> {
        auto it = rows.find(path);
        return it == rows.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The word "latest" asks for the current position instead of a list of changes: the call
    // returns no entries and replaces the word with a real cursor.
    std::string cursor = "latest";
    std::vector<RepoObject> out;
    ASSERT_TRUE(conn_->list_changes(out, &cursor).ok());
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(json::parse(fake_->log.to("/get_latest_cursor").at(0).body),
              (json{{"path", ""}, {"recursive", true}}));
    fake_->add("/known/~!new.txt", false, "n");
    // This also creates the folder /elsewhere. The folder itself is reported because its parent,
    // the root, has a row, but x.txt is left out because /elsewhere has none.
    fake_->add("/elsewhere/x.txt", false, "x");
    ASSERT_TRUE(conn_->remove("/known/old.txt", "", false).ok());
    const std::string before = cursor;
    ASSERT_TRUE(conn_->list_changes(out, &cursor).ok());
    EXPECT_NE(cursor, before);
    EXPECT_EQ(names(out), (std::vector<std::string>{"~$new.txt", "elsewhere/", "old.txt/"}))
        << "entries whose folder the drive has no row for are left out";
    EXPECT_EQ(out[0].parent_id, "known-row");
    EXPECT_EQ(out[1].parent_id, "root-row");
    EXPECT_EQ(out[2].deleted, 1);
    // A deletion comes without the service's id, so the path serves as the id by which the entry
    // can be found.
    EXPECT_EQ(out[2].id, "/known/old.txt");
    // A failed page leaves the cursor where it was.
    fake_->failures.add({.path_part = "/list_folder/continue", .status = 403});
    EXPECT_EQ(conn_->list_changes(out, &cursor).code, ConnectionResult::FORBIDDEN);
    // The error rule is used up, so the same cursor now works. Had the failed call moved it on,
    // the changes after the old position would be lost.
    EXPECT_EQ(conn_->list_changes(out, &cursor).code, ConnectionResult::SUCCESS);
}

// The pair is free space and then the total: 500'000'000 used of 2'000'000'000 leaves
// 1'500'000'000. With 3'000'000'000 used the difference is negative and becomes 0, because read as
// an unsigned number it would look like a huge free space.
TEST_F(DropboxTest, QuotaNeverWraps) {
    struct Case {
        json usage;
        std::pair<int64_t, int64_t> expect;
    };
    auto usage = [](int64_t used, int64_t allocated) {
        return json{{"used", used}, {"allocation", {{".tag", "individual"}, {"allocated", allocated}}}};
    };
    const std::vector<Case> cases = {
        {usage(500'000'000, 2'000'000'000), {1'500'000'000, 2'000'000'000}},
        {usage(2'000'000'000, 2'000'000'000), {0, 2'000'000'000}},
        {usage(3'000'000'000, 2'000'000'000), {0, 2'000'000'000}},
        {json{{"allocation", {{"allocated", 5}}}}, {-1, -1}},  // unknown, never a full volume
    };
    for (const Case& c : cases) {
        fake_->set_usage(c.usage);
        EXPECT_EQ(conn_->quota(), c.expect) << c.usage.dump();
    }
    fake_->failures.add({.path_part = "/get_space_usage", .status = 500});
    // A failed request gives the same "unknown" pair as a reply without the used amount, so an
    // outage does not look like a full drive.
    EXPECT_EQ(conn_->quota(), (std::pair<int64_t, int64_t>{-1, -1}));
}

}  // namespace
}  // namespace orvo::test
