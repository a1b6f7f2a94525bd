// The backend conformance suite (see conformance_suite.h): listings of the root and of a folder of 1,000
// entries, whole and ranged reads across block boundaries, uploads (empty, small, 20 MiB, streamed while
// written), folder creation, renames (also onto existing names), deletions, non-ASCII and space-holding
// names, names differing only in case, the quota, and the result codes of missing entries and conflicts.
#include "connections/conformance_suite.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "common/helpers.h"
#include "connections/http/http_test_support.h"

namespace orvo::test {

std::vector<std::string>& registered_fixture_names() {
    static std::vector<std::string> names;
    return names;
}

ConnectionResult read_range(Connection& conn, const std::string& path, uint64_t offset, uint64_t length,
                            uint64_t filesize, std::string& out) {
    out.clear();
    const uint64_t end = std::min(offset + length, filesize);
    std::string buf;
    ConnectionResult r = ConnectionResultSuccess();
    while (offset + out.size() < end) {
        const uint64_t want = end - offset - out.size();
        buf.assign(want, '\0');
        int32_t got = 0;
        r = conn.download(path, "", buf.data(), offset + out.size(), want, filesize, &got);
        if (!r.ok() || got <= 0) break;
        out.append(buf.data(), static_cast<size_t>(got));
    }
    return r;
}

ConnectionResult put_file(Connection& conn, const std::string& path, const std::string& bytes) {
    TestContent content(bytes);
    std::atomic<bool> cancel{false};
    return conn.upload(path, "", "", content.file, &cancel);
}

const RepoObject* find_entry(const std::vector<RepoObject>& entries, const std::string& name) {
    auto it =
        std::find_if(entries.begin(), entries.end(), [&](const RepoObject& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

namespace {

TEST_P(Conformance, ListRoot) {
    EXPECT_TRUE(list("").empty()) << "a new root folder is empty";
    ASSERT_TRUE(put_file(*conn_, "/a.txt", "hello").ok());
    ASSERT_TRUE(conn_->mkdir("sub", "", 0).ok());
    const int64_t now = now_seconds();
    for (const std::string root : {"", "/"}) {
        auto entries = list(root);
        ASSERT_EQ(entries.size(), 2u) << "root given as \"" << root << "\"";
        const RepoObject* a = find_entry(entries, "a.txt");
        const RepoObject* sub = find_entry(entries, "sub");
        ASSERT_TRUE(a && sub);
        EXPECT_EQ(a->isdir, 0);
        EXPECT_EQ(a->size, 5);
        EXPECT_EQ(sub->isdir, 1);
        // Times are UTC seconds: a file made just now is listed as made just now, whatever the zone.
        EXPECT_LE(std::abs(a->mtime - now), 120) << "mtime " << a->mtime << " now " << now;
    }
}

TEST_P(Conformance, ListFolderOfThousandEntries) {
    ASSERT_TRUE(conn_->mkdir("big", "", 0).ok());
    constexpr int kEntries = 1000;
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            for (int i = next++; i < kEntries; i = next++) {
                if (i % 100 == 0) {
                    if (!conn_->mkdir("dir " + std::to_string(i), "/big", 0).ok()) ++failures;
                } else if (!put_file(*conn_, "/big/file " + std::to_string(i) + ".txt", std::to_string(i))
                                .ok()) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : workers) t.join();
    ASSERT_EQ(failures.load(), 0);
    auto entries = list("/big");
    ASSERT_EQ(entries.size(), static_cast<size_t>(kEntries));
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    EXPECT_EQ(names.size(), static_cast<size_t>(kEntries));
    for (int i : {1, 99, 100, 555, 999}) {
        const bool dir = i % 100 == 0;
        const std::string name = dir ? "dir " + std::to_string(i) : "file " + std::to_string(i) + ".txt";
        const RepoObject* e = find_entry(entries, name);
        ASSERT_TRUE(e) << name;
        EXPECT_EQ(e->isdir, dir ? 1 : 0) << name;
        if (!dir) {
            EXPECT_EQ(e->size, static_cast<int64_t>(std::to_string(i).size())) << name;
        }
    }
}

TEST_P(Conformance, ReadWholeAndRangesAcrossBlocks) {
    constexpr uint64_t kMiB = 1 << 20;
    const uint64_t size = 3 * kMiB + 123;
    const std::string bytes = pattern(size);
    ASSERT_TRUE(put_file(*conn_, "/data.bin", bytes).ok());
    EXPECT_EQ(read_all("/data.bin", size), bytes);
    struct Range {
        uint64_t offset, length;
    };
    // (The second range is far from the stream the first one opens: a transfer of its own.)
    const Range ranges[] = {{0, 1},       {2 * kMiB + 5, 10}, {kMiB - 10, 20},        {2 * kMiB - 1, 2},
                            {kMiB, kMiB}, {3 * kMiB, 123},    {3 * kMiB + 100, 1000}, {5, 3 * kMiB}};
    for (bool fresh : {true, false}) {  // each range on a new transfer, then all on the open ones
        for (const auto& r : ranges) {
            std::string got;
            ConnectionResult res = read_range(*conn_, "/data.bin", r.offset, r.length, size, got);
            EXPECT_TRUE(res.ok()) << r.offset;
            const uint64_t expect_len = std::min(r.length, size - r.offset);
            EXPECT_EQ(got.size(), expect_len) << r.offset;
            EXPECT_TRUE(got == bytes.substr(r.offset, expect_len)) << "bytes differ at " << r.offset;
            if (fresh) conn_->close("/data.bin");
        }
    }
    conn_->close("/data.bin");

    // Streamed to a sink as the bytes arrive (where the backend streams ranges): exactly the range, in order.
    for (const auto& r : {Range{0, size}, Range{kMiB + 7, size - kMiB - 7}, Range{2 * kMiB - 1, 2}}) {
        std::string got;
        int64_t delivered = -1;
        ConnectionResult res = conn_->download_to(
            "/data.bin", "", r.offset, r.length, size,
            [&](const char* data, size_t n) {
                got.append(data, n);
                return true;
            },
            &delivered);
        if (res.code == ConnectionResult::NOT_SUPPORTED) break;
        EXPECT_TRUE(res.ok()) << r.offset << ": " << res.describe();
        EXPECT_EQ(delivered, static_cast<int64_t>(r.length)) << r.offset;
        EXPECT_TRUE(got == bytes.substr(r.offset, r.length)) << "bytes differ from " << r.offset;
    }
    // A sink that refuses bytes stops the transfer, and is never called once the call has returned.
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false}, late{false};
    int64_t delivered = -1;
    ConnectionResult stopped = conn_->download_to(
        "/data.bin", "", 0, size, size,
        [&](const char*, size_t) {
            if (returned.load()) late = true;
            return ++calls == 1;
        },
        &delivered);
    returned = true;
    if (stopped.code != ConnectionResult::NOT_SUPPORTED) {
        EXPECT_FALSE(stopped.ok());
        EXPECT_LT(delivered, static_cast<int64_t>(size));
        EXPECT_EQ(calls.load(), 2);
        // Another read goes on as usual after it.
        std::string got;
        EXPECT_TRUE(read_range(*conn_, "/data.bin", 3 * kMiB, 123, size, got).ok());
        EXPECT_TRUE(got == bytes.substr(3 * kMiB, 123));
    }
    EXPECT_FALSE(late.load());
}

TEST_P(Conformance, UploadEmptySmallAndLarge) {
    struct Case {
        const char* name;
        size_t size;
    };
    // Large enough to span three parts of a chunked upload.
    const size_t large = std::max<size_t>(20u << 20, 2 * GetParam().min_chunk + 1);
    for (const Case& c : {Case{"empty.bin", 0}, Case{"small.txt", 13}, Case{"large.bin", large}}) {
        const std::string bytes = pattern(c.size, c.size);
        ConnectionResult r = put_file(*conn_, std::string("/") + c.name, bytes);
        ASSERT_TRUE(r.ok()) << c.name << " code " << r.code;
        EXPECT_EQ(r.object.name, c.name);
        EXPECT_EQ(r.object.size, static_cast<int64_t>(c.size));
        // Swift adds an object to its container's listing after the write has answered when the container
        // server is busy (the object updater sends it a second or two later): the listing is asked again
        // for a while. A service whose listings follow its writes at once shows the entry the first time.
        std::vector<RepoObject> entries;
        const RepoObject* e = nullptr;
        for (int tries = 0; tries < 50 && !e; ++tries) {
            if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            entries = list("");
            e = find_entry(entries, c.name);
        }
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->size, static_cast<int64_t>(c.size)) << c.name;
        if (c.size) {
            EXPECT_TRUE(read_all(std::string("/") + c.name, c.size) == bytes) << c.name;
        }
    }
    // Uploading again replaces the content.
    ASSERT_TRUE(put_file(*conn_, "/small.txt", "replaced").ok());
    EXPECT_EQ(read_all("/small.txt", 8), "replaced");
}

TEST_P(Conformance, UploadStreamedWhileWritten) {
    const std::string first = pattern(256 << 10);
    std::string all = first;
    TestContent content(first);
    auto file = content.file;
    file->attach_transfer();
    file->set_uploading(1);
    std::thread writer([&, file] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::string piece = pattern(700 << 10, all.size());
            std::lock_guard lock(file->mutex());
            // As the drive's write path does: the bytes go to the cache file as well as to the queue, and
            // the upload sends each of them once.
            const int64_t end = file->get_size();
            file->pwrite(piece.data(), piece.size(), end);
            file->transfer()->push(std::vector<char>(piece.begin(), piece.end()));
            file->set_size(end + static_cast<int64_t>(piece.size()));
            all += piece;
        }
        std::lock_guard lock(file->mutex());
        file->set_done_writing(1);
    });
    std::atomic<bool> cancel{false};
    ConnectionResult r = conn_->upload("/streamed.bin", "", "", file, &cancel);
    writer.join();
    file->set_uploading(0);
    ASSERT_TRUE(r.ok()) << "code " << r.code;
    auto entries = list("");
    const RepoObject* e = find_entry(entries, "streamed.bin");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, static_cast<int64_t>(all.size()));
    EXPECT_TRUE(read_all("/streamed.bin", all.size()) == all);
}

