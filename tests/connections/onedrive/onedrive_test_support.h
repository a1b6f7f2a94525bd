// Test support for the OneDrive backend: connections of the three drive types against FakeOneDrive, with
// quick time-outs, and PathOneDrive, which lets path-addressed callers (the conformance suite) use the
// id-addressed backend: it finds each path's id by listing the folders on the way, as the core does from its
// rows. A path that names nothing gets a made-up id in its parent's drive, so the service answers for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/helpers.h"
#include "connections/onedrive/fake_onedrive.h"
#include "connections/onedrive/onedrive_connection.h"

namespace orvo::test {

enum class OneDriveKind { personal, business, sharepoint };

inline const char* kind_type(OneDriveKind k) {
    switch (k) {
        case OneDriveKind::personal:
            return "onedrive";
        case OneDriveKind::business:
            return "onedrivebusiness";
        case OneDriveKind::sharepoint:
            return "sharepoint";
    }
    return "";
}

// A connection of the kind; for SharePoint, region names the configured sites.
inline std::unique_ptr<OneDriveConnection> onedrive_connection(OneDriveKind kind,
                                                               const std::string& region = {}) {
    auto c = std::make_unique<OneDriveConnection>();
    Settings s{{"type", kind_type(kind)}, {"password", "rt-0"}};
    if (kind == OneDriveKind::personal) s["username"] = "someone@example.com";
    if (kind == OneDriveKind::business) {
        s["username"] = "https://contoso-my.sharepoint.com/ someone@contoso.com";
        s["host"] = "https://contoso-my.sharepoint.com/_api/v2.0/me";
    }
    if (kind == OneDriveKind::sharepoint) {
        s["username"] = "https://contoso.sharepoint.com/ someone@contoso.com";
        s["host"] = "https://contoso.sharepoint.com";
        s["region"] = region;
    }
    c->set_settings(s);
    c->finish_setup();
    c->proxy_asked = 1;
    c->first_auth_pause = std::chrono::milliseconds(0);
    c->auth_retry_step = std::chrono::milliseconds(10);
    c->connect_timeout = std::chrono::seconds(5);
    // Long enough for a loaded two-core machine, where the fake (built without optimisation) can take a
    // while to answer a large upload; no test here waits on a stall.
    c->low_speed_time = std::chrono::seconds(30);
    c->chunk_retry_pause = std::chrono::milliseconds(5);
    return c;
}

class PathOneDrive : public Connection {
  public:
    explicit PathOneDrive(std::unique_ptr<OneDriveConnection> c) : inner(std::move(c)) {
        preserves_mtime = inner->preserves_mtime.load();  // what the service keeps is the inner backend's
        set_features(inner->features());                  // the service's rules are the inner backend's
    }

    void ensure_authorization() override { inner->ensure_authorization(); }
    ConnectionResult listdir(std::string path, std::string, std::vector<RepoObject>& out) override {
        return inner->listdir(path, id_of(path), out);
    }
    ConnectionResult download(std::string path, std::string, char* buf, uint64_t offset, uint64_t length,
                              uint64_t filesize, int32_t* delivered) override {
        return inner->download(path, id_of(path), buf, offset, length, filesize, delivered);
    }
    void close(std::string path) override { inner->close(path); }
    ConnectionResult mkdir(std::string name, std::string parent, int32_t mtime) override {
        return inner->mkdir(name, id_of(parent), mtime);
    }
    ConnectionResult upload(std::string path, std::string, std::string, std::shared_ptr<CacheFD> fd,
                            std::atomic<bool>* cancel) override {
        return inner->upload(path, "", id_of(dirname(path)), fd, cancel);
    }
    ConnectionResult rename(std::string from, std::string, std::string, std::string to, std::string,
                            bool isdir) override {
        return inner->rename(from, id_of(from), id_of(dirname(from)), to, id_of(dirname(to)), isdir);
    }
    ConnectionResult remove(std::string path, std::string, bool isdir) override {
        return inner->remove(path, id_of(path), isdir);
    }
    // The version the suite hands in is the one it listed (the service's id and tag).
    ConnectionResult upload_replacing(const std::string& path, const RepoObject& base, const std::string&,
                                      std::shared_ptr<CacheFD> fd, std::atomic<bool>* cancel) override {
        return inner->upload_replacing(path, base, id_of(dirname(path)), fd, cancel);
    }
    ConnectionResult remove_unchanged(const std::string& path, const RepoObject& base) override {
        return inner->remove_unchanged(path, base);
    }
    std::pair<int64_t, int64_t> quota() override { return inner->quota(); }
    std::string root_id() override { return inner->root_id(); }

    // The id of a drive path, found by listing from the root.
    std::string id_of(std::string path) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        std::string id = inner->root_id();
        std::string walked;
        for (const auto& piece : split(path, '/')) {
            if (piece.empty()) continue;
            std::vector<RepoObject> out;
            const RepoObject* found = nullptr;
            if (inner->listdir(walked, id, out).ok())
                for (const auto& e : out)
                    if (e.name == piece) found = &e;
            if (!found) {
                const size_t bar = id.find('|');
                if (bar != std::string::npos) return "gone|" + id.substr(bar + 1);
                return "gone|" + (root_drive.empty() ? inner->default_drive_id() : root_drive);
            }
            id = found->id;
            walked += "/" + piece;
        }
        return id;
    }

    std::unique_ptr<OneDriveConnection> inner;
    std::string root_drive;  // the drive the root's entries live in, when the root id names none
};

}  // namespace orvo::test
