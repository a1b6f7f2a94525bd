// FilesDB lookups and stores: put results and the .DS_Store rule, get_with_parent, load_dir, exact-prefix
// removal, pending rows as the authority in memory, SETTINGS accessors and last-poll times.
#include "files_db_fixture.h"

namespace orvo::test {
namespace {

// Each test drives a FilesDB through db_ and judges it by the accessors, which answer from memory;
// many also run SQL through a DbFile on the same database file. The two views are checked
// separately because a put without persist may change memory and leave the row as it was. Every
// test begins with open(), and a second open() within a test stands for a restart, so that what is
// read afterwards must come from the file. Rows written through DbFile bypass FilesDB, which shows
// whether a call consults the database or trusts memory.
class TablesTest : public FilesDBTest {
  protected:
    static RepoObject deleted_entry(const std::string& name) {
        RepoObject r = entry(name);
        r.deleted = 1;
        return r;
    }
};

using Outcome = StoreResult::Outcome;

TEST_F(TablesTest, PutReportsInsertUpdateAndMemoryOnly) {
    open();
    DbFile f(db_file());
    RepoObject r = entry("b", 1);
    EXPECT_EQ(db_->put("/a/b", r, true).outcome, Outcome::inserted);
    r.size = 2;
    EXPECT_EQ(db_->put("/a/b", r, true).outcome, Outcome::updated);
    EXPECT_EQ(f.one("select size from FILES where path='/a/b'"), "2");
    r.size = 3;
    // With persist false and no pending mark, memory takes size 3 while the row keeps 2, so the
    // next two checks differ on purpose.
    EXPECT_EQ(db_->put("/a/b", r, false).outcome, Outcome::in_memory);
    EXPECT_EQ(f.one("select size from FILES where path='/a/b'"), "2");
    EXPECT_EQ(db_->get("/a/b").object.size, 3);
    // The rule looks at the whole last name, not its ending: ".DS_Store" is skipped even with
    // persist true and leaves neither entry nor row, while "x.DS_Store" is stored like any other
    // file.
    EXPECT_EQ(db_->put("/a/.DS_Store", r, true).outcome, Outcome::skipped);
    EXPECT_FALSE(db_->get("/a/.DS_Store").found);
    EXPECT_EQ(f.one("select count(*) from FILES where path='/a/.DS_Store'"), "0");
    EXPECT_EQ(db_->put("/a/x.DS_Store", r, true).outcome, Outcome::inserted);
    EXPECT_TRUE(db_->get("/a/x.DS_Store").found);
}

// A refused store says so with the database's own message: with persist memory is unchanged; without it
// memory takes the record but the new pending mark is reported unsaved.
TEST_F(TablesTest, RefusedStoresCarryTheirCause) {
    open();
    DbFile f(db_file());
    // Both statements get a trigger, so the refusal does not depend on whether a store arrives as
    // an insert or as an update. The path condition leaves other rows writable.
    for (const char* when : {"insert", "update"})
        ASSERT_TRUE(f.exec(std::string("create trigger no_") + when + " before " + when +
                           " on FILES when new.path like '/refused%' begin select raise(abort, "
                           "'refused by the test'); end"));
    RepoObject r = entry("refused", 5);
    StoreResult stored = db_->put("/refused", r, true);
    EXPECT_EQ(stored.outcome, Outcome::failed);
    EXPECT_FALSE(stored.ok());
    EXPECT_NE(stored.error.find("refused by the test"), std::string::npos) << stored.error;
    EXPECT_FALSE(db_->get("/refused").found);

    // The operation and dirty stamp make the record pending, and that sends it to the database
    // even with persist false; without them the trigger would not be reached and the outcome would
    // be in_memory.
    r.operation = "write";
    r.dirty = now() + 1;
    stored = db_->put("/refused", r, false);
    EXPECT_EQ(stored.outcome, Outcome::unsaved);
    EXPECT_NE(stored.error.find("refused by the test"), std::string::npos) << stored.error;
    EXPECT_EQ(db_->get("/refused").object.operation, "write");
    EXPECT_EQ(f.one("select count(*) from FILES where path like '/refused%'"), "0");
}

TEST_F(TablesTest, PendingMarkReachesTheDatabaseWhenItAppears) {
    open();
    DbFile f(db_file());
    put_clean("/doc.txt", entry("doc.txt", 10));
    RepoObject r = db_->get("/doc.txt").object;
    r.operation = "write";
    r.dirty = now() + 1;
    r.size = 11;
    ASSERT_TRUE(db_->put("/doc.txt", r, false)
                    .ok());  // memory only by the caller's choice, but the pending mark is new
    // The whole row is written along with the mark, so size 11 arrives too, although the caller
    // asked for memory only.
    EXPECT_EQ(f.one("select operation, dirty, size from FILES where path='/doc.txt'"),
              "write|" + std::to_string(now() + 1) + "|11");
    r.size = 12;
    // A later dirty stamp under the same operation does not count as a new pending state, so the
    // row stays at size 11 while memory moves to 12.
    r.dirty = now() + 5;
    ASSERT_TRUE(db_->put("/doc.txt", r, false).ok());  // same pending state: memory only
    EXPECT_EQ(f.one("select size from FILES where path='/doc.txt'"), "11");
    EXPECT_EQ(db_->get("/doc.txt").object.size, 12);
}

TEST_F(TablesTest, GetDoesNotConsultTheDatabase) {
    open();
    DbFile f(db_file());
    // The row is added behind the back of an already opened FilesDB; a get that fell back to the
    // database would find it.
    ASSERT_TRUE(f.exec("insert into FILES (path, id, parent_id) values ('/only-db', 'x', '')"));
    EXPECT_FALSE(db_->get("/only-db").found);
}

TEST_F(TablesTest, GetWithParentTakesTheParentsCurrentId) {
    open();
    RepoObject r = entry("b", 4, 77);
    r.etag = "tag";
    r.deleted = 1;
    // A wrong parent id is planted so that the lookup can only pass by working the id out from the
    // parent's own entry.
    r.parent_id = "stale";
    ASSERT_TRUE(db_->put("/a/b", r, false).ok());
    FileLookup b = db_->get_with_parent("/a/b");
    ASSERT_TRUE(b.found);
    EXPECT_EQ(b.object.parent_id, "");  // /a is not in memory
    // The etag "tag" and deleted mark 1 stored above come back blank: this lookup fills only part
    // of the record, so a caller that needs those fields has to use get.
    EXPECT_EQ(b.object.etag, "");
    EXPECT_EQ(b.object.deleted, 0);
    EXPECT_EQ(b.object.atime, 77);
    EXPECT_EQ(b.object.name, "b");
    put_clean("/a", entry("a", 0, 1, true, "AID"));
    // The record of /a/b was not stored again; its parent id changes from empty to "AID" just
    // because /a is now in memory.
    EXPECT_EQ(db_->get_with_parent("/a/b").object.parent_id, "AID");
    ASSERT_TRUE(db_->put("/x", entry("x"), false).ok());
    EXPECT_EQ(db_->get_with_parent("/x").object.parent_id, "");  // the root under the empty key
    EXPECT_FALSE(db_->get_with_parent("/missing").found);
}

TEST_F(TablesTest, LoadDirReadsDirectChildrenOnly) {
    open();
    put_clean("/a/b", deleted_entry("b"));
    put_clean("/a/c", entry("c", 0, 5, true));
    put_clean("/a/c/d", entry("d"));
    // Changing the row alone makes memory out of date, so the size 42 expected below proves that
    // load_dir copies what it reads into memory.
    DbFile(db_file()).exec("update FILES set size = 42 where path = '/a/c'");
    auto [flag, list] = db_->load_dir("/a");
    EXPECT_TRUE(flag);
    // The two dot entries plus /a/c make three: /a/b is marked deleted and /a/c/d lies one level
    // deeper.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, ".");
    EXPECT_EQ(list[1].name, "..");
    EXPECT_EQ(list[2].path, "/a/c");
    EXPECT_EQ(db_->get("/a/c").object.size, 42);  // refreshed from the database
    EXPECT_EQ(db_->get("/a/b").object.deleted, 1);

    // A folder without rows still yields the two dot entries, so the flag, not an empty list,
    // tells a caller that nothing was found.
    auto [empty_flag, empty] = db_->load_dir("/nothing");
    EXPECT_FALSE(empty_flag);
    EXPECT_EQ(empty.size(), 2u);
}

TEST_F(TablesTest, LiveChildrenCountsWhatLoadDirLists) {
    open();
    put_clean("/a/b", deleted_entry("b"));
    // Names that sort among the rows below /a/c ('!' before '/', '0' after it), deeper rows, and a
    // neighbour that only shares the prefix's letters.
    for (const char* path : {"/a/c", "/a/c/d", "/a/c/d/e", "/a/c!x", "/a/c0", "/a/d", "/ab", "/ab/x"})
        put_clean(path, entry(std::string(path).substr(std::string(path).rfind('/') + 1)));
    struct Case {
        const char* folder;
        size_t live;
    };
    // For /a the four are c, c!x, c0 and d; the deleted b, the deeper rows and /ab do not count.
    // The root has one, /ab, because /a itself was never stored.
    for (const Case& c : {Case{"/a", 4}, Case{"/a/c", 1}, Case{"/a/c/d", 1}, Case{"/ab", 1}, Case{"/", 1},
                          Case{"/nothing", 0}}) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(db_->live_children(c.folder), c.live);
        EXPECT_EQ(db_->load_dir(c.folder).second.size(), c.live + 2);  // with "." and ".."
    }
}

// Folder names holding LIKE's wildcards or differing only in case must never pull in other folders' rows.
TEST_F(TablesTest, PrefixMatchesAreExact) {
    open();
    // In a LIKE pattern, % stands for any run of characters and _ for any single one, so "/100%/"
    // would also take in /1000/x and "/a_b/" would take in /axb/x. LIKE also ignores ASCII case by
    // default in SQLite, which would mix /Docs with /docs.
    for (const char* p : {"/100%", "/100%/in", "/1000", "/1000/x", "/a_b", "/a_b/in", "/axb", "/axb/x",
                          "/Docs", "/Docs/in", "/docs", "/docs/x", "/docs2/x"})
        put_clean(p, entry("n"));
    struct Case {
        const char* folder;
        const char* child;
        std::vector<const char*> others;
    };
    for (const Case& c : std::vector<Case>{{"/100%", "/100%/in", {"/1000/x"}},
                                           {"/a_b", "/a_b/in", {"/axb/x"}},
                                           {"/Docs", "/Docs/in", {"/docs/x", "/docs2/x"}}}) {
        SCOPED_TRACE(c.folder);
        auto [flag, list] = db_->load_dir(c.folder);
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[2].path, c.child);
        // Only what lies below the folder goes; the folder's own entry must stay, as the check
        // after the next one shows.
        db_->remove_subtree(c.folder);
        EXPECT_FALSE(db_->get(c.child).found);
        EXPECT_TRUE(db_->get(c.folder).found);
        for (const char* o : c.others) EXPECT_TRUE(db_->get(o).found) << o;
    }
    DbFile f(db_file());
    // The checks in the loop look at memory, so this one makes sure the neighbours' rows survived
    // in the file as well.
    EXPECT_EQ(f.one("select count(*) from FILES where path in ('/1000/x', '/axb/x', '/docs/x', '/docs2/x')"),
              "4");
}