TEST_P(Conformance, MakeFolders) {
    ConnectionResult r = conn_->mkdir("docs", "", 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.object.name, "docs");
    EXPECT_EQ(r.object.isdir, 1);
    ASSERT_TRUE(conn_->mkdir("inner", "/docs", 0).ok());
    auto top = list("");
    ASSERT_TRUE(find_entry(top, "docs"));
    EXPECT_EQ(find_entry(top, "docs")->isdir, 1);
    auto inner = list("/docs");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].name, "inner");
    // Asking again for a folder that exists makes no second one.
    ConnectionResult again = conn_->mkdir("docs", "", 0);
    EXPECT_TRUE(again.ok() || again.code == ConnectionResult::CONFLICT) << again.code;
    EXPECT_EQ(list("").size(), 1u);
    expect_failure(conn_->mkdir("x", "/missing", 0), ConnectionResult::NOT_FOUND,
                   "mkdir in a missing folder");
}

TEST_P(Conformance, RenameFilesAndFolders) {
    ASSERT_TRUE(put_file(*conn_, "/a.txt", "alpha").ok());
    ASSERT_TRUE(conn_->mkdir("dir", "", 0).ok());
    ASSERT_TRUE(put_file(*conn_, "/dir/child.txt", "child").ok());

    ConnectionResult r = conn_->rename("/a.txt", "", "", "/b.txt", "", false);
    ASSERT_TRUE(r.ok()) << r.code;
    EXPECT_EQ(r.object.name, "b.txt");
    ASSERT_TRUE(conn_->rename("/b.txt", "", "", "/dir/c.txt", "", false).ok());
    if (!GetParam().renames_folders) {
        // Refused as such, and nothing moved.
        r = conn_->rename("/dir", "", "", "/moved", "", true);
        EXPECT_EQ(r.code, ConnectionResult::NOT_SUPPORTED) << r.describe();
        EXPECT_EQ(list("/dir").size(), 2u);
        return;
    }
    ASSERT_TRUE(conn_->rename("/dir", "", "", "/moved", "", true).ok());

    auto top = list("");
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, "moved");
    auto inner = list("/moved");
    EXPECT_TRUE(find_entry(inner, "child.txt") && find_entry(inner, "c.txt"));
    EXPECT_EQ(read_all("/moved/c.txt", 5), "alpha");
}

