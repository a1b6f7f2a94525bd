// FilesDB start-up: the exact file format of a new database, the upgrade of every earlier FILES layout with
// its content checked row by row, the root row, interrupted streamed uploads, and files that are not usable
// databases (refused with a message and left untouched).
#include <filesystem>
#include <fstream>
#include <sstream>

#include "files_db_fixture.h"

namespace orvo::test {
namespace {

// Compared letter for letter with the statement SQLite keeps in sqlite_master, so spacing, letter
// case and column order all count. The pieces join into one string without line breaks; FILES,
// LOCAL and REMOTE share it, each with its own name put in front.
const std::string kColumns =
    "(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime INTEGER,isdir INTEGER,dirty INTEGER,id TEXT NOT "
    "NULL, "
    "last_poll INTEGER default 0, operation TEXT, cached_size INTEGER default 0, cache_file TEXT,permissions "
    "INTEGER,sync_state INTEGER default 0,symlink INTEGER default 0,deleted INTEGER default 0, parent_id "
    "TEXT NOT "
    "NULL, etag TEXT)";

// Reads in binary mode so that two snapshots of a file can be compared byte for byte. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using SchemaTest = FilesDBTest;

// Output is captured around open() alone, since the messages of the start are part of what is
// checked. The schema is then read from the file through a second connection, not from what
// FilesDB holds in memory.
TEST_F(SchemaTest, NewDatabaseHasTheExactTablesViewsAndIndexes) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    open();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    DbFile f(db_file());
    // In a fresh schema rowid follows creation, so this list and the two below pin the order in
    // which things are created as well as their names.
    EXPECT_EQ(f.rows("select name from sqlite_master where type='table' order by rowid"),
              (std::vector<std::string>{"FILES", "LOCAL", "REMOTE", "SETTINGS"}));
    for (std::string t : {"FILES", "LOCAL", "REMOTE"})
        EXPECT_EQ(f.one("select sql from sqlite_master where name='" + t + "'"),
                  "CREATE TABLE " + t + kColumns);
    EXPECT_EQ(f.one("select sql from sqlite_master where name='SETTINGS'"),
              "CREATE TABLE SETTINGS(key TEXT PRIMARY KEY NOT NULL,value INTEGER)");
    EXPECT_EQ(f.rows("select name from sqlite_master where type='view' order by rowid"),
              (std::vector<std::string>{"local_delete", "local_update", "local_rename", "files_uncommitted",
                                        "files_uncommitted_delete", "files_uncommitted_rename", "remote_add",
                                        "remote_delete", "remote_rename", "remote_update", "remote_write",
                                        "local_add", "local_write", "local_update2", "local_write2"}));
    // SQLite makes an index of its own for each TEXT primary key and stores it with a null sql.
    // The "sql is not null" filter leaves those out, so only the six explicit indexes remain.
    EXPECT_EQ(
        f.rows("select name || ' ' || sql from sqlite_master where type='index' and sql is not null "
               "order by rowid"),
        (std::vector<std::string>{
            "FILES_index_id CREATE INDEX \"FILES_index_id\" ON \"FILES\" (\"id\")",
            "FILES_index_parent_id CREATE INDEX \"FILES_index_parent_id\" ON \"FILES\" (\"parent_id\")",
            "LOCAL_index_id CREATE INDEX \"LOCAL_index_id\" ON \"LOCAL\" (\"id\")",
            "LOCAL_index_parent_id CREATE INDEX \"LOCAL_index_parent_id\" ON \"LOCAL\" (\"parent_id\")",
            "REMOTE_index_id CREATE INDEX \"REMOTE_index_id\" ON \"REMOTE\" (\"id\")",
            "REMOTE_index_parent_id CREATE INDEX \"REMOTE_index_parent_id\" ON \"REMOTE\" (\"parent_id\")"}));
    EXPECT_EQ(
        f.one("select sql from sqlite_master where name='local_add'"),
        "CREATE VIEW local_add as select * from local where parent_id not like \"%__cvtemp%\" and id like "
        "\"%__cvtemp%\"");
    // View text is stored as it was written, so even the two spaces after "local.*" belong to the
    // expected string.
    EXPECT_EQ(
        f.one("select sql from sqlite_master where name='files_uncommitted_rename'"),
        "CREATE VIEW files_uncommitted_rename as select local.*  from local, remote where local.id = "
        "remote.id "
        "and local.path = remote.path and local.id in (select id from files where files.id = local.id and "
        "files.path != local.path)");
    // Every view can be queried.
    for (const auto& v : f.rows("select name from sqlite_master where type='view'"))
        EXPECT_TRUE(f.exec("select * from " + v)) << v;
    EXPECT_EQ(f.one("pragma encoding"), "UTF-8");
    // WAL mode is recorded in the database file, which is why this separate connection reports it
    // too.
    EXPECT_EQ(f.one("pragma journal_mode"), "wal");
    // The root is the only row of a new database. Its path is the empty string, so the line starts
    // with a bar; mtime is the current time, isdir is 1, and 493 is octal 0755 in decimal (7*64 +
    // 5*8 + 5). An empty text prints as nothing, while a null would print as NULL.
    EXPECT_EQ(f.rows("select * from FILES"),
              (std::vector<std::string>{"|0|" + std::to_string(now()) + "|1|0||0||0||493|0|0|0||"}));
    // A new database is at the last layout: no upgrade runs, and none says anything.
    EXPECT_EQ(err.find("already added"), std::string::npos) << err;
    // This is SQLite's own error for adding a column that exists. Its absence shows that the start
    // did not try the old ALTER statements on a new table.
    EXPECT_EQ(err.find("duplicate column name"), std::string::npos) << err;
    EXPECT_EQ(out.find("successfully"), std::string::npos) << out;
    EXPECT_EQ(f.one("pragma user_version"), "8");
    // The root is stored under the empty path, and a lookup of "/" has to reach the same row.
    EXPECT_TRUE(db_->get("").found);
    EXPECT_TRUE(db_->get("/").found);
    EXPECT_EQ(db_->get("/").object.permissions, 0755);
}

// FILES layouts of earlier versions: the first ten columns, then one column added per version.
const std::vector<std::string> kAddedColumns = {"permissions INTEGER",
                                                "sync_state INTEGER default 0",
                                                "symlink INTEGER default 0",
                                                "deleted INTEGER default 0",
                                                "parent_id TEXT",
                                                "etag TEXT"};

// A database file whose FILES table has the first ten columns and the first `extra` of the later ones.
void make_old_files_table(const std::string& file, int extra) {
    DbFile f(file);
    // The helper's connection is replaced by one from sqlite3_open, which opens for writing and
    // creates the file if it is missing. The old handle is closed first so that it does not leak.
    sqlite3_close_v2(f.db);
    sqlite3_open(file.c_str(), &f.db);
    // Here id may be null, unlike in the current layout. The upgrade test needs that to store a
    // row with a null id.
    ASSERT_TRUE(
        f.exec("CREATE TABLE FILES(path TEXT PRIMARY KEY NOT NULL,size INTEGER,mtime INTEGER,isdir "
               "INTEGER,dirty INTEGER,id TEXT, last_poll INTEGER default 0, operation TEXT, cached_size "
               "INTEGER default 0, cache_file TEXT)"));
    // Columns are added in version order, so `extra` = 2 gives permissions and sync_state and
    // nothing later. A failed ASSERT leaves only this helper, not the test that called it.
    for (int i = 0; i < extra; ++i) ASSERT_TRUE(f.exec("ALTER TABLE FILES ADD COLUMN " + kAddedColumns[i]));
}

// The parameter is how many later columns the old table already has, so one test body covers each
// starting layout.
class UpgradeTest : public FilesDBTest, public testing::WithParamInterface<int> {};

TEST_P(UpgradeTest, OlderFilesTableIsUpgradedInPlace) {
    int extra = GetParam();  // how many of the later columns the old table already had
    // SQLite creates a missing file but not a missing directory, so the directory must be there
    // before the old database is written.
    ASSERT_EQ(::mkdir(data_dir_.c_str(), 0755), 0);
    make_old_files_table(db_file(), extra);
    {
        DbFile f(db_file());
        // One row for each situation the upgrade must tell apart: the root, a directory, a clean
        // file, a new file with an empty id, one with a null id, a pending delete marked by size
        // -1, and a file with an empty id but no pending operation. Only the first ten columns are
        // named in the insert, so the same rows fit every value of `extra`.
        const char* rows[] = {
            "'', 0, 5, 1, 0, 'oldroot', 77, '', 0, ''",
            "'/a', 0, 10, 1, 0, 'A', 50, '', 0, ''",
            "'/a/clean.txt', 12, 20, 0, 0, 'C1', 0, '', 12, '0123456789'",
            "'/a/new.txt', 5, 30, 0, 31, '', 0, 'write', 5, 'ABCDEF0123'",
            "'/a/null.txt', 6, 31, 0, 32, NULL, 0, 'write', 6, 'FEDCBA9876'",
            "'/a/gone.txt', -1, 40, 0, 41, 'G1', 0, 'unlink', 0, ''",
            "'/a/idle.txt', 7, 50, 0, 0, '', 0, '', 0, ''",
        };
        for (const char* r : rows)
            ASSERT_TRUE(f.exec(std::string("insert into FILES (path, size, mtime, isdir, "
                                           "dirty, id, last_poll, operation, cached_size, "
                                           "cache_file) values (") +
                               r + ")"));
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    open();
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const char* added[] = {
        "Permissions column added successfully\n", "sync_state column added successfully\n",
        "Symlink column added successfully\n",     "Deleted column added successfully\n",
        "Parent column added successfully\n",      "ETag column added successfully\n"};
    // A message is expected exactly for the columns that were missing. With `extra` = 2 the first
    // two must be absent and the last four present.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out.find(added[i]) != std::string::npos, i >= extra) << added[i];

    DbFile f(db_file());
    // ALTER TABLE appends at the end, so whatever the starting point, the columns finish in the
    // same order as in a new database.
    EXPECT_EQ(f.rows("select name from pragma_table_info('FILES') order by cid"),
              (std::vector<std::string>{"path", "size", "mtime", "isdir", "dirty", "id", "last_poll",
                                        "operation", "cached_size", "cache_file", "permissions", "sync_state",
                                        "symlink", "deleted", "parent_id", "etag"}));
    std::string t = std::to_string(now());
    // The root is written anew: id "oldroot" and poll time 77 are gone, and mtime 5 becomes the
    // current time. A pending write without an id gets "__cvtemp__" plus its cache file name, so
    // ABCDEF0123 gives __cvtemp__ABCDEF0123, while idle.txt, with nothing pending, keeps its empty
    // id. gone.txt ends with deleted = 1 even where that column already existed with its default 0
    // (`extra` 4 and 5). Added columns without a default stay NULL.
    EXPECT_EQ(f.rows("select * from FILES order by path"),
              (std::vector<std::string>{
                  "|0|" + t + "|1|0||0||0||493|0|0|0||",
                  "/a|0|10|1|0|A|50||0||NULL|0|0|0|NULL|NULL",
                  "/a/clean.txt|12|20|0|0|C1|0||12|0123456789|NULL|0|0|0|NULL|NULL",
                  "/a/gone.txt|-1|40|0|41|G1|0|unlink|0||NULL|0|0|1|NULL|NULL",
                  "/a/idle.txt|7|50|0|0||0||0||NULL|0|0|0|NULL|NULL",
                  "/a/new.txt|5|30|0|31|__cvtemp__ABCDEF0123|0|write|5|ABCDEF0123|NULL|0|0|0|NULL|NULL",
                  "/a/null.txt|6|31|0|32|__cvtemp__FEDCBA9876|0|write|6|FEDCBA9876|NULL|0|0|0|NULL|NULL",
              }));
    // The views and indexes exist after the upgrade too.
    EXPECT_EQ(f.one("select count(*) from sqlite_master where type='view'"), "15");
    EXPECT_EQ(f.one("select count(*) from sqlite_master where type='index' and sql is not null"), "6");
    // Memory holds what the file holds.
    FileLookup n = db_->get("/a/new.txt");
    ASSERT_TRUE(n.found);
    EXPECT_EQ(n.object.id, "__cvtemp__ABCDEF0123");
    EXPECT_EQ(n.object.operation, "write");
    EXPECT_EQ(db_->get("/a/gone.txt").object.deleted, 1);
    // Only the root loses its poll time; an ordinary directory keeps the 50 it had.
    EXPECT_EQ(db_->get("/a").object.last_poll, 50);
    EXPECT_EQ(db_->get("/").object.id, "");
}

// The values stop at 5 because with all six later columns nothing would be left to add.
INSTANTIATE_TEST_SUITE_P(EveryEarlierLayout, UpgradeTest, testing::Values(0, 1, 2, 3, 4, 5));

// The upgrades ran once, at the version that needed them: the rows stored since are never rewritten by them,
// whatever the start. A listing of a service whose entries have no id (WebDAV addresses them by path) stores
// an empty id, and such a file changed here waits with it: it is a file of the server, not a new one. Also a
// database of the last layout written before versions were recorded.
TEST_F(SchemaTest, UpgradesRunOnceAndNeverRewriteListedRows) {
    // The second round sets the recorded version back to 0, which is also what a file reports when
    // no version was ever set. The number alone then cannot tell this database from an old one.
    for (bool unrecorded : {false, true}) {
        SCOPED_TRACE(unrecorded);
        std::filesystem::remove_all(data_dir_);
        open();
        RepoObject listed = entry("listed.txt", 5, 100);
        // An empty id together with a pending write is the very combination the upgrade rewrites
        // in an old table, as for /a/new.txt above. Here it is a legitimate row and must survive.
        listed.id.clear();
        listed.etag = "\"5-abc\"";
        put_clean("/listed.txt", listed);
        listed.operation = "write";
        listed.dirty = now();
        listed.size = listed.cached_size = 9;
        listed.cache_file = "0123456789";
        ASSERT_TRUE(db_->put("/listed.txt", listed, true).ok());
        RepoObject gone = entry("minus.txt", 3, 100);
        ASSERT_TRUE(db_->put("/minus.txt", gone, true).ok());
        db_.reset();
        {
            DbFile f(db_file());
            if (unrecorded) ASSERT_TRUE(f.exec("pragma user_version = 0"));
            // Done in SQL after FilesDB has closed the file, to plant the size that the old
            // pending delete carried. If the upgrade ran again, it could take this row for a
            // deleted one.
            ASSERT_TRUE(f.exec("update FILES set size = -1 where path = '/minus.txt'"));
        }
        testing::internal::CaptureStdout();
        open();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("successfully"), std::string::npos) << out;
        FileLookup again = db_->get("/listed.txt");
        ASSERT_TRUE(again.found);
        // A repeated upgrade would have turned this into __cvtemp__0123456789, making a file of
        // the server look like a new one.
        EXPECT_EQ(again.object.id, "");
        EXPECT_EQ(again.object.operation, "write");
        EXPECT_EQ(again.object.etag, "\"5-abc\"");
        EXPECT_EQ(db_->get("/minus.txt").object.deleted, 0);
        db_.reset();
        // The version is back at 8 in both rounds, so a database without a recorded version gets
        // one at its first start.
        EXPECT_EQ(DbFile(db_file()).one("pragma user_version"), "8");
    }
}

// An earlier layout is upgraded at its first start; the next start runs nothing again.
TEST_F(SchemaTest, UpgradedDatabaseIsNotUpgradedAgain) {
    ASSERT_EQ(::mkdir(data_dir_.c_str(), 0755), 0);
    // None of the six later columns exist, so the first start has the whole upgrade to do.
    make_old_files_table(db_file(), 0);
    testing::internal::CaptureStdout();
    open();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ETag column added successfully"), std::string::npos) << out;
    RepoObject listed = entry("listed.txt", 5, 100);
    listed.id.clear();
    listed.operation = "write";
    listed.dirty = now();
    listed.cache_file = "0123456789";
    ASSERT_TRUE(db_->put("/listed.txt", listed, true).ok());
    db_.reset();
    // Each capture must be ended before the next one begins, as GoogleTest allows one per stream
    // at a time. This one sees the second start only.
    testing::internal::CaptureStdout();
    open();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("successfully"), std::string::npos) << out;
    EXPECT_EQ(db_->get("/listed.txt").object.id, "");
}

