// FilesDB multi-row changes: listings (owner-file locks, cached copies, time tolerance, vanished entries,
// pending rows, unsafe names), folder renames, deferred deletions, temporary-id replacement and offline
// marks.
#include "files_db_fixture.h"

namespace orvo::test {
namespace {

using ListingTest = FilesDBTest;

// Ids and times equal entry()'s defaults, so a row stored with entry(name, 10, 1000) agrees with
// its listed twin and a test changes just the field it is about. Size is 10 here, while entry()
// defaults to 0. Path stays empty for the listing code to fill in.
std::vector<RepoObject> names(std::initializer_list<const char*> list) {
    std::vector<RepoObject> out;
    for (const char* n : list) {
        RepoObject r;
        r.name = n;
        r.id = std::string("id-") + n;
        r.mtime = 1000;
        r.size = 10;
        out.push_back(r);
    }
    return out;
}

// In the second case "~$" takes the place of the first two characters: Report.docx without "Re" is
// port.docx, hence ~$port.docx. A row already stored for the owner file with 0444 marks it as
// created here, and the document then stays writable at 0755.
TEST_F(ListingTest, OwnerFilesLockTheirDocuments) {
    open();
    struct Case {
        const char* what;
        std::vector<RepoObject> listing;
        bool local_owner;  // FILES already holds the owner file as created here (0444)
        int32_t report_mode;
    };
    std::vector<Case> cases = {
        {"owner file", names({"Report.docx", "~$Report.docx"}), false, 0555},
        {"owner file named after two characters", names({"Report.docx", "~$port.docx"}), false, 0555},
        {"owner file created locally", names({"Report.docx", "~$Report.docx"}), true, 0755},
        {"no owner file", names({"Report.docx"}), false, 0755},
    };
    for (auto& c : cases) {
        // Whole, or one entry a page (the owner file comes after its document).
        for (bool paged : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (paged ? ", one entry a page" : ""));
            // All cases share one database, so a mode or owner row left by the turn before would
            // decide this one.
            db_->remove_subtree("/docs");
            put_clean("/docs/Report.docx", entry("Report.docx", 10, 1000));
            if (c.local_owner) {
                RepoObject own = entry("~$Report.docx", 10, 1000);
                own.permissions = 0444;
                put_clean("/docs/~$Report.docx", own);
            }
            if (paged) {
                // The document is handed over before its owner file is known, so the lock must
                // still reach an entry that an earlier add() took. The mode is therefore read
                // after finish().
                FilesDB::PagedListing listing(*db_, "/docs");
                for (const RepoObject& e : c.listing) {
                    std::vector<RepoObject> page{e};
                    ASSERT_TRUE(listing.add(page));
                }
                listing.finish();
            } else {
                db_->put_listing("/docs", c.listing);
            }
            EXPECT_EQ(db_->get("/docs/Report.docx").object.permissions, c.report_mode);
        }
    }
    // A lock goes away with its owner file.
    db_->remove_subtree("/docs");
    db_->put_listing("/docs", names({"Report.docx", "~$Report.docx"}));
    EXPECT_EQ(db_->get("/docs/~$Report.docx").object.permissions, 0555);
    db_->put_listing("/docs", names({"Report.docx"}));
    EXPECT_EQ(db_->get("/docs/Report.docx").object.permissions, 0755);
    EXPECT_FALSE(db_->get("/docs/~$Report.docx").found);
}

// The first listing agrees with the row on size 10, time 1000 and id id-f.bin, so the copy stays.
// The second differs in size alone, 11 against 10, and that is enough to clear both cache fields
// and delete the file.
TEST_F(ListingTest, CachedCopySurvivesOnlyUnchangedContent) {
    open();
    RepoObject f = entry("f.bin", 10, 1000);
    f.cache_file = "CACHEFILE1";
    f.cached_size = 10;
    put_clean("/f.bin", f);
    write_file(data_dir_ + "/CACHEFILE1", "0123456789");
    db_->put_listing("", names({"f.bin"}));
    EXPECT_EQ(db_->get("/f.bin").object.cache_file, "CACHEFILE1");
    EXPECT_EQ(db_->get("/f.bin").object.cached_size, 10);
    auto changed = names({"f.bin"});
    changed[0].size = 11;
    db_->put_listing("", changed);
    EXPECT_EQ(db_->get("/f.bin").object.cache_file, "");
    EXPECT_EQ(db_->get("/f.bin").object.cached_size, 0);
    EXPECT_FALSE(exists(data_dir_ + "/CACHEFILE1"));  // the stale copy's space is given back
}

// The version tag decides where size and time agree: a weak mark set aside (the tag an upload's answer gave
// while the file was new), an unknown tag on either side keeps the copy; another tag drops it. Where ids
// tell items apart, another id is another file (one replaced by another of the same size and time).
TEST_F(ListingTest, VersionTagsDecideWhenSizeAndTimeAgree) {
    open();
    struct Case {
        const char* known;
        const char* listed;
        bool kept;
        const char* listed_id = "id-f.bin";
        bool uses_ids = false;
    };
    // The fifth and sixth cases differ in the flag alone: another-id in place of id-f.bin keeps
    // the copy when ids do not count and drops it when they do. In the last case the listed id is
    // empty, which is no proof of another file, so the copy stays.
    const Case cases[] = {
        {"W/\"5-abc\"", "\"5-abc\"", true}, {"", "\"5-abc\"", true},      {"\"5-abc\"", "", true},
        {"\"5-abc\"", "\"5-abd\"", false},  {"", "", true, "another-id"}, {"", "", false, "another-id", true},
        {"", "", true, "id-f.bin", true},   {"", "", true, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.known) + " / " + c.listed + " / " + c.listed_id +
                     (c.uses_ids ? " by id" : ""));
        // Switched after open(), so the database has to ask the backend at listing time; a value
        // remembered from opening would fail the sixth case.
        conn_.uses_ids = c.uses_ids ? 1 : 0;
        RepoObject f = entry("f.bin", 10, 1000);
        f.cache_file = "CACHEFILE2";
        f.cached_size = 10;
        f.etag = c.known;
        put_clean("/f.bin", f);
        write_file(data_dir_ + "/CACHEFILE2", "0123456789");
        auto listed = names({"f.bin"});
        listed[0].size = 10;
        listed[0].mtime = 1000;
        listed[0].etag = c.listed;
        listed[0].id = c.listed_id;
        db_->put_listing("", listed);
        EXPECT_EQ(db_->get("/f.bin").object.cache_file, c.kept ? "CACHEFILE2" : "");
        // A dropped copy is reported as one new version, and taking the list empties it: the fifth
        // case expects 0 right after the fourth reported 1.
        EXPECT_EQ(db_->take_new_versions().size(), c.kept ? 0u : 1u);
    }
}

