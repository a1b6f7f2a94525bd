// Tests of WorkingCopy mkdir, rename, rmdir and unlink: refusals, the rows a rename leaves for the queue, the
// save pattern, entries not yet uploaded, deletions of pending renames, synchronous renames (failure
// reported, no table lock held during the remote call) and names outside ASCII.
#include <cerrno>
#include <thread>
#include <tuple>

#include "working_copy_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

// With default settings mkdir_ leaves a row marked write under a temporary id. The refusals tell
// three cases apart: the name is taken (-EEXIST), the parent is a file (-ENOTDIR), the parent is
// absent (-ENOENT).
TEST_F(WorkingCopyTest, MkdirCreatesAPendingFolderAndRefusesExistingOnes) {
    backend_.put_file("/file", "x");
    list("/");
    ASSERT_EQ(wc_->mkdir_("/New", 0755), 0);
    RepoObject r = row("/New");
    EXPECT_EQ(r.isdir, 1);
    EXPECT_EQ(r.operation, "write");
    EXPECT_TRUE(is_temp_upload_name(r.id));
    EXPECT_FALSE(db_->get_fd_by_path("/New"));  // the open made for it is released
    EXPECT_EQ(wc_->mkdir_("/New", 0755), -EEXIST);
    EXPECT_EQ(wc_->mkdir_("/file/sub", 0755), -ENOTDIR);
    EXPECT_EQ(wc_->mkdir_("/nothere/sub", 0755), -ENOENT);
}

// The steps share one tree and build on each other: /Empty2, made by the one rename that succeeds,
// is the source of the -EINVAL case.
TEST_F(WorkingCopyTest, RenameRefusals) {
    backend_.put_folder("/Dir");
    backend_.put_file("/Dir/child", "c");
    backend_.put_folder("/Empty");
    backend_.put_file("/f", "f");
    list("/");
    list("/Dir");
    // Changes one row in the database while the backend keeps its own state. A failed ASSERT_TRUE
    // in here ends only the lambda, not the test.
    auto set = [&](const std::string& path, auto change) {
        RepoObject r = row(path);
        change(r);
        ASSERT_TRUE(db_->put(path, r, true).ok());
    };
    // Copying the row of /Empty gives a folder row at a path the backend knows nothing about; the
    // test sets the id and the path itself.
    RepoObject shared = row("/Empty");
    shared.id = "sharedWithMe";
    ASSERT_TRUE(db_->put("/Shared with Me", shared, true).ok());
    EXPECT_EQ(wc_->rename_("/Shared with Me", "/x"), -EACCES);
    set("/f", [](RepoObject& r) { r.permissions = 0700; });
    // Mode 0700 on the row is what refuses this rename. The mode goes back to 0755 right after, so
    // that the later refusals for /f each have their own cause.
    EXPECT_EQ(wc_->rename_("/f", "/g"), -EPERM);
    set("/f", [](RepoObject& r) { r.permissions = 0755; });
    // With a limit of 2, /Dir with its single child is already refused while the empty folder
    // passes, so the boundary lies between no child and one.
    backend_.max_dir_entries_for_rename = 2;
    EXPECT_EQ(wc_->rename_("/Dir", "/Dir2"), -EIO);
    EXPECT_EQ(wc_->rename_("/Empty", "/Empty2"), 0);
    backend_.renames_allowed = false;
    EXPECT_EQ(wc_->rename_("/f", "/g"), -EIO);
    backend_.renames_allowed = true;
    EXPECT_EQ(wc_->rename_("/nothere", "/g"), -ENOENT);
    EXPECT_EQ(wc_->rename_("/f", "/nothere/g"), -ENOENT);
    // A folder cannot move below itself; it would be cut off from the tree.
    EXPECT_EQ(wc_->rename_("/Empty2", "/Empty2/inside"), -EINVAL);
    EXPECT_TRUE(has_row("/f"));
}

