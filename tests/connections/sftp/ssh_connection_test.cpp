// Tests of the SFTP backend beyond the conformance suite, against the loopback sshd: the settings, each
// way of signing in (with the server's list of methods changing after a partial success), the password
// questions, the host-key check, reconnecting after the server ended the session, a server that cannot
// be reached, symbolic links in listings, the mode and times of replaced files, and the undoing of an
// upload or a rename that fails half-way.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "common/drives_store.h"
#include "common/helpers.h"
#include "connections/formats/listing_bounds.h"
#include "connections/http/http_connection.h"
#include "connections/sftp/ssh_test_support.h"
#include "support/scratch_dir.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

TEST(SshSettings, RemoteRootMethodsAndPort) {
    struct Case {
        std::optional<std::string> setting;
        std::string root;
    };
    for (const Case& c :
         {Case{std::nullopt, "."}, Case{"", "."}, Case{"data", "./data"}, Case{"~/data", "./data"},
          Case{"~", "."}, Case{"/srv/data", "/srv/data"}, Case{"/", "/"}, Case{"./x", "./x"}})
        EXPECT_EQ(SSHConnection::root_for(c.setting), c.root) << c.setting.value_or("(absent)");

    SSHConnection c;
    c.set_settings({{"remotePath", "/"}, {"port", "2222"}});
    c.finish_setup();
    EXPECT_EQ(c.port(), 2222);
    EXPECT_EQ(c.auth_methods(), (std::vector<std::string>{"agent", "password", "keyboard-interactive"}));
    EXPECT_EQ(c.remote_path("/x"), "/x");
    EXPECT_EQ(c.remote_path("/a b/c"), "/a b/c");
    EXPECT_EQ(c.remote_path(""), "/");
    for (const char* bad : {"/../etc", "/a/./b", "/a/.."}) EXPECT_EQ(c.remote_path(bad), std::nullopt) << bad;
    EXPECT_EQ(c.remote_path(std::string("/a\0b", 4)), std::nullopt);
}

// Every way of signing in, alone and together; the UI answers as a user would.
TEST(SshAuth, MethodsAgainstTheServer) {
    ASSERT_EQ(SshServer::unavailable(), "");
    struct Case {
        const char* methods;
        bool second_user;  // the account that needs a key and then a password
        bool signs_in;
        std::vector<std::string> asked;  // UI lines expected
    };
    const std::string refused = "CORVIMOUNT_CONNECT_FAILURE:Could not authenticate to " + SshServer::host();
    const Case cases[] = {
        {"password", false, true, {"CORVIMOUNT_AUTH_PASSWORD:"}},
        {"keyboard-interactive", false, true, {"CORVIMOUNT_AUTH_PASSWORD:"}},
        {"publickey",
         false,
         true,
         {"CORVIMOUNT_AUTH_PRIVATEKEY", "CORVIMOUNT_PROMPT:Enter password for key"}},
        {"agent", false, true, {}},
        {"agent,password", true, true, {"CORVIMOUNT_AUTH_PASSWORD:"}},  // a partial success, then a new pass
        {"password", true, false, {refused}},                           // the server asks for a key first
        {"publickey,password", true, true, {"CORVIMOUNT_AUTH_PRIVATEKEY", "CORVIMOUNT_AUTH_PASSWORD:"}},
    };
    for (const Case& c : cases) {
        ScriptedUi ui(ssh_answers());
        auto conn = ssh_connection(
            ssh_settings(c.methods, "", c.second_user ? SshServer::user2() : SshServer::user()));
        conn->ensure_authorization();
        EXPECT_EQ(conn->authorized.load(), c.signs_in ? 1 : 0) << c.methods;
        for (const auto& line : c.asked)
            EXPECT_TRUE(ui.wait_for(line, std::chrono::seconds(5))) << c.methods << ": no " << line;
        if (c.signs_in) {
            std::vector<RepoObject> out;
            EXPECT_TRUE(conn->listdir("", "", out).ok()) << c.methods;
        }
    }
}

// Without a UI, the "publickey" method takes the key file from the drive entry and its pass phrase from
// the stored credential (a headless mount).
TEST(SshAuth, KeyFileFromTheEntryWithoutAUi) {
    ASSERT_EQ(SshServer::unavailable(), "");
    ASSERT_EQ(ui_channel.load(), nullptr);
    Settings settings = ssh_settings("publickey", "");
    settings["keyFile"] = SshServer::key();
    settings["password"] = SshServer::key_pass();
    auto conn = ssh_connection(settings);
    conn->ensure_authorization();
    EXPECT_EQ(conn->authorized.load(), 1);
    std::vector<RepoObject> out;
    EXPECT_TRUE(conn->listdir("", "", out).ok());
}