TEST_F(ListingTest, TimesWithinThirtySecondsAreKeptWhenTheBackendCannotSetThem) {
    conn_.preserves_mtime = 0;
    open();
    struct Case {
        int32_t listed;
        int32_t stored_after;
        bool cache_kept;
    };
    // The stored time is 1000. A listed 1020 is 20 seconds later, so time and copy stay; 1040 is
    // 40 seconds later and counts as a change, so the new time is taken and the copy dropped. 900
    // is 100 seconds earlier and still keeps both, so the limit applies to later times, not to the
    // distance either way.
    for (const Case& c : std::vector<Case>{{1020, 1000, true}, {1040, 1040, false}, {900, 1000, true}}) {
        SCOPED_TRACE(c.listed);
        RepoObject f = entry("f", 10, 1000);
        f.cache_file = "C0";
        f.cached_size = 10;
        put_clean("/f", f);
        auto l = names({"f"});
        l[0].mtime = c.listed;
        db_->put_listing("", l);
        EXPECT_EQ(db_->get("/f").object.mtime, c.stored_after);
        EXPECT_EQ(db_->get("/f").object.cache_file == "C0", c.cache_kept);
    }
}

// Of the rows under /d only failed.txt is listed, and with another size. A row with a waiting
// operation records a change the service does not have yet, so it must survive being listed
// differently and not being listed at all. put_clean() can store such rows too: it fills in path
// and name and persists the rest as given.
TEST_F(ListingTest, PendingRowsAreNeitherUpdatedNorDropped) {
    open();
    RepoObject failed = entry("failed.txt", 5);
    failed.operation = "write_error";
    // A failed write carries -1, not a time, so a check for pending work that tests for dirty
    // above 0 would miss this row.
    failed.dirty = -1;
    put_clean("/d/failed.txt", failed);
    RepoObject writing = entry("writing.txt", 5, 1000, false, "__cvtemp__0123456789");
    writing.operation = "write";
    writing.dirty = now();
    put_clean("/d/writing.txt", writing);
    writing.size = 777;  // in memory only, as the write path keeps it
    ASSERT_TRUE(db_->put("/d/writing.txt", writing, false).ok());
    put_clean("/d/clean.txt", entry("clean.txt"));
    put_clean("/d/sub", entry("sub", 0, 1, true));
    put_clean("/d/sub/old.txt", entry("old.txt"));
    RepoObject inner = entry("new.txt", 3, 1000, false, "__cvtemp__AAAAAAAAAA");
    inner.operation = "write";
    inner.dirty = now();
    put_clean("/d/sub/new.txt", inner);

    auto listing = names({"failed.txt"});
    listing[0].size = 99;
    db_->put_listing("/d", listing);
    EXPECT_EQ(db_->get("/d/failed.txt").object.operation, "write_error");
    EXPECT_EQ(db_->get("/d/failed.txt").object.size, 5);
    // The file still holds 5 for this row; finding 777 shows that the listing neither overwrote
    // the row in memory nor reloaded it from the file.
    EXPECT_EQ(db_->get("/d/writing.txt").object.size, 777);
    EXPECT_EQ(db_->get("/d/writing.txt").object.operation, "write");
    EXPECT_FALSE(db_->get("/d/clean.txt").found);
    // The folder stays for the upload waiting inside it; its clean content goes.
    EXPECT_TRUE(db_->get("/d/sub").found);
    EXPECT_TRUE(db_->get("/d/sub/new.txt").found);
    EXPECT_FALSE(db_->get("/d/sub/old.txt").found);
    DbFile f(db_file());
    EXPECT_EQ(f.rows("select path from FILES where path like '/d/%' order by path"),
              (std::vector<std::string>{"/d/failed.txt", "/d/sub", "/d/sub/new.txt", "/d/writing.txt"}));
}