TEST_F(WorkingCopyTest, RenameOfAnUploadedFileLeavesAPlaceholderForTheQueue) {
    backend_.put_file("/old", "content");
    list("/");
    std::string id = row("/old").id;
    ASSERT_EQ(wc_->rename_("/old", "/new"), 0);
    // Both rows carry the same id: the source stays in the database as a deleted placeholder, so
    // row() still finds /old while getattr_ answers -ENOENT.
    RepoObject src = row("/old");
    EXPECT_EQ(src.operation, "rename_src");
    EXPECT_EQ(src.deleted, 1);
    EXPECT_EQ(src.id, id);
    RepoObject moved = row("/new");
    EXPECT_EQ(moved.operation, "rename");
    EXPECT_EQ(moved.id, id);
    fuse_stat st{};
    EXPECT_EQ(wc_->getattr_("/old", st), -ENOENT);
    // The test does not run the queue, so the service still has the file at /old. Its content was
    // not read before the rename, and reading /new must get it all the same.
    EXPECT_EQ(read_all("/new"), "content");
}

// Rename edge cases, each from a fresh tree: over an existing file, the save pattern, over a folder.
TEST_F(WorkingCopyTest, RenameOntoExistingEntries) {
    backend_.put_file("/doc.xlsx", "old version");
    backend_.put_folder("/Full");
    backend_.put_file("/Full/inside", "i");
    backend_.put_folder("/EmptyDir");
    backend_.put_file("/other", "other");
    list("/");
    list("/Full");
    // Kept to prove below that the document on the service is still the same entry after the save.
    std::string doc_id = row("/doc.xlsx").id;
    // The save pattern: a new file written under a temporary name replaces the document.
    uint64_t fh = create("/~tmp123.tmp");
    ASSERT_EQ(write("/~tmp123.tmp", fh, "new version", 0), 11);
    ASSERT_EQ(release("/~tmp123.tmp", fh), 0);
    ASSERT_EQ(wc_->rename_("/~tmp123.tmp", "/doc.xlsx"), 0);
    // The temporary file was not on the service, so no rename_src placeholder stays behind. Its
    // content moves to the document's row, which keeps its own id and becomes a write, so the
    // upload replaces the document instead of adding a second one.
    EXPECT_FALSE(has_row("/~tmp123.tmp"));
    RepoObject doc = row("/doc.xlsx");
    EXPECT_EQ(doc.operation, "write");
    EXPECT_EQ(doc.id, doc_id);
    EXPECT_EQ(read_all("/doc.xlsx"), "new version");
    upload("/doc.xlsx");
    EXPECT_EQ(backend_.content("/doc.xlsx"), "new version");
    // A folder with contents is never replaced; files and folders do not replace each other.
    EXPECT_EQ(wc_->rename_("/EmptyDir", "/Full"), -ENOTEMPTY);
    // The target folder is empty here, so the refusal comes from the difference in kind and not
    // from its contents.
    EXPECT_EQ(wc_->rename_("/other", "/EmptyDir"), -EISDIR);
    EXPECT_EQ(wc_->rename_("/EmptyDir", "/other"), -ENOTDIR);
    EXPECT_TRUE(has_row("/Full/inside"));
    // An uploaded file over another uploaded file: the target's row takes the moved file.
    ASSERT_EQ(wc_->rename_("/other", "/doc.xlsx"), 0);
    // Unlike the save pattern, the result is a rename and not a write, because the service already
    // has /other and can move it.
    EXPECT_EQ(row("/doc.xlsx").operation, "rename");
    EXPECT_EQ(read_all("/doc.xlsx"), "other");
}

// Renaming a folder must also move the open handles of the files below it: the caller keeps the
// handle it got under /A and goes on using it with paths under /B.
TEST_F(WorkingCopyTest, RenameOfAFolderWithOpenFilesInside) {
    backend_.put_folder("/A");
    backend_.put_file("/A/f", "12345");
    list("/");
    list("/A");
    uint64_t fh = open("/A/f");
    char buf[8];
    // This read brings the five bytes into the cache before the rename; the write at offset 5 then
    // continues them, giving 12345 followed by ab.
    ASSERT_EQ(read("/A/f", fh, buf, 5, 0), 5);
    ASSERT_EQ(wc_->rename_("/A", "/B"), 0);
    EXPECT_TRUE(db_->get_fd_by_path("/B/f"));
    EXPECT_FALSE(db_->get_fd_by_path("/A/f"));
    ASSERT_EQ(write("/B/f", fh, "ab", 5), 2);
    ASSERT_EQ(release("/B/f", fh), 0);
    EXPECT_EQ(read_all("/B/f"), "12345ab");
    EXPECT_EQ(row("/B").operation, "rename");
    EXPECT_EQ(row("/A").operation, "rename_src");
}

