// The drives file favorites.json in the configuration folder: where it lives, its layout, bad content
// reported and never overwritten, elements that are not drives skipped and kept, the size limit, private
// modes, and concurrent writers (threads and another process) that keep each other's entries.
#include "frontend/drives_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/nativity.h"
#include "platform/desktop/known_folders.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises loading, saving and updating the drives list in a scratch folder, which the fixture
// selects through the configuration variable. Most tests put content in place, call one of the
// three functions and compare the file's exact bytes, read back here, with what was expected.
// Saving and updating return 0, or -1 with errno set, while unusable content raises
// DrivesFileError. A file that cannot be opened reads as "" here, just like an empty one, so a
// test that cares about the difference has to check existence itself.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own folder, so that no test sees another's file. The variable is
// process-wide, which rules out running these tests in parallel threads of one process.
class DrivesFile : public ::testing::Test {
  protected:
    void SetUp() override {
        init_logging(LogOutput::warnings_only);
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/orvo-drives-XXXXXX";
        base_ = mkdtemp(tmpl);
        // Neither level exists yet; creating them is left to the code under test.
        folder_ = base_ / "etc" / "orvo";
        setenv(platform::kConfigDirVariable, folder_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(platform::kConfigDirVariable);
        fs::remove_all(base_);
    }
    fs::path file() const { return folder_ / "favorites.json"; }
    // Puts raw text in the file, bypassing the code that saves. config_file_path is called for its
    // side effect of creating the folder, since an ofstream creates no directories and would fail
    // silently.
    void write(const std::string& text) {
        config_file_path("");
        std::ofstream(file(), std::ios::binary) << text;
    }
    // Returns 0 when stat fails, so a missing path cannot pass for 0700 or 0600. The mask drops
    // the file type bits.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    fs::path base_;
    fs::path folder_;
};

TEST_F(DrivesFile, FolderComesFromTheEnvironmentOrTheSystemDefault) {
    EXPECT_EQ(platform::config_folder(), folder_.string() + "/");
    EXPECT_EQ(config_file_path(favorites_path), folder_.string() + "/favorites.json");
    unsetenv(platform::kConfigDirVariable);
    EXPECT_EQ(platform::config_folder(), "/var/lib/orvo/");
    // A variable set to an empty string counts as unset and does not yield "/" as the folder.
    setenv(platform::kConfigDirVariable, "", 1);
    EXPECT_EQ(platform::config_folder(), "/var/lib/orvo/");
}

TEST_F(DrivesFile, NoFolderNoFileGivesAnEmptyListAndAPrivateFolder) {
    EXPECT_EQ(load_favorites(), json::array());
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_EQ(mode_of(folder_), 0700u);
    // Loading creates the folder but not the file.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DrivesFile, WrittenLayoutIsOneSpaceSortedUtf8WithoutFinalLineEnd) {
    // Written by another program with other whitespace and key order.
    write("[{\"type\":\"webdav\",  \"name\":\"Caf\\u00e9\",\"id\":\"A1\",\"networkRead\":true}]\n");
    json list = load_favorites();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Café");
    ASSERT_EQ(save_favorites(favorites_path, list), 0);
    EXPECT_EQ(slurp(file()),
              "[\n {\n  \"id\": \"A1\",\n  \"name\": \"Café\",\n  \"networkRead\": true,\n"
              "  \"type\": \"webdav\"\n }\n]");
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(DrivesFile, EmptyListAndNull) {
    ASSERT_EQ(save_favorites(favorites_path, json::array()), 0);
    EXPECT_EQ(slurp(file()), "[]");
    // null is written as it is, yet loads as an empty list; other values that are not arrays are
    // errors, as the next test shows.
    ASSERT_EQ(save_favorites(favorites_path, nullptr), 0);
    EXPECT_EQ(slurp(file()), "null");
    EXPECT_EQ(load_favorites(), json::array());
}

TEST_F(DrivesFile, BadContentIsReportedAndNeverOverwritten) {
    struct Case {
        const char* text;
        const char* problem;
    };
    // An empty file is an error, unlike a missing one, which loads as an empty list. The second
    // text is cut off in mid-object; the third is valid JSON of the wrong kind.
    const Case cases[] = {
        {"", "not valid JSON"},
        {"[{\"name\":\"a\"", "not valid JSON"},
        {"{\"name\":\"a\"}", "not a JSON array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(c.text);
        try {
            load_favorites();
            ADD_FAILURE() << "no error";
        } catch (const DrivesFileError& e) {
            EXPECT_NE(std::string(e.what()).find(file().string()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
        }
        // The update has to fail before its callback runs, since a callback given an empty list in
        // place of the bad content could lead to overwriting it.
        bool called = false;
        EXPECT_THROW(update_favorites(favorites_path,
                                      [&](json&) {
                                          called = true;
                                          return true;
                                      }),
                     DrivesFileError);
        EXPECT_FALSE(called);
        EXPECT_EQ(slurp(file()), c.text);
    }
}

TEST_F(DrivesFile, ElementsThatAreNotDrivesAreSkippedNamedAndKept) {
    const std::string text =
        R"([{"id":"TOKEN","name":"cloud"},{"id":"X"},7,{"id":"Y","name":null},{"id":"Z","name":"z"}])";
    write(text);
    testing::internal::CaptureStdout();
    const json list = load_favorites();
    const std::string log = testing::internal::GetCapturedStdout();
    // Of the five elements only 0 and 4 are objects with a text name; X has no name, 7 is no
    // object and Y's name is null.
    EXPECT_EQ(list, json::parse(R"([{"id":"TOKEN","name":"cloud"},{"id":"Z","name":"z"}])"));
    // Entries are counted from zero, so X, the second element, is entry 1.
    for (const char* named : {"entry 1 (id X) has no text", "entry 2 is not a JSON object", "entry 3 (id Y)"})
        EXPECT_NE(log.find(named), std::string::npos) << log;
    EXPECT_EQ(slurp(file()), text);  // reading writes nothing

    // A refresh token that arrives now is stored; the other elements stay as they were, where they were.
    FILE* sink = std::fopen("/dev/null", "w");
    {
        // The element to change is found by the id TOKEN, here element 0. The inner block destroys
        // the object before its output stream is closed.
        Nativity ui("/mnt/d", "TOKEN", nullptr, file().string(), stdin, sink);
        ui.tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:tok");
    }
    std::fclose(sink);
    json expected = json::parse(text);
    expected[0]["password"] = "tok";
    EXPECT_EQ(slurp(file()), serialize_drives(expected));

    // Drives removed and added around them: the drives fill the drives' places in order, then the end.
    ASSERT_EQ(update_favorites(favorites_path,
                               [](json& drives) {
                                   // The callback sees only the drives, [cloud, z], and leaves [z,
                                   // new]. The drives' places in the file are 0 and 4, so z moves
                                   // to 0 and new takes 4, while X, 7 and Y stay at 1 to 3.
                                   drives.erase(drives.begin());
                                   drives.push_back({{"name", "new"}});
                                   return true;
                               }),
              0);
    EXPECT_EQ(slurp(file()),
              serialize_drives(json::parse(R"([{"id":"Z","name":"z"},{"id":"X"},7,{"id":"Y","name":null},
                                               {"name":"new"}])")));
}

TEST_F(DrivesFile, NeverWrittenPastItsSizeLimit) {
    ASSERT_EQ(save_favorites(favorites_path, json::array({{{"name", "a"}}})), 0);
    const std::string before = slurp(file());
    // The notes alone are as long as the limit, so the name and the brackets around them push the
    // text past it.
    json big = json::array({{{"name", "a"}, {"notes", std::string(kMaxDrivesFileBytes, 'n')}}});
    errno = 0;
    EXPECT_EQ(save_favorites(favorites_path, big), -1);
    EXPECT_EQ(errno, EFBIG);
    // Reset so that the EFBIG seen below comes from the update and is not left over from the save.
    errno = 0;
    EXPECT_EQ(update_favorites(favorites_path,
                               [](json& drives) {
                                   drives[0]["notes"] = std::string(kMaxDrivesFileBytes, 'n');
                                   return true;
                               }),
              -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(slurp(file()), before);
}

TEST_F(DrivesFile, FailedWriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
    ASSERT_EQ(save_favorites(favorites_path, json::array({{{"name", "a"}}})), 0);
    const std::string before = slurp(file());
    // A target that cannot be replaced (here a folder that is not empty) fails and leaves nothing behind.
    fs::create_directory(folder_ / "blocked.json");
    // A rename cannot replace a directory that has something in it, so the save fails at its
    // target.
    fs::create_directory(folder_ / "blocked.json" / "inside");
    EXPECT_EQ(save_favorites("blocked.json", json::array()), -1);
    EXPECT_EQ(slurp(file()), before);
    for (const auto& entry : fs::directory_iterator(folder_)) {
        // Lock files may stay beside their targets; any other name would be a leftover temporary
        // file.
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "favorites.json" || name == "favorites.json.lock" || name == "blocked.json" ||
                    name == "blocked.json.lock")
            << name;
    }
}

// Four threads add 10 drives each while a child process stores 40 tokens in the entry already
// there. Each change reads, alters and rewrites the whole file, so without a lock that holds
// across both threads and processes, one writer would erase what another had just added.
TEST_F(DrivesFile, ConcurrentWritersAndATokenRefreshKeepEachOthersEntries) {
    ASSERT_EQ(save_favorites(favorites_path, json::array({{{"id", "TOKEN"}, {"name", "cloud"}}})), 0);
    constexpr int kRounds = 40;
    // Another process, a mounted drive, stores refresh tokens through its UI channel meanwhile.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FILE* sink = std::fopen("/dev/null", "w");
        Nativity ui("/mnt/d", "TOKEN", nullptr, file().string(), stdin, sink);
        for (int i = 0; i < kRounds; ++i)
            ui.tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:tok:" + std::to_string(i));
        // _exit ends the child without running exit handlers or returning into GoogleTest, which
        // would otherwise carry on with the tests in both processes.
        _exit(0);
    }
    // Started only after the fork: a child has just the forking thread, and a lock held by another
    // thread at that moment would stay locked in it for good.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kRounds / 4; ++i) {
                const std::string name = "drive-" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(update_favorites(favorites_path,
                                           [&](json& list) {
                                               list.push_back({{"id", name}, {"name", name}});
                                               return true;
                                           }),
                          0);
            }
        });
    }
    for (auto& w : writers) w.join();
    int status = 0;
    // The child is waited for as well as the threads, so the file has its final content when it is
    // loaded.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const json list = load_favorites();
    // 1 + 4 × 10 = 41 entries; a lost update would leave fewer.
    EXPECT_EQ(list.size(), 1u + kRounds);
    // Drives are appended, so the token's entry is still first. The last round stored "tok:39",
    // which also shows that a colon inside the token is kept.
    EXPECT_EQ(list[0]["password"], "tok:" + std::to_string(kRounds - 1));
    // The mode is checked again because many rewrites by two processes have passed since the first
    // save.
    EXPECT_EQ(mode_of(file()), 0600u);
}

}  // namespace
}  // namespace orvo