// There is no row for /old/y, so /old/y/z can only be found by its path prefix, not by walking
// from parent row to child row. The prefix has to end at a slash, because /old2/x begins with /old
// without being inside it. The root's rows, "" and "/", stay although no listing names them.
TEST_F(ListingTest, VanishedCleanEntriesGoWithTheirSubtree) {
    open();
    put_clean("/keep", entry("keep"));
    put_clean("/old", entry("old", 0, 1, true));
    put_clean("/old/x", entry("x"));
    put_clean("/old/y/z", entry("z"));
    put_clean("/old2/x", entry("x"));
    db_->put_listing("", names({"keep"}));
    EXPECT_TRUE(db_->get("/keep").found);
    EXPECT_TRUE(db_->get("/").found);
    EXPECT_TRUE(db_->get("").found);
    for (const char* gone : {"/old", "/old/x", "/old/y/z"}) EXPECT_FALSE(db_->get(gone).found) << gone;
    EXPECT_TRUE(db_->get("/old2/x").found);
    // An empty listing empties the folder.
    db_->put_listing("", {});
    EXPECT_FALSE(db_->get("/keep").found);
    EXPECT_EQ(DbFile(db_file()).one("select count(*) from FILES where path = '/keep'"), "0");
}

// A folder renamed here and not yet renamed on the service: a listing of it or of a folder inside it shows
// the service's view of the new path, which does not hold the content yet.
TEST_F(ListingTest, ListingsBelowAFolderRenameNotYetSentChangeNothing) {
    open();
    RepoObject moved = entry("dir2", 0, 1000, true);
    moved.operation = "rename";
    moved.dirty = 1;
    ASSERT_TRUE(db_->put("/dir2", moved, true).ok());
    put_clean("/dir2/sub", entry("sub", 0, 1000, true));
    put_clean("/dir2/sub/inner", entry("inner", 5));
    put_clean("/other/x", entry("x"));
    // /dir2/sub carries no operation of its own, so the check has to look at the folders above the
    // listed one. It is listed first, while its content is still there to lose.
    for (const char* folder : {"/dir2/sub", "/dir2"}) db_->put_listing(folder, {});
    for (const char* kept : {"/dir2", "/dir2/sub", "/dir2/sub/inner"})
        EXPECT_TRUE(db_->get(kept).found) << kept;
    // The counterpart: outside the renamed folder an empty listing still removes entries, so the
    // checks above do not pass merely because listings do nothing.
    db_->put_listing("/other", {});
    EXPECT_FALSE(db_->get("/other/x").found);
    // Once the rename is sent, the service's listings count again.
    moved.operation.clear();
    moved.dirty = 0;
    ASSERT_TRUE(db_->put("/dir2", moved, true).ok());
    db_->put_listing("/dir2/sub", {});
    EXPECT_FALSE(db_->get("/dir2/sub/inner").found);
}