// An entry the service does not know leaves no rename_src or unlink row for the queue: a rename
// moves its row, and a removal just hides or drops it.
TEST_F(WorkingCopyTest, EntriesNotYetUploadedOnlyMoveOrVanishLocally) {
    uint64_t fh = create("/temp");
    ASSERT_EQ(write("/temp", fh, "abc", 0), 3);
    ASSERT_EQ(release("/temp", fh), 0);
    std::string temp_id = row("/temp").id;
    ASSERT_EQ(wc_->rename_("/temp", "/moved"), 0);
    EXPECT_FALSE(has_row("/temp"));
    EXPECT_EQ(row("/moved").operation, "write");
    // The temporary id travels with the row, still marking the entry as one without a server id.
    EXPECT_EQ(row("/moved").id, temp_id);
    EXPECT_EQ(read_all("/moved"), "abc");
    ASSERT_EQ(wc_->unlink_("/moved"), 0);
    fuse_stat st{};
    EXPECT_EQ(wc_->getattr_("/moved", st), -ENOENT);
    ASSERT_EQ(wc_->mkdir_("/LocalDir", 0755), 0);
    ASSERT_EQ(wc_->rename_("/LocalDir", "/LocalDir2"), 0);
    ASSERT_EQ(wc_->rmdir_("/LocalDir2"), 0);
    EXPECT_FALSE(has_row("/LocalDir2"));
    // The sum is zero only if neither kind of call reached the backend.
    EXPECT_EQ(backend_.calls(Op::rename) + backend_.calls(Op::remove), 0);
}

// A file whose upload the service refused (a name it does not take, a locked folder) is sent again once it
// is renamed: the new name may well be one the service takes. Both a new file and a changed one.
TEST_F(WorkingCopyTest, ARefusedUploadIsSentAgainUnderItsNewName) {
    backend_.put_file("/known", "old");
    list("/");
    uint64_t fh = create("/new");
    ASSERT_EQ(write("/new", fh, "fresh", 0), 5);
    ASSERT_EQ(release("/new", fh), 0);
    fh = open("/known");
    ASSERT_EQ(write("/known", fh, "changed", 0), 7);
    ASSERT_EQ(release("/known", fh), 0);
    // The two cases differ in their id: /new still has a temporary one, /known has the one the
    // service gave it.
    for (const auto& [from, to, content] :
         {std::tuple<std::string, std::string, std::string>{"/new", "/new2", "fresh"},
          {"/known", "/known2", "changed"}}) {
        SCOPED_TRACE(from);
        RepoObject refused = row(from);
        // The refusal is staged in the row instead of provoked in the backend. The rename has to
        // undo both marks: write_error becomes write, and dirty rises from -1 to a positive value.
        refused.operation = "write_error";
        refused.dirty = -1;
        ASSERT_TRUE(db_->put(from, refused, true).ok());
        ASSERT_EQ(wc_->rename_(from, to), 0);
        EXPECT_EQ(row(to).operation, "write");
        EXPECT_GT(row(to).dirty, 0);
        upload(to);
        EXPECT_EQ(backend_.content(to), content);
    }
}

