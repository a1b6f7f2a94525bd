// The packed rows of the in-memory tables: every record comes back whole, whatever its path and name say
// beside the key, and rows share a parent id without one's change reaching the other.
#include "core/database/stored_row.h"

#include <gtest/gtest.h>

namespace orvo::test {
namespace {

// Checks that a StoredRow, packed from a key and a record, gives the same record back when
// unpacked with that key. This helper fills a record with distinctive values, so that a dropped or
// shortened field breaks the comparison; path and name are parameters so that cases can agree or
// disagree with the key. The second test passes an existing row to pack, so that both can hold one
// copy of an equal parent id.
RepoObject stored_row_record(const std::string& path, const std::string& name) {
    RepoObject r;
    r.name = name;
    r.id = "id-of-" + name;
    r.parent_id = "a parent id longer than any inline buffer";
    r.download_url = "https://example.invalid/x";
    r.etag = "\"e1\"";
    r.mtime = 1700000000;
    r.atime = 1700000001;
    // Two to the power of 40 does not fit in 32 bits, so a narrower packed size would show.
    r.size = int64_t{1} << 40;
    r.isdir = 1;
    r.symlink = 1;
    r.deleted = 1;
    r.sync_state = 2;
    r.permissions = 0100755;
    r.operation = "rename_from:/old";
    r.dirty = -1;
    r.last_poll = 1700000002;
    r.cache_file = "abc";
    r.cached_size = 12;
    r.path = path;
    return r;
}

TEST(StoredRow, EveryRecordComesBackWhole) {
    struct Case {
        const char* what;
        std::string key;
        RepoObject record;
    };
    const Case cases[] = {
        {"path and name as the key says", "/a/b.txt", stored_row_record("/a/b.txt", "b.txt")},
        {"the root under \"/\"", "/", stored_row_record("", "")},
        {"the root under \"\"", "", stored_row_record("", "")},
        {"a path and a name of their own", "/a/b", stored_row_record("/other", "c")},
        {"empty path and name", "/a/b", stored_row_record("", "")},
        {"nothing set", "/x", RepoObject{}},
    };
    for (const auto& c : cases) {
        StoredRow s = StoredRow::pack(c.key, c.record);
        EXPECT_EQ(s.unpack(c.key), c.record) << c.what;
        EXPECT_EQ(s.path(c.key), c.record.path) << c.what;
        EXPECT_EQ(s.name(c.key), c.record.name) << c.what;
        // The copy must unpack to the same record on its own.
        StoredRow copy = s;
        EXPECT_EQ(copy.unpack(c.key), c.record) << c.what;
    }
}

TEST(StoredRow, SharedParentIdsStayApart) {
    RepoObject a = stored_row_record("/f/a", "a");
    StoredRow first = StoredRow::pack("/f/a", a);
    StoredRow second = StoredRow::pack("/f/b", stored_row_record("/f/b", "b"), &first);
    // Comparing addresses, not text, proves the sharing; two separate equal strings would fail
    // here.
    EXPECT_EQ(second.parent_id.view().data(), first.parent_id.view().data()) << "one text for both";
    first.parent_id = "moved";
    EXPECT_EQ(second.parent_id, a.parent_id);
    EXPECT_EQ(first.parent_id, "moved");
    // The neighbour's parent id differs from this record's empty one, so it must not be taken
    // over.
    StoredRow other = StoredRow::pack("/g/c", RepoObject{}, &second);
    EXPECT_TRUE(other.parent_id.empty());
    // From here on the path follows whichever key is passed in: packed under /f/b, the row answers
    // /h/b.
    second.path_is_key();
    EXPECT_EQ(second.path("/h/b"), "/h/b");
}

}  // namespace
}  // namespace orvo::test