TEST_P(Conformance, RenameOntoExistingNames) {
    ASSERT_TRUE(put_file(*conn_, "/new.txt", "new content").ok());
    ASSERT_TRUE(put_file(*conn_, "/old.txt", "old").ok());
    // A file replaces a file (the save-then-rename of editors).
    ASSERT_TRUE(conn_->rename("/new.txt", "", "", "/old.txt", "", false).ok());
    auto top = list("");
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].size, 11);
    EXPECT_EQ(read_all("/old.txt", 11), "new content");

    if (!GetParam().renames_folders) return;

    // A folder replaces an empty folder.
    ASSERT_TRUE(conn_->mkdir("f1", "", 0).ok());
    ASSERT_TRUE(put_file(*conn_, "/f1/x.txt", "x").ok());
    ASSERT_TRUE(conn_->mkdir("empty", "", 0).ok());
    ASSERT_TRUE(conn_->rename("/f1", "", "", "/empty", "", true).ok());
    auto moved = list("/empty");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].name, "x.txt");

    // Never a folder that holds entries, and never a folder by a file: both stay as they were.
    ASSERT_TRUE(conn_->mkdir("f2", "", 0).ok());
    expect_failure(conn_->rename("/f2", "", "", "/empty", "", true), ConnectionResult::CONFLICT,
                   "folder onto a folder with entries");
    expect_failure(conn_->rename("/old.txt", "", "", "/f2", "", false), ConnectionResult::CONFLICT,
                   "file onto a folder");
    top = list("");
    EXPECT_EQ(top.size(), 3u);
    EXPECT_EQ(list("/empty").size(), 1u);
    EXPECT_EQ(read_all("/old.txt", 11), "new content");
}

