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
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/conformance_suite.h"
#include "connections/http_test_support.h"
#include "connections/ssh_connection.h"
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
inline std::unique_ptr<SSHConnection> ssh_connection(const Settings& settings) {
    ::setenv("SSH_AUTH_SOCK", SshServer::agent().c_str(), 1);
    auto c = std::make_unique<SSHConnection>();
    c->reconnect_min = std::chrono::milliseconds(50);
    c->reconnect_max = std::chrono::milliseconds(200);
    c->connect_timeout = std::chrono::milliseconds(3000);
    c->io_timeout = std::chrono::milliseconds(20000);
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

// Ends the server's processes of every open session (every descendant of the listening sshd: the
// privileged monitor and the user's process that holds the connection), as a dropped network would; the
// listener stays. Returns how many processes were ended.
inline int end_server_sessions() {
    std::ifstream pidfile(env_or_empty("ORVO_SFTP_PIDFILE"));
    int listener = 0;
    pidfile >> listener;
    if (listener <= 0) return 0;
    std::map<int, int> parent;  // pid -> ppid of every process
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
            parent[pid] = ppid;
    }
    ::closedir(proc);
    int ended = 0;
    for (const auto& [pid, ppid] : parent) {
        bool below = false;
        for (int p = ppid, hops = 0; p > 1 && hops < 64 && !below;
             p = parent.count(p) ? parent[p] : 0, ++hops)
            below = p == listener;
        if (below && ::kill(pid, SIGKILL) == 0) ++ended;
    }
    return ended;
}

}  // namespace orvo::test
