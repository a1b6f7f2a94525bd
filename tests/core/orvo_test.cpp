// Tests of the daemon object and the operation table: option words, the start-up and the conditions it
// refuses, the table's slots and the wrappers' own behaviour, and files written through the table reaching
// the backend.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "core/orvo_fixture.h"
#include "core/queue/files_db_queue.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

TEST(OrvoOptions, WordsBecomeSettings) {
    Orvo orvo;
    orvo.options = {"a=b=c", "=x", "plain", "", "k=1", "k=2", "/path=3"};
    orvo.parse_options();
    EXPECT_EQ(orvo.settings,
              (std::map<std::string, std::string>{{"a", "b=c"}, {"", "x"}, {"k", "2"}, {"/path", "3"}}));
}

TEST(OrvoPaths, DriveIdsThatWouldLeaveTheDataFolderAreRefused) {
    for (const char* bad : {"", "..", ".", "a/b", "../x", "x/..", "a..b"})
        EXPECT_FALSE(safe_path_word(bad)) << bad;
    for (const char* good : {"abc", "a.b", "drive-1", "x y"}) EXPECT_TRUE(safe_path_word(good)) << good;
}

// A daemon started without HOME (a system service) keeps its data in its user's home folder, never in /tmp.
TEST(OrvoPaths, WithoutHomeTheDataFolderIsInTheUsersHome) {
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {kDataDirVariable, "XDG_DATA_HOME", "HOME"}) {
        const char* v = std::getenv(name);
        saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        ::unsetenv(name);
    }
    const struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(data_root(), std::string(pw->pw_dir) + "/.local/share/Corvimount");
    for (const auto& [name, v] : saved)
        if (v) ::setenv(name.c_str(), v->c_str(), 1);
}

TEST_F(OrvoTest, InitBringsTheDriveUp) {
    Orvo& o = start({{"type", "memtest"}, {"id", "d1"}, {"mountPath", "/mnt/d"}, {"remotePath", ""}});
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/data/memtest-d1"));
    EXPECT_TRUE(std::filesystem::exists(root_ + "/data/memtest-d1/orvo_files.db"));
    ASSERT_NE(o.connection, nullptr);
    EXPECT_EQ(o.connection, last_memory_backend.load());
    EXPECT_EQ(o.files_db->connection(), o.connection);
    EXPECT_EQ(o.connection->setting("mountPath"), "/mnt/d");
    EXPECT_EQ(o.connection->authorized.load(), 1);
    EXPECT_EQ(ui_channel.load() != nullptr, true);
    EXPECT_EQ(o.connected_announced.load(), 0);
    EXPECT_GE(backend().calls(Op::listdir), 1);  // the root was listed before the mount
    EXPECT_NE(ui_text().find("CORVIMOUNT_DATACACHE:" + root_ + "/data/memtest-d1"), std::string::npos);
}

