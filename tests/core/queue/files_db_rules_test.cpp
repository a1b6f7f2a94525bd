// The queue's part in the services' rules: a folder emptied for its deletion loses only the versions its
// check listed; the rename handler's clearing of a taken name asks a service that looks names up for the one
// name only (twenty renames into a Google Drive folder of 2,000 items send twenty small queries, never a
// listing of the folder), and a name in use there is still found and moved aside, and back when the rename
// is not done.
#include "core/queue/files_db_rules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "connections/gdrive/fake_gdrive.h"
#include "core/memory_backend.h"
#include "core/queue/queue_fixture.h"
#include "support/killed_state.h"

namespace orvo::test {
namespace {

// The files queries (GET .../drive/v3/files) whose q lists a folder whole, and those that ask for a name.
std::pair<size_t, size_t> folder_queries(const RequestLog& log, const std::string& folder) {
    size_t whole = 0, named = 0;
    for (const auto& r : log.to("/drive/v3/files")) {
        auto q = r.query.find("q");
        if (r.method != "GET" || q == r.query.end() ||
            q->second.find("'" + folder + "' in parents") == std::string::npos)
            continue;
        (q->second.find("name = ") == std::string::npos ? whole : named)++;
    }
    return {whole, named};
}

// A service that deletes only empty folders: what the check saw in the folder goes, each file only as the
// version listed. Another client's rewrite since stays, and so does the folder.
TEST(RemoveContents, AFileRewrittenSinceTheCheckStays) {
    MemoryBackend service(false);
    service.follow_rules(
        {.case_insensitive = false, .rename_over = RenameOver::replaces, .recursive_folder_delete = false});
    service.play_conditional_changes();
    service.put_folder("/d");
    service.put_folder("/d/sub");
    service.put_file("/d/sub/f", "mine");
    service.put_file("/d/g", "g");
    // What the check lists below the folder, each folder before what it holds.
    auto check = [&] {
        std::vector<RepoObject> seen;
        for (const std::string folder : {"/d", "/d/sub"}) {
            std::vector<RepoObject> entries;
            EXPECT_TRUE(service.listdir(folder, service.id_of(folder), entries).ok());
            for (auto& e : entries) {
                e.path = folder + "/" + e.name;
                seen.push_back(e);
            }
        }
        return seen;
    };
    std::vector<RepoObject> seen = check();
    ASSERT_EQ(seen.size(), 3u);
    service.put_file("/d/sub/f", "theirs");  // another client, after the check
    EXPECT_EQ(queue::remove_contents(service, seen).code, ConnectionResult::CHANGED_ON_SERVER);
    EXPECT_EQ(service.content("/d/sub/f"), "theirs");

    service.put_file("/d/sub/f", "again");  // the same, where nothing changed since the check: all goes
    seen = check();
    EXPECT_TRUE(queue::remove_contents(service, seen).ok());
    std::vector<RepoObject> left;
    ASSERT_TRUE(service.listdir("/d", service.id_of("/d"), left).ok());
    EXPECT_TRUE(left.empty());
}

TEST(ClearedName, AServiceThatLooksNamesUpIsAskedForTheNameOnly) {
    const ServersEnv env;
    ASSERT_FALSE(env.cert.empty() || env.ca.empty())
        << "the test certificate is missing: run scripts/test.sh, or start tests/servers/apache.start.sh and "
           "export the variables of servers.env";
    FakeDrive fake(env);
    const std::string big = fake.add_folder("big");
    for (int i = 0; i < 2000; ++i) fake.add_file("item" + std::to_string(i) + ".txt", big, "x");
    std::vector<std::string> moving;
    for (int i = 0; i < 20; ++i)
        moving.push_back(fake.add_file("new" + std::to_string(i) + ".txt", FakeDrive::kRootId, "n"));
    fake.start();
    auto conn = fake_gdrive_drive(fake);
    // Where the moves aside are recorded.
    const std::string scratch = test::make_scratch_dir("cleared");
    ASSERT_FALSE(scratch.empty());
    FilesDBOptions options;
    options.start_monitor = false;
    FilesDB db(scratch + "/drive", scratch + "/drive/", "/mnt", conn.get(), {}, options);

    for (int i = 0; i < 20; ++i) {
        const std::string name = "new" + std::to_string(i) + ".txt";
        queue::ClearedName cleared(db, *conn, "/" + name, moving[i], "/big/" + name, big, false);
        EXPECT_TRUE(cleared.ready()) << name;
        EXPECT_FALSE(cleared.moved()) << name << ": nothing holds the name";
    }
    auto [whole, named] = folder_queries(fake.log, big);
    EXPECT_EQ(whole, 0u) << "the folder of 2,000 items was listed for a name";
    EXPECT_EQ(named, 20u);

    // A name in use is found by the query: the item moves aside, and back as the rename is not done.
    {
        queue::ClearedName cleared(db, *conn, "/new0.txt", moving[0], "/big/item7.txt", big, false);
        EXPECT_TRUE(cleared.ready());
        EXPECT_TRUE(cleared.moved());
        EXPECT_EQ(fake.count(big, "item7.txt"), 0u);
    }
    EXPECT_EQ(fake.count(big, "item7.txt"), 1u);
    EXPECT_EQ(folder_queries(fake.log, big).first, 0u);
    EXPECT_TRUE(db.settings_with_prefix("aside:").empty()) << "the move aside is still recorded";
    fake.stop();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    set_http_test_routing({});
}

// A run that ends after the rename handler moved the entry at the rename's target aside, before the outcome:
// the move is recorded, and the next run's first turn puts the entry back where the rename did not happen,
// and deletes it where it did. Nothing is left under a hidden name.
TEST_F(QueueTest, AnEntryMovedAsideByARunThatEndedGoesBackOrAway) {
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "the rename happened" : "the rename did not happen");
        TearDown();
        SetUp();
        backend_.follow_rules({false, RenameOver::refused, false});
        backend_.put_file("/a", "A");
        backend_.put_file("/b", "B");
        open();
        const std::string root = backend_.root_id();
        const std::string a_id = backend_.id_of("/a"), b_id = backend_.id_of("/b");
        const std::string state = root_ + "/killed";
        std::string aside;
        {
            queue::ClearedName cleared(*db_, backend_, "/a", a_id, "/b", root, false);
            ASSERT_TRUE(cleared.moved());
            for (const std::string& p : backend_.paths())
                if (p.rfind("/.b.orvo-", 0) == 0) aside = p;
            ASSERT_TRUE(copy_killed_state(data_dir_, state));
        }
        // The service as the kill left it: the entry aside, and the rename done or not.
        ASSERT_TRUE(backend_.rename("/b", b_id, root, aside, root, false).ok());
        if (renamed) ASSERT_TRUE(backend_.rename("/a", a_id, root, "/b", root, false).ok());
        db_.reset();
        std::filesystem::remove_all(data_dir_);
        std::filesystem::rename(state, data_dir_);
        open();
        db_->process_next();
        EXPECT_FALSE(backend_.exists(aside));
        EXPECT_EQ(backend_.content("/b"), renamed ? "A" : "B");
        EXPECT_TRUE(db_->settings_with_prefix("aside:").empty());
    }
}

}  // namespace
}  // namespace orvo::test
