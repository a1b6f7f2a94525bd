// Tests of the command line: the drive settings built from a drives-file entry, the program's answers and
// exit codes (the real binary, with a configuration folder of the test's own), and a mount through _main
// with the mount entry replaced by the test.
#include "frontend/cmdline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "connections/registry.h"
#include "core/fuse_ops.h"
#include "core/orvo.h"
#include "frontend/drives/empty_backend.h"
#include "frontend/web/web_fixture.h"
#include "mount/mount_seam.h"
#include "support/scratch_dir.h"

// The tests check the command line at three depths: the pure step from a drives-file entry to
// settings and mount arguments, the built program run as a child process, and _main called inside
// the test process. The fixture gives each of its tests a scratch folder and points
// ORVO_CONFIG_DIR and ORVO_DATA_DIR into it, so a test first writes the drives file there and then
// starts the program. Children get these variables by inheritance, which for posix_spawn means
// passing environ. Tests that need a connection type of their own call _main directly, since a
// type registered here does not exist in a child.
extern char** environ;

namespace orvo::test {
namespace {

struct ProgramRun {
    // Stays outside 0 to 255, so a run that did not exit normally cannot be taken for one of the
    // expected exit codes.
    int code = -1;
    std::string out;
};

class CmdlineTest : public ::testing::Test {
  protected:
    // The data folder is left out on purpose of these steps: one test expects the program to make
    // it, another puts a file in its place. The variables are set in this process, so they reach
    // both _main and the children started later.
    void SetUp() override {
        root_ = test::make_scratch_dir("cmdline");
        ASSERT_FALSE(root_.empty());
        std::filesystem::create_directories(root_ + "/config");
        std::filesystem::create_directories(root_ + "/mnt");  // an empty folder to mount drives at
        ::setenv("ORVO_CONFIG_DIR", (root_ + "/config").c_str(), 1);
        ::setenv("ORVO_DATA_DIR", (root_ + "/data").c_str(), 1);
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a failed cleanup does not fail the
        // test.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the program reads it. A second call replaces the earlier content.
    void drives(const std::string& json) { std::ofstream(root_ + "/config/favorites.json") << json; }
    // Runs the program with the arguments (shell-quoted by the caller), standard error joined to the output.
    ProgramRun orvo(const std::string& args) {
        // Standard input is /dev/null, so a question from the program meets end of file instead of
        // blocking the test run.
        std::string cmd = std::string(ORVO_BINARY_DIR) + "/orvo " + args + " 2>&1 </dev/null";
        ProgramRun r;
        FILE* p = ::popen(cmd.c_str(), "r");
        std::array<char, 4096> buf{};
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
        // The output has been read to its end before pclose waits; waiting first could hang on a
        // full pipe. The status is that of the shell popen starts, which passes on the exit code
        // of the program.
        int status = ::pclose(p);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    std::string root_;
};

TEST(DriveSettings, EntryBecomesSettingsAndMountArguments) {
    // Entry keys and settings keys differ: server becomes host, name becomes volname, and with a
    // protocol given the two kinds change places, so type "s3" with protocol "webdav" gives type
    // "webdav" and protocol "s3".
    DriveMount m = drive_settings_from_entry(
        R"({"name":"My S3","type":"s3","protocol":"webdav","server":"h","username":"u","id":"abc"})",
        "/f.json", true);
    EXPECT_EQ(m.settings["type"], "webdav");
    EXPECT_EQ(m.settings["protocol"], "s3");
    EXPECT_EQ(m.settings["host"], "h");
    EXPECT_EQ(m.settings["volname"], "My S3");
    EXPECT_EQ(m.settings["favoritesFile"], "/f.json");
    EXPECT_EQ(m.settings["orvo"], "true");
    EXPECT_EQ(m.settings["mountPath"], "");
    EXPECT_EQ(m.settings["syncMkdir"], "true");
    // The copy map holds only part of the settings: authMethods is in it further down, while
    // syncMkdir and volname are not. Absence is checked with count, because operator[] would add
    // the key.
    EXPECT_EQ(m.copy.count("syncMkdir"), 0u);
    EXPECT_EQ(m.copy.count("volname"), 0u);
    EXPECT_EQ(m.settings.count("password"), 0u);
    // The order is part of the check, and the lookups by index 2 and 3 below rely on it. The name
    // with a space stays one argument, as no shell splits it.
    EXPECT_EQ(m.mount_args,
              (std::vector<std::string>{"-f", "-id=abc", "mountType=network", "networkRead=false",
                                        "networkWrite=false", "-volname=My S3"}));
    // This entry overrides the defaults seen above: mountType is no longer network, networkRead is
    // true and a mount point is given. Its empty password must count as no password at all.
    m = drive_settings_from_entry(
        R"({"name":"n","type":"ftp","server":"h","username":"u","id":"i","password":"",
        "networkRead":true,"mountType":"removable","mountpoint":"/mnt/x","authentication":"ENC_REQ",
        "keyFile":"/home/u/.ssh/id_ed25519"})",
        "/f", false);
    EXPECT_EQ(m.settings["authentication"], "ENC_REQ");  // the FTPS level reaches the backend
    EXPECT_EQ(m.settings["keyFile"], "/home/u/.ssh/id_ed25519");
    // A key file without sign-in methods: the key is offered besides the default methods; methods the entry
    // gives stay as they are.
    EXPECT_EQ(m.settings["authMethods"], "agent,publickey,keyboard-interactive,password");
    EXPECT_EQ(m.copy["authMethods"], "agent,publickey,keyboard-interactive,password");
    EXPECT_EQ(drive_settings_from_entry(R"({"name":"n","type":"sftp","server":"h","username":"u","id":"i",
        "keyFile":"/k","authMethods":"password"})",
                                        "/f", false)
                  .settings["authMethods"],
              "password");
    EXPECT_EQ(m.settings.count("password"), 0u);
    EXPECT_EQ(m.settings.count("syncMkdir"), 0u);
    EXPECT_EQ(m.settings["mountPath"], "/mnt/x");
    EXPECT_EQ(m.mount_args[2], "mountType=removable");
    EXPECT_EQ(m.mount_args[3], "networkRead=true");
    // In turn: no name, an id that is a number, a switch given as text instead of a boolean, and
    // an array where an object is needed. Each must be refused with the same exception type.
    for (const char* bad :
         {R"({"type":"s3","server":"h","username":"u","id":"i"})",
          R"({"name":"n","type":"s3","server":"h","username":"u","id":7})",
          R"({"name":"n","type":"s3","server":"h","username":"u","id":"i","networkRead":"yes"})", R"([1])"})
        EXPECT_THROW(drive_settings_from_entry(bad, "/f", false), std::invalid_argument) << bad;
}