// A folder deletion takes an empty folder only, unless the service deletes folders with what they hold
// (the core then lists the folder first): a file the drive never saw is never deleted with its folder.
TEST_P(Conformance, DeleteFilesAndFolders) {
    ASSERT_TRUE(put_file(*conn_, "/a.txt", "a").ok());
    ASSERT_TRUE(conn_->mkdir("dir", "", 0).ok());
    ASSERT_TRUE(put_file(*conn_, "/dir/b.txt", "b").ok());
    ASSERT_TRUE(conn_->remove("/a.txt", "", false).ok());
    if (!conn_->features().recursive_folder_delete) {
        // The core empties the folder of what it knows when the answer is a conflict, whatever the backend.
        EXPECT_EQ(conn_->remove("/dir", "", true).code, ConnectionResult::CONFLICT)
            << "deleting a folder with a file";
        EXPECT_TRUE(find_entry(list("/dir"), "b.txt")) << "the folder's deletion took its file";
        ASSERT_TRUE(conn_->remove("/dir/b.txt", "", false).ok());
    }
    ASSERT_TRUE(conn_->remove("/dir", "", true).ok());
    EXPECT_TRUE(list("").empty());
    expect_failure(conn_->remove("/a.txt", "", false), ConnectionResult::NOT_FOUND,
                   "deleting a missing file");
}

TEST_P(Conformance, NonAsciiAndSpaceNames) {
    const std::vector<std::string> names = {
        "with space.txt", "ünïcödé €.txt",    "日本語の名前", "a#b",          "percent%20kept",
        "plus+sign",      "semi;colon,comma", "quote's",      "amp&ersand=1", "  lead and trail  "};
    ASSERT_TRUE(conn_->mkdir("Ordner mit Ümlaut", "", 0).ok());
    for (const auto& name : names) {
        const std::string path = "/Ordner mit Ümlaut/" + name;
        ASSERT_TRUE(put_file(*conn_, path, name).ok()) << name;
        auto entries = list("/Ordner mit Ümlaut");
        ASSERT_TRUE(find_entry(entries, name)) << name;
        EXPECT_EQ(read_all(path, name.size()), name);
        ASSERT_TRUE(conn_->rename(path, "", "", path + " 2", "", false).ok()) << name;
        ASSERT_TRUE(conn_->remove(path + " 2", "", false).ok()) << name;
    }
    EXPECT_TRUE(list("/Ordner mit Ümlaut").empty());
    auto top = list("");
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].name, "Ordner mit Ümlaut");
}