// A listing of a path that a pending rename or deletion still has to take an entry away from changes
// nothing, however the row came to carry that change: stored, moved with its folder, or read back at start.
TEST_F(ListingTest, ListingsWherePendingChangesStillLeaveChangeNothing) {
    struct Case {
        const char* what;
        std::string operation;
    };
    // The operation text names the path the entry still has to leave, /q, while the row itself
    // sits at /p/y. Looking at the rows under /q would not reveal the pending change; it has to be
    // known from a row elsewhere.
    const Case cases[] = {{"a rename from there", FilesDB::rename_from_op("/q")},
                          {"a deletion of the folder there", FilesDB::unlink_from_op("/q")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This reopens the same data directory, so rows of the previous turn would be read back;
        // the two removals at the end of the loop keep the turns apart.
        open();
        put_clean("/q/kept", entry("kept"));
        RepoObject leaver = entry("y");
        leaver.operation = c.operation;
        leaver.dirty = 1;
        ASSERT_TRUE(db_->put("/p/y", leaver, true).ok());
        db_->put_listing("/q", {});
        EXPECT_TRUE(db_->get("/q/kept").found) << "stored";
        // The row's own path becomes /p2/y, but the /q in its operation stays, and so must the
        // block on listings of /q.
        db_->rename_dir("/p", "/p2");
        ASSERT_TRUE(db_->get("/p2/y").found);
        db_->put_listing("/q", {});
        EXPECT_TRUE(db_->get("/q/kept").found) << "moved with its folder";
        open();
        db_->put_listing("/q", {});
        EXPECT_TRUE(db_->get("/q/kept").found) << "read back at start";
        // Once the change is sent, the service's listing counts again.
        RepoObject sent = db_->get("/p2/y").object;
        // With both fields cleared the row has nothing pending, and storing it has to lift the
        // block on /q without another reopening.
        sent.operation.clear();
        sent.dirty = 0;
        ASSERT_TRUE(db_->put("/p2/y", sent, true).ok());
        db_->put_listing("/q", {});
        EXPECT_FALSE(db_->get("/q/kept").found);
        db_->remove("/p2/y");
        db_->remove("/q");
    }
}

// A listed name becomes the last part of a path, so one that is empty, is a dot step, or holds a
// slash or NUL could address some other row. Such entries are skipped singly and the rest still
// count. Of two entries with one name the first is kept: sizes 1 and 2 leave /f/twice with 1.
TEST_F(ListingTest, UnsafeNamesAndRepeatsAreSkipped) {
    open();
    auto listing = names({"good", "a/b", ".", "..", "", "twice", "twice"});
    listing.push_back(listing[0]);
    // The explicit length, 3 + 1 + 4 = 8, is needed: built from a plain C string the name would
    // end at the NUL and be an ordinary "nul".
    listing.back().name = std::string("nul\0byte", 8);
    listing[5].size = 1;
    listing[6].size = 2;
    db_->put_listing("/f", listing);
    DbFile f(db_file());
    EXPECT_EQ(f.rows("select path, size from FILES where path >= '/f' order by path"),
              (std::vector<std::string>{"/f/good|10", "/f/twice|1"}));
    EXPECT_EQ(db_->snapshot().size(), 4u);  // "", "/" and the two entries

    // An item named "" in the root's listing would be stored over the root's own row.
    auto root = names({"", "r"});
    root[0].isdir = false;
    root[0].id = "item-without-name";
    for (const char* folder : {"", "/"}) {
        db_->put_listing(folder, root);
        FileLookup top = db_->get("");
        ASSERT_TRUE(top.found) << folder;
        EXPECT_TRUE(top.object.isdir) << folder;
        EXPECT_NE(top.object.id, "item-without-name") << folder;
        EXPECT_TRUE(db_->get("/r").found) << folder;
    }
}

// last_poll is carried over from the old row, since the listing brings no value for it, while id
// and etag are replaced. The listed entry has an empty path, so the /d checked at the end was
// filled in from folder and name.
TEST_F(ListingTest, ListingKeepsLastPollAndTakesOtherFieldsFromTheServer) {
    open();
    RepoObject d = entry("d", 0, 1000, true, "old-id");
    d.last_poll = 4242;
    put_clean("/d", d);
    auto l = names({"d"});
    l[0].isdir = 1;
    l[0].size = 10;
    l[0].etag = "E";
    db_->put_listing("", l);
    FileLookup got = db_->get("/d");
    EXPECT_EQ(got.object.last_poll, 4242);
    EXPECT_EQ(got.object.id, "id-d");
    EXPECT_EQ(got.object.etag, "E");
    EXPECT_EQ(got.object.path, "/d");
}

TEST_F(ListingTest, RenameDirMovesTheWholeSubtree) {
    open();
    // Each path covers one way a move can go wrong: /ab/q shares the first letters of /a but is
    // not inside it, /c/a/d holds /a/ in the middle, /b/old is a clean row at the destination that
    // gives way, and /b/pending becomes a waiting write there that must be kept.
    for (const char* p : {"/a/x", "/a/y", "/a/y/z", "/c/a/d", "/ab/q", "/b/old", "/b/pending"})
        put_clean(p, entry("n"));
    RepoObject pending = db_->get("/b/pending").object;
    pending.operation = "write";
    pending.dirty = now();
    ASSERT_TRUE(db_->put("/b/pending", pending, true).ok());
    RepoObject x = db_->get("/a/x").object;
    x.size = 555;
    ASSERT_TRUE(db_->put("/a/x", x, false).ok());
    int64_t h = -1;
    {
        put_clean("/a/y/open.txt", [] {
            RepoObject r = entry("open.txt");
            r.cache_file = "OPENFILE00";
            return r;
        }());
        // This opens although create is false and the test never wrote OPENFILE00 to disk: what
        // counts is that the row already names a cache file.
        h = db_->open_cache_file("/a/y/open.txt", false);
        ASSERT_GE(h, FilesDB::kFirstHandle);
    }
    db_->rename_dir("/a", "/b");
    DbFile f(db_file());
    EXPECT_EQ(f.rows("select path from FILES where path != '' order by path"),
              (std::vector<std::string>{"/ab/q", "/b/pending", "/b/x", "/b/y", "/b/y/open.txt", "/b/y/z",
                                        "/c/a/d"}));
    for (const char* p : {"/b/x", "/b/y/z", "/b/pending"}) EXPECT_TRUE(db_->get(p).found) << p;
    EXPECT_EQ(db_->get("/b/x").object.size, 555);  // memory values move with the row
    EXPECT_EQ(db_->get("/b/x").object.path, "/b/x");
    EXPECT_FALSE(db_->get("/a/x").found);
    EXPECT_FALSE(db_->get("/b/old").found);
    EXPECT_TRUE(db_->get("/c/a/d").found);
    // The open-file table moves along with the rows: the new path leads to the handle's record and
    // the old path to none. The handle stays valid and can still be released.
    EXPECT_EQ(db_->get_fd_by_path("/b/y/open.txt"), db_->get_fd(h));
    EXPECT_EQ(db_->get_fd_by_path("/a/y/open.txt"), nullptr);
    EXPECT_EQ(db_->release_fd(h), 0);
}

TEST_F(ListingTest, DeferredUnlinkMarksTheRow) {
    open();
    put_clean("/del.txt", entry("del.txt"));
    EXPECT_EQ(db_->unlink("/del.txt", db_->get("/del.txt").object), 0);
    FileLookup r = db_->get("/del.txt");
    EXPECT_EQ(r.object.operation, "unlink");
    EXPECT_EQ(r.object.deleted, 1);
    EXPECT_EQ(r.object.dirty, now());
    EXPECT_EQ(r.object.last_poll, now());
    // The first three marks reach the file, but last_poll is 0 there while memory has the current
    // time, so that value would not outlast a restart.
    EXPECT_EQ(
        DbFile(db_file()).one("select operation, deleted, dirty, last_poll from FILES where path='/del.txt'"),
        "unlink|1|" + std::to_string(now()) + "|0");
    // There is no row at this path, yet the call reports success; create_fd() likewise ignores the
    // name made of a dot and a blank.
    RepoObject dot = entry(". ");
    EXPECT_EQ(db_->unlink("/x/. ", dot), 0);
}

TEST_F(ListingTest, SyncUnlinkUsesTheHandler) {
    open({{"syncUnlink", "true"}});
    put_clean("/del.txt", entry("del.txt"));
    std::string seen;
    // The first handler, for folder creation, stays null; this is the one for deletions. It
    // removes the row itself by calling back into the database while unlink() is still running, so
    // unlink() must not hold a lock across the call that would make remove() wait.
    db_->set_sync_handlers({nullptr, [&](const RepoObject&, const std::string& path) {
                                seen = path;
                                db_->remove(path);
                                return 0;
                            }});
    EXPECT_EQ(db_->unlink("/del.txt", db_->get("/del.txt").object), 0);
    EXPECT_EQ(seen, "/del.txt");
    EXPECT_FALSE(db_->get("/del.txt").found);
}

TEST_F(ListingTest, UpdateTempIdRewritesIdAndChildren) {
    open();
    const std::string temp = "__cvtemp__0123456789";
    put_clean("/new", entry("new", 0, 1, true, temp));
    for (const char* p : {"/new/a", "/new/b"}) {
        RepoObject c = entry("c");
        c.parent_id = temp;
        put_clean(p, c);
    }
    put_clean("/other", entry("other"));
    // Children point at their folder through parent_id, so both fields must change together. The
    // count of 3 below is the folder plus its two children; /other is not touched.
    EXPECT_TRUE(db_->update_temp_id(temp, "SERVER1"));
    EXPECT_EQ(db_->get("/new").object.id, "SERVER1");
    EXPECT_EQ(db_->get("/new/a").object.parent_id, "SERVER1");
    EXPECT_EQ(db_->get("/new/b").object.parent_id, "SERVER1");
    DbFile f(db_file());
    EXPECT_EQ(f.one("select count(*) from FILES where id = 'SERVER1' or parent_id = 'SERVER1'"), "3");
    EXPECT_EQ(
        f.one("select count(*) from FILES where id like '%__cvtemp__%' or parent_id like '%__cvtemp__%'"),
        "0");
    EXPECT_FALSE(db_->update_temp_id("", "X"));  // would rewrite the root and every top-level entry
    EXPECT_EQ(db_->get("").object.id, "");
}

TEST_F(ListingTest, UpdateTempIdIsAllOrNothing) {
    open();
    const std::string temp = "__cvtemp__0123456789";
    put_clean("/new", entry("new", 0, 1, true, temp));
    RepoObject c = entry("c");
    c.parent_id = temp;
    put_clean("/new/c", c);
    DbFile f(db_file());
    // Make the second statement fail: parent ids may no longer be changed.
    ASSERT_TRUE(
        f.exec("create trigger no_parent before update of parent_id on FILES begin select raise(abort, "
               "'refused'); end;"));
    // The failure is logged to stderr. Its text carries the trigger's own word, which shows that
    // the parent id statement failed and not something before it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(db_->update_temp_id(temp, "SERVER1"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to execute statement: refused"),
              std::string::npos);
    // The trigger lets the id statement through, so finding the temporary id again means that it
    // was rolled back. Memory must agree with the file and not run ahead of it.
    EXPECT_EQ(f.one("select id from FILES where path = '/new'"), temp);
    EXPECT_EQ(db_->get("/new").object.id, temp);
    EXPECT_EQ(db_->get("/new/c").object.parent_id, temp);
}

TEST_F(ListingTest, SyncStateMarksAFolderAndItsContentOnly) {
    open();
    put_clean("/a_b", entry("a_b", 0, 1, true));
    put_clean("/a_b/x", entry("x"));
    put_clean("/a_b/y/z", entry("z"));
    put_clean("/axb/x", entry("x"));
    put_clean("/A_B/x", entry("x"));
    // In an SQL LIKE pattern the underscore matches any character, and SQLite's LIKE ignores ASCII
    // case by default, so using the path as a pattern would also mark /axb/x and /A_B/x. The
    // folder has to be matched literally.
    db_->set_sync_state("/a_b", 1);
    DbFile f(db_file());
    EXPECT_EQ(f.rows("select path from FILES where sync_state = 1 order by path"),
              (std::vector<std::string>{"/a_b", "/a_b/x", "/a_b/y/z"}));
    EXPECT_EQ(db_->get("/a_b/y/z").object.sync_state, 1);
    EXPECT_EQ(db_->get("/axb/x").object.sync_state, 0);
    db_->set_sync_state("/missing", 1);
    EXPECT_FALSE(db_->get("/missing").found);
}

}  // namespace
}  // namespace orvo::test
