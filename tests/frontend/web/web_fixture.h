// Test support for the web UI server: a fixture that gives each test its own configuration folder (the
// drives file) and services folder, a service program that reports itself running, a WebServer on a free
// loopback port served on a thread, and an HTTP client of the test's own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "frontend/services.h"
#include "frontend/web_server.h"
#include "mount/mount_seam.h"
#include "support/scratch_dir.h"

namespace orvo::test {

// A folder of the test's own under $ORVO_TEST_TMP (or /tmp), removed at the end.
class TempDir {
  public:
    explicit TempDir(const std::string& tag) { path = test::make_scratch_dir(tag); }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// A loopback port that nothing listens on right now.
inline uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// The pages a drive manager opened in "the browser" (its open_browser hook), from any thread.
class OpenedPages {
  public:
    std::function<void(const std::string&)> hook() {
        return [this](const std::string& url) {
            std::lock_guard lock(mutex_);
            urls_.push_back(url);
        };
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

  private:
    mutable std::mutex mutex_;  // guards urls_
    std::vector<std::string> urls_;
};

class WebServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_logging(LogOutput::warnings_only);
        reset_unmount_request();  // the config mode stops on a pending request, as on SIGTERM
        ASSERT_FALSE(tmp_.path.empty());
        config_ = tmp_.path + "/config/";
        ::setenv("ORVO_CONFIG_DIR", config_.c_str(), 1);
        ::setenv("ORVO_DATA_DIR", (tmp_.path + "/data").c_str(), 1);
        // A service that says it runs and then waits to be stopped.
        program_ = tmp_.path + "/drive-service";
        write_script(program_, ": > \"$ORVO_SERVICE_READY_FILE\"\nexec sleep 60\n");
        manager_ = std::make_unique<platform::ServiceManager>(tmp_.path + "/services");
        services_ = std::make_unique<DriveServices>(*manager_, program_, std::chrono::milliseconds(3000));
    }
    void TearDown() override {
        stop_server();
        for (const auto& name : manager_->list()) {
            manager_->stop(name, std::chrono::milliseconds(3000));
            manager_->remove(name);
        }
        ::unsetenv("ORVO_CONFIG_DIR");
        ::unsetenv("ORVO_DATA_DIR");
    }

    void start_server(OAuthBackendFactory oauth = {}) {
        WebServerOptions options;
        options.port = 0;
        options.services = services_.get();
        options.oauth_backends = std::move(oauth);
        server_ = std::make_unique<WebServer>(options);
        ASSERT_TRUE(server_->bind());
        thread_ = std::thread([this] { server_->serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        client_->set_bearer_token_auth(server_->token().c_str());  // as the page opened from url() does
        client_->set_connection_timeout(5);
        client_->set_read_timeout(30);
        for (int i = 0; i < 200 && !client_->Get("/api/settings"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void stop_server() {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
        server_.reset();
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    std::string drives_path() const { return config_ + "favorites.json"; }
    std::string drives_text() const { return read_file(drives_path()); }
    nlohmann::json drives_json() const {
        const std::string text = drives_text();
        return text.empty() ? nlohmann::json::array() : nlohmann::json::parse(text);
    }

    // A request with the headers a same-origin page sends.
    httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& type = "application/json", httplib::Headers headers = {}) {
        if (headers.find("Origin") == headers.end()) headers.emplace("Origin", origin());
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.headers = headers;
        req.body = body;
        if (!type.empty()) req.set_header("Content-Type", type);
        return client_->send(req);
    }
    httplib::Result send_json(const std::string& method, const std::string& path,
                              const nlohmann::json& body) {
        return send(method, path, body.dump());
    }
    static nlohmann::json body_of(const httplib::Result& r) {
        return r && !r->body.empty() ? nlohmann::json::parse(r->body) : nlohmann::json();
    }
    // The process of a drive's service, from the service's record (0 when it has none).
    pid_t service_pid(const std::string& drive) const {
        std::string hex;
        for (unsigned char c : DriveServices::service_name(drive)) {
            hex += "0123456789abcdef"[c >> 4];
            hex += "0123456789abcdef"[c & 15];
        }
        std::ifstream in(manager_->folder() + hex + ".json");
        const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
        return record.is_object() ? record.value("pid", 0) : 0;
    }
    // Whether the process is gone, zombie included (its parent collected its end), within 10 s.
    static bool reaped(pid_t pid) {
        for (int i = 0; i < 500; ++i) {
            if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // An empty folder of the test's own, made for a mount point.
    std::string mount_folder(const std::string& name) {
        const std::string folder = tmp_.path + "/" + name;
        std::filesystem::create_directories(folder);
        return folder;
    }
    // An empty folder "<test folder>/mnt/<name>" for a mount point, made if it is not there.
    std::string mnt(const std::string& name) { return mount_folder("mnt/" + name); }
    // Adds a drive through the API and returns its id.
    std::string add_drive(const std::string& name, nlohmann::json extra = {}) {
        nlohmann::json drive = {{"name", name},
                                {"type", "webdav"},
                                {"server", "http://127.0.0.1:1/dav/"},
                                {"mountpoint", mount_folder("mnt-" + std::to_string(++drives_added_))}};
        for (auto& [k, v] : extra.items()) drive[k] = v;
        auto r = send_json("POST", "/api/drives", drive);
        EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
        return body_of(r).back().value("id", "");
    }
    // Polls the drive's status until it is want (or 5 s pass).
    std::string wait_status(const std::string& id, const std::string& want) {
        std::string status;
        for (int i = 0; i < 250; ++i) {
            status = body_of(send("GET", "/api/drives/" + id)).value("serviceStatus", "?");
            if (status == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status;
    }

    TempDir tmp_{"web"};
    int drives_added_ = 0;  // each drive add_drive makes has a mount point of its own
    std::string config_;
    std::string program_;
    std::unique_ptr<platform::ServiceManager> manager_;
    std::unique_ptr<DriveServices> services_;
    std::unique_ptr<WebServer> server_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace orvo::test