TEST_P(Conformance, NamesDifferingInCase) {
    ASSERT_TRUE(put_file(*conn_, "/Case.txt", "upper").ok());
    const ConnectionResult second = put_file(*conn_, "/case.txt", "lower");
    auto top = list("");
    if (GetParam().case_insensitive) {
        // One entry: a new file in the other case replaces it, or is refused as a name in use (Box, Cloud
        // Drive: the drive then replaces the entry there by its id).
        ASSERT_TRUE(second.ok() || second.code == ConnectionResult::CONFLICT) << second.describe();
        ASSERT_EQ(top.size(), 1u);
        EXPECT_EQ(read_all("/" + top[0].name, 5), second.ok() ? "lower" : "upper");
    } else {
        ASSERT_TRUE(second.ok()) << second.describe();
        ASSERT_EQ(top.size(), 2u);
        EXPECT_EQ(read_all("/Case.txt", 5), "upper");
        EXPECT_EQ(read_all("/case.txt", 5), "lower");
    }
}

// The service rules the backend declares for the core (Features) are the ones its service plays.
TEST_P(Conformance, DeclaredServiceRules) {
    const Features& rules = conn_->features();
    EXPECT_EQ(rules.case_insensitive, GetParam().case_insensitive);

    ASSERT_TRUE(conn_->mkdir("dir", "", 0).ok());
    ASSERT_TRUE(put_file(*conn_, "/dir/x.txt", "x").ok());
    (void)conn_->remove("/dir", "", true);
    ConnectionResult listed;
    std::vector<RepoObject> left = list("/dir", &listed);
    EXPECT_EQ(find_entry(left, "x.txt") == nullptr, rules.recursive_folder_delete)
        << "a folder's deletion " << (rules.recursive_folder_delete ? "left" : "took") << " its file";
    if (find_entry(left, "x.txt")) {
        ASSERT_TRUE(conn_->remove("/dir/x.txt", "", false).ok());
    }
    (void)conn_->remove("/dir", "", true);

    if (!conn_->can_rename()) return;
    ASSERT_TRUE(put_file(*conn_, "/a.txt", "a").ok());
    ASSERT_TRUE(put_file(*conn_, "/b.txt", "b").ok());
    ConnectionResult renamed = conn_->rename("/a.txt", "", "", "/b.txt", "", false);
    const auto top = list("");
    switch (rules.rename_over) {
        case RenameOver::replaces:
            EXPECT_TRUE(renamed.ok());
            EXPECT_EQ(top.size(), 1u);
            EXPECT_EQ(read_all("/b.txt", 1), "a");
            break;
        case RenameOver::refused:
            EXPECT_FALSE(renamed.ok());
            EXPECT_EQ(top.size(), 2u);
            EXPECT_EQ(read_all("/b.txt", 1), "b");
            break;
        case RenameOver::duplicates:  // nothing is replaced
            EXPECT_TRUE(renamed.ok());
            EXPECT_EQ(top.size(), 2u);
            break;
    }
}

TEST_P(Conformance, Quota) {
    auto [available, total] = conn_->quota();
    EXPECT_GT(total, 0);
    EXPECT_GE(available, 0);
    EXPECT_LE(available, total);
    if (!GetParam().has_quota) {
        EXPECT_EQ(available, total) << "a fixed pair";
    }
}

