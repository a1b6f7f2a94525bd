// A drive on a service whose names ignore case (Dropbox, OneDrive, Box...), through the operation table as
// the mount bridge calls it: one entry per name whatever its spelling, a second entry of a name refused,
// and a rename that changes only the case of a name sent as one move.
#include <cerrno>

#include "core/orvo_fixture.h"

namespace orvo::test {
namespace {

using Op = MemoryBackend::Op;

class CaseInsensitiveDriveTest : public OrvoTest {
  protected:
    void SetUp() override {
        OrvoTest::SetUp();
        start();
        backend().follow_rules(
            {.case_insensitive = true, .rename_over = RenameOver::refused, .recursive_folder_delete = true});
    }
    std::vector<std::string> on_service() {
        std::vector<std::string> out;
        for (const auto& p : backend().paths())
            if (!p.empty()) out.push_back(p);
        return out;
    }
};

TEST_F(CaseInsensitiveDriveTest, OneEntryWhateverTheCase) {
    ASSERT_EQ(orvo_operations.mkdir("/Dir", 0755), 0);
    ASSERT_EQ(write_file("/dir/a.txt", "first"), 0);
    fuse_stat st{};
    ASSERT_EQ(orvo_operations.getattr("/DIR/A.TXT", &st), 0);
    EXPECT_EQ(st.size, 5);
    fuse_file_info fi{};
    fi.flags = 2;
    EXPECT_EQ(orvo_operations.create("/Dir/A.txt", 0644, &fi), -EEXIST);
    EXPECT_EQ(orvo_operations.mkdir("/DIR", 0755), -EEXIST);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(on_service(), (std::vector<std::string>{"/Dir", "/Dir/a.txt"}));

    // Only the case changes: one move on the service, nothing deleted or sent again.
    backend().reset_counts();
    ASSERT_EQ(orvo_operations.rename("/dir/a.txt", "/Dir/A.txt"), 0);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(on_service(), (std::vector<std::string>{"/Dir", "/Dir/A.txt"}));
    EXPECT_EQ(backend().content("/Dir/A.txt"), "first");
    EXPECT_EQ(backend().calls(Op::rename), 1);
    EXPECT_EQ(backend().calls(Op::upload), 0);
    EXPECT_EQ(backend().calls(Op::remove), 0);
    ASSERT_EQ(orvo_operations.getattr("/Dir/A.txt", &st), 0);
    ASSERT_EQ(orvo_operations.getattr("/dir/a.txt", &st), 0);
}

// Letters beyond ASCII fold as the service folds them: "Über.txt" and "über.txt" are one entry, and so are
// the Greek capital, small and final sigma.
TEST_F(CaseInsensitiveDriveTest, EveryLetterFoldsNotOnlyAscii) {
    ASSERT_EQ(write_file("/\xc3\x9c"
                         "ber.txt",
                         "first"),
              0);                                            // Über.txt
    ASSERT_EQ(orvo_operations.mkdir("/\xce\xa3", 0755), 0);  // Σ
    fuse_file_info fi{};
    fi.flags = 2;
    EXPECT_EQ(orvo_operations.create("/\xc3\xbc"
                                     "ber.txt",
                                     0644, &fi),
              -EEXIST);                                            // über.txt
    EXPECT_EQ(orvo_operations.mkdir("/\xcf\x83", 0755), -EEXIST);  // σ
    ASSERT_EQ(write_file("/\xcf\x82/x", "in sigma"), 0);           // ς/x
    fuse_stat st{};
    ASSERT_EQ(orvo_operations.getattr("/\xc3\xbc"
                                      "BER.TXT",
                                      &st),
              0);
    EXPECT_EQ(st.size, 5);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(on_service(), (std::vector<std::string>{"/\xc3\x9c"
                                                      "ber.txt",
                                                      "/\xce\xa3", "/\xce\xa3/x"}));
    EXPECT_EQ(backend().content("/\xc3\x9c"
                                "ber.txt"),
              "first");
}

// A file renamed onto another's name spelled in another case replaces that file, as on a local disk that
// ignores case: the service ends with one entry of the name.
TEST_F(CaseInsensitiveDriveTest, ARenameOntoAnotherSpellingReplaces) {
    ASSERT_EQ(write_file("/a.txt", "old"), 0);
    ASSERT_EQ(write_file("/b.txt", "new"), 0);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    ASSERT_EQ(orvo_operations.rename("/b.txt", "/A.TXT"), 0);
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(on_service(), (std::vector<std::string>{"/a.txt"}));
    EXPECT_EQ(backend().content("/a.txt"), "new");
}

}  // namespace
}  // namespace orvo::test
