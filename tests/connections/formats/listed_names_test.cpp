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

TEST(ListedNames, TheRootsOwnEntryStaysInTheRootsListing) {
    std::vector<RepoObject> root{named(""), named("x")};
    EXPECT_EQ(leave_out_unshowable("", root), 0u);
    EXPECT_EQ(root.size(), 2u);
    std::vector<RepoObject> folder{named(""), named("x")};
    testing::internal::CaptureStdout();
    EXPECT_EQ(leave_out_unshowable("/d", folder), 1u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(folder.size(), 1u);
}

}  // namespace
}  // namespace orvo
