// The base behaviour of Connection, exercised through a small in-memory backend: pacing and back-off, root
// choice and root walk (whole paths, case-insensitive names, a missing folder failing start-up with a UI
// line), the credential questions over a piped UI channel, and settings shared between threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/nativity.h"
#include "connections/connection.h"
#include "connections/registry.h"
#include "support/refusing_backend.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// A backend over a fixed tree: listings by folder path; every entry's id is "id:" + its whole path.
class TreeBackend : public test::RefusingBackend {
  public:
    explicit TreeBackend(std::map<std::string, std::vector<std::string>> tree) : tree_(std::move(tree)) {}

    // Each call is recorded as "path|id" before the lookup, so a listing that fails shows up in
    // the record as well. Keys match by exact spelling: "/projects" is NOT_FOUND while "/Projects"
    // is listed, so a walk has to go on with the listed names and not with those it was given.
    ConnectionResult listdir(std::string path, std::string id, std::vector<RepoObject>& out) override {
        listed.push_back(path + "|" + id);
        auto it = tree_.find(path);
        if (it == tree_.end()) return ConnectionResult(ConnectionResult::NOT_FOUND);
        for (const auto& name : it->second) {
            RepoObject o;
            o.name = name;
            o.path = path + "/" + name;
            o.id = "id:" + o.path;
            o.isdir = 1;
            out.push_back(o);
        }
        return ConnectionResultSuccess();
    }
    std::pair<int64_t, int64_t> quota() override { return {-1, 0}; }
    std::string root_id() override { return "ROOT"; }
    // Replaces the base version and only counts, which lets a test check how often setup ran.
    void finish_setup() override { ++setups; }

    std::vector<std::string> listed;
    std::vector<int32_t> pauses;
    int setups = 0;

  protected:
    // Records the pause instead of sleeping, so the pacing tests run without delay and can compare
    // the requested lengths.
    void pause_ms(int32_t ms) override { pauses.push_back(ms); }

  private:
    std::map<std::string, std::vector<std::string>> tree_;
};

// Attempts 0 and 1 have a range of a second each, and from attempt 2 on the delay is exactly 4000.
// Attempt 40 exceeds the width of a 32-bit integer, so a delay computed by an unguarded shift
// would show here.
TEST(ConnectionPacing, BackoffDelaysGrowAndStopAtFourSeconds) {
    TreeBackend c({});
    struct Case {
        uint32_t attempt;
        int32_t low, high;
    };
    const Case cases[] = {{0, 1000, 2000}, {1, 2000, 3000},  {2, 4000, 4000},
                          {3, 4000, 4000}, {10, 4000, 4000}, {40, 4000, 4000}};
    for (const auto& k : cases) {
        // The first two attempts allow a range, so one call could fall inside it by luck; fifty
        // calls make a wrong bound likely to show.
        for (int i = 0; i < 50; ++i) {
            c.backoff(k.attempt);
            EXPECT_GE(c.delay_ms.load(), k.low) << k.attempt;
            EXPECT_LE(c.delay_ms.load(), k.high) << k.attempt;
        }
    }
}

TEST(ConnectionPacing, BaselineIsCappedAndResetReturnsToIt) {
    TreeBackend c({});
    for (int i = 0; i < 41; ++i) c.bump_sleep_baseline();
    EXPECT_EQ(c.baseline_ms.load(), 2000);
    c.backoff(0);
    EXPECT_GE(c.delay_ms.load(), 1000);  // the bump does not touch the delay
    // backoff(0) leaves the delay somewhere from 1000 to 2000; the reset must replace it with the
    // baseline, which the bumps have raised to its cap of 2000.
    c.reset_sleep();
    EXPECT_EQ(c.delay_ms.load(), 2000);
}

TEST(ConnectionPacing, SleepsOnlyForAPositiveDelay) {
    TreeBackend c({});
    // Zero and a negative delay must both skip the pause altogether, not ask for a pause of length
    // zero.
    for (int32_t d : {0, -5}) {
        c.delay_ms.store(d);
        c.sleep_for_rate();
    }
    EXPECT_TRUE(c.pauses.empty());
    c.delay_ms.store(300);
    c.sleep_for_rate();
    EXPECT_EQ(c.pauses, std::vector<int32_t>{300});
}

