// Reading a JSON answer one element of a member array at a time.
#include "connections/formats/json_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace orvo::test {
namespace {

// Runs each document of one table through for_each_member_element() twice, from a string and from
// a temporary file, and expects the same outcome of both. read() gathers the elements as the
// callback gets them, before it is known whether the whole document is good, so a refused document
// still shows the elements delivered ahead of the fault.
struct Read {
    std::vector<std::string> elements;  // each as dumped
    std::string rest;                   // the document without them, or "refused: <why>"
};

// An element equal to "stop" ends the reading. The text is read as it is, or from a file.
Read read(const std::string& text, bool from_file) {
    Read out;
    nlohmann::json rest;
    std::string why;
    // The element is kept before the check, so "stop" itself is among the elements. The reason is
    // set here, and the expected "refused: stopped" needs the reader to leave it as it is.
    auto each = [&](nlohmann::json& e) {
        out.elements.push_back(e.dump());
        if (e == "stop") why = "stopped";
        return e != "stop";
    };
    bool ok = false;
    if (from_file) {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
        EXPECT_TRUE(file && std::fwrite(text.data(), 1, text.size(), file.get()) == text.size());
        // Writing left the position at the end; reading must start at the first byte, and a stream
        // needs repositioning between a write and a read.
        std::rewind(file.get());
        ok = for_each_member_element(file.get(), "items", each, &rest, &why);
    } else {
        ok = for_each_member_element(text, "items", each, &rest, &why);
    }
    out.rest = ok ? rest.dump() : "refused: " + why;
    return out;
}

TEST(JsonStream, EachElementInTurnAndTheRestKept) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        std::string text;
        V elements;
        std::string rest;
    };
    // Dumped objects have their keys sorted, so "n" before "k" comes out as "k" before "n". An
    // "items" inside an element or below a root array is not the member sought, and 300 brackets
    // exceed the 256 levels allowed.
    const Case cases[] = {
        {"objects, arrays and values",
         R"({"a":1,"items":[{"n":"x","k":{"items":[5]}},[1,[2]],"s",null],"next":"t"})",
         V{R"({"k":{"items":[5]},"n":"x"})", "[1,[2]]", "\"s\"", "null"}, R"({"a":1,"items":[],"next":"t"})"},
        {"an empty array", R"({"items":[]})", V{}, R"({"items":[]})"},
        {"no such member", R"({"other":[1,2]})", V{}, R"({"other":[1,2]})"},
        {"the member of another type", R"({"items":{"x":[1]}})", V{}, R"({"items":{"x":[1]}})"},
        {"a root array", R"([{"items":[1]}])", V{}, R"([{"items":[1]}])"},
        {"not JSON after two elements", R"({"items":[1,2,)", V{"1", "2"}, "refused: not JSON"},
        {"not JSON", "<html>", V{}, "refused: not JSON"},
        {"stopped by the caller", R"({"items":[1,"stop",3]})", V{"1", "\"stop\""}, "refused: stopped"},
        {"nested too deep in the third element",
         R"({"items":[1,[2],)" + std::string(300, '[') + std::string(300, ']') + "]}", V{"1", "[2]"},
         "refused: nested deeper than 256 levels"},
        {"nested too deep outside the array",
         R"({"items":[1],"x":)" + std::string(300, '[') + std::string(300, ']') + "}", V{"1"},
         "refused: nested deeper than 256 levels"},
    };
    for (const bool from_file : {false, true}) {
        for (const auto& c : cases) {
            Read r = read(c.text, from_file);
            EXPECT_EQ(r.elements, c.elements) << c.what << (from_file ? " (file)" : "");
            EXPECT_EQ(r.rest, c.rest) << c.what << (from_file ? " (file)" : "");
        }
    }
}

}  // namespace
}  // namespace orvo::test
