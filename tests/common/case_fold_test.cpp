// Names folded as the services that ignore case fold them: every script's letters, not only ASCII.
#include "common/case_fold.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(CaseFold, FoldsEveryLetterOneCodePointToOne) {
    struct Case {
        const char* name;
        const char* folded;
    };
    const Case cases[] = {
        {"A.TXT", "a.txt"},
        {"\xc3\x9c"
         "ber.txt",
         "\xc3\xbc"
         "ber.txt"},                                               // Über -> über
        {"\xc3\x84", "\xc3\xa4"},                                  // Ä -> ä
        {"\xce\xa3", "\xcf\x83"},                                  // Σ -> σ
        {"\xcf\x82", "\xcf\x83"},                                  // final ς -> σ
        {"\xd0\x94\xd0\xbe\xd0\xba", "\xd0\xb4\xd0\xbe\xd0\xba"},  // Док -> док
        {"\xc3\x9f", "\xc3\x9f"},                                  // ß stays one letter (simple folding)
        {"\xe2\x84\xaa", "k"},                                     // the Kelvin sign folds with K
        {"x\xff"
         "A",
         "x\xff"
         "a"},  // a byte that is not UTF-8 stays
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_case(c.name), c.folded) << c.name;
    EXPECT_EQ(fold_case("\xc3\x9c"
                        "BER.txt"),
              fold_case("\xc3\xbc"
                        "ber.TXT"));
}

}  // namespace
}  // namespace orvo
