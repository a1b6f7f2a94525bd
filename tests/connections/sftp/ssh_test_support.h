// Test support for the SFTP backend: connections to the loopback sshd that tests/servers/sshd.start.sh
// starts (its address, accounts, keys, agent and host key from the environment), a drive rooted in a
// folder of its own, a UI that answers the backend's questions, and the server-side helpers the tests use
// (the user's home on disk, ending the server's session processes).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/conformance_suite.h"
#include "connections/http/http_test_support.h"
#include "connections/sftp/ssh_connection.h"
#include "support/scripted_ui.h"

namespace orvo::test {

struct SshServer {
    static std::string host() { return env_or_empty("ORVO_SFTP_HOST"); }
    static std::string port() { return env_or_empty("ORVO_SFTP_PORT"); }
    static std::string user() { return env_or_empty("ORVO_SFTP_USER"); }
    static std::string user2() { return env_or_empty("ORVO_SFTP_USER2"); }
    static std::string pass() { return env_or_empty("ORVO_SFTP_PASS"); }
    static std::string home() { return env_or_empty("ORVO_SFTP_HOME"); }
    static std::string key() { return env_or_empty("ORVO_SFTP_KEY"); }
    static std::string key_pass() { return env_or_empty("ORVO_SFTP_KEY_PASS"); }
    static std::string agent() { return env_or_empty("ORVO_SFTP_AGENT_SOCK"); }
    static std::string host_key() { return env_or_empty("ORVO_SFTP_HOSTKEY"); }
    static std::string unavailable() {
        if (!port().empty() && !user().empty()) return {};
        return "the loopback sshd is not running: run scripts/test.sh, or start tests/servers/sshd.start.sh "
               "and export the variables of servers.env";
    }
};

// The answers a user gives: the key file, the account password, the key's pass phrase, yes to a new host.
inline std::map<std::string, std::vector<std::string>> ssh_answers() {
    return {{"CORVIMOUNT_AUTH_PRIVATEKEY", {SshServer::key()}},
            {"CORVIMOUNT_AUTH_PASSWORD:", {SshServer::pass()}},
            {"CORVIMOUNT_PROMPT:Enter password for key", {SshServer::key_pass()}},
            {"CORVIMOUNT_PROMPT:The host key", {"yes"}}};
}

// Settings of an "sftp" drive on the loopback server with the given methods, rooted at remote_path.
inline Settings ssh_settings(const std::string& methods, const std::string& remote_path,
                             const std::string& user = SshServer::user()) {
    Settings s{
        {"type", "sftp"},   {"host", SshServer::host()}, {"port", SshServer::port()},
        {"username", user}, {"authMethods", methods},    {"hostKeyFingerprint", SshServer::host_key()}};
    if (!remote_path.empty()) s["remotePath"] = remote_path;
    return s;
}

// A connection with short waits, set up from the settings (not yet connected).
inline std::unique_ptr<SSHConnection> ssh_connection(
    const Settings& settings, std::chrono::milliseconds keepalive = std::chrono::seconds(60)) {
    ::setenv("SSH_AUTH_SOCK", SshServer::agent().c_str(), 1);
    auto c = std::make_unique<SSHConnection>();
    c->reconnect_min = std::chrono::milliseconds(50);
    c->reconnect_max = std::chrono::milliseconds(200);
    c->connect_timeout = std::chrono::milliseconds(3000);
    c->io_timeout = std::chrono::milliseconds(20000);
    c->keepalive_interval = keepalive;
    c->set_settings(settings);
    c->finish_setup();
    return c;
}

// A drive connection that plays its user's UI for as long as it lives.
class SshDrive : public SSHConnection {
  public:
    SshDrive() : ui_(ssh_answers()) {}
    ~SshDrive() override = default;

  private:
    ScriptedUi ui_;
};

// A connection, with the UI, on a new folder of the user's home named root (made here).
inline std::unique_ptr<Connection> ssh_drive(const std::string& methods, const std::string& root) {
    {
        auto admin = ssh_connection(ssh_settings("password", ""));
        admin->set_setting("password", SshServer::pass());
        if (!admin->mkdir(root, "", 0).ok()) return nullptr;
    }
    ::setenv("SSH_AUTH_SOCK", SshServer::agent().c_str(), 1);
    auto c = std::make_unique<SshDrive>();
    c->reconnect_min = std::chrono::milliseconds(50);
    c->reconnect_max = std::chrono::milliseconds(200);
    c->set_settings(ssh_settings(methods, root));
    c->finish_setup();
    return c;
}

// Removes the folder below the user's home on disk (the tests run as root on the server's machine).
inline void ssh_drop(const std::string& root) {
    if (SshServer::home().empty() || root.empty() || root.find("..") != std::string::npos) return;
    std::string cmd = "rm -rf '" + SshServer::home() + "/" + root + "'";
    if (std::system(cmd.c_str()) != 0) return;
}

// The file's bytes on the server's disk ("" when it cannot be read).
inline std::string server_file(const std::string& relative) {
    std::ifstream in(SshServer::home() + "/" + relative, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ends the server's side of one client connection (every process holding the server's socket of the
// connection from client_port: the privileged monitor and the user's process), as a dropped network would;
// the listener and every other session stay. Returns how many processes were ended.
inline int end_server_session(int client_port) {
    const int server_port = std::atoi(SshServer::port().c_str());
    if (client_port <= 0 || server_port <= 0) return 0;
    std::ifstream tcp("/proc/net/tcp");
    std::string line, inode;
    std::getline(tcp, line);  // the heading
    while (std::getline(tcp, line)) {
        unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0;
        char rest[256] = {};
        if (std::sscanf(line.c_str(), " %*d: %X:%X %X:%X %255[^\n]", &local_ip, &local_port, &remote_ip,
                        &remote_port, rest) != 5)
            continue;
        if (static_cast<int>(local_port) != server_port || static_cast<int>(remote_port) != client_port)
            continue;
        // st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        char st[8], queues[32], timer[32], retr[16], uid[16], timeout[16], node[32];
        if (std::sscanf(rest, "%7s %31s %31s %15s %15s %15s %31s", st, queues, timer, retr, uid, timeout,
                        node) == 7)
            inode = node;
    }
    if (inode.empty()) return 0;
    const std::string target = "socket:[" + inode + "]";
    int ended = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == ::getpid()) continue;
        const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
        DIR* d = ::opendir(fds.c_str());
        if (!d) continue;
        bool holds = false;
        while (dirent* f = ::readdir(d)) {
            char buf[64] = {};
            const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), buf, sizeof buf - 1);
            if (n > 0 && target == std::string(buf, static_cast<size_t>(n))) holds = true;
        }
        ::closedir(d);
        if (holds && ::kill(pid, SIGKILL) == 0) ++ended;
    }
    ::closedir(proc);
    return ended;
}

}  // namespace orvo::test