TEST_F(OrvoTest, TheDataFolderIsTheOwnersAloneWhateverTheUmask) {
    // Even under umask 0, and a folder left open by an earlier version is closed too.
    const mode_t old_mask = ::umask(0);
    std::filesystem::create_directories(root_ + "/data/memtest-d3");
    ::chmod((root_ + "/data/memtest-d3").c_str(), 0777);
    start({{"type", "memtest"}, {"id", "d3"}, {"mountPath", "/mnt/d"}});
    ::umask(old_mask);
    struct stat st {};
    for (const char* folder : {"/data/memtest-d3", "/data/memtest-d3/data"}) {
        ASSERT_EQ(::stat((root_ + folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

// A first start makes the data folder's missing ancestors (~/.local, ~/.local/share) as a user's own
// folders are: nobody else may write into them, whatever the umask the daemon was started with.
TEST_F(OrvoTest, MissingAncestorsOfTheDataFolderAreNotWritableByOthers) {
    const mode_t old_mask = ::umask(0);
    OrvoOptions o = options();
    o.data_root = root_ + "/home/.local/share/orvo";
    start({{"type", "memtest"}, {"id", "d4"}}, o);
    ::umask(old_mask);
    struct stat st {};
    for (const char* folder : {"/home", "/home/.local", "/home/.local/share", "/home/.local/share/orvo"}) {
        ASSERT_EQ(::stat((root_ + folder).c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 022, 0u) << folder;
    }
}

TEST_F(OrvoTest, DeferredAuthorizationSkipsSignInAndFirstPull) {
    start({{"type", "memtest"}, {"id", "d2"}, {"deferAuthorization", "false"}});
    EXPECT_EQ(backend().calls(Op::listdir), 0);
}

TEST_F(OrvoTest, FatalStartConditionsRaiseWithAMessage) {
    std::filesystem::create_directories(root_ + "/data");
    std::ofstream(root_ + "/data/memtest-blocked") << "a file where the data folder should be";
    DrivePreset ghost;  // a known drive type whose backend this build lacks
    ghost.type = "ghoststart";
    ghost.backend = "NoSuchConnection";
    register_drive_type(ghost);
    struct Case {
        std::map<std::string, std::string> settings;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"type", "GDrive"}, {"id", "x"}}, "No connection type specified"},
        {{{"id", "x"}}, "No connection type specified"},
        {{{"type", "ghoststart"}, {"id", "x"}}, "not available in this build"},
        {{{"type", "memtest"}, {"id", "../escape"}}, "cannot name a data folder"},
        {{{"type", "memtest"}, {"id", "a/b"}}, "cannot name a data folder"},
        {{{"type", "memtest"}, {"id", ""}}, "cannot name a data folder"},
        {{{"type", "memtest"}, {"id", "blocked"}}, "blocked"},
    };
    for (const auto& c : cases) {
        Orvo o(options());
        o.settings = c.settings;
        try {
            (void)o.init();
            ADD_FAILURE() << "started with " << c.message;
        } catch (const StartupError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        o.shutdown();
    }
    EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/data/memtest-a"));
}

TEST_F(OrvoTest, TableHas38SlotsWithTheFixedOnesEmpty) {
    start();
    const fuse_operations& t = orvo_operations;
    EXPECT_EQ(t.getdir, nullptr);
    EXPECT_EQ(t.utime, nullptr);
    EXPECT_EQ(t.setxattr, nullptr);
    EXPECT_EQ(t.getxattr, nullptr);
    EXPECT_EQ(t.listxattr, nullptr);
    EXPECT_EQ(t.removexattr, nullptr);
    EXPECT_EQ(t.fsyncdir, nullptr);
    EXPECT_EQ(t.lock, nullptr);
    EXPECT_EQ(t.bmap, nullptr);
    EXPECT_EQ(t.link, t.symlink);
    EXPECT_EQ(orvo_instance, orvo_.get());
    char buf[4] = {'x', 'y', 'z', 0};
    EXPECT_EQ(t.readlink("/a", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "xyz");
    EXPECT_EQ(t.mknod("/a", 0644, 0), 0);
    EXPECT_EQ(t.symlink("/a", "/b"), 0);
    EXPECT_EQ(t.chmod("/a", 0), 0);
    EXPECT_EQ(t.chown("/a", 1, 1), 0);
    EXPECT_EQ(t.fsync("/a", 0, nullptr), 0);
    EXPECT_EQ(t.access("/a", 7), 0);
    fuse_stat st{};
    EXPECT_EQ(t.getattr("/.Trashes", &st), -2);
    EXPECT_EQ(t.mkdir("/.Trashes", 0755), -1);
    EXPECT_EQ(t.mkdir("/.TemporaryItems", 0755), -1);
    EXPECT_EQ(t.mkdir("/.TemporaryItems/x", 0755), -1);
    EXPECT_EQ(t.mkdir("/in", 0755), 0);
    EXPECT_EQ(t.mkdir("/in/.TemporaryItems", 0755), 0);
}

TEST_F(OrvoTest, ConnectedIsAnnouncedOnce) {
    start();
    fuse_file_info fi{};
    fuse_statvfs vfs{};
    EXPECT_EQ(orvo_operations.opendir("/", &fi), 0);
    orvo_operations.releasedir("/", &fi);
    orvo_operations.statfs("/", &vfs);
    fuse_file_info fi2{};
    orvo_operations.opendir("/", &fi2);
    orvo_operations.releasedir("/", &fi2);
    std::string text = ui_text();
    const std::string line = "CORVIMOUNT_CONNECT_PROGRESS:drive_connected";
    auto first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

int count_entries(void* buf, const char*, const fuse_stat*, int64_t) {
    ++*static_cast<int*>(buf);
    return 0;
}

// A root the service will not list is an error, not an empty drive: the drive mounts, ls fails with EIO,
// the UI hears why and is not told the drive is connected, until a listing succeeds; a refresh that fails
// later keeps the last good listing.
TEST_F(OrvoTest, ARootThatCannotBeListedIsAnErrorUntilAListingSucceeds) {
    OrvoOptions o = options();
    o.repo.sleep = [](int64_t) {};
    o.prepare_connection = [](Connection& c) {
        auto& memory = static_cast<MemoryBackend&>(c);
        memory.put_file("/kept.txt", "x");
        memory.fail(Op::listdir, {ConnectionResult::SERVER_ERROR, 0, -1});
    };
    start({{"type", "memtest"}, {"id", "d1"}}, o);
    auto ls = [](int& entries) {
        fuse_file_info fi{};
        entries = 0;
        if (int r = orvo_operations.opendir("/", &fi); r != 0) return r;
        const int r = orvo_operations.readdir("/", &entries, count_entries, 0, &fi);
        orvo_operations.releasedir("/", &fi);
        return r;
    };
    int entries = 0;
    fuse_statvfs vfs{};
    orvo_operations.statfs("/", &vfs);
    EXPECT_EQ(ls(entries), -EIO);
    advance(6);
    EXPECT_EQ(ls(entries), -EIO);  // asked again later: still the error, never an empty folder
    const std::string connected = "CORVIMOUNT_CONNECT_PROGRESS:drive_connected";
    EXPECT_EQ(ui_text().find(connected), std::string::npos);
    EXPECT_NE(ui_text().find("CORVIMOUNT_STATUS:Cannot list /: server error"), std::string::npos)
        << ui_text();

    backend().clear_faults();
    advance(6);
    ASSERT_EQ(ls(entries), 0);
    EXPECT_EQ(entries, 3);  // ".", ".." and kept.txt
    EXPECT_NE(ui_text().find(connected), std::string::npos);

    backend().fail(Op::listdir, {ConnectionResult::SERVER_ERROR, 0, -1});
    advance(20);
    ASSERT_EQ(ls(entries), 0);
    EXPECT_EQ(entries, 3);  // the refresh fails in the background: the last good listing stays
}

TEST_F(OrvoTest, DirectoryTimesAndListingPulls) {
    start();
    backend().put_folder("/dir", 1'500'000'000);
    backend().put_folder("/dir/deep", 1'500'000'000);
    backend().put_file("/dir/deep/late.txt", "x");
    fuse_stat st{};
    // The root was listed at start-up; a later refresh brings the new folder.
    ASSERT_TRUE(eventually([&] { return orvo_operations.getattr("/dir", &st) == 0; }));

    fuse_file_info fi{};
    ASSERT_EQ(orvo_operations.opendir("/dir", &fi), 0);
    int entries = 0;
    const int listings = backend().calls(Op::listdir);
    ASSERT_EQ(orvo_operations.readdir("/dir", &entries, count_entries, 0, &fi), 0);  // never listed: pulled
    EXPECT_EQ(backend().calls(Op::listdir), listings + 1);
    orvo_operations.readdir("/dir", &entries, count_entries, 3, &fi);  // not at offset 0: no pull
    EXPECT_EQ(backend().calls(Op::listdir), listings + 1);
    orvo_operations.releasedir("/dir", &fi);

    ASSERT_EQ(orvo_operations.getattr("/dir", &st), 0);
    EXPECT_EQ(st.mtime, 1'500'000'000);  // within 3 s of a listing: the stored time
    advance(4);
    ASSERT_EQ(orvo_operations.getattr("/dir", &st), 0);
    EXPECT_EQ(st.mtime, now());  // later: the current time

    // A name the database lacks is looked up again after its never-listed folder is pulled.
    EXPECT_EQ(orvo_operations.getattr("/dir/deep/late.txt", &st), 0);
    EXPECT_EQ(orvo_operations.getattr("/dir/deep/none.txt", &st), -2);
}

int destroy_status = -1;
void record_exit(int status) { destroy_status = status; }

// The destroy slot writes what memory holds of pending rows to the database before the process ends.
TEST_F(OrvoTest, DestroyWritesPendingRowsFirst) {
    OrvoOptions o = options();
    o.start_worker_now = false;
    o.start_no_worker = true;
    start({{"type", "memtest"}, {"id", "d3"}}, std::move(o));
    ASSERT_EQ(write_file("/p.txt", "12345"), 0);
    fuse_file_info fi{};
    fi.flags = 2;
    ASSERT_EQ(orvo_operations.open("/p.txt", &fi), 0);
    ASSERT_EQ(orvo_operations.write("/p.txt", "abcdefgh", 8, 0, &fi), 8);  // kept in memory only
    auto stored_size = [&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2((orvo_->data_dir + "/orvo_files.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "select size from FILES where path = '/p.txt'", -1, &st, nullptr);
        int64_t size = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        sqlite3_close_v2(db);
        return size;
    };
    EXPECT_EQ(stored_size(), 5);
    set_destroy_exit(record_exit);
    orvo_operations.destroy(nullptr);
    set_destroy_exit(nullptr);
    EXPECT_EQ(destroy_status, 0);
    EXPECT_EQ(stored_size(), 8);
    orvo_operations.release("/p.txt", &fi);
}

// A new folder and a new empty file are due 2 s after their creation to the millisecond, as written files
// are.
TEST_F(OrvoTest, NewFoldersAndFilesAreDueThreeSecondsAfterTheirCreation) {
    OrvoOptions o = options();
    o.start_worker_now = false;
    o.start_no_worker = true;
    start({{"type", "memtest"}, {"id", "d4"}}, std::move(o));
    FilesDB& db = *orvo_->files_db;
    ASSERT_TRUE(db.queue_worker);
    clock_ms_ += 300;  // within a second
    const int64_t created = clock_ms_;
    ASSERT_EQ(orvo_operations.mkdir("/d", 0755), 0);
    fuse_file_info fi{};
    ASSERT_EQ(orvo_operations.create("/e", 0644, &fi), 0);
    ASSERT_EQ(orvo_operations.release("/e", &fi), 0);
    clock_ms_ = created + 3000;
    EXPECT_TRUE(db.next_op().first.empty());
    EXPECT_EQ(db.queue_worker->next_due_ms.load(), created + 3001);
    clock_ms_ += 1;
    EXPECT_EQ(db.next_op().first, "/d");
    EXPECT_EQ(db.next_op().first, "/e");
}

// Files written through the table reach the backend with their content; the pending rows are written to
// the database by persist.
TEST_F(OrvoTest, FilesWrittenThroughTheTableAreUploaded) {
    start();
    ASSERT_EQ(orvo_operations.mkdir("/docs", 0755), 0);
    ASSERT_EQ(orvo_operations.mkdir("/docs/sub", 0755), 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(write_file("/docs/sub/f" + std::to_string(i) + ".txt", "content " + std::to_string(i)), 0);
    ASSERT_EQ(write_file("/top.txt", "top"), 0);
    ASSERT_TRUE(eventually([&] { return settled() && backend().exists("/top.txt"); }));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(backend().content("/docs/sub/f" + std::to_string(i) + ".txt"),
                  "content " + std::to_string(i));
    EXPECT_EQ(backend().content("/top.txt"), "top");
    EXPECT_EQ(backend().calls(Op::upload), 11);
    // The worker marks the queue idle just before it tells the UI so.
    EXPECT_TRUE(eventually(
        [&] { return ui_text().find("CORVIMOUNT_STATUS:Up to date") != std::string::npos; }, false));
}

}  // namespace
}  // namespace orvo::test
