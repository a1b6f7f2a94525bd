// Tests of the FTP backend's own rules: the drive type, server URLs and command paths, MLSD lines, the
// fallback from MLSD to LIST, the one drive-path rule when the login folder is not "/" and a remote path is
// set, reads from an offset checked by checksum, sizes past 2 GiB, refused TLS and logins at start-up, and
// the odd LIST formats over the wire from a small fake server (no real server here sends them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "common/hashes.h"
#include "common/helpers.h"
#include "common/nativity.h"
#include "connections/ftp/ftp_list_parser.h"
#include "connections/ftp/ftp_test_support.h"
#include "connections/ftp/loopback_ftp_server.h"
#include "connections/registry.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

// ---- the drive type, URLs and command paths

TEST(FTPRegistry, DriveTypeFtpMakesThePathBasedBackend) {
    BackendChoice choice = create_backend("ftp", nullptr);
    ASSERT_TRUE(choice.connection) << choice.error;
    auto* ftp = dynamic_cast<FTPConnection*>(choice.connection.get());
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(ftp->auth_type(), HTTPConnection::AUTH_NONE);
    EXPECT_EQ(ftp->uses_ids.load(), 0);
    EXPECT_EQ(ftp->root_id(), "0");
    EXPECT_EQ(ftp->current_list_command(), "MLSD");
    EXPECT_EQ(ftp->max_cache_filesize(), 5'000'000'000);
    EXPECT_EQ(ftp->max_cache_size(), 10'000'000'000);
    EXPECT_EQ(ftp->quota(), std::make_pair(int64_t{10'995'116'277'760}, int64_t{10'995'116'277'760}));
}

TEST(FTPUrls, ServerUrlFromSettings) {
    struct Case {
        const char* host;
        const char* remote;
        const char* want;
    };
    const Case cases[] = {
        {"ftp.example.com", "", "ftp://ftp.example.com"},
        {"ftp://127.0.0.1:2121/", "", "ftp://127.0.0.1:2121"},
        {"FTP://h", "/pub/", "ftp://h/pub"},
        {"user:secret@h:21", "", "ftp://h:21"},
        {"h", "/My Files/a#b%c", "ftp://h/My%20Files/a%23b%25c"},
        {"h/base", "sub", "ftp://h/base/sub"},
        {"h", "/a/../..", ""},      // a component that leaves the root
        {"https://h", "", ""},      // another scheme
        {"", "/pub", ""},           // no host
        {"h", "/a\r\nDELE x", ""},  // a line end would end a command
    };
    for (const auto& c : cases)
        EXPECT_EQ(FTPConnection::build_server_url(c.host, c.remote), c.want) << c.host;
}

TEST(FTPUrls, OneRuleForUrlsAndCommands) {
    FTPConnection c;
    c.set_settings({{"host", "127.0.0.1:1"}, {"remotePath", "/root dir"}});
    c.finish_setup();
    struct Case {
        const char* path;
        const char* url;
        std::optional<std::string> command;
    };
    const Case cases[] = {
        {"/", "ftp://127.0.0.1:1/root%20dir", std::nullopt},
        {"", "ftp://127.0.0.1:1/root%20dir", std::nullopt},
        {"/new", "ftp://127.0.0.1:1/root%20dir/new", "./new"},
        {"/a/b c#1%2", "ftp://127.0.0.1:1/root%20dir/a/b%20c%231%252", "./a/b c#1%2"},
        {"//a//b/", "ftp://127.0.0.1:1/root%20dir/a/b", "./a/b"},
        {"/  lead;semi", "ftp://127.0.0.1:1/root%20dir/%20%20lead%3Bsemi", "./  lead;semi"},
        {"/~user", "ftp://127.0.0.1:1/root%20dir/~user", "./~user"},
        {"/a/../b", "", std::nullopt},
        {"/a/./b", "", std::nullopt},
        {"/a\\b", "", std::nullopt},
        {"/a\r\nDELE b", "", std::nullopt},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.url_for(k.path), k.url) << k.path;
        EXPECT_EQ(FTPConnection::command_path(k.path), k.command) << k.path;
    }
}

// ---- MLSD lines

TEST(FTPListing, MlsdLines) {
    struct Case {
        const char* line;
        bool entry;
        const char* name;
        int isdir;
        int64_t size;
        int32_t mtime;
    };
    const Case cases[] = {
        {"type=dir;modify=20200101000000; docs", true, "docs", 1, 0, 1'577'836'800},
        {"type=cdir;modify=20200101000000; .", false, "", 0, 0, 0},
        {"type=pdir;modify=20200101000000; ..", false, "", 0, 0, 0},
        {"type=OS.unix=slink:/etc; link", false, "", 0, 0, 0},
        {"type=file;size=42;modify=20240305140700.123; notes.txt\r", true, "notes.txt", 0, 42, 1'709'647'620},
        // names with ";", "=" and blanks are whole
        {"type=file;size=1; semi;colon=x; y", true, "semi;colon=x; y", 0, 1, 0},
        {"type=file;size=1;   lead and trail  ", true, "  lead and trail  ", 0, 1, 0},
        // fact names and types in any case
        {"Type=Dir;Modify=20200101000000; Caps", true, "Caps", 1, 0, 1'577'836'800},
        {"TYPE=FILE;SIZE=7; upper", true, "upper", 0, 7, 0},
        // 64-bit sizes
        {"type=file;size=3221225472; big.iso", true, "big.iso", 0, 3'221'225'472, 0},
        // no facts at all: a file
        {" bare", true, "bare", 0, 0, 0},
        // a modify that is no time is ignored; a size that is no number makes no entry
        {"type=file;size=3;modify=2020; short", true, "short", 0, 3, 0},
        // a day the calendar does not have is no time either; 29 February of a leap year is
        {"type=file;size=3;modify=20230231120000; feb31", true, "feb31", 0, 3, 0},
        {"type=file;size=3;modify=20230229120000; feb29", true, "feb29", 0, 3, 0},
        {"type=file;size=3;modify=20240229000000; leap", true, "leap", 0, 3, 1'709'164'800},
        {"type=file;size=3k; bad", false, "", 0, 0, 0},
        {"type=file;size=3;", false, "", 0, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        auto o = FTPConnection::parse_mlsd_line(k.line);
        ASSERT_EQ(o.has_value(), k.entry);
        if (!o) continue;
        EXPECT_EQ(o->name, k.name);
        EXPECT_EQ(o->isdir, k.isdir);
        EXPECT_EQ(o->size, k.size);
        EXPECT_EQ(o->mtime, k.mtime);
        EXPECT_EQ(o->permissions, 0755);
    }
}

TEST(FTPListing, ListRepliesSkipTheFolderItselfAndMarkLinks) {
    const std::string body =
        "total 8\r\n"
        "drwxr-xr-x 2 ftp ftp 4096 Apr 8 2014 .\r\n"
        "drwxr-xr-x 2 ftp ftp 4096 Apr 8 2014 ..\r\n"
        "lrwxrwxrwx 1 ftp ftp 7 Apr 8 2014 bin -> usr/bin\r\n"
        "-rw-r--r-- 1 ftp ftp 3 Apr 8 2014 a.txt\r\n"
        "garbage line\r\n";
    auto entries = FTPConnection::parse_listing(body, false, utc_seconds(2024, 6, 1, 0, 0, 0));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "bin");
    EXPECT_EQ(entries[0].isdir, 1);
    EXPECT_EQ(entries[0].symlink, 1);
    EXPECT_EQ(entries[1].name, "a.txt");
    EXPECT_EQ(entries[1].size, 3);
    EXPECT_EQ(entries[1].mtime, 1'396'915'200);
}

// ---- against the real servers

class FTPServers : public ::testing::TestWithParam<FtpServer> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(GetParam().unavailable().empty()) << GetParam().unavailable();
        root_ = "ftp-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter_);
        admin_ = ftp_connection(ftp_settings(GetParam(), ""));
        ASSERT_TRUE(admin_->mkdir(root_, "", 0).ok());
    }
    void TearDown() override {
        wait_for_transfers(std::chrono::milliseconds(20000));
        if (!admin_) return;
        drop_tree(*admin_, "/" + root_);
        admin_->remove("/" + root_, "", true);
    }
    // The drive's root on the server's disk.
    fs::path disk() const { return fs::path(GetParam().data()) / root_; }
    std::unique_ptr<FTPConnection> drive() { return ftp_connection(ftp_settings(GetParam(), "/" + root_)); }

    std::string root_;
    std::unique_ptr<FTPConnection> admin_;
    static inline std::atomic<int> counter_{0};
};

TEST_P(FTPServers, ListingsUseMlsdWhereTheServerHasIt) {
    auto c = drive();
    std::vector<RepoObject> out;
    ASSERT_TRUE(c->listdir("", "", out).ok());
    const std::string want = GetParam().label == "vsftpd" ? "LIST -a" : "MLSD";
    EXPECT_EQ(c->current_list_command(), want);
    // A missing folder fails the listing (never an empty folder) and changes nothing.
    EXPECT_FALSE(c->listdir("/missing", "", out).ok());
    EXPECT_EQ(c->current_list_command(), want);
    ASSERT_TRUE(c->listdir("", "", out).ok());
    EXPECT_EQ(c->current_list_command(), want);
}

TEST_P(FTPServers, ALargeFolderIsHandedOverAPageAtATime) {
    for (int i = 0; i < 2'500; ++i) std::ofstream(disk() / ("f" + std::to_string(i)));
    auto c = drive();
    std::vector<size_t> pages;
    std::set<std::string> names;
    ASSERT_TRUE(c->listdir_pages("", "", [&](std::vector<RepoObject>& page) {
                     pages.push_back(page.size());
                     for (const auto& e : page) names.insert(e.name);
                     return true;
                 }).ok());
    EXPECT_EQ(names.size(), 2'500u);
    EXPECT_EQ(pages, (std::vector<size_t>{1'000, 1'000, 500}));
    // A receiver that stops the listing stops it.
    int calls = 0;
    EXPECT_EQ(c->listdir_pages("", "", [&](std::vector<RepoObject>&) { return ++calls < 2; }).code,
              ConnectionResult::CANCELLED);
    EXPECT_EQ(calls, 2);
}

TEST_P(FTPServers, CommandsReachTheDriveRootWhateverTheLoginFolder) {
    // Decoys where a command without the remote path would land: the login folder and the server's "/".
    fs::create_directories(disk() / "sub");
    std::ofstream(fs::path(GetParam().data()) / "decoy.txt") << "keep";
    fs::permissions(disk(), fs::perms::all);
    fs::permissions(disk() / "sub", fs::perms::all);
    auto c = drive();
    ASSERT_TRUE(c->mkdir("new", "", 0).ok());
    ASSERT_TRUE(c->mkdir("inner", "/sub", 0).ok());
    EXPECT_TRUE(fs::is_directory(disk() / "new"));
    EXPECT_TRUE(fs::is_directory(disk() / "sub" / "inner"));
    EXPECT_FALSE(fs::exists(fs::path(GetParam().data()) / "new"));
    ASSERT_TRUE(put_file(*c, "/decoy.txt", "mine").ok());
    ASSERT_TRUE(c->rename("/decoy.txt", "", "", "/sub/moved.txt", "", false).ok());
    EXPECT_TRUE(fs::exists(disk() / "sub" / "moved.txt"));
    ASSERT_TRUE(c->remove("/sub/moved.txt", "", false).ok());
    ASSERT_TRUE(c->remove("/new", "", true).ok());
    EXPECT_FALSE(fs::exists(disk() / "sub" / "moved.txt"));
    EXPECT_FALSE(fs::exists(disk() / "new"));
    std::ifstream decoy(fs::path(GetParam().data()) / "decoy.txt");
    std::string kept;
    decoy >> kept;
    EXPECT_EQ(kept, "keep");
    fs::remove(fs::path(GetParam().data()) / "decoy.txt");
}

TEST_P(FTPServers, ReadAtAnOffsetGetsTheBytesThere) {
    constexpr size_t kSize = (5u << 20) + 77;
    const std::string bytes = pattern(kSize, 3);
    std::ofstream(disk() / "data.bin", std::ios::binary) << bytes;
    auto c = drive();
    struct Range {
        uint64_t offset, length;
    };
    for (const Range r : {Range{(3u << 20) + 7, 100'000}, Range{(1u << 20) + 1, 1}, Range{kSize - 10, 10}}) {
        std::string got;
        ASSERT_TRUE(read_range(*c, "/data.bin", r.offset, r.length, kSize, got).ok()) << r.offset;
        EXPECT_EQ(sha1_hex(got), sha1_hex(bytes.substr(r.offset, r.length))) << r.offset;
        c->close("/data.bin");
    }
}

TEST_P(FTPServers, FilesPastTwoGibListWithTheirSize) {
    constexpr uint64_t kSize = 3'221'225'477;  // a sparse file: nothing is written
    { std::ofstream(disk() / "sparse.img").close(); }
    fs::resize_file(disk() / "sparse.img", kSize);
    auto c = drive();
    std::vector<RepoObject> out;
    ASSERT_TRUE(c->listdir("", "", out).ok());
    const RepoObject* e = find_entry(out, "sparse.img");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, static_cast<int64_t>(kSize));
    // and the bytes at its end come from there
    std::string got;
    ASSERT_TRUE(read_range(*c, "/sparse.img", kSize - 5, 5, kSize, got).ok());
    EXPECT_EQ(got, std::string(5, '\0'));
    c->close("/sparse.img");
}

// FTPS uploads over TLS on both connections arrive whole: the end of a file is never lost when the data
// connection closes (files of 117 KB and more used to arrive as 114,688 bytes now and then).
TEST(FTPSUploads, FilesArriveWhole) {
    const FtpServer tls{"proftpd", "ORVO_PROFTPD", "ENC_REQ"};
    ASSERT_TRUE(tls.unavailable().empty()) << tls.unavailable();
    const std::string root = "ftps-whole-" + std::to_string(getpid());
    auto c = ftp_drive(tls, root);
    ASSERT_TRUE(c);
    int n = 0;
    for (size_t size : {size_t{117'000}, size_t{300'000}, size_t{1'000'000}})
        for (int round = 0; round < 3; ++round) {
            const std::string bytes = pattern(size, ++n);
            const std::string name = "f" + std::to_string(n) + ".bin";
            TestContent file(bytes);
            EXPECT_TRUE(c->upload("/" + name, "", "", file.file, nullptr).ok()) << name;
            EXPECT_EQ(fs::file_size(fs::path(tls.data()) / root / name), size) << name;
        }
    ftp_drop(tls, root);
}

// Pure-FTPd lists at most 10,000 names of a folder and says so only in the reply that closes the listing
// ("226 Output truncated to 10000 matches"): such a listing fails, rather than hide the names past the cut.
TEST(FTPListings, AListingTheServerCutsShortFails) {
    ASSERT_TRUE(kPureftpd.unavailable().empty()) << kPureftpd.unavailable();
    const std::string root = "ftp-cut-" + std::to_string(getpid());
    auto c = ftp_drive(kPureftpd, root);
    ASSERT_TRUE(c);
    const fs::path dir = fs::path(kPureftpd.data()) / root;
    struct Removed {
        fs::path dir;
        ~Removed() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);  // on the server's disk: listing 10,000 names to delete them fails
        }
    } removed{dir};
    for (int i = 0; i < 10'001; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
    std::vector<RepoObject> out;
    const ConnectionResult cut = c->listdir("", "", out);
    EXPECT_FALSE(cut.ok());
    EXPECT_NE(cut.message.find("truncated"), std::string::npos) << cut.message;
    EXPECT_TRUE(out.empty());
    // Below the server's limit (its count takes in "." and "..", and reaching it is a cut) the folder lists
    // whole.
    for (const char* name : {"f0", "f1", "f2", "f3"}) fs::remove(dir / name);
    out.clear();
    ASSERT_TRUE(c->listdir("", "", out).ok());
    EXPECT_EQ(out.size(), 9'997u);
}

INSTANTIATE_TEST_SUITE_P(Real, FTPServers, testing::Values(kProftpd, kVsftpd, kPureftpd),
                         [](const testing::TestParamInfo<FtpServer>& info) { return info.param.label; });

// ---- refusals at start-up

// A UI channel over pipes, published as the process's channel while it lives.
class PipedUi {
  public:
    PipedUi() {
        int to_daemon[2], from_daemon[2];
        if (pipe(to_daemon) != 0 || pipe(from_daemon) != 0) std::abort();
        in_ = fdopen(to_daemon[0], "r");
        answers_fd_ = to_daemon[1];
        out_ = fdopen(from_daemon[1], "w");
        lines_fd_ = from_daemon[0];
        ui_ = std::make_unique<Nativity>("/mnt/d", "DRIVE1", nullptr, "", in_, out_);
        ui_channel.store(ui_.get());
    }
    ~PipedUi() {
        ui_channel.store(nullptr);
        ui_.reset();
        std::fclose(in_);
        std::fclose(out_);
        ::close(answers_fd_);
        ::close(lines_fd_);
    }
    // The lines written so far (the writer's end stays open: reads what is there).
    std::string lines() {
        std::fflush(out_);
        std::string all;
        char buf[4096];
        fcntl(lines_fd_, F_SETFL, fcntl(lines_fd_, F_GETFL) | O_NONBLOCK);
        for (ssize_t n; (n = read(lines_fd_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
        return all;
    }

  private:
    FILE* in_;
    FILE* out_;
    int answers_fd_;
    int lines_fd_;
    std::unique_ptr<Nativity> ui_;
};

TEST(FTPStart, RefusedTlsOrLoginFailsTheDriveWithAUiLine) {
    ASSERT_TRUE(kProftpd.unavailable().empty()) << kProftpd.unavailable();
    struct Case {
        const char* what;
        Settings settings;
        const char* line;
        bool untrusted = false;  // the test CA is not trusted
    };
    Settings tls = ftp_settings(kProftpd, "");
    tls["authentication"] = "ENC_REQ";
    tls["host"] = "localhost:" + kProftpd.port();  // no connection of the earlier tests is reused
    Settings no_tls = ftp_settings(kProftpd, "", kProftpd.var("PLAIN_PORT"));
    no_tls["authentication"] = "ENC_REQ";
    Settings misspelt = ftp_settings(kProftpd, "");
    misspelt["authentication"] = "ENC_REQUIRED";
    Settings wrong = ftp_settings(kProftpd, "");
    wrong["password"] = "wrong";
    Settings missing = ftp_settings(kProftpd, "/no such folder");
    const Case cases[] = {
        {"TLS required, server without TLS", no_tls,
         "CORVIMOUNT_CONNECT_FAILURE:This server doesn't support TLS/SSL connections"},
        {"wrong password", wrong, "CORVIMOUNT_CONNECT_FAILURE:Invalid credentials"},
        {"unknown TLS level", misspelt, "CORVIMOUNT_CONNECT_FAILURE:Unknown FTP encryption \"ENC_REQUIRED\""},
        {"missing remote path", missing,
         "CORVIMOUNT_CONNECT_FAILURE:Remote path /no such folder could not be opened on the FTP server "
         "(reply "
         "550)"},
        {"untrusted certificate", tls,
         // with the remedy: the CA to trust
         "CORVIMOUNT_CONNECT_FAILURE:The server's certificate could not be verified: if it comes from a "
         "private "
         "CA, start orvo (or the drive manager) with CURL_CA_BUNDLE=",
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = ftp_connection(k.settings);         // set up first: the password comes from the settings
        if (k.untrusted) set_http_test_routing({});  // the next ftp_connection trusts the test CA again
        PipedUi ui;
        try {
            c->ensure_authorization();
            ADD_FAILURE() << "the drive started";
        } catch (const RootPathError& e) {
            // The reason is the one that stopped the drive, never a path the server was not asked for.
            if (k.untrusted) {
                EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(c->root_resolved.load());
        const std::string lines = ui.lines();
        EXPECT_NE(lines.find(k.line), std::string::npos) << k.line;
        if (k.untrusted) {
            EXPECT_EQ(lines.find("Remote path"), std::string::npos) << lines;
        }
        // and nothing after that reports a success
        std::vector<RepoObject> out;
        EXPECT_FALSE(c->listdir("", "", out).ok());
    }
}

TEST(FTPStart, ServerThatDoesNotAnswerLetsTheDriveStartOffline) {
    // A loopback port nobody listens on.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int port = ntohs(a.sin_port);
    ::close(fd);
    auto c = ftp_connection({{"host", "127.0.0.1:" + std::to_string(port)}, {"username", "u"}});
    EXPECT_NO_THROW(c->ensure_authorization());
    EXPECT_EQ(c->authorized.load(), 1);
    std::vector<RepoObject> out;
    EXPECT_FALSE(c->listdir("", "", out).ok());
    online = 1;
}

// ---- odd LIST formats over the wire

// A small FTP server that knows no MLSD and answers LIST with the given lines (passive mode only).
class OddListServer {
  public:
    explicit OddListServer(std::string listing)
        : listing_(std::move(listing)),
          server_("220 odd formats", [this](LoopbackFtpServer::Session& s, const std::string& verb,
                                            const std::string& line) { return answer(s, verb, line); }),
          port(server_.port) {}
    std::atomic<int> list_commands{0};
    std::atomic<int> mlsd_commands{0};
    // STOR keeps at most this many bytes of what arrives (and answers 226 all the same); -1 keeps all.
    std::atomic<int64_t> keep_bytes{-1};

  private:
    bool answer(LoopbackFtpServer::Session& s, const std::string& verb, const std::string& line) {
        if (verb == "mlsd") {
            ++mlsd_commands;
            s.say("500 Unknown command.");
        } else if (verb == "list") {
            ++list_commands;
            s.say("150 here it comes");
            const int data = s.accept_data();
            if (data >= 0) {
                LoopbackFtpServer::send_all(data, listing_);
                ::close(data);
            }
            s.say("226 done");
        } else if (verb == "stor") {
            s.say("150 send it");
            const int data = s.accept_data();
            std::string got;
            char buf[16384];
            for (ssize_t n; data >= 0 && (n = ::recv(data, buf, sizeof buf, 0)) > 0;)
                got.append(buf, static_cast<size_t>(n));
            if (data >= 0) ::close(data);
            if (keep_bytes >= 0 && static_cast<int64_t>(got.size()) > keep_bytes)
                got.resize(static_cast<size_t>(keep_bytes.load()));
            std::lock_guard lock(mutex_);
            stored_[base_name(line.substr(5))] = std::move(got);
            s.say("226 stored");
        } else if (verb == "rnfr") {
            rename_from_ = base_name(line.substr(5));
            s.say("350 ready for the new name");
        } else if (verb == "rnto" || verb == "dele") {
            std::lock_guard lock(mutex_);
            const auto it = stored_.find(verb == "dele" ? base_name(line.substr(5)) : rename_from_);
            if (it == stored_.end()) {
                s.say("550 no such file");
                return true;
            }
            if (verb == "rnto") stored_[base_name(line.substr(5))] = std::move(it->second);
            stored_.erase(it);
            s.say("250 done");
        } else if (verb == "rest") {
            s.say("350 restarting at 0");
        } else if (verb == "size") {
            std::lock_guard lock(mutex_);
            const auto it = stored_.find(base_name(line.substr(5)));
            s.say(it == stored_.end() ? "550 no such file" : "213 " + std::to_string(it->second.size()));
        } else {
            return false;
        }
        return true;
    }

    // Files are kept by their last name (commands name them by path, STOR by the name alone).
    static std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    std::string listing_;
    std::string rename_from_;
    std::mutex mutex_;                           // guards stored_
    std::map<std::string, std::string> stored_;  // STOR'ed files by name
    LoopbackFtpServer server_;

  public:
    const int port;
};

TEST(FTPOddFormats, ListingsOfOtherSystemsAreReadOverTheWire) {
    OddListServer server(
        "+i8388621.29609,m824255902,/,\tdev\r\n"
        "+i8388621.44468,m839956783,r,s10376,\tRFCEPLF\r\n"
        "CORE.DIR;1 1 8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)\r\n"
        "00README.TXT;1      2 30-DEC-1996 17:44 [SYSTEM] (RWED,RWED,RE,RE)\r\n"
        "04-27-00  09:09PM       <DIR>          archive\r\n"
        "04-14-99  03:47PM               589 readme.htm\r\n"
        "d [R----F--] supervisor            512       Jan 16  2020    login\r\n"
        "-------r--         326  1391972  1392298 Nov 22  1995 MegaPhone.sit\r\n");
    auto c = ftp_connection({{"type", "ftp"},
                             {"host", "127.0.0.1:" + std::to_string(server.port)},
                             {"username", "u"},
                             {"password", "p"}});
    std::vector<RepoObject> out;
    ASSERT_TRUE(c->listdir("", "", out).ok());
    EXPECT_EQ(c->current_list_command(), "LIST -a");
    struct Want {
        const char* name;
        int isdir;
        int64_t size;
        int32_t mtime;
    };
    const Want wants[] = {
        {"dev", 1, 0, 824'255'902},
        {"RFCEPLF", 0, 10376, 839'956'783},
        {"CORE", 1, 0, 842'198'940},
        {"00README.TXT", 0, 0, static_cast<int32_t>(utc_seconds(1996, 12, 30, 17, 44, 0))},
        {"archive", 1, 0, 956'869'740},
        {"readme.htm", 0, 589, static_cast<int32_t>(utc_seconds(1999, 4, 14, 15, 47, 0))},
        {"login", 1, 512, static_cast<int32_t>(utc_seconds(2020, 1, 16, 0, 0, 0))},
        {"MegaPhone.sit", 0, 1392298, static_cast<int32_t>(utc_seconds(1995, 11, 22, 0, 0, 0))},
    };
    ASSERT_EQ(out.size(), std::size(wants));
    for (const auto& w : wants) {
        const RepoObject* e = find_entry(out, w.name);
        ASSERT_TRUE(e) << w.name;
        EXPECT_EQ(e->isdir, w.isdir) << w.name;
        EXPECT_EQ(e->size, w.size) << w.name;
        EXPECT_EQ(e->mtime, w.mtime) << w.name;
    }
    // Later listings go straight to LIST.
    out.clear();
    ASSERT_TRUE(c->listdir("/dev", "", out).ok());
    EXPECT_EQ(server.mlsd_commands.load(), 1);
    EXPECT_EQ(server.list_commands.load(), 2);
}

// A server that answers 226 to a STOR it kept only part of (a data connection reset at its end) has not
// stored the file: the upload fails, so the queue keeps the local copy and sends it again.
TEST(FTPOddFormats, UploadFailsWhenTheServerHoldsFewerBytesThanSent) {
    const std::string content(100'000, 'u');
    struct Case {
        int64_t keep;
        bool ok;
    };
    for (const Case& c : {Case{-1, true}, Case{65'536, false}, Case{0, false}}) {
        OddListServer server("");
        server.keep_bytes = c.keep;
        auto conn = ftp_connection({{"type", "ftp"},
                                    {"host", "127.0.0.1:" + std::to_string(server.port)},
                                    {"username", "u"},
                                    {"password", "p"}});
        TestContent file(content);
        const ConnectionResult r = conn->upload("/big.bin", "", "", file.file, nullptr);
        EXPECT_EQ(r.ok(), c.ok) << "kept " << c.keep << ": " << r.describe();
        if (!c.ok) {
            EXPECT_NE(r.message.find(std::to_string(c.keep) + " bytes"), std::string::npos) << r.message;
        }
    }
}

}  // namespace
}  // namespace orvo::test
