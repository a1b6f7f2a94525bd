// Saves on FTP servers that refuse what the staged upload asks of them: a rename onto a name in use ("550
// file exists"), names that start with a dot, or both. Each save a program makes (a new file, a save over
// it, sed -i's new file renamed over the old one, a 3 MB file replaced) ends with exactly the new bytes under
// the name and no other name on the server; a store the server refuses outright ends the change with a
// refusal, the old bytes in place.
#include <gtest/gtest.h>

#include "connections/ftp/fake_ftp_store.h"
#include "connections/ftp/ftp_test_support.h"

namespace orvo::test {
namespace {

using Files = std::map<std::string, std::string>;

std::unique_ptr<FTPConnection> store_drive(const FakeFtpStore& server) {
    return ftp_connection({{"type", "ftp"},
                           {"host", "127.0.0.1:" + std::to_string(server.port)},
                           {"username", "u"},
                           {"password", "p"}});
}

// The row the drive keeps of the file, as its listing gave it.
RepoObject listed(FTPConnection& c, const std::string& name) {
    std::vector<RepoObject> entries;
    EXPECT_TRUE(c.listdir("", "", entries).ok());
    const RepoObject* e = find_entry(entries, name);
    EXPECT_TRUE(e) << name << " is not listed";
    RepoObject base = e ? *e : RepoObject{};
    base.path = "/" + name;
    return base;
}

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 7 % 251));
    return s;
}

TEST(FTPRefusingServers, EverySaveLandsUnderItsNameAndNothingElseStays) {
    struct Server {
        const char* name;
        bool refuse_rename_over, refuse_dot_names;
    };
    const Server servers[] = {
        {"renames onto a name in use refused", true, false},
        {"names with a leading dot refused", false, true},
        {"both refused", true, true},
    };
    struct Save {
        const char* name;
        std::string before;  // the file's bytes on the server before the save ("": none)
        std::string after;
        bool by_rename;  // sed -i: a new file beside it, renamed over it
    };
    const Save saves[] = {
        {"new file", "", "fresh bytes\n", false},
        {"save over it", "old bytes\n", "new bytes, longer than before\n", false},
        {"sed -i", "colour = red\n", "colour = blue\n", true},
        {"3 MB file replaced", pattern(3'000'000, 'a'), pattern(3'000'000, 'b'), false},
    };
    for (const auto& server_case : servers) {
        for (const auto& save : saves) {
            SCOPED_TRACE(std::string(server_case.name) + ", " + save.name);
            FakeFtpStore server;
            server.refuse_rename_over = server_case.refuse_rename_over;
            server.refuse_dot_names = server_case.refuse_dot_names;
            if (!save.before.empty()) server.put("doc.txt", save.before);
            auto c = store_drive(server);
            TestContent content(save.after);
            ConnectionResult result;
            if (save.by_rename) {
                result = c->upload("/sedX1b2c3", "", "", content.file, nullptr);
                ASSERT_TRUE(result.ok()) << result.describe();
                result = c->rename("/sedX1b2c3", "", "", "/doc.txt", "", false);
            } else if (save.before.empty()) {
                result = c->upload("/doc.txt", "", "", content.file, nullptr);
            } else {
                result = c->upload_replacing("/doc.txt", listed(*c, "doc.txt"), "", content.file, nullptr);
            }
            EXPECT_TRUE(result.ok()) << result.describe();
            const Files held = server.files();
            EXPECT_EQ(held.size(), 1u);
            ASSERT_TRUE(held.count("doc.txt"));
            EXPECT_TRUE(held.at("doc.txt") == save.after)
                << "the server holds " << held.at("doc.txt").size() << " bytes of other content";
        }
    }
}

// A server that takes no staged name and refuses the write under the name too: the change ends with a
// refusal the queue does not send again, and the old bytes are what the server holds.
TEST(FTPRefusingServers, AStoreNoWayPassesEndsTheChangeWithTheOldBytesInPlace) {
    FakeFtpStore server;
    server.refuse_dot_names = true;
    server.refuse_store = "locked.txt";
    server.put("locked.txt", "the old bytes");
    auto c = store_drive(server);
    TestContent content("the new bytes that cannot land");
    const ConnectionResult result =
        c->upload_replacing("/locked.txt", listed(*c, "locked.txt"), "", content.file, nullptr);
    EXPECT_EQ(result.code, ConnectionResult::FORBIDDEN) << result.describe();
    EXPECT_EQ(server.files(), (Files{{"locked.txt", "the old bytes"}}));
}

}  // namespace
}  // namespace orvo::test
