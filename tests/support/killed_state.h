// What a drive's data folder holds at the moment its process is killed: a copy of the folder taken while the
// drive is held at a chosen point (a gate of the test's backend), put back in place of the folder once the
// drive is stopped, so that the next start finds exactly what a SIGKILL there would have left. SQLite's
// shared-memory index is left out: a start after a kill rebuilds it from the write-ahead log.
#pragma once

#include <filesystem>
#include <string>

namespace orvo::test {

// Copies the data folder `from` to `to` (replacing `to`); false when it cannot.
inline bool copy_killed_state(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
    if (ec) return false;
    for (const auto& e : fs::recursive_directory_iterator(from, ec)) {
        const fs::path rel = fs::relative(e.path(), from, ec);
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "-shm") == 0) continue;
        if (e.is_directory())
            fs::create_directories(fs::path(to) / rel, ec);
        else
            fs::copy_file(e.path(), fs::path(to) / rel, fs::copy_options::overwrite_existing, ec);
        if (ec) return false;
    }
    return !ec;
}

}  // namespace orvo::test
