// Tests of WorkingCopy getattr, readdir and statfs, answered from the metadata tables.
#include <cerrno>
#include <thread>

#include "common/nativity.h"
#include "working_copy_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

// One expected getattr answer. When result is not 0 the loop stops after comparing it, so type,
// nlink and size are placeholders in those rows.
struct GetattrCase {
    const char* path;
    int result;
    uint16_t type;  // kModeDir or kModeFile when found
    int16_t nlink;
    int64_t size;  // -1: not checked
};

TEST_F(WorkingCopyTest, GetattrAnswersFromTheRows) {
    backend_.put_folder("/Dir", 1'500'000'000);
    backend_.put_file("/Dir/f", "12345", 1'500'000'100);
    // getattr is answered from the metadata tables, so the backend's entries must be listed into
    // them first; row() below also relies on this.
    list("/");
    list("/Dir");
    // A row can exist and still be answered as not found. Both copies start from the valid row of
    // /Dir/f and differ in one field, so the deleted mark or the size of -1 alone must cause
    // -ENOENT.
    RepoObject gone = row("/Dir/f");
    gone.deleted = 1;
    ASSERT_TRUE(db_->put("/Dir/deleted", gone, true).ok());
    RepoObject unknown = row("/Dir/f");
    unknown.size = -1;
    ASSERT_TRUE(db_->put("/Dir/unknown", unknown, true).ok());
    uint64_t fh = create("/Dir/new");
    release("/Dir/new", fh);
    // The id is read back from the table because the size expected for the objectID stream is the
    // length of this text.
    const std::string id = row("/Dir/f").id;
    const GetattrCase cases[] = {
        {"/", 0, kModeDir, 10000, -1},
        {"/Dir", 0, kModeDir, 10000, -1},
        {"/Dir/f", 0, kModeFile, 1, 5},
        {"/Dir/f:com.corvimount.fileIconID", 0, kModeFile, 1, 1},
        {"/Dir/f:com.corvimount.objectID", 0, kModeFile, 1, static_cast<int64_t>(id.size())},
        {"/Dir/f:other", -ENOENT, 0, 0, -1},
        {"/Dir/new:com.corvimount.objectID", -ENOENT, 0, 0, -1},  // only a temporary id
        {"/Dir/com.corvimount.objectID", 0, kModeFile, 1, -1},    // the folder, as a file
        {"/Dir/deleted", -ENOENT, 0, 0, -1},
        {"/Dir/unknown", -ENOENT, 0, 0, -1},
        {"/Dir/missing", -ENOENT, 0, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fuse_stat st{};
        ASSERT_EQ(wc_->getattr_(c.path, st), c.result);
        if (c.result != 0) continue;
        // The mask keeps the file type bits and drops the permission bits, which this test leaves
        // unchecked.
        EXPECT_EQ(st.mode & 0xF000, c.type);
        EXPECT_EQ(st.nlink, c.nlink);
        EXPECT_EQ(st.ino, 1);
        if (c.size >= 0) {
            EXPECT_EQ(st.size, c.size);
        }
    }
    fuse_stat st{};
    ASSERT_EQ(wc_->getattr_("/Dir", st), 0);
    EXPECT_EQ(st.mtime, 1'500'000'000);
    EXPECT_EQ(st.atime, 1'500'000'000);  // atime 0: the mtime
}

// Directory filler that records name, type and next offset. It refuses "refuse-me" only when
// exactly three entries are held, so the same name is turned away in one call and accepted in
// another. A refused entry is not recorded.
int collect(void* buf, const char* name, const fuse_stat* st, int64_t next) {
    auto* out = static_cast<std::vector<std::tuple<std::string, uint16_t, int64_t>>*>(buf);
    if (out->size() == 3 && std::string(name) == "refuse-me") return 1;  // "full"
    out->emplace_back(name, st->mode & 0xF000, next);
    return 0;
}

TEST_F(WorkingCopyTest, ReaddirListsTheSnapshotAndResumesAtTheOffset) {
    backend_.put_folder("/D");
    backend_.put_folder("/D/sub");
    backend_.put_file("/D/file", "x");
    backend_.put_folder("/Empty");
    backend_.put_folder("/.corvimount");
    list("/");
    list("/D");
    fuse_file_info fi{};
    ASSERT_EQ(wc_->opendir_("/D", fi), 0);
    std::vector<std::tuple<std::string, uint16_t, int64_t>> got;
    ASSERT_EQ(wc_->readdir_("/D", &got, collect, 0, fi), 0);
    ASSERT_EQ(got.size(), 4u);
    // The offset passed with an entry is where a later call goes on after it: "." carries 1, and
    // "sub", the fourth, carries 4.
    EXPECT_EQ(got[0], std::make_tuple(std::string("."), kModeDir, int64_t{1}));
    EXPECT_EQ(got[1], std::make_tuple(std::string(".."), kModeDir, int64_t{2}));
    EXPECT_EQ(got[2], std::make_tuple(std::string("file"), kModeFile, int64_t{3}));
    EXPECT_EQ(got[3], std::make_tuple(std::string("sub"), kModeDir, int64_t{4}));
    ASSERT_EQ(wc_->releasedir_("/D", fi), 0);

    ASSERT_EQ(wc_->opendir_("/Empty", fi), 0);
    got.clear();
    ASSERT_EQ(wc_->readdir_("/Empty", &got, collect, 0, fi), 0);
    // An empty folder yields no entries at all, not even "." and "..".
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(wc_->releasedir_("/Empty", fi), 0);

    // A filler without room ends the call; the next call at that offset goes on with the refused entry.
    RepoObject r = row("/D/file");
    ASSERT_TRUE(db_->put("/D/refuse-me", r, true).ok());
    // The folder is opened again after the row is added, so that the new handle's snapshot holds
    // it: ".", "..", "file", "refuse-me", "sub".
    ASSERT_EQ(wc_->opendir_("/D", fi), 0);
    got.clear();
    ASSERT_EQ(wc_->readdir_("/D", &got, collect, 0, fi), 0);
    ASSERT_EQ(got.size(), 3u);  // ".", "..", "file"
    got.clear();
    // With one entry already held, "refuse-me" arrives at size 1 and is accepted. The resumed
    // entries therefore land at indexes 1 and 2.
    got.emplace_back("x", 0, 0);
    // Offset 3 is the value handed out with "file", the last entry accepted, so reading goes on at
    // "refuse-me".
    ASSERT_EQ(wc_->readdir_("/D", &got, collect, 3, fi), 0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::get<0>(got[1]), "refuse-me");
    EXPECT_EQ(std::get<0>(got[2]), "sub");
    ASSERT_EQ(wc_->releasedir_("/D", fi), 0);

    // The UI's own folder is hidden from listings of the root while a UI serves the drive.
    auto names_of_root = [&] {
        // Each call opens its own handle, so no listing made under the previous ui_disabled value
        // is reused.
        fuse_file_info root{};
        EXPECT_EQ(wc_->opendir_("/", root), 0);
        std::vector<std::tuple<std::string, uint16_t, int64_t>> all;
        EXPECT_EQ(wc_->readdir_("/", &all, collect, 0, root), 0);
        wc_->releasedir_("/", root);
        std::vector<std::string> names;
        for (auto& e : all) names.push_back(std::get<0>(e));
        return names;
    };
    // ui_disabled is shared beyond this test, so its value is put back before the checks on the
    // two listings.
    const int saved = ui_disabled.load();
    ui_disabled = 0;
    auto hidden = names_of_root();
    ui_disabled = 1;
    auto shown = names_of_root();
    ui_disabled = saved;
    EXPECT_EQ(std::count(hidden.begin(), hidden.end(), ".corvimount"), 0);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), ".corvimount"), 1);
    EXPECT_EQ(shown.size(), hidden.size() + 1);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), ""), 0);     // the root row itself is no child
    EXPECT_EQ(wc_->readdir_("/", &got, collect, 0, fi), -EBADF);  // a released handle
}

