// SpooledReply: the bytes of the last try of a request are what is read back, whatever the tries before it
// kept; the transport announces every try, the first one too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connections/http/spool_file.h"

namespace orvo {
namespace {

struct TriesCase {
    const char* name;
    std::vector<std::vector<std::string>> tries;  // the chunks of each try, in order
    std::string kept;
};

class SpooledReplyTries : public ::testing::TestWithParam<TriesCase> {};

TEST_P(SpooledReplyTries, TheLastTryIsWhatIsReadBack) {
    const TriesCase& c = GetParam();
    SpooledReply reply;
    ASSERT_TRUE(reply.open());
    const auto& keep = *reply.chunks();
    for (const auto& chunks : c.tries) {
        ASSERT_TRUE(keep(nullptr, 0));  // as the transport does before each try
        for (const std::string& chunk : chunks) ASSERT_TRUE(keep(chunk.data(), chunk.size()));
    }
    EXPECT_FALSE(reply.keep_failed());
    EXPECT_EQ(reply.size(), static_cast<int64_t>(c.kept.size()));

    MappedReply mapped(reply);
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ(std::string(mapped.text()), c.kept);

    auto text = reply.reader();
    ASSERT_TRUE(text);
    std::string read(c.kept.size() + 16, '\0');
    read.resize(std::fread(read.data(), 1, read.size(), text.get()));
    EXPECT_EQ(read, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpooledReplyTries,
    ::testing::Values(
        TriesCase{"OneTry", {{"<multistatus>", "</multistatus>"}}, "<multistatus></multistatus>"},
        TriesCase{"EmptyReply", {{}}, ""},
        TriesCase{"CutShortThenWhole", {{"<multistatus><resp"}, {"<a/>", "<b/>"}}, "<a/><b/>"},
        TriesCase{"LongerFirstTry", {{std::string(9000, 'x')}, {"short"}}, "short"},
        TriesCase{"EmptyFirstTry", {{}, {"second"}}, "second"}),
    [](const ::testing::TestParamInfo<TriesCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvo
