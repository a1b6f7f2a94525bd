// Test support for the object-store backends: connections to the loopback OpenStack Swift that
// tests/servers/swift.start.sh starts (its S3 API through s3api, and its own API with tempauth), drives
// rooted in a folder of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connections/conformance_suite.h"
#include "connections/http/http_test_support.h"
#include "connections/s3/s3_connection.h"
#include "connections/swift/swift_connection.h"

namespace orvo::test {

// The bucket the S3 conformance drives live in (bucket names are lower case; the drives are folders in it).
inline const char* kS3TestBucket = "orvo-tests";

// A host of a signature-version-4 service routed to the loopback Swift (its port kept, so the signed Host
// header is what Swift receives).
inline const char* kS3V4Host = "objectstorage.oraclecloud.com";

inline std::string swift_unavailable() {
    if (!env_or_empty("ORVO_S3_ENDPOINT").empty() && !env_or_empty("ORVO_SWIFT_AUTH_URL").empty()) return {};
    return "the loopback OpenStack Swift is not running: run scripts/test.sh, or start "
           "tests/servers/swift.start.sh and export the variables of servers.env";
}

// The loopback Swift's port.
inline std::string swift_port() {
    const std::string ep = env_or_empty("ORVO_S3_ENDPOINT");
    return ep.substr(ep.rfind(':') + 1);
}

// The S3 endpoint of a signature version: 2 the loopback address, 4 kS3V4Host routed to it.
inline std::string s3_endpoint(int signature) {
    if (signature == 2) return env_or_empty("ORVO_S3_ENDPOINT");
    HttpTestRouting r = http_test_routing();
    const std::string entry = std::string(kS3V4Host) + ":" + swift_port() + ":127.0.0.1:" + swift_port();
    if (std::find(r.connect_to.begin(), r.connect_to.end(), entry) == r.connect_to.end())
        r.connect_to.push_back(entry);
    set_http_test_routing(r);
    return "http://" + std::string(kS3V4Host) + ":" + swift_port();
}

inline Settings s3_settings(int signature, const std::string& remote_path) {
    Settings s = {{"type", "s3"},
                  {"host", s3_endpoint(signature)},
                  {"username", env_or_empty("ORVO_S3_ACCESS_KEY")},
                  {"password", env_or_empty("ORVO_S3_SECRET_KEY")}};
    if (!remote_path.empty()) s["remotePath"] = remote_path;
    return s;
}

// A set-up S3 backend with test time-outs and small parts (no UI channel: the secret comes from the
// settings).
inline std::unique_ptr<S3Connection> s3_connection(const Settings& settings) {
    auto c = std::make_unique<S3Connection>();
    c->connect_timeout = std::chrono::seconds(5);
    c->low_speed_time = std::chrono::seconds(20);
    // The loopback Swift (Python) can take seconds to answer on a loaded two-core machine; a silent server's
    // bound has tests of its own.
    c->read_wait_limit = std::chrono::seconds(20);
    c->auth_retry_step = std::chrono::milliseconds(10);
    c->first_auth_pause = std::chrono::milliseconds(0);
    c->multipart_threshold = 3'000'000;
    c->part_size = 2'000'000;
    c->fill_wait = std::chrono::milliseconds(5);
    c->set_settings(settings);
    c->finish_setup();
    return c;
}

// A drive rooted in a new folder of the test bucket (nullptr when it cannot be made).
inline std::unique_ptr<S3Connection> s3_drive(int signature, const std::string& root) {
    auto admin = s3_connection(s3_settings(signature, ""));
    admin->mkdir(kS3TestBucket, "/", 0);  // the bucket may exist already
    if (!admin->mkdir(root, std::string("/") + kS3TestBucket, 0).ok()) return nullptr;
    return s3_connection(s3_settings(signature, std::string("/") + kS3TestBucket + "/" + root));
}

inline void s3_drop(int signature, const std::string& root) {
    auto admin = s3_connection(s3_settings(signature, ""));
    const std::string path = std::string("/") + kS3TestBucket + "/" + root;
    drop_tree(*admin, path);
    admin->remove(path, "", true);
}

// ---- Swift's own API

// The container the Swift conformance drives live in (the drives are folders in it).
inline const char* kSwiftTestContainer = "orvo-swift-tests";

inline Settings swift_settings(const std::string& remote_path) {
    Settings s = {{"type", "swift"},
                  {"host", env_or_empty("ORVO_SWIFT_AUTH_URL")},
                  {"username", env_or_empty("ORVO_SWIFT_USER")},
                  {"password", env_or_empty("ORVO_SWIFT_KEY")}};
    if (!remote_path.empty()) s["remotePath"] = remote_path;
    return s;
}

// A set-up Swift backend with test time-outs (no UI channel: the key comes from the settings).
inline std::unique_ptr<SwiftConnection> swift_connection(const Settings& settings) {
    auto c = std::make_unique<SwiftConnection>();
    c->connect_timeout = std::chrono::seconds(5);
    c->low_speed_time = std::chrono::seconds(20);
    // The loopback Swift (Python) can take seconds to answer on a loaded two-core machine; a silent server's
    // bound has tests of its own.
    c->read_wait_limit = std::chrono::seconds(20);
    c->auth_retry_step = std::chrono::milliseconds(10);
    c->first_auth_pause = std::chrono::milliseconds(0);
    c->set_settings(settings);
    c->finish_setup();
    return c;
}

inline std::unique_ptr<SwiftConnection> swift_drive(const std::string& root) {
    auto admin = swift_connection(swift_settings(""));
    admin->mkdir(kSwiftTestContainer, "/", 0);  // the container may exist already
    if (!admin->mkdir(root, std::string("/") + kSwiftTestContainer, 0).ok()) return nullptr;
    return swift_connection(swift_settings(std::string("/") + kSwiftTestContainer + "/" + root));
}

inline void swift_drop(const std::string& root) {
    auto admin = swift_connection(swift_settings(""));
    const std::string path = std::string("/") + kSwiftTestContainer + "/" + root;
    drop_tree(*admin, path);
    admin->remove(path, "", true);
}

}  // namespace orvo::test
