// A backend with an empty drive, for the front-end tests whose drives only start and stop: it signs in at
// once, lists nothing and refuses every change. Registered as the drive type "emptytest".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connections/connection.h"
#include "connections/registry.h"
#include "support/refusing_backend.h"

namespace orvo::test {

class EmptyBackend : public RefusingBackend {
  public:
    void ensure_authorization() override { authorized = 1; }
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override {
        return ConnectionResultSuccess();
    }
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
