// The extension-to-MIME-type table: its shape, the rows uploads rely on, the octet-stream keys, and the
// lookup by a name's last dot (exact and case-sensitive).
#include "common/mime_types.h"

#include <gtest/gtest.h>

#include <set>

#include "common/hashes.h"

namespace orvo {
namespace {

// Walks the whole table once, checking the form of each row while joining the keys into one
// string, whose digest then stands in for a list of all 817 keys. Adding, removing or renaming an
// extension means updating the size and the digest together.
TEST(MimeTypes, TableShape) {
    EXPECT_EQ(mime_types.size(), 817u);
    std::string all_keys;
    for (const auto& [key, type] : mime_types) {
        // The assertion ends the test on a key shorter than two characters, so key[0] below is
        // never read from an empty key.
        ASSERT_GE(key.size(), 2u) << key;
        EXPECT_EQ(key[0], '.') << key;
        for (char c : key) EXPECT_FALSE(c >= 'A' && c <= 'Z') << key;
        // There must be text on both sides of the slash: "text/plain" has it at 4 of 10
        // characters, while "/plain" fails slash > 0 and "text/" fails slash + 1 < size.
        const size_t slash = type.find('/');
        EXPECT_TRUE(slash != std::string::npos && slash > 0 && slash + 1 < type.size()) << key << " " << type;
        // Values are bare types, so a parameter such as "; charset=utf-8" may not be stored in the
        // table.
        EXPECT_EQ(type.find_first_of(" ;,\t"), std::string::npos) << key << " " << type;
        // The comma goes only between keys, and the digest depends on both this separator and the
        // iteration order. It does not cover the types.
        if (!all_keys.empty()) all_keys += ',';
        all_keys += key;
    }
    // The key set (".123" to ".zmm", in byte order) is fixed; this digest pins it.
    EXPECT_EQ(sha1_hex(all_keys), "b60fdd3555cf2cdc359b8a6a6682251773fabe17");
    EXPECT_EQ(mime_types.begin()->first, ".123");
    EXPECT_EQ(mime_types.rbegin()->first, ".zmm");
}

TEST(MimeTypes, RepresentativeRows) {
    const std::pair<const char*, const char*> rows[] = {
        {".txt", "text/plain"},
        {".log", "text/plain"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".xml", "application/xml"},
        {".csv", "text/csv"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".svg", "image/svg+xml"},
        {".psd", "image/vnd.adobe.photoshop"},
        {".ico", "image/x-icon"},
        {".pdf", "application/pdf"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".zip", "application/zip"},
        {".gz", "application/x-gzip"},
        {".tar", "application/x-tar"},
        {".rar", "application/x-rar-compressed"},
        {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
        {".mov", "video/quicktime"},
        {".avi", "video/x-msvideo"},
        {".wav", "audio/x-wav"},
        {".exe", "application/x-msdownload"},
        {".123", "application/vnd.lotus-1-2-3"},
    };
    for (auto [key, type] : rows) {
        auto it = mime_types.find(key);
        // Stops before the end iterator would be dereferenced when a row is missing.
        ASSERT_NE(it, mime_types.end()) << key;
        EXPECT_EQ(it->second, type) << key;
    }
}

TEST(MimeTypes, OctetStreamKeys) {
    const std::set<std::string> want = {".a",   ".bin", ".bpk",  ".deploy", ".dist", ".distz",
                                        ".dmg", ".dms", ".dump", ".elc",    ".iso",  ".lha",
                                        ".lrf", ".lzh", ".o",    ".obj",    ".pkg",  ".so"};
    std::set<std::string> got;
    // Collecting from the table and comparing whole sets catches an extra octet-stream key as well
    // as a missing one.
    for (const auto& [key, type] : mime_types)
        if (type == "application/octet-stream") got.insert(key);
    EXPECT_EQ(got, want);
}

TEST(MimeTypes, LookupByLastDot) {
    // The key runs from the last dot to the end of the name, dot included: "backup.tar.gz" looks
    // up ".gz", "/dir.d/file" looks up ".d/file" and "file." only ".", neither of which is a key.
    // The explicit length 6 keeps the NUL in the last name, so its ending differs from ".pdf".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"report.pdf", "application/pdf"},
        {"/a/b/report.pdf", "application/pdf"},
        {"REPORT.PDF", std::nullopt},  // case-sensitive
        {"report.Pdf", std::nullopt},
        {"backup.tar.gz", "application/x-gzip"},  // only the text after the last dot counts
        {"Makefile", std::nullopt},
        {"/dir.d/file", std::nullopt},  // the last dot lies in a folder name
        {"", std::nullopt},
        {"file.", std::nullopt},
        {".pdf", "application/pdf"},
        {"disk.dmg", "application/octet-stream"},
        {"cd.iso", "application/octet-stream"},
        {"fw.bin", "application/octet-stream"},
        {"r\xc3\xa9sum\xc3\xa9.docx",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"bad\xff.txt", "text/plain"},
        {"x.\xc3\xa9", std::nullopt},
        {std::string("x.pdf\0", 6), std::nullopt},
    };
    // PrintToString escapes the NUL and non-ASCII bytes, which keeps a failing name readable.
    for (const auto& [name, want] : cases)
        EXPECT_EQ(mime_type_for(name), want) << testing::PrintToString(name);
}

}  // namespace
}  // namespace orvo