TEST_P(Conformance, MissingEntriesAndConflicts) {
    ConnectionResult r;
    list("/missing", &r);
    expect_failure(r, ConnectionResult::NOT_FOUND, "listing a missing folder");
    std::string got;
    expect_failure(read_range(*conn_, "/missing.txt", 0, 10, 10, got), ConnectionResult::NOT_FOUND,
                   "reading a missing file");
    conn_->close("/missing.txt");
    expect_failure(conn_->rename("/missing.txt", "", "", "/b.txt", "", false), ConnectionResult::NOT_FOUND,
                   "renaming a missing file");
    expect_failure(put_file(*conn_, "/missing/a.txt", "a"), ConnectionResult::NOT_FOUND,
                   "uploading into a missing folder");
    ASSERT_TRUE(put_file(*conn_, "/file", "f").ok());
    expect_failure(conn_->mkdir("file", "", 0), ConnectionResult::CONFLICT, "a folder where a file is");
    EXPECT_EQ(list("").size(), 1u);
}

// A backend that declares conditional changes replaces or deletes a file only as the version the drive saw:
// another client's newer version is answered CHANGED_ON_SERVER and stays as it is.
TEST_P(Conformance, ConditionalReplaceAndDelete) {
    if (!conn_->features().conditional_replace) GTEST_SKIP() << "no conditional changes declared";
    // What a listing shows of `name`. A listing may show a write some moments late (a Swift container's
    // listing is updated after the object under load): past `older`, the version written since is waited for.
    auto seen = [&](const std::string& name, const RepoObject* older = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        RepoObject out;
        for (;;) {
            const std::vector<RepoObject> entries = list("");
            const RepoObject* e = find_entry(entries, name);
            out = e ? *e : RepoObject{};
            const bool current = e && (older == nullptr || e->etag != older->etag);
            if (current || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        out.path = "/" + name;
        return out;
    };
    ASSERT_TRUE(put_file(*conn_, "/c.txt", "first").ok());
    const RepoObject first = seen("c.txt");
    ASSERT_EQ(first.name, "c.txt");
    ASSERT_TRUE(put_file(*conn_, "/c.txt", "the other client's").ok());  // saved elsewhere since

    std::atomic<bool> cancel{false};
    TestContent mine("mine");
    EXPECT_EQ(conn_->upload_replacing("/c.txt", first, "", mine.file, &cancel).code,
              ConnectionResult::CHANGED_ON_SERVER)
        << "replacing a version the server no longer holds";
    EXPECT_EQ(conn_->remove_unchanged("/c.txt", first).code, ConnectionResult::CHANGED_ON_SERVER)
        << "deleting a version the server no longer holds";
    EXPECT_EQ(read_all("/c.txt", 18), "the other client's");

    // The queue's row carries the local edit's size and time by then; only its tag is the server's.
    RepoObject current = seen("c.txt", &first);
    current.size = 4;
    current.mtime = static_cast<int32_t>(now_seconds() + 3600);
    TestContent again("mine");
    const ConnectionResult replaced = conn_->upload_replacing("/c.txt", current, "", again.file, &cancel);
    EXPECT_TRUE(replaced.ok()) << "replacing the version the server holds: " << replaced.describe();
    EXPECT_EQ(read_all("/c.txt", 4), "mine");
    EXPECT_TRUE(conn_->remove_unchanged("/c.txt", seen("c.txt", &current)).ok())
        << "deleting the version it holds";
    EXPECT_EQ(find_entry(list(""), "c.txt"), nullptr);
}

// Every known-failure row names a registered backend and a test of the suite.
TEST(ConformanceTable, NoStaleRows) {
    std::set<std::string> tests;
    const auto* unit = testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const auto* suite = unit->GetTestSuite(i);
        if (!ends_with(suite->name(), "/Conformance")) continue;
        for (int j = 0; j < suite->total_test_count(); ++j) {
            std::string n = suite->GetTestInfo(j)->name();
            tests.insert(n.substr(0, n.find('/')));
        }
    }
    const auto& fixtures = registered_fixture_names();
    for (const auto& k : known_failures()) {
        EXPECT_TRUE(std::find(fixtures.begin(), fixtures.end(), k.backend) != fixtures.end()) << k.backend;
        EXPECT_TRUE(tests.count(k.test)) << k.test;
    }
}

}  // namespace

}  // namespace orvo::test