TEST(SshAuth, WrongStoredPasswordIsAskedForTwiceMore) {
    ASSERT_EQ(SshServer::unavailable(), "");
    ScriptedUi ui({{"CORVIMOUNT_AUTH_PASSWORD:", {"stale"}},
                   {"CORVIMOUNT_PROMPT_PASSWORD:", {"still wrong", SshServer::pass()}}});
    auto conn = ssh_connection(ssh_settings("password", ""));
    conn->ensure_authorization();
    EXPECT_EQ(conn->authorized.load(), 1);
    ASSERT_TRUE(ui.wait_for("CORVIMOUNT_PROMPT_PASSWORD:", std::chrono::seconds(5)));
    const auto asked = ui.lines_with("CORVIMOUNT_PROMPT_PASSWORD:");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], "CORVIMOUNT_PROMPT_PASSWORD:" + SshServer::user() + "@" + SshServer::host());
}

TEST(SshAuth, KeyboardInteractivePrompts) {
    ScriptedUi ui({{"CORVIMOUNT_AUTH_PASSWORD:", {"stored secret"}}, {"CORVIMOUNT_PROMPT:", {"123456"}}});
    SSHConnection c;
    c.set_settings({{"username", "me"}});
    EXPECT_EQ(c.kbd_answer("Password: "), "stored secret");
    EXPECT_EQ(c.kbd_answer("password for me:"), "stored secret");
    EXPECT_EQ(c.kbd_answer("Your one-time password:"), "123456");
    ASSERT_TRUE(ui.wait_for("CORVIMOUNT_PROMPT:", std::chrono::seconds(5)));
    EXPECT_EQ(ui.lines_with("CORVIMOUNT_PROMPT:Your one-time password:").size(), 1u);
}

TEST(SshHostKey, TrustedOnFirstUseAndStored) {
    ASSERT_EQ(SshServer::unavailable(), "");
    const std::string dir = make_scratch_dir("ssh-hostkey");
    const std::string drives = dir + "/favorites.json";
    ASSERT_TRUE(write_drives_file(drives, nlohmann::json::parse(R"([{"name":"d","id":"d1"}])")));
    Settings s = ssh_settings("password", "");
    s.erase("hostKeyFingerprint");
    s["password"] = SshServer::pass();
    s["favoritesFile"] = drives;
    s["id"] = "d1";
    auto conn = ssh_connection(s);  // no UI: the key is trusted as it is met first
    conn->ensure_authorization();
    EXPECT_EQ(conn->authorized.load(), 1);
    EXPECT_EQ(conn->host_fingerprint(), SshServer::host_key());
    EXPECT_EQ(conn->setting("hostKeyFingerprint"), SshServer::host_key());
    EXPECT_EQ(read_drives_file(drives)[0].value("hostKeyFingerprint", ""), SshServer::host_key());
    fs::remove_all(dir);
}

// AES-128 in counter mode is asked for first in both directions (libssh2 runs a cipher one block at a time,
// and it has the fewest rounds); the server may still choose another.
TEST(SshSession, AsksForAes128InCounterModeFirst) {
    ASSERT_EQ(SshServer::unavailable(), "");
    auto conn = ssh_connection(ssh_settings("password", ""));
    conn->set_setting("password", SshServer::pass());
    EXPECT_EQ(conn->ciphers(), "");
    conn->ensure_authorization();
    ASSERT_EQ(conn->authorized.load(), 1);
    EXPECT_EQ(conn->ciphers(), "aes128-ctr/aes128-ctr");
}

// The user's known_hosts is consulted first: the server's own key there is trusted (no question, nothing
// stored), another key there for the host is refused like a changed stored key, even on first use.
TEST(SshHostKey, KnownHostsDecidesFirst) {
    ASSERT_EQ(SshServer::unavailable(), "");
    const std::string dir = ::testing::TempDir() + "ssh-known-" + std::to_string(getpid());
    fs::create_directories(dir);
    const std::string theirs = dir + "/known_hosts";
    const std::string scan = "ssh-keyscan -p " + SshServer::port() + " " + SshServer::host() +
                             " 2>/dev/null > " + theirs + " && ssh-keygen -q -t ed25519 -N '' -f " + dir +
                             "/other";
    ASSERT_EQ(std::system(scan.c_str()), 0);
    std::string other;
    std::getline(std::ifstream(dir + "/other.pub"), other);
    std::ofstream(dir + "/changed") << "[" << SshServer::host() << "]:" << SshServer::port() << " " << other
                                    << "\n";
    struct Case {
        std::string file;
        bool signs_in;
    };
    for (const Case& c : {Case{theirs, true}, Case{dir + "/changed", false}}) {
        ScriptedUi ui({{"CORVIMOUNT_PROMPT:The host key", {"yes"}},
                       {"CORVIMOUNT_AUTH_PASSWORD:", {SshServer::pass()}}});
        Settings s = ssh_settings("password", "");
        s.erase("hostKeyFingerprint");
        s["password"] = SshServer::pass();
        ::setenv("SSH_AUTH_SOCK", SshServer::agent().c_str(), 1);
        SSHConnection conn;
        conn.known_hosts_file = c.file;
        conn.set_settings(s);
        conn.finish_setup();
        conn.ensure_authorization();
        EXPECT_EQ(conn.authorized.load(), c.signs_in ? 1 : 0) << c.file;
        EXPECT_TRUE(ui.lines_with("CORVIMOUNT_PROMPT:The host key").empty()) << c.file << ": asked";
        EXPECT_EQ(ui.wait_for("CORVIMOUNT_CONNECT_FAILURE:The host key",
                              std::chrono::milliseconds(c.signs_in ? 0 : 5000)),
                  !c.signs_in)
            << c.file;
    }
    fs::remove_all(dir);
}