// The service still has the entry under its old name, so deleting the new name drops that row and
// turns the placeholder from rename_src into unlink. The placeholder keeps the id, which the
// removal on the service needs.
TEST_F(WorkingCopyTest, DeletingARenamedEntryDeletesItsSourceOnTheServer) {
    backend_.put_file("/a", "x");
    backend_.put_folder("/D");
    list("/");
    std::string file_id = row("/a").id;
    ASSERT_EQ(wc_->rename_("/a", "/b"), 0);
    ASSERT_EQ(wc_->unlink_("/b"), 0);
    EXPECT_FALSE(has_row("/b"));
    RepoObject src = row("/a");
    EXPECT_EQ(src.operation, "unlink");
    EXPECT_EQ(src.deleted, 1);
    EXPECT_EQ(src.id, file_id);
    ASSERT_EQ(wc_->rename_("/D", "/E"), 0);
    ASSERT_EQ(wc_->rmdir_("/E"), 0);
    EXPECT_FALSE(has_row("/E"));
    // Folders use the same operation name; there is no separate one for rmdir_.
    EXPECT_EQ(row("/D").operation, "unlink");
    // What the queue does with such a row reaches the service.
    EXPECT_TRUE(backend_.remove("/a", src.id, false).ok());
    EXPECT_FALSE(backend_.exists("/a"));
}

TEST_F(WorkingCopyTest, RmdirAndUnlinkRefusals) {
    backend_.put_folder("/D");
    backend_.put_file("/D/child", "c");
    backend_.put_folder("/RO");
    backend_.put_file("/RO/f", "f");
    list("/");
    list("/D");
    list("/RO");
    EXPECT_EQ(wc_->rmdir_("/D"), -ENOTEMPTY);
    EXPECT_EQ(wc_->rmdir_("/D/child"), -ENOTDIR);
    EXPECT_EQ(wc_->unlink_("/D"), -EISDIR);
    EXPECT_EQ(wc_->unlink_("/nothere"), -ENOENT);
    RepoObject ro = row("/RO");
    // The mode is taken from the parent folder: /RO/f itself is unchanged, yet its unlink is
    // refused.
    ro.permissions = 0555;
    ASSERT_TRUE(db_->put("/RO", ro, true).ok());
    EXPECT_EQ(wc_->unlink_("/RO/f"), -EPERM);
    ASSERT_EQ(wc_->unlink_("/D/child"), 0);
    EXPECT_EQ(row("/D/child").operation, "unlink");
    // The row of the child still exists, waiting for its deletion, but it no longer counts as
    // contents, so the folder can go.
    EXPECT_EQ(wc_->rmdir_("/D"), 0);
    EXPECT_EQ(row("/D").operation, "unlink");
}

TEST_F(WorkingCopyTest, NamesOutsideAsciiWorkThroughEveryOperation) {
    const std::string name = "/Ünïcødé 文件 🎉.txt";
    uint64_t fh = create(name);
    // Sizes count bytes, not characters: ü takes two bytes in UTF-8, hence 2 here and in st.size.
    ASSERT_EQ(write(name, fh, "ü", 0), 2);
    ASSERT_EQ(release(name, fh), 0);
    fuse_stat st{};
    ASSERT_EQ(wc_->getattr_(name, st), 0);
    EXPECT_EQ(st.size, 2);
    upload(name);
    EXPECT_EQ(backend_.content(name), "ü");
    const std::string renamed = "/Ordner ß/数据.txt";
    ASSERT_EQ(wc_->mkdir_("/Ordner ß", 0755), 0);
    // The file is on the service by now, while its new parent folder is still a pending local one.
    ASSERT_EQ(wc_->rename_(name, renamed), 0);
    EXPECT_EQ(read_all(renamed), "ü");
}

// The fixture calls settings() from start(), which runs in SetUp on the complete object, so this
// override reaches both the FilesDB and the WorkingCopy.
class SyncRenameTest : public WorkingCopyTest {
  protected:
    std::map<std::string, std::string> settings() override { return {{"syncRename", "true"}}; }
};

