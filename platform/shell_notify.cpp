// The recorded Explorer change notifications (see shell_notify.h).
#include "platform/shell_notify.h"

#include <mutex>

namespace orvo::platform {

namespace {
std::mutex g_mutex;  // guards g_changes
std::vector<ShellChange> g_changes;
}  // namespace

void shell_change_notify(int32_t event, uint32_t flags, const std::u16string& path) {
    std::lock_guard lock(g_mutex);
    g_changes.push_back({event, flags, path});
}

std::vector<ShellChange> recorded_shell_changes() {
    std::lock_guard lock(g_mutex);
    return g_changes;
}

void clear_recorded_shell_changes() {
    std::lock_guard lock(g_mutex);
    g_changes.clear();
}

}  // namespace orvo::platform