TEST_F(SchemaTest, ReopenKeepsRowsAndRewritesTheRoot) {
    open();
    RepoObject r = entry("x.txt", 3, 100);
    r.etag = "e1";
    r.parent_id = "ROOT";
    put_clean("/x.txt", r);
    // Gives the root values that a start must not keep: id "rootid" and poll time 99. The row
    // expected after reopening has an empty id and 0 in their place.
    RepoObject root = db_->get("").object;
    root.id = "rootid";
    root.last_poll = 99;
    ASSERT_TRUE(db_->put("", root, true).ok());
    // Moves the test clock so that the mtime written by the first start cannot pass for the one
    // the second start must write.
    advance_ms(5000);
    open();
    EXPECT_EQ(DbFile(db_file()).one("select * from FILES where path = ''"),
              "|0|" + std::to_string(now()) + "|1|0||0||0||493|0|0|0||");
    FileLookup x = db_->get("/x.txt");
    ASSERT_TRUE(x.found);
    EXPECT_EQ(x.object.etag, "e1");
    EXPECT_EQ(x.object.parent_id, "ROOT");
    EXPECT_EQ(x.object.size, 3);
}

// A streamed upload the process's end interrupted: sent again when the cache kept every byte the row records
// (its writer may still have been at it: the copy is then what the drive shows of the file, a stop while a
// large file is written), else kept as a failed upload and reported.
TEST_F(SchemaTest, InterruptedStreamedUploadIsSentAgainOrKeptAsFailed) {
    // `cached` is the cached_size in the row and `on_disk` the real content of the cache file; the
    // two differ when the process ended in the middle of a write.
    struct Case {
        const char* what;
        std::string on_disk;
        int64_t cached;
        const char* operation;
    };
    // The row always records a size of 10. Files of 10 and 12 bytes hold all of it and go back to
    // "write"; a file of 5 bytes falls short and becomes "write_error", even in the third case,
    // where cached_size is 5 as well.
    for (const Case& c : {Case{"closed, whole in the cache", "0123456789", 10, "write"},
                          Case{"still being written, every byte in the cache", "0123456789AB", 5, "write"},
                          Case{"still being written, the cache short of the row", "01234", 5, "write_error"},
                          Case{"closed, but the cache file is short", "01234", 10, "write_error"}}) {
        SCOPED_TRACE(c.what);
        open();
        RepoObject big = entry("big.bin", 10, 100, false, "__cvtemp__0123456789");
        big.operation = "write_streaming";
        big.dirty = 12345;
        big.cache_file = "AAAAAAAAAA";
        big.cached_size = c.cached;
        put_clean("/big.bin", big);
        write_file(data_dir_ + "/AAAAAAAAAA", c.on_disk);
        // Drops anything said so far, so that the lines checked below come from the second open(),
        // which plays the restart.
        ui_lines_.clear();
        open();
        const bool resent = std::string(c.operation) == "write";
        FileLookup row = db_->get("/big.bin");
        ASSERT_TRUE(row.found);
        EXPECT_EQ(row.object.operation, c.operation);
        EXPECT_EQ(DbFile(db_file()).one("select operation from FILES where path = '/big.bin'"), c.operation);
        // A resent file stays marked as changed; a failed one is no longer dirty, so its state
        // rests on the "write_error" operation.
        EXPECT_EQ(row.object.dirty > 0, resent);
        if (resent) {
            // Both sizes are taken from the cache file. In the second case 12 replaces the
            // recorded size of 10 and cached size of 5.
            EXPECT_EQ(row.object.size, static_cast<int64_t>(c.on_disk.size()));
            EXPECT_EQ(row.object.cached_size, static_cast<int64_t>(c.on_disk.size()));
        }
        // The cached copy stays after a failure too, since it may hold the only copy of the user's
        // data.
        EXPECT_TRUE(exists(data_dir_ + "/AAAAAAAAAA"));
        EXPECT_EQ(db_->interrupted_uploads(),
                  resent ? std::vector<std::string>{} : std::vector<std::string>{"/big.bin"});
        EXPECT_EQ(ui_lines_, resent ? std::vector<std::string>{}
                                    : std::vector<std::string>{
                                          "CORVIMOUNT_BACKGROUND_MESSAGE:/big.bin - upload interrupted"});
    }
}