// A key the user refuses and a key other than the stored one: no connection, no credential sent.
TEST(SshHostKey, RefusedOrChangedKeyStopsBeforeCredentials) {
    ASSERT_EQ(SshServer::unavailable(), "");
    struct Case {
        std::string stored;
        std::string failure;
    };
    for (const Case& c : {Case{"", "was not accepted"},
                          Case{"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "has changed"}}) {
        ScriptedUi ui(
            {{"CORVIMOUNT_PROMPT:The host key", {"no"}}, {"CORVIMOUNT_AUTH_PASSWORD:", {SshServer::pass()}}});
        Settings s = ssh_settings("password,keyboard-interactive", "");
        s["hostKeyFingerprint"] = c.stored;
        auto conn = ssh_connection(s);
        conn->ensure_authorization();
        EXPECT_EQ(conn->authorized.load(), 0) << c.failure;
        EXPECT_TRUE(ui.wait_for("CORVIMOUNT_CONNECT_FAILURE:The host key of " + SshServer::host(),
                                std::chrono::seconds(5)));
        const auto failures = ui.lines_with("CORVIMOUNT_CONNECT_FAILURE:");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
        EXPECT_TRUE(ui.lines_with("CORVIMOUNT_AUTH_PASSWORD:").empty()) << "a credential was asked for";
        std::vector<RepoObject> out;
        EXPECT_EQ(conn->listdir("", "", out).code, ConnectionResult::TRANSPORT_ERROR);
    }
}

class SshDriveTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(SshServer::unavailable(), "");
        root_ = "ssh-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
        conn_ = ssh_drive("password", root_);
        ASSERT_TRUE(conn_);
        dir_ = SshServer::home() + "/" + root_;
    }
    void TearDown() override {
        conn_.reset();
        ssh_drop(root_);
    }
    SSHConnection& ssh() { return static_cast<SSHConnection&>(*conn_); }
    std::vector<RepoObject> list(const std::string& path) {
        std::vector<RepoObject> out;
        EXPECT_TRUE(conn_->listdir(path, "", out).ok());
        return out;
    }
    // A file made on the server's disk as the account's own.
    void server_put(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), mode);
        std::string cmd = "chown " + SshServer::user() + ": '" + p + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::vector<std::string> server_names() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Waits (up to 5 s) until a streamed upload has made its staged file on the server.
    bool staged_on_server() {
        for (int i = 0; i < 500; ++i) {
            for (auto& n : server_names())
                if (ends_with(n, ".orvo-part")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static inline int counter_ = 0;
    std::string root_, dir_;
    std::unique_ptr<Connection> conn_;
};

TEST_F(SshDriveTest, LinksListAsWhatTheyPointTo) {
    fs::create_directory(dir_ + "/real");
    server_put("file", "0123456789");
    fs::create_symlink("real", dir_ + "/to_dir");
    fs::create_symlink(dir_ + "/real", dir_ + "/to_dir_absolute");
    fs::create_symlink("file", dir_ + "/to_file");
    fs::create_symlink("nowhere", dir_ + "/dangling");
    auto entries = list("");
    struct Want {
        const char* name;
        int isdir;
        int64_t size;
    };
    for (const Want& w : {Want{"to_dir", 1, 0}, Want{"to_dir_absolute", 1, 0}, Want{"to_file", 0, 10},
                          Want{"dangling", 0, -1}}) {
        const RepoObject* e = find_entry(entries, w.name);
        ASSERT_TRUE(e) << w.name;
        EXPECT_EQ(e->isdir, w.isdir) << w.name;
        if (w.size >= 0) {
            EXPECT_EQ(e->size, w.size) << w.name;
        }
    }
    std::string got;
    EXPECT_TRUE(read_range(*conn_, "/to_file", 0, 10, 10, got).ok());
    EXPECT_EQ(got, "0123456789");
}

// A listing keeps to the bounds of the pull it belongs to: its entries and its time; within them it is
// whole, and a name of 255 bytes (the longest local one) is kept.
TEST_F(SshDriveTest, ListingsKeepToThePullsBounds) {
    for (int i = 0; i < 30; ++i) server_put("f" + std::to_string(i), "x");
    server_put(std::string(255, 'n'), "x");
    struct Case {
        size_t entries;
        std::chrono::milliseconds time;
        const char* error;  // "" when the listing is within its bounds
    };
    const Case cases[] = {
        {1000, std::chrono::seconds(60), ""},
        {20, std::chrono::seconds(60), "has more than 20 entries"},
        {1000, std::chrono::milliseconds(0), "took longer than 0 ms"},
    };
    for (const Case& c : cases) {
        ListingLimits limits;
        limits.entries = c.entries;
        limits.time = c.time;
        ListingScope bounds("/", limits);
        std::vector<RepoObject> out;
        const ConnectionResult r = conn_->listdir("", "", out);
        if (*c.error == '\0') {
            EXPECT_TRUE(r.ok()) << r.describe();
            EXPECT_EQ(out.size(), 31u);
        } else {
            EXPECT_FALSE(r.ok()) << c.error;
            EXPECT_NE(r.describe().find(c.error), std::string::npos) << r.describe();
            EXPECT_TRUE(out.empty()) << c.error;
        }
    }
}

// A listing goes over a page at a time, each without the session: another thread's call on the connection
// goes on meanwhile. The pull's bounds count every page, and a receiver that stops the listing stops it.
TEST_F(SshDriveTest, ListingsAreHandedOverInPagesWithoutTheSession) {
    for (int i = 0; i < 25; ++i) server_put("f" + std::to_string(i), "x");
    ssh().listing_page = 10;
    std::vector<size_t> pages;
    std::set<std::string> names;
    ASSERT_TRUE(conn_
                    ->listdir_pages("", "",
                                    [&](std::vector<RepoObject>& page) {
                                        pages.push_back(page.size());
                                        for (const auto& e : page) names.insert(e.name);
                                        std::thread other([&] {
                                            std::string got;
                                            EXPECT_TRUE(read_range(*conn_, "/f0", 0, 1, 1, got).ok());
                                        });
                                        other.join();
                                        return true;
                                    })
                    .ok());
    EXPECT_EQ(pages, (std::vector<size_t>{10, 10, 5}));
    EXPECT_EQ(names.size(), 25u);
    {
        ListingLimits limits;
        limits.entries = 20;
        ListingScope bounds("/", limits);
        EXPECT_FALSE(conn_->listdir_pages("", "", [](std::vector<RepoObject>&) { return true; }).ok());
    }
    int calls = 0;
    EXPECT_EQ(conn_->listdir_pages("", "", [&](std::vector<RepoObject>&) { return ++calls < 2; }).code,
              ConnectionResult::CANCELLED);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(list("").size(), 25u);  // the connection lists whole afterwards
}

TEST_F(SshDriveTest, ReplacedFileKeepsItsModeAndGetsTheCacheTime) {
    server_put("keep", "old", 0600);
    TestContent content("new content");
    content.file->set_mtime(1577934245);
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(conn_->upload("/keep", "", "", content.file, &cancel).ok());
    ASSERT_TRUE(put_file(*conn_, "/fresh", "x").ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1577934245);
    EXPECT_TRUE(server_file(root_ + "/keep") == "new content");
    ASSERT_EQ(::stat((dir_ + "/fresh").c_str(), &st), 0);
    EXPECT_TRUE((st.st_mode & 0777) == 0664 || (st.st_mode & 0777) == 0644) << std::oct << st.st_mode;
    EXPECT_EQ(server_names(), (std::vector<std::string>{"fresh", "keep"})) << "a backup was left";
}

// Times after 2038 go to the server and come back in listings whole; one past what the protocol carries (32
// unsigned bits) is not sent wrapped: the server keeps its own.
TEST_F(SshDriveTest, TimesAfter2038AreSentAndListedWhole) {
    for (int64_t t : {int64_t{2147483648}, int64_t{4294967295}, int64_t{4294967296}}) {
        SCOPED_TRACE(t);
        TestContent content("late");
        content.file->set_mtime(t);
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(conn_->upload("/late", "", "", content.file, &cancel).ok());
        struct stat st {};
        ASSERT_EQ(::stat((dir_ + "/late").c_str(), &st), 0);
        const RepoObject* listed = nullptr;
        const auto entries = list("");
        for (const auto& e : entries)
            if (e.name == "late") listed = &e;
        ASSERT_TRUE(listed);
        if (t <= UINT32_MAX) {
            EXPECT_EQ(st.st_mtime, t);
            EXPECT_EQ(listed->mtime, t);
        } else {
            EXPECT_GT(st.st_mtime, 1'600'000'000) << "a wrapped time reached the server";
            EXPECT_EQ(listed->mtime, st.st_mtime);
        }
    }
}

// Without a replacing rename the swap moves the replaced file aside for its moment only: the new file gets
// the old one's mode and nothing is left beside it; a version another client saved meanwhile stays, the
// upload answered CHANGED_ON_SERVER.
TEST_F(SshDriveTest, ReplacementsWithoutAReplacingRenameMoveTheOldFileAsideForTheSwapOnly) {
    ssh().use_replacing_rename = false;
    for (const bool saved_meanwhile : {false, true}) {
        SCOPED_TRACE(saved_meanwhile ? "another client's save" : "the version the drive saw");
        server_put("doc", "old", 0600);
        const std::vector<RepoObject> entries = list("");
        ASSERT_EQ(entries.size(), 1u);
        RepoObject base = entries[0];
        base.path = "/doc";
        if (saved_meanwhile) server_put("doc", "the other client's save", 0600);
        TestContent content("new content");
        std::atomic<bool> cancel{false};
        const ConnectionResult r = conn_->upload_replacing("/doc", base, "", content.file, &cancel);
        EXPECT_EQ(r.code, saved_meanwhile ? ConnectionResult::CHANGED_ON_SERVER : ConnectionResult::SUCCESS)
            << r.describe();
        EXPECT_EQ(server_file(root_ + "/doc"), saved_meanwhile ? "the other client's save" : "new content");
        struct stat st {};
        ASSERT_EQ(::stat((dir_ + "/doc").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(server_names(), (std::vector<std::string>{"doc"}));
    }
}

// A link is listed as the file it points to: a replacement of what the drive listed there compares the
// target's version, and the new file takes the target's mode.
TEST_F(SshDriveTest, ReplacingALinkComparesWhatItPointsTo) {
    server_put("file", "0123456789", 0640);
    fs::create_symlink("file", dir_ + "/to_file");
    const std::vector<RepoObject> entries = list("");
    const RepoObject* listed = find_entry(entries, "to_file");
    ASSERT_TRUE(listed);
    RepoObject base = *listed;
    base.path = "/to_file";
    TestContent content("new content");
    std::atomic<bool> cancel{false};
    const ConnectionResult r = conn_->upload_replacing("/to_file", base, "", content.file, &cancel);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(server_file(root_ + "/to_file"), "new content");
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ + "/to_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(server_names(), (std::vector<std::string>{"file", "to_file"}));
}

// A file several times the upload window goes up whole, and reads of it come back byte for byte whatever
// their mix: a stream of pieces (each continuing the last), ranged reads elsewhere in the file from another
// thread meanwhile, more ranged reads than the file keeps handles, and a range at the very end.
TEST_F(SshDriveTest, WindowedUploadAndInterleavedReadsKeepEveryByte) {
    ssh().upload_window_bytes = 64 * 1024;
    ssh().read_ahead_bytes = 128 * 1024;
    ssh().handles_per_file = 2;
    std::string bytes(3 * 1024 * 1024 + 12345, '\0');
    std::mt19937 random(38);
    for (auto& c : bytes) c = static_cast<char>(random());
    ASSERT_TRUE(put_file(*conn_, "/big", bytes).ok());
    ASSERT_TRUE(server_file(root_ + "/big") == bytes) << "the uploaded file differs";

    const uint64_t size = bytes.size();
    std::atomic<bool> ranged_ok{true};
    std::thread ranged([&] {
        std::mt19937 pick(7);
        for (int i = 0; i < 40; ++i) {
            const uint64_t length = 1 + pick() % 70000;
            const uint64_t offset = pick() % (size - length);
            std::string got;
            if (!read_range(*conn_, "/big", offset, length, size, got).ok() ||
                got != bytes.substr(offset, length))
                ranged_ok = false;
        }
    });
    std::string streamed;
    for (uint64_t at = 0; at < size; at += 300000) {
        std::string piece;
        ASSERT_TRUE(read_range(*conn_, "/big", at, std::min<uint64_t>(300000, size - at), size, piece).ok())
            << at;
        streamed += piece;
    }
    ranged.join();
    EXPECT_TRUE(ranged_ok) << "a ranged read came back wrong";
    EXPECT_TRUE(streamed == bytes) << "the streamed reads differ";
    std::string tail;
    ASSERT_TRUE(read_range(*conn_, "/big", size - 3, 3, size, tail).ok());
    EXPECT_EQ(tail, bytes.substr(size - 3));
    conn_->close("/big");
}

// A stream steps aside for ranged reads of other handles, but is slowed, never stopped: it ends while
// another thread reads ranges without a pause until it has, and both come back byte for byte.
TEST_F(SshDriveTest, StreamStepsAsideForRangedReadsButEnds) {
    ssh().read_ahead_bytes = 128 * 1024;
    ssh().ranged_read_grace = std::chrono::milliseconds(20);
    std::string bytes(1024 * 1024 + 777, '\0');
    std::mt19937 random(47);
    for (auto& c : bytes) c = static_cast<char>(random());
    server_put("stream", bytes);
    const uint64_t size = bytes.size();
    std::atomic<bool> stream_done{false}, ranged_ok{true};
    std::atomic<int> ranged_reads{0};
    std::thread ranged([&] {
        std::mt19937 pick(9);
        while (!stream_done.load()) {
            const uint64_t offset = pick() % (size - 4096);
            std::string got;
            if (!read_range(*conn_, "/stream", offset, 4096, size, got).ok() ||
                got != bytes.substr(offset, 4096))
                ranged_ok = false;
            ++ranged_reads;
        }
    });
    std::string streamed;
    bool stream_ok = true;
    for (uint64_t at = 0; at < size && stream_ok; at += 256 * 1024) {
        std::string piece;
        stream_ok =
            read_range(*conn_, "/stream", at, std::min<uint64_t>(256 * 1024, size - at), size, piece).ok();
        streamed += piece;
    }
    stream_done = true;
    ranged.join();
    EXPECT_TRUE(stream_ok);
    EXPECT_TRUE(streamed == bytes) << "the streamed reads differ";
    EXPECT_TRUE(ranged_ok) << "a ranged read came back wrong";
    EXPECT_GT(ranged_reads.load(), 0);
    conn_->close("/stream");
}

// A reader's reads go through a channel of their own while a whole-file fetch streams on the main one (and
// a piece that short at the fetch's end is read there too), and both come back byte for byte.
TEST_F(SshDriveTest, ReaderReadsHaveTheirOwnChannelBesideAStream) {
    ssh().read_ahead_bytes = 256 * 1024;
    ssh().reader_read_bytes = 64 * 1024;
    std::string bytes(2 * 1024 * 1024 + 4321, '\0');
    std::mt19937 random(53);
    for (auto& c : bytes) c = static_cast<char>(random());
    server_put("both", bytes);
    const uint64_t size = bytes.size();
    std::atomic<bool> stream_done{false}, reads_ok{true};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::mt19937 pick(11);
        while (!stream_done.load() || reads.load() == 0) {
            const uint64_t offset = pick() % (size - 4096);
            std::string got;
            if (!read_range(*conn_, "/both", offset, 4096, size, got).ok() ||
                got != bytes.substr(offset, 4096))
                reads_ok = false;
            ++reads;
        }
    });
    std::string streamed;
    bool stream_ok = true;
    for (uint64_t at = 0; at < size && stream_ok; at += 512 * 1024) {
        std::string piece;
        stream_ok =
            read_range(*conn_, "/both", at, std::min<uint64_t>(512 * 1024, size - at), size, piece).ok();
        streamed += piece;
    }
    stream_done = true;
    reader.join();
    EXPECT_TRUE(stream_ok);
    EXPECT_TRUE(streamed == bytes) << "the streamed reads differ";
    EXPECT_TRUE(reads_ok) << "a reader's read came back wrong";
    const auto [on_reader_channel, on_main] = ssh().read_handles("/both");
    EXPECT_GE(on_reader_channel, 1u) << "the reader's reads went on the main channel";
    EXPECT_GE(on_main, 1u);
    conn_->close("/both");
    EXPECT_EQ(ssh().read_handles("/both"), (std::pair<size_t, size_t>{0, 0}));
}

// A whole-file fetch streamed to its sink holds no lock between its calls: while it is stopped half-way in
// its sink, a reader's ranged reads of another file and of the same file come back byte for byte, and the
// fetch then goes on to deliver every byte in order.
TEST_F(SshDriveTest, RangedReadsCompleteWhileAWholeFileFetchIsHalfWay) {
    ssh().stream_chunk_bytes = 64 * 1024;
    std::string fetched(1024 * 1024 + 99, '\0'), other(300 * 1024, '\0');
    std::mt19937 random(61);
    for (auto& c : fetched) c = static_cast<char>(random());
    for (auto& c : other) c = static_cast<char>(random());
    server_put("fetched", fetched);
    server_put("other", other);
    std::string streamed, ranged_other, ranged_same;
    bool ranged_ok = false;
    int64_t delivered = 0;
    const ConnectionResult result = conn_->download_to(
        "/fetched", "", 0, fetched.size(), fetched.size(),
        [&](const char* data, size_t n) {
            streamed.append(data, n);
            if (streamed.size() == 3 * 64 * 1024) {
                // Another thread, so that a lock the fetch held would stop it (the session lock is
                // recursive).
                std::thread reader([&] {
                    ranged_ok =
                        read_range(*conn_, "/other", 123'456, 4096, other.size(), ranged_other).ok() &&
                        read_range(*conn_, "/fetched", 900'000, 4096, fetched.size(), ranged_same).ok();
                });
                reader.join();
            }
            return true;
        },
        &delivered);
    ASSERT_TRUE(result.ok()) << result.describe();
    EXPECT_EQ(delivered, static_cast<int64_t>(fetched.size()));
    EXPECT_TRUE(streamed == fetched) << "the fetched bytes differ";
    ASSERT_TRUE(ranged_ok);
    EXPECT_TRUE(ranged_other == other.substr(123'456, 4096)) << "the ranged read of another file differs";
    EXPECT_TRUE(ranged_same == fetched.substr(900'000, 4096))
        << "the ranged read of the fetched file differs";
    conn_->close("/fetched");
    conn_->close("/other");
}

// The session dies while a replacing upload is half-way, streamed or sent whole from its cache file: the old
// file stays under its name throughout, and the staged copy goes with the next session.
TEST_F(SshDriveTest, UploadCutOffKeepsTheReplacedFile) {
    for (const bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        server_put("doc", "old content");
        ASSERT_EQ(list("").size(), 1u);
        // A whole file below the streaming size, long enough to be cut off on its way.
        TestContent content(streamed ? std::string("the new beginning") : pattern(256 << 20));
        auto file = content.file;
        if (streamed) file->attach_transfer();
        std::atomic<bool> cancel{false};
        ConnectionResult result;
        std::thread upload([&] { result = conn_->upload("/doc", "", "", file, &cancel); });
        // Wait until the new file is being written on the server (beside the old one).
        ASSERT_TRUE(staged_on_server());
        EXPECT_TRUE(server_file(root_ + "/doc") == "old content") << "the old file left its name";
        ASSERT_GT(end_server_session(ssh().local_port()), 0);
        if (streamed) {
            const std::string more = pattern(1 << 20);
            std::lock_guard lock(file->mutex());
            file->transfer()->push(std::vector<char>(more.begin(), more.end()));
            file->set_size(file->get_size() + static_cast<int64_t>(more.size()));
            file->set_done_writing(1);
        }
        upload.join();
        EXPECT_FALSE(result.ok());
        auto entries = list("");  // a new session, which deletes the staged copy first
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].size, 11);
        EXPECT_TRUE(server_file(root_ + "/doc") == "old content")
            << server_file(root_ + "/doc").size() << " bytes";
        EXPECT_EQ(server_names(), (std::vector<std::string>{"doc"}));
    }
}

// A listing made while a streamed replacement is half-way shows the file, not the staged copy; the old
// content stays readable under the name until the new one is whole, and no copy is left afterwards.
TEST_F(SshDriveTest, AListingDuringAStreamedReplacementShowsTheFileOnly) {
    server_put("doc", "old content");
    TestContent content("the new beginning");
    auto file = content.file;
    file->attach_transfer();
    std::atomic<bool> cancel{false};
    ConnectionResult result;
    std::thread upload([&] { result = conn_->upload("/doc", "", "", file, &cancel); });
    EXPECT_TRUE(staged_on_server());
    EXPECT_TRUE(server_file(root_ + "/doc") == "old content") << "the old file left its name";
    std::vector<std::string> listed;
    for (const auto& e : list("")) listed.push_back(e.name);
    {
        std::lock_guard lock(file->mutex());
        file->set_done_writing(1);
    }
    upload.join();
    EXPECT_EQ(listed, (std::vector<std::string>{"doc"}));
    EXPECT_TRUE(result.ok()) << result.describe();
    EXPECT_TRUE(server_file(root_ + "/doc") == "the new beginning");
    EXPECT_EQ(server_names(), (std::vector<std::string>{"doc"}));
}

// What the server refuses as it is comes back as a refusal, which no later attempt changes (the queue ends
// the change at once): a folder the account cannot write in, and a name longer than the server's file
// system takes.
TEST_F(SshDriveTest, RefusalsComeBackAsRefusals) {
    ASSERT_TRUE(conn_->mkdir("ro", "", 0).ok());
    ::chmod((dir_ + "/ro").c_str(), 0555);
    const std::string long_name(300, 'n');
    struct Case {
        const char* what;
        ConnectionResult result;
    };
    const Case cases[] = {
        {"a folder in a read-only folder", conn_->mkdir("new", "/ro", 0)},
        {"a file in a read-only folder", put_file(*conn_, "/ro/f", "x")},
        {"a folder of a long name", conn_->mkdir(long_name, "", 0)},
        {"a file of a long name", put_file(*conn_, "/" + long_name, "x")},
    };
    ::chmod((dir_ + "/ro").c_str(), 0755);
    for (const Case& c : cases)
        EXPECT_EQ(c.result.code, ConnectionResult::FORBIDDEN) << c.what << ": " << c.result.describe();
}

// The target is moved aside, the source cannot follow (its folder is read-only): the target comes back.
TEST_F(SshDriveTest, RenameWhoseSecondStepFailsRestoresTheTarget) {
    ASSERT_TRUE(conn_->mkdir("ro", "", 0).ok());
    ASSERT_TRUE(put_file(*conn_, "/ro/src", "source").ok());
    ASSERT_TRUE(put_file(*conn_, "/target", "target content").ok());
    ::chmod((dir_ + "/ro").c_str(), 0555);
    ConnectionResult r = conn_->rename("/ro/src", "", "", "/target", "", false);
    ::chmod((dir_ + "/ro").c_str(), 0755);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(server_file(root_ + "/target"), "target content");
    EXPECT_EQ(server_file(root_ + "/ro/src"), "source");
    EXPECT_EQ(server_names(), (std::vector<std::string>{"ro", "target"}));
}

// A rename over an existing file parks the target under a name of its own: a file of the user's named
// like a fixed backup name stays as it is, whether the rename goes through or fails.
TEST_F(SshDriveTest, RenameOverAFileLeavesTheUsersOwnFilesAlone) {
    ASSERT_TRUE(conn_->mkdir("ro", "", 0).ok());
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "second step fails" : "goes through");
        ASSERT_TRUE(put_file(*conn_, "/ro/src", "source").ok());
        ASSERT_TRUE(put_file(*conn_, "/target", "target content").ok());
        ASSERT_TRUE(put_file(*conn_, "/target.backup", "the user's own").ok());
        if (fails) ::chmod((dir_ + "/ro").c_str(), 0555);
        ConnectionResult r = conn_->rename("/ro/src", "", "", "/target", "", false);
        ::chmod((dir_ + "/ro").c_str(), 0755);
        EXPECT_EQ(r.ok(), !fails);
        EXPECT_EQ(server_file(root_ + "/target.backup"), "the user's own");
        EXPECT_EQ(server_file(root_ + "/target"), fails ? "target content" : "source");
        EXPECT_EQ(server_names(), (std::vector<std::string>{"ro", "target", "target.backup"}));
        if (fails) {
            ASSERT_TRUE(conn_->remove("/ro/src", "", false).ok());
        }
    }
}

// The server ends the session (as a dropped network would): the next operations run on a new session,
// open read handles are dropped with the old one, and the keep-alive notices on its own.
TEST_F(SshDriveTest, ReconnectsAfterTheServerEndedTheSession) {
    const std::string bytes = pattern(3 << 20);
    ASSERT_TRUE(put_file(*conn_, "/big", bytes).ok());
    std::string got;
    ASSERT_TRUE(read_range(*conn_, "/big", 0, 1 << 20, bytes.size(), got).ok());
    const uint64_t sessions = ssh().sessions_made();
    ASSERT_GT(end_server_session(ssh().local_port()), 0);
    ASSERT_TRUE(read_range(*conn_, "/big", 1 << 20, 2 << 20, bytes.size(), got).ok());
    EXPECT_TRUE(got == bytes.substr(1 << 20, 2 << 20));
    EXPECT_EQ(list("").size(), 1u);
    EXPECT_EQ(ssh().sessions_made(), sessions + 1);
    EXPECT_EQ(online.load(), 1);

    Settings settings = ssh_settings("password", root_);
    settings["password"] = SshServer::pass();
    auto watched = ssh_connection(settings, std::chrono::milliseconds(50));
    watched->ensure_authorization();
    ASSERT_EQ(watched->sessions_made(), 1u);
    ASSERT_GT(end_server_session(watched->local_port()), 0);
    for (int i = 0; i < 500 && watched->sessions_made() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(watched->sessions_made(), 2u) << "the keep-alive did not reconnect";
    EXPECT_EQ(watched->authorized.load(), 1);
}

// Nothing listens: the drive is offline, operations fail at once as transport errors, the process goes on,
// and the keep-alive has no session to ping.
TEST(SshOffline, UnreachableServerLeavesTheDriveOffline) {
    Settings s = ssh_settings("password", "");
    s["host"] = "127.0.0.1";
    s["port"] = "1";
    s["password"] = "x";
    auto conn = ssh_connection(s, std::chrono::milliseconds(20));
    conn->reconnect_min = std::chrono::milliseconds(60'000);
    conn->ensure_authorization();
    EXPECT_EQ(conn->authorized.load(), 0);
    EXPECT_EQ(online.load(), 0);
    const auto start = std::chrono::steady_clock::now();
    std::vector<RepoObject> out;
    EXPECT_EQ(conn->listdir("", "", out).code, ConnectionResult::TRANSPORT_ERROR);
    std::string got;
    EXPECT_EQ(read_range(*conn, "/f", 0, 1, 1, got).code, ConnectionResult::TRANSPORT_ERROR);
    EXPECT_EQ(put_file(*conn, "/f", "x").code, ConnectionResult::TRANSPORT_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
        << "waited instead of backing off";
    EXPECT_FALSE(conn->has_session());
    EXPECT_EQ(conn->sessions_made(), 0u);
}

}  // namespace
}  // namespace orvo::test