// Four threads make 120 bumps in total, far more than the 41 that reach the cap in the test above,
// so the final baseline is exact however the threads interleave. A check and an add done as
// separate steps could pass 2000.
TEST(ConnectionPacing, ConcurrentBumpsNeverPassTheCap) {
    TreeBackend c({});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                c.bump_sleep_baseline();
                c.backoff(1);
                c.reset_sleep();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.baseline_ms.load(), 2000);
}

// Only the exact name "/Shared Drives" resolves at once, to "teamDrives" and with no path left to
// walk. With a trailing slash it is an ordinary path, which is kept for the later walk when
// uses_ids is 1 and dropped when it is 0.
TEST(ConnectionRoot, SetRootChoices) {
    struct Case {
        const char* path;
        int uses_ids;
        const char* root_id;
        bool resolved;
        const char* root_path;
    };
    const Case cases[] = {
        {"/Shared Drives", 0, "teamDrives", true, ""}, {"/Shared Drives", 1, "teamDrives", true, ""},
        {"/Shared Drives/", 0, "", false, ""},         {"/Shared Drives/", 1, "", false, "/Shared Drives/"},
        {"/Projects", 1, "", false, "/Projects"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        TreeBackend c({});
        c.uses_ids.store(k.uses_ids);
        c.set_root(k.path);
        EXPECT_EQ(c.root_folder_id(), k.root_id);
        EXPECT_EQ(c.root_resolved.load(), k.resolved);
        EXPECT_EQ(c.root_path(), k.root_path);
    }
}

// Keys are folder paths without a trailing slash, and the account root is the empty key. "Q1" is
// listed under "/Projects/2020" but has no key of its own, so it can be found yet not listed; the
// failure test below relies on this.
const std::map<std::string, std::vector<std::string>> kTree = {
    {"", {"Music", "Projects"}},
    {"/Projects", {"2019", "2020"}},
    {"/Projects/2020", {"Q1", "Reports"}},
    {"/Projects/2020/Reports", {"final"}},
    {"/Reports", {"wrong"}},  // where a walk from the last name alone would look
};

TEST(ConnectionRoot, WalkFollowsTheWholePathCaseInsensitively) {
    TreeBackend c(kTree);
    c.uses_ids.store(1);
    c.set_root("/projects/2020/REPORTS/Final");
    c.resolve_root_path();
    EXPECT_TRUE(c.root_resolved.load());
    EXPECT_EQ(c.root_folder_id(), "id:/Projects/2020/Reports/final");
    // One listing per path component, starting from root_id(). Each later call carries the id and
    // spelling found by the one before, and the last folder, "final", is not listed itself because
    // its id is already known from its parent.
    EXPECT_EQ(c.listed,
              (std::vector<std::string>{"|ROOT", "/Projects|id:/Projects", "/Projects/2020|id:/Projects/2020",
                                        "/Projects/2020/Reports|id:/Projects/2020/Reports"}));
}

// With no component to look up, the root is root_id() itself, and resolving must succeed without a
// single listing.
TEST(ConnectionRoot, EmptyPathIsTheAccountRoot) {
    for (const char* p : {"", "/"}) {
        TreeBackend c(kTree);
        c.uses_ids.store(1);
        c.set_root(p);
        c.resolve_root_path();
        EXPECT_TRUE(c.root_resolved.load());
        EXPECT_EQ(c.root_folder_id(), "ROOT");
        EXPECT_TRUE(c.listed.empty());
    }
}

// A UI channel over pipes, published as the process's channel for the duration of a test.
class PipedUi {
  public:
    // Each pipe has one end wrapped as a stream for the Nativity object and the other kept as a
    // descriptor for the test. "DRIVE1" is the drive id that entries of the drives file must carry
    // to be picked up.
    explicit PipedUi(std::string drives_file) {
        int to_daemon[2];
        int from_daemon[2];
        if (pipe(to_daemon) != 0 || pipe(from_daemon) != 0) std::abort();
        in_ = fdopen(to_daemon[0], "r");
        answers_fd_ = to_daemon[1];
        out_ = fdopen(from_daemon[1], "w");
        lines_fd_ = from_daemon[0];
        ui_ = std::make_unique<Nativity>("/mnt/d", "DRIVE1", nullptr, std::move(drives_file), in_, out_);
        ui_channel.store(ui_.get());
    }
    ~PipedUi() {
        // The order matters: first the channel is unpublished so that nobody can reach it, then
        // the Nativity object goes, and only then are the streams it was given closed.
        ui_channel.store(nullptr);
        ui_.reset();
        std::fclose(in_);
        std::fclose(out_);
        if (answers_fd_ >= 0) ::close(answers_fd_);
        ::close(lines_fd_);
    }
    // Answers are written before the question is asked and wait in the pipe, so a test needs no
    // second thread. They must stay small enough for the pipe's buffer, or the write would block.
    void answer(const std::string& text) {
        if (write(answers_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    }
    void close_input() {
        ::close(answers_fd_);
        // Marks the descriptor as closed so that the destructor does not close the number a second
        // time. The reader now meets end of file once earlier answers are used up.
        answers_fd_ = -1;
    }
    // Reads byte by byte so that nothing of the following line is swallowed, and drops the
    // newline. It blocks while the pipe is empty, so call it only when a line is due.
    std::string line() {
        std::string l;
        char ch;
        while (read(lines_fd_, &ch, 1) == 1 && ch != '\n') l += ch;
        return l;
    }

  private:
    FILE* in_;
    FILE* out_;
    int answers_fd_;
    int lines_fd_;
    std::unique_ptr<Nativity> ui_;
};

TEST(ConnectionRoot, MissingOrUnlistableFolderFailsStartUpWithAUiLine) {
    init_logging(LogOutput::warnings_only);
    struct Case {
        const char* path;
        const char* line;
    };
    const Case cases[] = {
        {"/Projects/2021",
         "CORVIMOUNT_CONNECT_FAILURE:Remote path /Projects/2021 not found: no \"2021\" in /Projects"},
        {"/Projects/2020/Q1/x",
         "CORVIMOUNT_CONNECT_FAILURE:Remote path /Projects/2020/Q1/x could not be listed at "
         "/Projects/2020/Q1"},
    };
    // The first path fails because /Projects lists only 2019 and 2020; the second finds Q1 but
    // cannot list it to look for "x". Both must leave the root unresolved and its id empty, so no
    // half-walked folder is taken for the root.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        PipedUi ui("");
        TreeBackend c(kTree);
        c.uses_ids.store(1);
        c.set_root(k.path);
        EXPECT_THROW(c.resolve_root_path(), RootPathError);
        EXPECT_FALSE(c.root_resolved.load());
        EXPECT_EQ(c.root_folder_id(), "");
        EXPECT_EQ(ui.line(), k.line);
    }
}

class Credentials : public ::testing::Test {
  protected:
    void SetUp() override {
        init_logging(LogOutput::warnings_only);
        // mkdtemp writes the generated name into this buffer, so it must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/orvo-conn-XXXXXX";
        dir_ = mkdtemp(tmpl);
        drives_ = (dir_ / "favorites.json").string();
        // ui_disabled is shared by the whole process; TearDown puts the saved value back for the
        // tests that follow.
        saved_disabled_ = ui_disabled.load();
        ui_disabled.store(0);
    }
    void TearDown() override {
        ui_disabled.store(saved_disabled_);
        fs::remove_all(dir_);
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the code under test opens it. Tests that do not call this run with no drives file at
    // all.
    void drives(const std::string& text) { std::ofstream(drives_) << text; }

    fs::path dir_;
    std::string drives_;
    int saved_disabled_ = 1;
};

TEST_F(Credentials, OAuthUserAndServerAreAskedThenThePassword) {
    drives(R"([{"id":"DRIVE1","name":"a","password":"stored-pw"}])");
    PipedUi ui(drives_);
    TreeBackend c({});
    apply_preset(c, *find_drive_preset("sharepoint"));  // business types set up again after the questions
    c.set_settings({{"username", "oauth"}, {"type", "sharepoint"}});
    // Only two answers are queued, the user name and then the server. The password question is
    // still written to the UI, but its value comes from the DRIVE1 entry of the file.
    ui.answer("alice@example.com\nhttps://tenant.example\n");
    EXPECT_EQ(c.ask_credentials(), "stored-pw");
    EXPECT_EQ(ui.line(), "CORVIMOUNT_GET_USERNAME");
    EXPECT_EQ(ui.line(), "CORVIMOUNT_GET_SERVER");
    EXPECT_EQ(ui.line(), "CORVIMOUNT_AUTH_PASSWORD:alice@example.com");
    EXPECT_EQ(c.setting("username"), "alice@example.com");
    EXPECT_EQ(c.setting("host"), "https://tenant.example");
    EXPECT_EQ(c.setting("password"), "stored-pw");
    EXPECT_EQ(c.setups, 1);  // set up again for the business types
}

// The user name "oauth" stands for one that is still to be asked. An empty answer stops there: the
// placeholder stays and no password is stored.
TEST_F(Credentials, EmptyUserNameEndsTheQuestions) {
    PipedUi ui(drives_);
    TreeBackend c({});
    c.set_settings({{"username", "oauth"}});
    ui.answer("\n");
    EXPECT_EQ(c.ask_credentials(), "");
    EXPECT_FALSE(c.has_setting("password"));
    EXPECT_EQ(c.setting("username"), "oauth");
}

TEST_F(Credentials, PasswordComesFromTheUiWhenTheFileHasNone) {
    // The entry belongs to another drive id, so its password must not be used, and the typed line
    // is taken instead.
    drives(R"([{"id":"OTHER","name":"a","password":"not-mine"}])");
    PipedUi ui(drives_);
    TreeBackend c({});
    c.set_settings({{"username", "bob"}});
    ui.answer("typed-pw\n");
    EXPECT_EQ(c.ask_credentials(), "typed-pw");
    EXPECT_EQ(c.setting("password"), "typed-pw");
}

TEST_F(Credentials, QuillsyncAsksNothing) {
    PipedUi ui(drives_);
    TreeBackend c({});
    c.set_settings({{"username", "bob"}, {"quillsync", "true"}});
    EXPECT_EQ(c.ask_credentials(), "");
    // The default "unset" is not returned, which shows that the password was stored as an empty
    // string and not merely left out.
    EXPECT_EQ(c.setting("password", "unset"), "");
}

TEST_F(Credentials, ClosedInputFailsWithoutStoringAnything) {
    PipedUi ui(drives_);
    TreeBackend c({});
    c.set_settings({{"username", "bob"}, {"password", "from-settings"}});
    ui.close_input();
    EXPECT_EQ(c.ask_credentials(), "");
    // A failed question returns an empty string but must not overwrite the password that was
    // already in the settings.
    EXPECT_EQ(c.setting("password"), "from-settings");
}

// No PipedUi is created here, so even the "oauth" user name leads to no question and the password
// from the settings is returned.
TEST_F(Credentials, WithoutUiChannelTheStoredPasswordStands) {
    TreeBackend c({});
    c.set_settings({{"username", "oauth"}, {"password", "from-settings"}});
    EXPECT_EQ(c.ask_credentials(), "from-settings");
}

TEST(ConnectionDefaults, OptionalOperationsAndSetupLine) {
    TreeBackend c({});
    std::vector<RepoObject> out;
    std::string cursor = "latest";
    EXPECT_FALSE(c.supports_full_listing());
    EXPECT_FALSE(c.supports_changes());
    EXPECT_EQ(c.listdirfull(out, cursor).code, ConnectionResult::FAILED);
    EXPECT_EQ(c.list_changes(out, &cursor).code, ConnectionResult::FAILED);
    EXPECT_EQ(c.max_cache_filesize(), 100'000'000);
    EXPECT_EQ(c.clean_path("/a b"), "/a b");
    testing::internal::CaptureStderr();
    // The qualified call bypasses the counting override in TreeBackend and runs the base version,
    // whose log line is checked.
    c.Connection::finish_setup();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "finishing setup\n");
}

TEST(ConnectionSettings, SafeFromSeveralThreads) {
    TreeBackend c({});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                c.set_setting("k" + std::to_string(t), std::to_string(i));
                (void)c.setting("k0");
                (void)c.settings();
                c.set_root_folder_id(std::to_string(i));
                (void)c.root_folder_id();
            }
        });
    for (auto& t : threads) t.join();
    // Only the fourth thread writes "k3" and its last value is 199, so the result is fixed once
    // the threads are joined, while "k0" and the root id are read and written across threads.
    EXPECT_EQ(c.setting("k3"), "199");
}

}  // namespace
}  // namespace orvo
