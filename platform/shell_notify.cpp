// The recorded Explorer change notifications (see shell_notify.h).
#include "platform/shell_notify.h"

#include <mutex>

namespace orvo::platform {

namespace {
// Appends each change to an in-memory list that callers can copy or clear, and passes it to the
// listeners registered by then. Clearing the list leaves the listeners in place.
std::mutex g_mutex;  // guards g_changes, g_listeners
std::vector<ShellChange> g_changes;
std::vector<std::function<void(const ShellChange&)>> g_listeners;
}  // namespace

void shell_change_notify(int32_t event, uint32_t flags, const std::u16string& path) {
    std::vector<std::function<void(const ShellChange&)>> listeners;
    {
        std::lock_guard lock(g_mutex);
        g_changes.push_back({event, flags, path});
        listeners = g_listeners;
    }
    // Runs on the copy, after the lock is released, so a listener can call back into these
    // functions without deadlocking on the non-recursive mutex.
    for (auto& l : listeners) l(ShellChange{event, flags, path});
}

void add_shell_change_listener(std::function<void(const ShellChange&)> listener) {
    std::lock_guard lock(g_mutex);
    g_listeners.push_back(std::move(listener));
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
