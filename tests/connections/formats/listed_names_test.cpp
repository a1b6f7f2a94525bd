// The one check of listed names: an entry whose name cannot be a file name here is left out, with a warning
// that names it, and its siblings are listed.
#include "connections/formats/listed_names.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

RepoObject named(const std::string& name, const std::string& id = "") {
    RepoObject o;
    o.name = name;
    o.id = id;
    return o;
}

TEST(ListedNames, EntriesThatCannotBeShownAreLeftOutAndNamed) {
    const std::string nul("a\0b", 3);
    std::vector<RepoObject> entries{named("kept.txt"), named(".."), named("a/b", "7"),
                                    named(nul),        named("."),  named("\xc3\xa9t\xc3\xa9"),
                                    named("...")};
    testing::internal::CaptureStdout();
    EXPECT_EQ(leave_out_unshowable("/docs", entries), 4u);
    const std::string log = testing::internal::GetCapturedStdout();
    std::vector<std::string> left;
    for (const auto& e : entries) left.push_back(e.name);
    EXPECT_EQ(left, (std::vector<std::string>{"kept.txt", "\xc3\xa9t\xc3\xa9", "..."}));
    for (const char* shown : {"'..'", "'a/b'", "of id 7", "'a\\0b'", "'.'"})
        EXPECT_NE(log.find(shown), std::string::npos) << shown << " in " << log;
    EXPECT_NE(log.find("/docs"), std::string::npos) << log;
}

TEST(ListedNames, AnEntryNamedNothingIsLeftOutInEveryFolder) {
    for (const char* folder : {"", "/", "/d"}) {
        std::vector<RepoObject> entries{named("", "9"), named("x")};
        testing::internal::CaptureStdout();
        EXPECT_EQ(leave_out_unshowable(folder, entries), 1u) << folder;
        const std::string log = testing::internal::GetCapturedStdout();
        ASSERT_EQ(entries.size(), 1u) << folder;
        EXPECT_EQ(entries[0].name, "x");
        EXPECT_NE(log.find("of id 9"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace orvo
