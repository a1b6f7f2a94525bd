// A Connection that refuses every remote operation: the base of the small backends written in tests, which
// override only what their test needs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connections/connection.h"

namespace orvo::test {

// Answers listings, transfers and changes with unsupported() without looking at their arguments,
// while authorization and close do nothing and so raise no error. It keeps no state of its own, so
// calls may come in any order.
class RefusingBackend : public Connection {
  public:
    void ensure_authorization() override {}
    ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override {
        return unsupported();
    }
    // Neither the buffer nor the int32_t is written, so a caller must check the result before
    // reading them.
    ConnectionResult download(std::string, std::string, char*, uint64_t, uint64_t, uint64_t,
                              int32_t*) override {
        return unsupported();
    }
    void close(std::string) override {}
    ConnectionResult mkdir(std::string, std::string, int32_t) override { return unsupported(); }
    // The flag is neither read nor set, and this call's share of the CacheFD is released when it
    // ends.
    ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>,
                            std::atomic<bool>*) override {
        return unsupported();
    }
    ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
        return unsupported();
    }
    ConnectionResult remove(std::string, std::string, bool) override { return unsupported(); }
    std::pair<int64_t, int64_t> quota() override { return {-1, -1}; }
    // A fixed id, the same for every instance unless a subclass overrides it.
    std::string root_id() override { return "ROOT"; }
};

}  // namespace orvo::test