TEST_F(SyncRenameTest, TheServiceRenamesFirstWithoutATableLockAndFailuresAreReported) {
    backend_.put_file("/a", "x");
    list("/");
    backend_.close_gate(Op::rename);
    // 1 is neither success nor a negative errno, so a rename that set no result would show. It is
    // read only after the join.
    int result = 1;
    std::thread renamer([&] { result = wc_->rename_("/a", "/b"); });
    while (backend_.waiting_at_gate(Op::rename) == 0) std::this_thread::yield();
    // The remote call is running: the tables stay usable.
    std::thread other([&] { EXPECT_TRUE(db_->get("/a").found); });
    // Joined while the gate is still closed: if rename_ held a table lock during the remote call,
    // the lookup would block and the test would hang here instead of passing.
    other.join();
    backend_.open_gate(Op::rename);
    renamer.join();
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(backend_.exists("/b"));
    // With the service already done there is nothing left for the queue: no placeholder at /a, and
    // a clean row at /b.
    EXPECT_FALSE(has_row("/a"));
    EXPECT_EQ(row("/b").operation, "");
    EXPECT_EQ(row("/b").dirty, 0);

    backend_.fail(Op::rename, {ConnectionResult::FORBIDDEN, 0, 1});
    RepoObject before = row("/b");
    EXPECT_EQ(wc_->rename_("/b", "/c"), -EACCES);
    // Compares the whole row, so a failed remote rename may not leave even a changed operation or
    // dirty mark.
    EXPECT_EQ(row("/b"), before);
    EXPECT_FALSE(has_row("/c"));
    backend_.fail(Op::rename, {ConnectionResult::SERVER_ERROR, 0, -1});
    EXPECT_EQ(wc_->rename_("/b", "/c"), -EIO);
    EXPECT_FALSE(has_row("/c"));
}

// A file made at the new name while the service renames is newer than the rename: it stays, and replaces
// there what the service moved.
TEST_F(SyncRenameTest, EntriesMadeDuringTheRemoteRenameStay) {
    backend_.put_file("/a", "x");
    list("/");
    backend_.close_gate(Op::rename);
    int result = 1;
    std::thread renamer([&] { result = wc_->rename_("/a", "/b"); });
    while (backend_.waiting_at_gate(Op::rename) == 0) std::this_thread::yield();
    // The new file appears at the target while the rename is held at the gate, before the service
    // has moved anything.
    uint64_t fh = create("/b");
    ASSERT_EQ(write("/b", fh, "newer", 0), 5);
    release("/b", fh);
    backend_.open_gate(Op::rename);
    renamer.join();
    ASSERT_EQ(result, 0);
    EXPECT_FALSE(has_row("/a"));
    ASSERT_TRUE(has_row("/b"));
    EXPECT_EQ(row("/b").operation, "write");
    EXPECT_EQ(row("/b").id, backend_.id_of("/b"));  // its upload replaces the moved file
    // The service has the old content x at /b at this point; the drive must serve the local bytes
    // that wait for their upload.
    EXPECT_EQ(read_all("/b"), "newer");
}

// As with syncRename, the setting is in place before the working copy is built.
class SyncMkdirTest : public WorkingCopyTest {
  protected:
    std::map<std::string, std::string> settings() override { return {{"syncMkdir", "true"}}; }
};

TEST_F(SyncMkdirTest, TheFolderIsCreatedOnTheServiceBeforeItsRow) {
    backend_.close_gate(Op::mkdir);
    int result = 1;
    std::thread maker([&] { result = wc_->mkdir_("/Now", 0755); });
    while (backend_.waiting_at_gate(Op::mkdir) == 0) std::this_thread::yield();
    std::thread other([&] { EXPECT_FALSE(db_->get("/Now").found); });  // the tables stay usable meanwhile
    // As in the rename test, joining before the gate opens turns a held table lock into a hang.
    other.join();
    backend_.open_gate(Op::mkdir);
    maker.join();
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(backend_.exists("/Now"));
    RepoObject r = row("/Now");
    // The row starts with the id from the service instead of a temporary one, and has no operation
    // for the queue.
    EXPECT_EQ(r.id, backend_.id_of("/Now"));
    EXPECT_EQ(r.operation, "");
    // The same FORBIDDEN result that rename_ reports as -EACCES comes back from mkdir_ as -EPERM,
    // and no row may remain for a folder the service refused.
    backend_.fail(Op::mkdir, {ConnectionResult::FORBIDDEN, 0, 1});
    EXPECT_EQ(wc_->mkdir_("/Refused", 0755), -EPERM);
    EXPECT_FALSE(has_row("/Refused"));
    EXPECT_EQ(wc_->mkdir_("/Now", 0755), -EEXIST);
}

}  // namespace
}  // namespace orvo::test