TEST_F(TablesTest, LoadKeepsPendingValuesInMemory) {
    open();
    put_clean("/f.txt", entry("f.txt", 1));
    RepoObject w = db_->get("/f.txt").object;
    w.operation = "write";
    w.dirty = now();
    // The new pending mark takes the row to the database with size 1. The put of 900 below repeats
    // the same state and stays in memory, so the two now disagree.
    ASSERT_TRUE(db_->put("/f.txt", w, false).ok());
    w.size = 900;
    w.cached_size = 900;
    ASSERT_TRUE(db_->put("/f.txt", w, false).ok());  // sizes of a file being written stay in memory
    // Loading a folder normally refreshes memory from its rows, which would bring back size 1
    // here. The root is loaded under both of its keys, since neither may overwrite a pending
    // entry.
    db_->load_dir("");
    db_->load_dir("/");
    auto [flag, list] = db_->load_dir("");
    (void)flag;
    (void)list;
    EXPECT_EQ(db_->get("/f.txt").object.size, 900);
    EXPECT_EQ(db_->get("/f.txt").object.operation, "write");
}

// Times after 2038 (past 32 bits, and past 32 unsigned bits) are stored and read back whole, across a
// restart; so are times before 1970.
TEST_F(TablesTest, TimesPast32BitsSurviveTheDatabase) {
    const int64_t times[] = {2147483648LL, 4294967296LL, 253402300799LL, -86400};
    open();
    for (int64_t t : times) {
        RepoObject r = entry("f" + std::to_string(t));
        r.mtime = t;
        put_clean("/f" + std::to_string(t), r);
    }
    // Opening again makes the values come from the file; without it the checks below could pass on
    // what put_clean left in memory.
    open();
    DbFile f(db_file());
    for (int64_t t : times) {
        const std::string path = "/f" + std::to_string(t);
        EXPECT_EQ(db_->get(path).object.mtime, t) << path;
        EXPECT_EQ(f.one("select mtime from FILES where path='" + path + "'"), std::to_string(t)) << path;
    }
}