// Every case runs the program anew against one drives file whose entries are each wrong in a
// different way. In this table 0 stands for an answer given, 2 for a command line or entry that is
// refused, and 1 for a drive that was accepted but failed to start.
TEST_F(CmdlineTest, AnswersAndExitCodes) {
    std::ofstream(root_ + "/a-file") << "not a folder";
    // Mount points: empty folders, one that holds a file, one that is not there.
    const std::string mnt = root_ + "/mnt";
    for (const char* folder : {"a", "b", "held"}) std::filesystem::create_directories(mnt + "/" + folder);
    std::ofstream(mnt + "/held/kept.txt") << "kept";
    // One byte over the limit of 110 that the expected message names.
    const std::string long_name(111, 'n');
    // The two entries named A differ in their id, which shows which of them the program takes. C
    // lacks an id and G a mount point, while F, H, M and R each have a mount point unusable for a
    // different reason.
    drives(R"([{"name":"A","type":"s3","server":"h","username":"u","id":"a","mountpoint":")" + mnt + R"(/a"},
               {"name":"A","type":"s3","server":"h","username":"u","id":"../up","mountpoint":")" +
           mnt + R"(/a"},
               {"name":"B","type":"GDrive","server":"h","username":"u","id":"b","mountpoint":")" +
           mnt + R"(/b"},
               {"name":"H","type":"s3","server":"h","username":"u","id":"h","mountpoint":")" +
           mnt + R"(/held"},
               {"name":"M","type":"s3","server":"h","username":"u","id":"m","mountpoint":")" +
           mnt + R"(/missing"},
               {"name":"C","type":"s3","server":"h","username":"u"},
               {"name":"F","type":"s3","server":"h","username":"u","id":"f","mountpoint":")" +
           root_ + R"(/a-file"},
               {"name":"G","type":"s3","server":"h","username":"u","id":"g"},
               {"name":"R","type":"s3","server":"h","username":"u","id":"r","mountpoint":"rel/dir"},
               {"name":")" +
           long_name + R"(","type":"s3","server":"h","username":"u","id":"l","mountpoint":"/mnt/l"}])");
    struct Case {
        std::string args;
        int code;
        std::string output;  // a piece the output holds
    };
    const std::vector<Case> cases = {
        {"--list", 0, "Name                           Drive Type     \nA                              s3"},
        {"--help", 0, "Mount a drive"},
        {"--help", 0, "ORVO_WEBUI_PORT"},
        {"--bogus", 2, "orvo: unknown option --bogus"},
        {"--list --verbose", 2, "orvo: unknown option --verbose"},
        {"--unmount nowhere", 2, "orvo: no drive named \"nowhere\""},
        {"--unmount A", 0, "A is not mounted at " + mnt + "/a"},
        {"--mount F", 2, "is a file, not a folder"},
        {"--mount H", 2, "the mount point " + mnt + "/held holds files or folders"},
        {"--mount M", 2, "the mount point " + mnt + "/missing is not an empty folder"},
        {"--mount G", 2, "the drive needs a mount point"},
        {"--mount R", 2, "is neither a full path (beginning with /) nor a drive letter"},
        {"--mount " + long_name, 2, "a drive name can have at most 110 bytes"},
        {"orvo=true", 0, "Usage:"},
        {"--mount nowhere password=hunter2", 2, "orvo: no drive named \"nowhere\""},
        {"--mount", 2, "orvo: bad command line"},
        {"--mount A", 1, "cannot name a data folder"},  // the later of two same-named entries
        {"--mount B", 1, "No connection type specified"},
        {"--mount C", 2, "has no text \"id\""},
    };
    for (const auto& c : cases) {
        ProgramRun r = orvo(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args << "\n" << r.out;
        // One case passes a password as an argument; no output may repeat it, error messages
        // included.
        EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    }
    // Joined to the data folder, the id "../up" would lead to this path, so the refusal must come
    // before any folder is made.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/up"));
    // A drives file that is not JSON must end in a message and exit code 2, not in a crash.
    drives("{not json");
    ProgramRun bad = orvo("--list");
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.out.find("orvo: "), std::string::npos);
}

