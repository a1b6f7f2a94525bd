// Tests of what the SFTP backend sets aside on the server, against the loopback sshd: an upload over a file
// of another server account (which keeps its owner, so it is written in place) never loses that file's
// bytes, and a backup owed a restore when a run ended is put back at the next start, only while its name
// is free: a file there is never deleted.
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/helpers.h"
#include "connections/sftp/ssh_test_support.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

class SshSetAsideTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(SshServer::unavailable(), "");
        root_ = "ssh-aside-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
        dir_ = SshServer::home() + "/" + root_;
        fs::create_directory(dir_);
        chown_to(root_, SshServer::user());
        data_dir_ = make_scratch_dir("ssh-aside");
        ASSERT_FALSE(data_dir_.empty());
    }
    void TearDown() override {
        ssh_drop(root_);
        fs::remove_all(data_dir_);
    }
    // A drive of the first account on the folder, keeping its set-aside file in data_dir_ (a new run each
    // call).
    std::unique_ptr<SSHConnection> start() {
        Settings s = ssh_settings("password", root_);
        s["password"] = SshServer::pass();
        auto c = ssh_connection(s);
        c->set_data_dir(data_dir_);
        c->ensure_authorization();
        return c;
    }
    static void chown_to(const std::string& relative, const std::string& user) {
        const std::string cmd = "chown " + user + ": '" + SshServer::home() + "/" + relative + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static uid_t uid_of(const std::string& user) {
        const passwd* pw = ::getpwnam(user.c_str());
        return pw ? pw->pw_uid : static_cast<uid_t>(-1);
    }
    uid_t owner(const std::string& name) {
        struct stat st {};
        return ::stat((dir_ + "/" + name).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
    }
    std::vector<std::string> server_names() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string set_aside_file() {
        std::string text;
        read_file(data_dir_ + "/sftp-set-aside", text);
        return text;
    }

    static inline int counter_ = 0;
    std::string root_, dir_, data_dir_;
};

// The other account's file (writable by the drive's account) keeps its owner: written in place. A cancelled
// upload (cut off once the file was opened for writing) puts its bytes back.
TEST_F(SshSetAsideTest, UploadOverAnotherAccountsFileNeverLosesIt) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "completes");
        const std::string theirs = "the other account's bytes";
        { std::ofstream(dir_ + "/shared", std::ios::binary | std::ios::trunc) << theirs; }
        ::chmod((dir_ + "/shared").c_str(), 0666);
        chown_to(root_ + "/shared", SshServer::user2());
        auto conn = start();
        const std::string ours(1000, 'n');
        TestContent content(ours);
        std::atomic<bool> cancel{cancelled};
        const ConnectionResult r = conn->upload("/shared", "", "", content.file, &cancel);
        EXPECT_EQ(r.ok(), !cancelled) << r.describe();
        EXPECT_EQ(owner("shared"), uid_of(SshServer::user2()));
        EXPECT_EQ(server_file(root_ + "/shared"), cancelled ? theirs : ours);
        EXPECT_EQ(server_names(), (std::vector<std::string>{"shared"}));
        EXPECT_EQ(set_aside_file(), "");
    }
}

// A run ended while a backup was set aside (an upload over doc cut off half-way): its set-aside file names
// the backup. The next run puts it back when the name is free; when another version holds the name, both
// stay. A name there that the drive does not make is left alone.
TEST_F(SshSetAsideTest, BackupsSetAsideByAnEndedRunAreRestoredAtTheNextStart) {
    for (const bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "name taken by another version" : "name free");
        const std::string backup = "doc.0123456789ABCDEF0123.orig";  // not made by the drive: left alone
        const std::string owed = "doc.3F2A9C01BE.orig";
        for (const auto& [name, bytes] : {std::pair{owed, "the saved version"}, std::pair{backup, "notes"}}) {
            std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
            chown_to(root_ + "/" + name, SshServer::user());
        }
        if (taken) {
            std::ofstream(dir_ + "/doc", std::ios::binary) << "another client's version";
            chown_to(root_ + "/doc", SshServer::user());
        }
        {
            std::ofstream list(data_dir_ + "/sftp-set-aside", std::ios::binary);
            list << "./" << root_ << "/" << owed << "\n./" << root_ << "/" << backup << "\n";
        }
        auto next = start();
        if (taken) {
            EXPECT_EQ(server_file(root_ + "/doc"), "another client's version");
            EXPECT_EQ(server_file(root_ + "/" + owed), "the saved version");
            EXPECT_EQ(server_names(), (std::vector<std::string>{"doc", backup, owed}));
        } else {
            EXPECT_EQ(server_file(root_ + "/doc"), "the saved version");
            EXPECT_EQ(server_names(), (std::vector<std::string>{"doc", backup}));
        }
        EXPECT_EQ(server_file(root_ + "/" + backup), "notes");
        EXPECT_EQ(set_aside_file(), "");
        next.reset();
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        chown_to(root_, SshServer::user());
    }
}

// An upload's staged file is named in the set-aside file from before the server sees it until it has taken
// its name.
TEST_F(SshSetAsideTest, AnUploadsStagedFileIsRecordedWhileItRuns) {
    auto conn = start();
    TestContent content("the beginning");
    auto file = content.file;
    file->attach_transfer();
    std::atomic<bool> cancel{false};
    ConnectionResult result;
    std::thread upload([&] { result = conn->upload("/doc", "", "", file, &cancel); });
    std::string staged;
    for (int i = 0; i < 500 && staged.empty(); ++i) {
        for (const auto& n : server_names())
            if (n.ends_with(".orvo-part")) staged = n;
        if (staged.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(staged.empty());
    EXPECT_EQ(set_aside_file(), "./" + root_ + "/" + staged + "\n");
    {
        std::lock_guard lock(file->mutex());
        file->set_done_writing(1);
    }
    upload.join();
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(server_names(), (std::vector<std::string>{"doc"}));
    EXPECT_EQ(set_aside_file(), "");
}

// A run ended during an upload's swap on a server without a replacing rename: the replaced file was moved
// aside (named with the staged file's tag), and the staged file had taken the name or not. The next start
// puts the old file back when the swap had not happened, and deletes it when it had: either way the name
// holds one whole version and nothing else is left.
TEST_F(SshSetAsideTest, AnUploadsSwapCutOffIsSettledAtTheNextStart) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "the staged file had taken the name" : "the name was empty");
        const std::string aside = "doc.3F2A9C01BE.orig", staged = ".doc.3F2A9C01BE.orvo-part";
        std::vector<std::pair<std::string, std::string>> files{{aside, "the old version"}};
        files.emplace_back(swapped ? "doc" : staged, "the new version");
        for (const auto& [name, bytes] : files) {
            std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
            chown_to(root_ + "/" + name, SshServer::user());
        }
        {
            std::ofstream list(data_dir_ + "/sftp-set-aside", std::ios::binary);
            list << "./" << root_ << "/" << staged << "\n./" << root_ << "/" << aside << "\n";
        }
        auto next = start();
        EXPECT_EQ(server_file(root_ + "/doc"), swapped ? "the new version" : "the old version");
        EXPECT_EQ(server_names(), (std::vector<std::string>{"doc"}));
        EXPECT_EQ(set_aside_file(), "");
        next.reset();
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        chown_to(root_, SshServer::user());
    }
}

}  // namespace
}  // namespace orvo::test
