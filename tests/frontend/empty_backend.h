// A backend with an empty drive, for the front-end tests whose drives only start and stop: it signs in at
// once, lists nothing and refuses every change. Registered as the drive type "emptytest".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connections/connection.h"
#include "connections/registry.h"

namespace orvo::test {

class EmptyBackend : public Connection {
  public:
    void ensure_authorization() override { authorized = 1; }
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override {
        return ConnectionResultSuccess();
    }
    ConnectionResult download(std::string, std::string, char*, uint64_t, uint64_t, uint64_t,
                              int32_t*) override {
        return unsupported();
    }
    void close(std::string) override {}
    ConnectionResult mkdir(std::string, std::string, int32_t) override { return unsupported(); }
    ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>,
                            std::atomic<bool>*) override {
        return unsupported();
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return unsupported();
    }
    ConnectionResult remove(std::string, std::string, bool) override { return unsupported(); }
    std::pair<int64_t, int64_t> quota() override { return {-1, -1}; }
    std::string root_id() override { return ""; }
};

inline void register_empty_type() {
    static const bool done = [] {
        register_backend("TestEmptyBackend",
                         [](const BackendContext&) { return std::make_unique<EmptyBackend>(); });
        DrivePreset p;
        p.type = "emptytest";
        p.backend = "TestEmptyBackend";
        register_drive_type(p);
        return true;
    }();
    (void)done;
}

}  // namespace orvo::test