// An SFTP drive that cannot start says why, on the loopback OpenSSH: a server that cannot be reached is not
// a refused sign-in, and a refused one (the server hangs up after the tries) is not an unreachable server.
TEST_F(CmdlineTest, SftpStartFailuresSayWhy) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    ASSERT_FALSE(env("ORVO_SFTP_PORT").empty()) << "the loopback servers are not running (scripts/test.sh)";
    // Nothing is expected to listen on this port, so connecting to it fails.
    const std::string closed = std::to_string(free_port());
    const auto entry = [&](const std::string& name, const std::string& port) {
        // Both drives have the wrong password, but only Refused gets as far as using it. The
        // fingerprint is given so that the sign-in is what fails, not the host key. They can share
        // a mount point because neither is ever mounted.
        return nlohmann::json{{"name", name},
                              {"type", "sftp"},
                              {"id", name},
                              {"server", "127.0.0.1"},
                              {"port", port},
                              {"username", env("ORVO_SFTP_USER")},
                              {"password", "wrong"},
                              {"hostKeyFingerprint", env("ORVO_SFTP_HOSTKEY")},
                              {"mountpoint", root_ + "/mnt"}};
    };
    drives(nlohmann::json::array({entry("Down", closed), entry("Refused", env("ORVO_SFTP_PORT"))}).dump());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Down", "orvo: The drive did not start: the server 127.0.0.1 cannot be reached"},
        // A refused sign-in names what to check.
        {"Refused", "CORVIMOUNT_CONNECT_FAILURE:Could not authenticate to 127.0.0.1 as " +
                        env("ORVO_SFTP_USER") +
                        ": check the user name, and the password or the key file and its pass phrase"},
    };
    for (const auto& [name, says] : cases) {
        ProgramRun r = orvo("--mount " + name);
        EXPECT_EQ(r.code, 1) << name << "\n" << r.out;
        EXPECT_NE(r.out.find(says), std::string::npos) << name << "\n" << r.out;
        // A failed start must not also report the drive as connected.
        EXPECT_EQ(r.out.find("drive_connected"), std::string::npos) << name;
    }
}

