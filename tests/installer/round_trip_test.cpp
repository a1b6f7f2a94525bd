// The installer as the system uses it: orvo in installer mode starts orvoinstall on a fresh machine and no
// longer once the driver is there; a drive mounts only through the driver the installer installed; and
// Explorer restarted when the older shell-icons module is present.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/registry.h"
#include "platform/services/restart_manager.h"
#include "stand_in_machine.h"

namespace {

using namespace orvo::platform;
using orvo::test::driver_package;
using orvo::test::StandInMachine;

pid_t start(const std::string& program, const std::string& argument) {
    std::string p = program, a = argument;
    char* argv[] = {p.data(), a.data(), nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

bool ended(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// A loopback port that no socket holds now, as the system picks one (-1 when none could be had).
int free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// A plain web server on a loopback port serving dir, once it answers: its process and port ({-1, -1} when
// none would start).
std::pair<pid_t, int> start_web_server(const std::string& dir) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = free_loopback_port();
        if (port < 0) continue;
        // Python's web server, which answers a folder's PROPFIND as an empty WebDAV folder (a server that
        // refuses it is no WebDAV server: the start would end there).
        static const char* const kEmptyDav = R"(
import functools, http.server, sys
class Dav(http.server.SimpleHTTPRequestHandler):
    def do_PROPFIND(self):
        body = (b'<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response>'
                b'<D:href>/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>'
                b'</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>')
        self.send_response(207)
        self.send_header('Content-Type', 'application/xml; charset="utf-8"')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
handler = functools.partial(Dav, directory=sys.argv[2])
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), handler).serve_forever()
)";
        std::vector<std::string> args{"python3", "-c", kEmptyDav, std::to_string(port), dir};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        pid_t web = 0;
        const int spawned = ::posix_spawnp(&web, "python3", &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (spawned != 0) return {-1, -1};
        // Another process may have taken the port meanwhile: then the server ends, and another port is
        // tried.
        const std::string up = "curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/";
        bool gone = false;
        for (int i = 0; i < 400 && !(gone = ended(web)); ++i) {
            if (std::system(up.c_str()) == 0) return {web, port};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!gone) {  // still starting after 20 s
            ::kill(web, SIGTERM);
            ::waitpid(web, nullptr, 0);
        }
    }
    return {-1, -1};
}

// Processes running the program (by its Linux path), other than those given.
std::vector<uint32_t> running(const std::string& program) {
    std::vector<uint32_t> out;
    for (uint32_t pid : enumerate_processes()) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe == program && process_start_time(pid)) out.push_back(pid);
    }
    return out;
}

TEST(InstallerRoundTrip, OrvoStartsTheInstallerUntilTheDriverIsThere) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    std::filesystem::copy_file(std::string(ORVO_BINARY_DIR) + "/orvo", m.program() + "/orvo");
    auto first = m.run("orvo", {"orvo=true", "orvoinstall=true"}, false);
    ASSERT_EQ(first.exit_code, 0) << first.errors;
    EXPECT_EQ(m.module_calls("DllInstall").size(), 2u);  // the installer ran, elevated
    EXPECT_TRUE(reg_get_value(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\kvfs6",
                              u"Guid-kvfs6-Corvimount5"));
    auto second = m.run("orvo", {"orvo=true", "orvoinstall=true"}, false);
    ASSERT_EQ(second.exit_code, 0) << second.errors;
    EXPECT_EQ(m.module_calls("DllInstall").size(), 2u);  // judged installed: not started again
}