// The change stamp and a folder's last listing are times too: past 32 bits they survive a restart whole.
TEST_F(TablesTest, ChangeAndListingTimesPast32BitsSurviveTheDatabase) {
    open();
    RepoObject r = entry("late");
    r.operation = "write";
    // Cut to 32 bits, this stamp would become 7, and the listing time below would turn into
    // -2147483639, so either loss shows up in the comparison.
    r.dirty = 4294967296LL + 7;
    r.last_poll = 2147483648LL + 9;
    ASSERT_TRUE(db_->put("/late", r, true).ok());
    open();
    EXPECT_EQ(db_->get("/late").object.dirty, 4294967296LL + 7);
    EXPECT_EQ(db_->get("/late").object.last_poll, 2147483648LL + 9);
    DbFile f(db_file());
    EXPECT_EQ(f.one("select dirty from FILES where path='/late'"), std::to_string(4294967296LL + 7));
    EXPECT_EQ(f.one("select last_poll from FILES where path='/late'"), std::to_string(2147483648LL + 9));
}

TEST_F(TablesTest, RemoveDeletesRowAndEntry) {
    open();
    put_clean("/gone", entry("gone"));
    // Standard error is captured to show that removing a path that was never stored is no error
    // and prints nothing.
    testing::internal::CaptureStderr();
    db_->remove("/gone");
    db_->remove("/never-there");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(db_->get("/gone").found);
    EXPECT_EQ(DbFile(db_file()).one("select count(*) from FILES where path='/gone'"), "0");
}

