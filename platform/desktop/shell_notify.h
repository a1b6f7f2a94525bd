// Explorer change notifications (the shell's SHChangeNotify), which tell open Explorer windows that a folder
// or file changed so that they read it again. On Linux there is no shell to tell: each notification is
// recorded with its event, flags and UTF-16 path, and tests read the record. Thread-safe; nothing fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr int32_t SHCNE_UPDATEDIR = 0x1000;
constexpr int32_t SHCNE_UPDATEITEM = 0x2000;
constexpr uint32_t SHCNF_PATHW = 0x0005;
constexpr uint32_t SHCNF_FLUSH = 0x1000;

struct ShellChange {
    int32_t event = 0;
    uint32_t flags = 0;
    std::u16string path;
};

// Records one notification (the shell's SHChangeNotify with a path and no second item).
void shell_change_notify(int32_t event, uint32_t flags, const std::u16string& path);
std::vector<ShellChange> recorded_shell_changes();
// Called with every notification after it is recorded (the FUSE front turns folder changes into cache
// invalidations). Listeners are never removed; they run on the notifying thread.
void add_shell_change_listener(std::function<void(const ShellChange&)> listener);
void clear_recorded_shell_changes();

}  // namespace orvo::platform