// Files that are not usable databases: a clear error, and the file stays byte for byte as it was.
TEST_F(SchemaTest, UnusableDatabaseFileIsRefusedAndLeftUntouched) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    // Builds a valid database and then overwrites part of its middle. The header stays intact, so
    // the file still looks like a database and the damage shows only when the inner pages are
    // read.
    auto damaged = [&](const std::string& path) {
        sqlite3* d = nullptr;
        sqlite3_open(path.c_str(), &d);
        sqlite3_exec(d, "create table FILES(path TEXT PRIMARY KEY, v TEXT);", nullptr, nullptr, nullptr);
        // One transaction around the 2000 inserts avoids a commit to disk for each row. The rows
        // carry 80 hex digits each, about 160,000 bytes in all, so the file reaches well past the
        // part overwritten below.
        sqlite3_exec(d, "begin", nullptr, nullptr, nullptr);
        for (int i = 0; i < 2000; ++i) {
            std::string sql = "insert into FILES values('/p" + std::to_string(i) + "', hex(randomblob(40)))";
            sqlite3_exec(d, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(d, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(d);
        // Opening for both reading and writing keeps the existing content; an output-only stream
        // would empty the file first.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // With pages of 4096 bytes this is offset 20580, 100 bytes into the sixth page. The 3000
        // bytes of junk end at 23580, before that page does at 24576.
        f.seekp(4096 * 5 + 100);
        std::string junk(3000, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    };
    // The truncated header needs its explicit length of 18, because a plain C string would end at
    // the first zero byte. It counts 15 letters, the zero, the byte 0x10 and the literal's own
    // terminator.
    std::vector<Case> cases = {
        {"text file",
         [](const std::string& p) { write_file(p, "this is a shopping list, not a database\n"); }},
        {"random bytes", [](const std::string& p) { write_file(p, std::string(8192, '\x17')); }},
        {"damaged pages", damaged},
        {"truncated header",
         [](const std::string& p) { write_file(p, std::string("SQLite format 3\0\x10", 18)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(data_dir_);
        ASSERT_EQ(::mkdir(data_dir_.c_str(), 0755), 0);
        c.make(db_file());
        std::string before = read_bytes(db_file());
        testing::internal::CaptureStderr();
        // Written as try and catch instead of EXPECT_THROW so that the text of the error can be
        // checked. ADD_FAILURE does not leave the test, so the capture is still ended below.
        try {
            open();
            ADD_FAILURE() << "opened";
        } catch (const FilesDBError& e) {
            EXPECT_NE(std::string(e.what()).find("Can't open database " + db_file()), std::string::npos)
                << e.what();
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Can't open database"), std::string::npos);
        // Nothing may have been repaired, recreated or converted by the attempt, and no rollback
        // journal may be left beside the file.
        EXPECT_EQ(read_bytes(db_file()), before);
        EXPECT_FALSE(exists(db_file() + "-journal"));
    }
}

// A FILES that cannot take the root row (here a view) ends start-up with an error instead of running on.
TEST_F(SchemaTest, UnwritableFilesTableIsAnError) {
    ASSERT_EQ(::mkdir(data_dir_.c_str(), 0755), 0);
    {
        DbFile f(db_file());
        sqlite3_close_v2(f.db);
        sqlite3_open(db_file().c_str(), &f.db);
        // The view takes the name FILES, and SQLite refuses an insert into a view that has no
        // trigger for it. The file itself is a sound database, so the error must speak of writing,
        // not of opening.
        ASSERT_TRUE(f.exec("create view FILES as select '' as path"));
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        open();
        ADD_FAILURE() << "opened";
    } catch (const FilesDBError& e) {
        EXPECT_NE(std::string(e.what()).find("Can't write database"), std::string::npos) << e.what();
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

TEST_F(SchemaTest, MissingDataDirectoryParentIsAnError) {
    // Several levels of this path are missing, so creating just the last directory cannot succeed.
    data_dir_ = root_ + "/no/such/parent";
    testing::internal::CaptureStderr();
    EXPECT_THROW(open(), FilesDBError);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Can't open database"), std::string::npos);
}

TEST_F(SchemaTest, ReadOnlyDatabaseIsAnError) {
    // Permission bits do not stop root, so the chmod below would have no effect and the expected
    // error would not come.
    if (::geteuid() == 0) GTEST_SKIP() << "root can write any file";
    // The first start leaves a complete database and reset() closes it, so the file's mode is the
    // only thing that can make the second start fail.
    open();
    db_.reset();
    ASSERT_EQ(::chmod(db_file().c_str(), 0444), 0);
    testing::internal::CaptureStderr();
    EXPECT_THROW(open(), FilesDBError);
    testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace orvo::test