TEST_F(TablesTest, SettingsQuotaAndLastPoll) {
    open();
    // Before any quota is set both numbers read -1, and a setting that was never stored reads as
    // an empty string.
    EXPECT_EQ(db_->get_quota(), (std::pair<int64_t, int64_t>{-1, -1}));
    EXPECT_EQ(db_->get_setting("updates_token"), "");
    db_->set_quota({5'000'000'000, 8'000'000'000});
    EXPECT_EQ(db_->get_quota(), (std::pair<int64_t, int64_t>{5'000'000'000, 8'000'000'000}));
    // The "quota" setting holds the second number of the pair, as decimal text.
    EXPECT_EQ(db_->get_setting("quota"), "8000000000");
    put_clean("/dir", entry("dir", 0, 1, true));
    db_->set_last_poll("/dir");
    EXPECT_EQ(db_->get("/dir").object.last_poll, now());
    EXPECT_EQ(DbFile(db_file()).one("select last_poll from FILES where path='/dir'"), std::to_string(now()));
}

TEST_F(TablesTest, LookupById) {
    open();
    put_clean("/a", entry("a", 0, 1, true, "AID"));
    auto [path, found] = db_->get_by_id("AID");
    EXPECT_EQ(path, "/a");
    EXPECT_TRUE(found.found);
    EXPECT_FALSE(db_->get_by_id("nope").second.found);
}

TEST_F(TablesTest, TheRootIsOneRowUnderTwoKeys) {
    open();
    RepoObject root = db_->get("/").object;
    root.id = "ROOTID";
    // The outcome is updated, not inserted, because the root already has its row once the database
    // is open.
    EXPECT_EQ(db_->put("/", root, true).outcome, Outcome::updated);
    EXPECT_EQ(db_->get("").object.id, "ROOTID");
    db_->set_last_poll("");
    EXPECT_EQ(db_->get("/").object.last_poll, now());
    DbFile f(db_file());
    // The query asks for both spellings yet must return a single row, whose path column is empty;
    // that is why the expected text starts with the separator.
    EXPECT_EQ(f.rows("select path, id, last_poll from FILES where path in ('', '/')"),
              std::vector<std::string>{"|ROOTID|" + std::to_string(now())});
}

TEST_F(TablesTest, LocalAndRemoteTablesAreKeptApart) {
    open();
    DbFile f(db_file());
    for (std::string table : {"LOCAL", "REMOTE"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(db_->put("/t", entry("t", 7), true, table).outcome, Outcome::inserted);
        EXPECT_TRUE(db_->get("/t", table).found);
        EXPECT_EQ(f.one("select size from " + table + " where path = '/t'"), "7");
        db_->remove("/t", table);
        EXPECT_FALSE(db_->get("/t", table).found);
    }
    ASSERT_TRUE(db_->put("/t", entry("t", 7), true, "LOCAL").ok());
    // Without a table argument the call means FILES, so an entry put in LOCAL must not be visible
    // here.
    EXPECT_FALSE(db_->get("/t").found);
    EXPECT_EQ(f.one("select count(*) from FILES where path = '/t'"), "0");
    // The id is replaced in memory and in the row of the named table alike, and the result is true
    // because a record with the old id was there.
    EXPECT_TRUE(db_->update_temp_id("id-t", "NEW", {}, "LOCAL"));
    EXPECT_EQ(db_->get("/t", "LOCAL").object.id, "NEW");
    EXPECT_EQ(f.one("select id from LOCAL where path = '/t'"), "NEW");
}

}  // namespace
}  // namespace orvo::test