// A fresh machine has no driver: the mount fails with the driver's message. After the installer mode ran
// the installer, the same mount goes through the installed driver, which the daemon loads.
TEST(InstallerRoundTrip, TheMountUsesTheDriverTheInstallerInstalled) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || std::system("command -v fusermount3 >/dev/null") != 0)
        GTEST_SKIP() << "no usable FUSE on this machine";
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    std::filesystem::copy_file(std::string(ORVO_BINARY_DIR) + "/orvo", m.program() + "/orvo");
    // As fresh as a Linux machine is: no system folders but the registry's.
    std::filesystem::remove_all(m.c("Windows/system32/drivers"));
    std::filesystem::remove_all(m.c("Windows/SysWOW64"));
    std::filesystem::remove_all(m.c("ProgramData"));
    const std::string mnt = m.root() + "/mnt";
    std::filesystem::create_directories(mnt);
    std::filesystem::create_directories(m.root() + "/config");
    // A WebDAV drive on a small web server that lists an empty folder (a server that cannot be reached, or
    // is no WebDAV server, would end the start): the daemon mounts it.
    const auto [web, web_port] = start_web_server(m.root());
    ASSERT_GT(web, 0) << "no web server would start on a loopback port";
    StandInMachine::write(m.root() + "/config/favorites.json",
                          R"([{"name":"d","type":"webdav","server":"http://127.0.0.1:)" +
                              std::to_string(web_port) +
                              R"(/","username":"u",)"
                              R"("password":"p","id":"d1","remotePath":"/","mountpoint":")" +
                              mnt + R"("}])");
    std::filesystem::permissions(m.root() + "/config", std::filesystem::perms::owner_all);
    std::filesystem::permissions(m.root() + "/config/favorites.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string is_mounted = "mountpoint -q '" + mnt + "'";

    auto missing = m.run("orvo", {"--mount", "d"}, false);
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_NE(missing.errors.find("[Cannot initizialize filesystm driver]"), std::string::npos)
        << missing.errors;
    EXPECT_NE(std::system(is_mounted.c_str()), 0);

    ASSERT_EQ(m.run("orvo", {"orvo=true", "orvoinstall=true"}, false).exit_code, 0);
    EXPECT_TRUE(std::filesystem::exists(m.c("ProgramData/Corvimount/CorvimountShellIcons.2.dll")));
    const pid_t daemon = m.spawn("orvo", {"--mount", "d"}, false);
    ASSERT_GT(daemon, 0);
    bool mounted = false;
    for (int i = 0; i < 300 && !mounted && !ended(daemon); ++i) {
        mounted = std::system(is_mounted.c_str()) == 0;
        if (!mounted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(mounted);
    // The driver wrote its bus GUID at its first load.
    EXPECT_TRUE(reg_get_value(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\kvfs6\\Parameters",
                              u"ZariDarBusGuid"));
    ::kill(daemon, SIGTERM);
    auto stopped = m.wait(daemon);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.errors;
    EXPECT_NE(std::system(is_mounted.c_str()), 0);
    [[maybe_unused]] const int left = std::system(("fusermount3 -u -z '" + mnt + "' 2>/dev/null").c_str());
    ::kill(web, SIGTERM);
    ::waitpid(web, nullptr, 0);
}

TEST(InstallerRoundTrip, ExplorerStartedFirstIsRestartedWhileTheOlderShellIconsModuleIsThere) {
    StandInMachine m;
    m.make_cabinet(driver_package("6.1.0.0"));
    const std::string explorer = m.c("Windows/explorer.exe"), other_case = m.c("Windows/Explorer.exe");
    std::filesystem::copy_file("/bin/sleep", explorer);
    std::filesystem::copy_file("/bin/sleep", other_case);
    const pid_t first = start(explorer, "300");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // distinct creation times
    const pid_t second = start(explorer, "301");
    const pid_t differs_in_case = start(other_case, "300");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_GT(differs_in_case, 0);

    ASSERT_EQ(m.install().exit_code, 0);  // no older module: nothing restarted
    EXPECT_FALSE(ended(first));

    StandInMachine::write(m.c("ProgramData/Corvimount/CorvimountShellIcons.dll"), "old\n");
    ASSERT_EQ(m.install().exit_code, 0);
    for (int i = 0; i < 100 && !ended(first); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(::kill(first, 0) == 0) << "the first explorer.exe still runs";
    EXPECT_FALSE(ended(second));
    EXPECT_FALSE(ended(differs_in_case));
    auto now = running(explorer);
    std::erase(now, static_cast<uint32_t>(second));
    EXPECT_EQ(now.size(), 1u);  // started again
    for (uint32_t pid : now) ::kill(static_cast<pid_t>(pid), SIGKILL);
    for (pid_t pid : {second, differs_in_case}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

}  // namespace
