// Reading an XML answer one child of its root at a time.
#include "connections/formats/xml_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connections/formats/xml_helpers.h"

namespace orvo::test {
namespace {

// The children's names and texts ("name=text"), or "refused: <why>".
std::vector<std::string> children(const std::string& text) {
    std::vector<std::string> seen;
    std::string why;
    const bool ok = for_each_root_child(
        text, "list",
        [&](const tinyxml2::XMLElement& child) {
            seen.push_back(std::string(child.Name()) + "=" + xml_text(&child));
            return child.Name() != std::string("stop");
        },
        &why);
    if (!ok) return {"refused: " + why};
    return seen;
}

TEST(XmlStream, EachChildOfTheRootInTurn) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string text;
        V want;
    };
    const Case cases[] = {
        {"prefixes and a prolog",
         "<?xml version=\"1.0\"?>\n<!-- hi --><D:list xmlns:D=\"DAV:\"><D:a>1</D:a>\n<D:b "
         "x='>'>2<c/></D:b></D:list>",
         V{"D:a=1", "D:b=2"}},
        {"empty root", "<list/>", V{}},
        {"comments, CDATA and text between children",
         "<list>t<!-- <a> --><![CDATA[<a>]]><a><![CDATA[x</a>]]></a><?pi <b>?><b/></list><!-- end -->",
         V{"a=x</a>", "b="}},
        {"nested children of the same name", "<list><a><a>in</a></a><a>2</a></list>", V{"a=", "a=2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(children(c.text), c.want) << c.what;
}

TEST(XmlStream, BrokenTextIsRefused) {
    const char* cases[] = {
        "",
        "text",
        "<other><a/></other>",
        "<list><a></list>",
        "<list><a></b></list>",
        "<list><a>1</a>",
        "<list><a x=\"1></a></list>",
        "<list><!-- open </list>",
        "<list></list>trailing",
        "<list></list><list></list>",
    };
    for (const char* text : cases) {
        const auto got = children(text);
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0].rfind("refused: ", 0), 0u) << text << ": " << got[0];
    }
    // A callback that says no ends the walk.
    EXPECT_EQ(children("<list><a/><stop/><b/></list>"), (std::vector<std::string>{"refused: "}));
}

// Markup tinyxml2 refuses, or reads otherwise than a scan of it would (a blank inside "<" and the name,
// a name that is no name, an end tag for another element): the whole text is refused, and no child after
// that point is read. None of these is well-formed XML.
TEST(XmlStream, MarkupReadOtherwiseThanTinyxml2IsRefused) {
    const char* cases[] = {
        "<list><\f/p></.></list>",         // an element named "\f", whose piece holds no element
        "<list><a/><\v/list><b/></list>",  // a vertical tab, then what tinyxml2 takes for "</list>"
        "<\v/list>",
        "<list>< a/><b/></list>",       // a blank before the name
        "<list><a\f/><b/></list>",      // a form feed after it
        "<list><1a/></list>",           // a name that starts with a digit
        "<list><a><b></a></b></list>",  // end tags crossed
        "<list><a></a x></list>",       // text in an end tag
        "<list x=1><a/></list>",        // an unquoted attribute of the root
        "<list><a b></a></list>",       // an attribute without a value
        "<list><!--></list>",           // a comment its own opening dashes do not close
    };
    std::vector<std::string> texts(std::begin(cases), std::end(cases));
    // A NUL, where tinyxml2 would end the text: in a CDATA section, between children, in a child.
    for (const char* around :
         {"<list><![CDATA[<@>]]><a/></list>", "<list><a/>@<b/></list>", "<list><a>@</a></list>"}) {
        std::string text = around;
        text[text.find('@')] = '\0';
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        const auto got = children(text);
        ASSERT_EQ(got.size(), 1u) << text;
        EXPECT_EQ(got[0].rfind("refused: ", 0), 0u) << text << ": " << got[0];
    }
    // What stays readable: blanks before '>' of start and end tags, names with '.', '-', ':' and digits.
    EXPECT_EQ(children("<list ><a-1.x >1</a-1.x ><n:b/></list >"),
              (std::vector<std::string>{"a-1.x=1", "n:b="}));
}

}  // namespace
}  // namespace orvo::test