TEST_F(WorkingCopyTest, StatfsFromTheStoredQuotaRefreshedInTheBackground) {
    fuse_statvfs st{};
    backend_.authorized = 0;
    ASSERT_EQ(wc_->statfs_("/", st), 0);
    EXPECT_EQ(st.f_frsize, 10240u);
    EXPECT_EQ(st.f_blocks, uint64_t{1} << 30);
    EXPECT_EQ(st.f_bfree, uint64_t{1} << 30);
    // Without authorization the defaults are answered, 2^30 blocks of 10240 bytes, and the service
    // is not asked.
    EXPECT_EQ(backend_.calls(Op::quota), 0);

    backend_.authorized = 1;
    advance_s(181);
    db_->set_quota({int64_t{1} << 40, int64_t{2} << 40});
    // The service's first value differs from the stored one, so the block counts below show which
    // of the two was used.
    backend_.set_quota({int64_t{1} << 39, int64_t{2} << 40});
    ASSERT_EQ(wc_->statfs_("/", st), 0);
    // 2^41 bytes / 10240 = 214748364.8, rounded down. Half of that total is free, which gives
    // 107374182.
    EXPECT_EQ(st.f_blocks, 214'748'364u);
    EXPECT_EQ(st.f_bfree, 107'374'182u);
    EXPECT_EQ(st.f_bavail, 107'374'182u);
    // Within 180 s: the same record, and no second refresh is started.
    advance_s(179);
    fuse_statvfs again{};
    // The background refresh may already have stored the new quota by now; the answer must still
    // repeat the earlier record.
    ASSERT_EQ(wc_->statfs_("/", again), 0);
    EXPECT_EQ(again.f_bfree, st.f_bfree);
    wc_.reset();  // waits for the background refresh, which stored the new quota
    // Three statfs calls lead to one request: the unauthorized call and the one within 180 s add
    // none.
    EXPECT_EQ(backend_.calls(Op::quota), 1);
    EXPECT_EQ(db_->get_quota().first, int64_t{1} << 39);
}

// No quota is stored here, unlike in the test above, so the first statfs waits for the service's
// reply itself.
TEST_F(WorkingCopyTest, TheFirstQuotaRequestHoldsNoLockOthersWaitFor) {
    backend_.set_quota({int64_t{1} << 40, int64_t{2} << 40});
    backend_.close_gate(Op::quota);
    fuse_statvfs first{};
    std::thread asker([&] { wc_->statfs_("/", first); });
    while (backend_.waiting_at_gate(Op::quota) == 0) std::this_thread::yield();
    // The other thread is now held inside its quota request. Calling any earlier could make this
    // call the one that asks and blocks at the gate.
    fuse_statvfs other{};
    ASSERT_EQ(wc_->statfs_("/", other), 0);  // answers at once with the defaults
    EXPECT_EQ(other.f_blocks, uint64_t{1} << 30);
    // The gate must open before the join, or the waiting thread would never finish.
    backend_.open_gate(Op::quota);
    asker.join();
    EXPECT_EQ(first.f_blocks, 214'748'364u);
    EXPECT_EQ(db_->get_quota().second, int64_t{2} << 40);
}

}  // namespace
}  // namespace orvo::test
