// The UI line channel, run over pipes as a desktop UI runs it: lines out, one-line answers in, the
// drives-file handling of refresh tokens, password questions and OAuth failures, closed input and concurrent
// questions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/drives_store.h"
#include "common/log.h"
#include "common/nativity.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;

// Runs a Nativity between two pipes and a temporary drives file, then checks the lines, the
// answers and the bytes left in the file. The fixture plays the UI: ui_answers fills the input
// pipe, ui_reads_line empties the output pipe, and spit and slurp set and fetch the file. tell_ui
// writes a line and returns only an answer the channel finds itself, while ask and prompt can also
// read a line of input. Such a read blocks, so a test queues its answer beforehand or asks from
// another thread.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole file, so nothing of a longer earlier text remains. The stream is flushed and
// closed on return, before the channel reads the file.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A Nativity whose input and output are pipes held by the test, as a desktop UI holds them.
class UiChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        init_logging(LogOutput::warnings_only);
        char tmpl[] = "/tmp/orvo-nativity-XXXXXX";
        // mkdtemp fills in the X characters in place, which is why tmpl is a writable array. A
        // fresh directory per test keeps drives files apart.
        dir_ = mkdtemp(tmpl);
        drives_ = dir_ / "favorites.json";
        int to_daemon[2];
        int from_daemon[2];
        ASSERT_EQ(pipe(to_daemon), 0);
        ASSERT_EQ(pipe(from_daemon), 0);
        // Index 0 of a pipe is its read end and 1 its write end, so the daemon side and the UI
        // side take opposite ends of each pipe.
        daemon_in_ = fdopen(to_daemon[0], "r");
        ui_write_fd_ = to_daemon[1];
        daemon_out_ = fdopen(from_daemon[1], "w");
        ui_read_fd_ = from_daemon[0];
        ui_ = std::make_unique<Nativity>("/mnt/d", "DRIVE1", nullptr, drives_.string(), daemon_in_,
                                         daemon_out_);
        saved_disabled_ = ui_disabled.load();
        ui_disabled.store(0);
    }
    void TearDown() override {
        ui_disabled.store(saved_disabled_);
        // Nativity was given both streams, so it is destroyed before they are closed.
        ui_.reset();
        std::fclose(daemon_in_);
        std::fclose(daemon_out_);
        if (ui_write_fd_ >= 0) close(ui_write_fd_);
        close(ui_read_fd_);
        fs::remove_all(dir_);
    }

    // One line the daemon wrote, without its line end.
    std::string ui_reads_line() {
        // Blocks until a whole line has arrived, so a return also proves that the daemon has
        // written it. Tests use this to wait for another thread.
        std::string line;
        char c;
        while (read(ui_read_fd_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Everything written so far, without waiting.
    std::string ui_reads_pending() {
        const int flags = fcntl(ui_read_fd_, F_GETFL);
        // With O_NONBLOCK, read returns -1 on an empty pipe instead of waiting, which ends the
        // loop. The old flags are put back afterwards, because ui_reads_line depends on blocking
        // reads.
        fcntl(ui_read_fd_, F_SETFL, flags | O_NONBLOCK);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(ui_read_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        fcntl(ui_read_fd_, F_SETFL, flags);
        return out;
    }
    // The caller supplies the '\n'. Several lines can be queued in one call and are then used up
    // one per question.
    void ui_answers(const std::string& text) {
        ASSERT_EQ(write(ui_write_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void ui_closes_input() {
        close(ui_write_fd_);
        // Keeps TearDown from closing the number again, when it may already belong to another
        // file.
        ui_write_fd_ = -1;
    }

    fs::path dir_;
    fs::path drives_;
    FILE* daemon_in_ = nullptr;
    FILE* daemon_out_ = nullptr;
    int ui_write_fd_ = -1;
    int ui_read_fd_ = -1;
    std::unique_ptr<Nativity> ui_;
    int saved_disabled_ = 1;
};

TEST_F(UiChannel, WritesEachLineAndAnswersEmptyForPlainKinds) {
    for (const char* line : {"CORVIMOUNT_ACTIVE", "CORVIMOUNT_STATUS:Uploading a.txt (3 items remaining)",
                             "CORVIMOUNT_DATACACHE:/var/cache/d", "CORVIMOUNT_AUTH_PASSWORDX:bob"}) {
        EXPECT_EQ(ui_->tell_ui(line), "");
        EXPECT_EQ(ui_reads_line(), line);
    }
}

TEST_F(UiChannel, RefreshTokenIsStoredWholeInEveryEntryOfTheDrive) {
    spit(drives_,
         R"([{"id":"DRIVE1","name":"a","password":"old"},{"name":"b","id":"OTHER","password":"keep"},)"
         R"({"id":"DRIVE1","name":"a2"}])");
    EXPECT_EQ(ui_->tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:1//tok:with:colons"), "");
    EXPECT_EQ(ui_reads_line(), "CORVIMOUNT_UPDATE_REFRESH_TOKEN:1//tok:with:colons");
    const auto list = read_drives_file(drives_.string());
    // Only the first ':' separates the kind from the value, so the later colons stay part of the
    // token.
    EXPECT_EQ(list[0]["password"], "1//tok:with:colons");
    EXPECT_EQ(list[1]["password"], "keep");
    // This entry had no password field; storing the token adds one.
    EXPECT_EQ(list[2]["password"], "1//tok:with:colons");
    EXPECT_EQ(slurp(drives_), serialize_drives(list));  // the one-space layout with sorted keys
    struct stat st {};
    ASSERT_EQ(stat(drives_.c_str(), &st), 0);
    // The file holds credentials, so after a rewrite only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UiChannel, RefreshTokenLeavesFilesAloneWhenNothingChanges) {
    // The files are compared byte for byte. The uneven spacing in the first case would be lost in
    // a rewrite, so equality shows that the file was not written again, not merely that its values
    // match.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unlisted drive", R"([ {"name":"b",   "id":"OTHER"} ])"},
        {"empty list", "[]"},
        {"not JSON", R"([{"id":"DRIVE1","name":"a")"},
        {"not an array", R"({"id":"DRIVE1","name":"a"})"},
        {"entry without a name", R"([{"id":"DRIVE1"},{"id":"X","name":"b"}])"},
        {"name of another type", R"([{"id":"DRIVE1","name":7}])"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        spit(drives_, text);
        EXPECT_EQ(ui_->tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:new"), "");
        // Takes the echoed line out of the pipe, so lines do not pile up from case to case.
        ui_reads_line();
        EXPECT_EQ(slurp(drives_), text);
    }
    // No token after the ':' does not wipe the stored one.
    spit(drives_, R"([{"id":"DRIVE1","name":"a","password":"old"}])");
    ui_->tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:");
    EXPECT_EQ(read_drives_file(drives_.string())[0]["password"], "old");
}

TEST_F(UiChannel, PasswordQuestionIsAnsweredFromTheDrivesFile) {
    struct Case {
        const char* what;
        const char* file;
        const char* answer;
    };
    // A listed drive without a password answers "invalid", whereas an unlisted drive, a missing or
    // unreadable list and a password of the wrong type all answer with an empty string.
    const Case cases[] = {
        {"stored password, first entry wins",
         R"([{"id":"DRIVE1","name":"a","password":"s3cret"},)"
         R"({"id":"DRIVE1","name":"b","password":"second"}])",
         "s3cret"},
        {"entry without password", R"([{"id":"DRIVE1","name":"a"}])", "invalid"},
        {"drive not listed", R"([{"id":"OTHER","name":"a","password":"x"}])", ""},
        {"no file", nullptr, ""},
        {"not JSON", "{{", ""},
        {"password not a string", R"([{"id":"DRIVE1","name":"a","password":5}])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's file, so that a null file really means there is none.
        fs::remove(drives_);
        if (c.file) spit(drives_, c.file);
        // The text after the ':' plays no part in the lookup; the entry is found by the drive id
        // given to the constructor.
        EXPECT_EQ(ui_->tell_ui("CORVIMOUNT_AUTH_PASSWORD:any user"), c.answer);
        EXPECT_EQ(ui_reads_line(), "CORVIMOUNT_AUTH_PASSWORD:any user");
    }
}

TEST_F(UiChannel, ChannelWithoutDrivesFileAnswersEmpty) {
    // Shares the fixture's streams but has no drive id and no drives path, so both kinds that
    // normally use the file must cope without one.
    Nativity smb("", "", nullptr, "", daemon_in_, daemon_out_);
    EXPECT_EQ(smb.tell_ui("CORVIMOUNT_AUTH_PASSWORD:bob"), "");
    EXPECT_EQ(smb.tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:t"), "");
    EXPECT_EQ(ui_reads_line(), "CORVIMOUNT_AUTH_PASSWORD:bob");
}

TEST_F(UiChannel, AskReadsOneLineUnlessTheChannelAnswersItself) {
    spit(drives_, R"([{"id":"DRIVE1","name":"a","password":"stored"}])");
    // Both answers wait in the pipe from the start. If the password question in between read
    // input, it would take "second" and the later prompt would find nothing.
    ui_answers("proxy.local:3128\nsecond\n");
    EXPECT_EQ(ui_->ask("CORVIMOUNT_PROXY_URL:example.com"), "proxy.local:3128");
    EXPECT_EQ(ui_->ask("CORVIMOUNT_AUTH_PASSWORD:bob"), "stored");  // reads nothing
    EXPECT_EQ(ui_->prompt("Enter password for key"), "second");
    EXPECT_EQ(ui_reads_line(), "CORVIMOUNT_PROXY_URL:example.com");
    EXPECT_EQ(ui_reads_line(), "CORVIMOUNT_AUTH_PASSWORD:bob");
    EXPECT_EQ(ui_reads_line(), "CORVIMOUNT_PROMPT:Enter password for key");
}

TEST_F(UiChannel, ClosedInputFailsThePendingQuestionAndEveryLaterOne) {
    // Starts with a value, so an empty optional after the join can only come from ask.
    std::optional<std::string> answer = std::string("unset");
    std::thread asker([&] { answer = ui_->ask("CORVIMOUNT_GET_USERNAME"); });
    EXPECT_EQ(ui_reads_line(), "CORVIMOUNT_GET_USERNAME");  // the question is pending
    // Closes the pipe's only write end, so the blocked read sees end of file rather than an
    // answer.
    ui_closes_input();
    asker.join();
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(ui_->input_closed());
    EXPECT_FALSE(ui_->ask("CORVIMOUNT_GET_SERVER").has_value());
    // prompt_password returns a plain string, so closed input shows up as an empty one.
    EXPECT_EQ(ui_->prompt_password("bob@host"), "");
}

TEST_F(UiChannel, ConcurrentQuestionsGetTheirOwnAnswers) {
    // The UI answers each question with its own text, in the order the questions arrive.
    constexpr int kThreads = 8;
    constexpr int kQuestions = 20;
    std::thread ui([&] {
        for (int i = 0; i < kThreads * kQuestions; ++i) {
            const std::string q = ui_reads_line();
            // Echoes the part after the ':', so "CORVIMOUNT_PROMPT:3-7" is answered with "re:3-7".
            // Every question thus has an answer that no other asker expects.
            ui_answers("re:" + q.substr(q.find(':') + 1) + "\n");
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < kThreads; ++t) {
        askers.emplace_back([&, t] {
            for (int i = 0; i < kQuestions; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                // Holds only if writing a question and reading its answer are one step under a
                // lock; otherwise two threads could swap answers. A missing answer compares
                // unequal and counts as wrong too.
                if (ui_->ask("CORVIMOUNT_PROMPT:" + id) != "re:" + id) ++wrong;
            }
        });
    }
    for (auto& a : askers) a.join();
    ui.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(UiChannel, DisabledUiSilencesPromptsButNotLines) {
    ui_disabled.store(1);
    // No answer is queued, so a prompt that still tried to read input would hang here.
    EXPECT_EQ(ui_->prompt_password("bob@host"), "");
    EXPECT_EQ(ui_->prompt("Enter password for key"), "");
    EXPECT_EQ(ui_reads_pending(), "");
    ui_->tell_ui("CORVIMOUNT_INACTIVE");
    EXPECT_EQ(ui_reads_pending(), "CORVIMOUNT_INACTIVE\n");
}

TEST_F(UiChannel, OAuthFailureRunsTheSignInForTheDriveTypeWithoutHoldingTheChannel) {
    spit(drives_, R"([{"id":"DRIVE1","name":"a","type":"gdrive"}])");
    std::vector<std::string> types;
    ui_->set_sign_in_runner([&](const std::string& type) {
        types.push_back(type);
        // Other threads keep sending UI lines while the user signs in.
        std::thread other([&] { ui_->tell_ui("CORVIMOUNT_STATUS:Up to date"); });
        // Joining inside the runner is the actual check: if tell_ui held the channel's lock during
        // the sign-in, the other thread could not finish and this would never return.
        other.join();
        return std::string("the-code");
    });
    EXPECT_EQ(ui_->tell_ui("CORVIMOUNT_CONNECT_OAUTHFAILURE"), "the-code");
    EXPECT_EQ(types, std::vector<std::string>{"gdrive"});
    // The failure line comes first, so it was written before the sign-in began.
    EXPECT_EQ(ui_reads_pending(), "CORVIMOUNT_CONNECT_OAUTHFAILURE\nCORVIMOUNT_STATUS:Up to date\n");

    spit(drives_, R"([{"id":"OTHER","name":"a","type":"gdrive"}])");
    EXPECT_EQ(ui_->tell_ui("CORVIMOUNT_CONNECT_OAUTHFAILURE"), "");
    EXPECT_EQ(types.size(), 1u);  // not started for an unlisted drive
    // Asked as a question, an empty code does not wait for a line of input.
    EXPECT_EQ(ui_->ask("CORVIMOUNT_CONNECT_OAUTHFAILURE"), "");
}

TEST_F(UiChannel, OutsideTextNeverStartsALineOfItsOwn) {
    spit(drives_, R"([{"id":"DRIVE1","name":"a","password":"old"}])");
    const std::string forged = "CORVIMOUNT_START_ORVOSHELL:1:forged";
    for (const std::string& text :
         {"nope\n" + forged, "a\r\n" + forged, std::string("tab\there\x1b[2J\x7f")}) {
        ui_->tell_ui("CORVIMOUNT_STATUS:Cannot list /: " + text);
        // Takes exactly one line per text. Had a line break come through, the rest would be read
        // in the next round and fail the prefix check, or show up in the last check of pending
        // output.
        const std::string line = ui_reads_line();
        EXPECT_EQ(line.find_first_of("\r\t\x1b\x7f"), std::string::npos) << line;
        EXPECT_EQ(line.rfind("CORVIMOUNT_STATUS:Cannot list /: ", 0), 0u) << line;
    }
    // A refresh token holding a control character is never stored.
    ui_->tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:tok\n" + forged);
    ui_reads_line();
    EXPECT_EQ(read_drives_file(drives_.string())[0]["password"], "old");
    EXPECT_EQ(ui_reads_pending(), "");
}

TEST_F(UiChannel, TokensGoToAPipeButAFileGetsThemMasked) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        // The inner scope ends this channel before the file is read back. It has no drives path,
        // so the refresh token is only written out, not stored.
        Nativity logged("/mnt/d", "DRIVE1", nullptr, "", daemon_in_, file);
        for (const char* line :
             {"CORVIMOUNT_UPDATE_ACCESS_TOKEN:at-SECRET", "CORVIMOUNT_UPDATE_REFRESH_TOKEN:rt-SECRET",
              "CORVIMOUNT_START_ORVOSHELL:4711:shell-SECRET"})
            logged.tell_ui(line);
    }
    std::rewind(file);
    std::string written(4096, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), file));
    std::fclose(file);
    // In the last line only the final field is masked; the number 4711 before it stays readable.
    EXPECT_EQ(written,
              "CORVIMOUNT_UPDATE_ACCESS_TOKEN:********\nCORVIMOUNT_UPDATE_REFRESH_TOKEN:********\n"
              "CORVIMOUNT_START_ORVOSHELL:4711:********\n");
    ui_->tell_ui("CORVIMOUNT_UPDATE_ACCESS_TOKEN:at-SECRET");
    EXPECT_EQ(ui_reads_line(), "CORVIMOUNT_UPDATE_ACCESS_TOKEN:at-SECRET");
}

TEST_F(UiChannel, SecretsStayOutOfTheLog) {
    // Log records go to standard output; the secret values must not appear there (the UI lines, which carry
    // the token by protocol, go to the channel's own stream here).
    init_logging();
    // The second entry has no name, so the file is refused and the refusal is logged. That report
    // has to name the file without quoting its content.
    spit(drives_, R"([{"id":"DRIVE1","name":"a","password":"pw-SECRET"},{"id":"X"}])");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ui_->tell_ui("CORVIMOUNT_UPDATE_REFRESH_TOKEN:tok-SECRET");
    ui_->tell_ui("CORVIMOUNT_AUTH_PASSWORD:bob");
    const std::string logged =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    init_logging(LogOutput::warnings_only);
    EXPECT_NE(logged.find("favorites.json"), std::string::npos);  // the problem was reported
    // Both the new token and the stored password end in SECRET, so one search covers the two.
    EXPECT_EQ(logged.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace orvo