// The data folder of a drive is named after type and id, here emptytest-e. A plain file with that
// name keeps the folder from being made, and _main must return 1 instead of mounting.
TEST_F(CmdlineTest, DatabaseThatCannotBeOpenedFailsTheStart) {
    register_empty_type();
    std::filesystem::create_directories(root_ + "/mnt-e");
    drives(R"([{"name":"E","type":"emptytest","server":"h","username":"u","id":"e","mountpoint":")" + root_ +
           R"(/mnt-e"}])");
    std::filesystem::create_directories(root_ + "/data");
    std::ofstream(root_ + "/data/emptytest-e") << "not a folder";
    std::vector<std::string> args{"orvo", "--mount", "E"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change or go away before _main
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    MainOptions options;
    options.tear_down = true;
    EXPECT_EQ(_main(static_cast<int>(argv.size()), argv.data(), options), 1);
}

TEST_F(CmdlineTest, MountHandsTheTableToTheMountEntry) {
    register_empty_type();
    const std::string point = root_ + "/mnt-e";
    std::filesystem::create_directories(point);
    drives(R"([{"name":"E","type":"emptytest","server":"h","username":"u","id":"e","mountpoint":")" + point +
           R"(","networkWrite":true}])");
    std::vector<std::string> seen;
    size_t slots = 0;
    int getattr_root = -1;
    // The replacement records what a real mount would get. It captures local variables by
    // reference, so it must be removed before this test ends.
    set_mount_entry([&](int argc, char** argv, const fuse_operations* ops, size_t size, void*) {
        for (int i = 0; i < argc; ++i) seen.emplace_back(argv[i]);
        // The value is expected to be 38, a count of table entries and not a size in bytes.
        slots = size;
        fuse_stat st{};
        // Calling through the table while _main is still inside the mount entry shows that the
        // operations work at that moment. The start value -1 would remain if the entry were never
        // called.
        getattr_root = ops->getattr("/", &st);
        return 0;
    });
    std::vector<std::string> args{"orvo", "--mount", "E", "-o", "/extra", "--foreground", "x=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    OrvoOptions start;
    start.start_worker_now = true;
    MainOptions options;
    options.tear_down = true;
    options.orvo_options = &start;
    EXPECT_EQ(_main(static_cast<int>(argv.size()), argv.data(), options), 0);
    set_mount_entry({});
    EXPECT_EQ(slots, 38u);
    EXPECT_EQ(getattr_root, 0);
    // "-o /extra" is passed on right after the program name, while --mount E, --foreground and x=1
    // are not. Then come the arguments built from the entry, with networkWrite=true taken from the
    // drives file, and the mount point twice at the end.
    EXPECT_EQ(seen, (std::vector<std::string>{"orvo", "-o", "/extra", "-f", "-id=e", "mountType=network",
                                              "networkRead=false", "networkWrite=true", "-volname=E", point,
                                              point}));
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/data/emptytest-e"));
}

// The web UI ends on SIGTERM and on SIGINT, also when a second signal follows the first at once (each pair
// in a process of its own).
TEST_F(CmdlineTest, StopSignalsEndTheWebUi) {
    const std::vector<std::pair<int, int>> pairs = {{SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}};
    for (const auto& [first, second] : pairs) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        const uint16_t port = free_port();
        ::setenv("ORVO_WEBUI_PORT", std::to_string(port).c_str(), 1);
        ::setenv("BROWSER", "true", 1);  // xdg-open opens no browser
        std::string program = std::string(ORVO_BINARY_DIR) + "/orvo", config = "--config";
        std::vector<char*> argv{program.data(), config.data(), nullptr};
        pid_t pid = 0;
        // The child gets its copy of the environment here, so the port variable can be removed
        // from this process directly afterwards and does not leak into later tests.
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        ::unsetenv("ORVO_WEBUI_PORT");
        httplib::Client client("127.0.0.1", port);
        bool serving = false;
        // Up to 500 tries with 20 ms between them, about 10 s plus the requests themselves. The
        // signals are sent only after an answer, so they meet a running server and not one still
        // starting.
        for (int i = 0; i < 500 && !serving; ++i) {
            serving = static_cast<bool>(client.Get("/api/settings"));
            if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Not an ASSERT, because leaving the test here would leave the child running.
        EXPECT_TRUE(serving);
        ::kill(pid, first);
        ::kill(pid, second);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 1000 && ended == 0; ++i) {
            // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended.
            // 1000 rounds of 20 ms give the 20 s named in the message below.
            ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A child that ignored the signals is killed and reaped, so none outlives the test. ended
        // stays 0, which makes the next check fail.
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_EQ(ended, pid) << "the web UI still ran 20 s after the signals";
        // Death by a signal makes WIFEXITED false, so this also fails if the second signal kills
        // the program during its orderly end.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
}  // namespace orvo::test
