// Test support for the WebDAV backend: connections to the loopback WebDAV servers that
// tests/servers/apache_dav.start.sh, lighttpd_dav.start.sh and nginx_dav.start.sh start (their addresses and
// the shared account from the environment), each drive rooted in a folder of its own, and the conformance
// fixtures.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connections/conformance_suite.h"
#include "connections/http/http_test_support.h"
#include "connections/webdav/webdav_connection.h"

namespace orvo::test {

struct DavServer {
    std::string label;    // "apache", "lighttpd", "nginx"
    std::string url_var;  // environment variable holding http://127.0.0.1:PORT
    std::string area;     // "/basic" or "/digest"
    std::string url() const { return env_or_empty(url_var.c_str()); }
    std::string unavailable() const {
        if (!url().empty() && !env_or_empty("ORVO_DAV_USER").empty()) return {};
        return "the loopback WebDAV server " + label +
               " is not running: run scripts/test.sh, or start "
               "tests/servers/" +
               label + "_dav.start.sh and export the variables of servers.env";
    }
};

inline const DavServer kApache{"apache", "ORVO_DAV_APACHE_URL", "/basic"};
inline const DavServer kNginx{"nginx", "ORVO_DAV_NGINX_URL", "/basic"};  // Basic only: nginx has no Digest

// Drive settings of a "webdav" drive on the server, rooted at remote_path (below the server's area).
inline Settings dav_settings(const DavServer& s, const std::string& remote_path) {
    return {{"type", "webdav"},
            {"host", s.url()},
            {"remotePath", s.area + remote_path},
            {"username", env_or_empty("ORVO_DAV_USER")},
            {"password", env_or_empty("ORVO_DAV_PASS")}};
}

// A set-up backend with test time-outs (no UI channel: the password comes from the settings).
inline std::unique_ptr<WebDAVConnection> dav_connection(const Settings& settings) {
    auto c = std::make_unique<WebDAVConnection>();
    c->connect_timeout = std::chrono::seconds(5);
    c->low_speed_time = std::chrono::seconds(10);
    c->auth_retry_step = std::chrono::milliseconds(10);
    c->first_auth_pause = std::chrono::milliseconds(0);
    c->set_settings(settings);
    c->finish_setup();
    return c;
}

// A connection on a new folder of the server's area named root (made here; nullptr when it cannot be made).
inline std::unique_ptr<Connection> dav_drive(const DavServer& s, const std::string& root) {
    auto admin = dav_connection(dav_settings(s, ""));
    if (!admin->mkdir(root, "", 0).ok()) return nullptr;
    return dav_connection(dav_settings(s, "/" + root));
}

inline void dav_drop(const DavServer& s, const std::string& root) {
    auto admin = dav_connection(dav_settings(s, ""));
    drop_tree(*admin, "/" + root);
    admin->remove("/" + root, "", true);
}

// Uploads the bytes to the server as the file at path (the server side of a test).
inline ConnectionResult dav_put(Connection& conn, const std::string& path, const std::string& bytes) {
    TestContent content(bytes);
    std::atomic<bool> cancel{false};
    return conn.upload(path, "", "", content.file, &cancel);
}

}  // namespace orvo::test
