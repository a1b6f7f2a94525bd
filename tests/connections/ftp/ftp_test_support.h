// Test support for the FTP backend: connections to the loopback FTP servers that tests/servers/
// proftpd.start.sh, vsftpd.start.sh and pureftpd.start.sh start (ports, accounts and data folders from the
// environment), plain or with explicit TLS trusted through the test CA, each drive rooted in a folder of its
// own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "connections/conformance_suite.h"
#include "connections/ftp/ftp_connection.h"
#include "connections/http/http_test_support.h"

namespace orvo::test {

struct FtpServer {
    std::string label;     // "proftpd", "vsftpd", "pureftpd"
    std::string prefix;    // "ORVO_PROFTPD"
    std::string security;  // the "authentication" setting: "", "ENC_WANT" or "ENC_REQ"
    std::string var(const char* name) const { return env_or_empty((prefix + "_" + name).c_str()); }
    std::string port() const { return var("PORT"); }
    std::string data() const { return var("DATA"); }
    std::string unavailable() const {
        if (!port().empty() && !var("USER").empty() && !env_or_empty("ORVO_TEST_CA").empty()) return {};
        return "the loopback FTP server " + label +
               " is not running: run scripts/test.sh, or start tests/servers/" + label +
               ".start.sh (and apache.start.sh) and export the variables of servers.env";
    }
};

inline const FtpServer kProftpd{"proftpd", "ORVO_PROFTPD", ""};
inline const FtpServer kVsftpd{"vsftpd", "ORVO_VSFTPD", ""};
inline const FtpServer kPureftpd{"pureftpd", "ORVO_PUREFTPD", ""};

// Drive settings of an "ftp" drive on the server, rooted at remote_path below the login folder.
inline Settings ftp_settings(const FtpServer& s, const std::string& remote_path,
                             const std::string& port = {}) {
    Settings settings = {{"type", "ftp"},
                         {"host", "127.0.0.1:" + (port.empty() ? s.port() : port)},
                         {"username", s.var("USER")},
                         {"password", s.var("PASS")},
                         {"authentication", s.security}};
    if (!remote_path.empty()) settings["remotePath"] = remote_path;
    return settings;
}

// A set-up backend with test time-outs (no UI channel: the password comes from the settings). The test CA
// is trusted for the servers' TLS.
inline std::unique_ptr<FTPConnection> ftp_connection(const Settings& settings) {
    HttpTestRouting routing;
    routing.ca_file = env_or_empty("ORVO_TEST_CA");
    set_http_test_routing(routing);
    auto c = std::make_unique<FTPConnection>();
    c->proxy_asked = 1;
    // Generous: a TLS login on a loaded two-core machine can take seconds; a failing test still ends.
    c->connect_timeout = std::chrono::seconds(15);
    c->low_speed_time = std::chrono::seconds(30);
    c->auth_retry_step = std::chrono::milliseconds(10);
    c->first_auth_pause = std::chrono::milliseconds(0);
    c->set_settings(settings);
    c->finish_setup();
    return c;
}

// A connection on a new folder named root below the login folder (made here; nullptr when it cannot be).
inline std::unique_ptr<Connection> ftp_drive(const FtpServer& s, const std::string& root) {
    auto admin = ftp_connection(ftp_settings(s, ""));
    if (!admin->mkdir(root, "", 0).ok()) return nullptr;
    return ftp_connection(ftp_settings(s, "/" + root));
}

inline void ftp_drop(const FtpServer& s, const std::string& root) {
    auto admin = ftp_connection(ftp_settings(s, ""));
    drop_tree(*admin, "/" + root);
    admin->remove("/" + root, "", true);
}

}  // namespace orvo::test
