// The recorded Explorer change notifications (see shell_notify.h).
#include "platform/desktop/shell_notify.h"

#include <mutex>

namespace orvo::platform {

namespace {
struct Registry {
    std::mutex mutex;  // guards changes, listeners
    std::vector<ShellChange> changes;
    std::vector<std::function<void(const ShellChange&)>> listeners;
};
// Never destroyed: the daemon leaves its objects alive at exit, so a thread of theirs may still report a
// change while the process's static objects are being destroyed.
Registry& registry() {
    static Registry* r = new Registry;  // NOLINT(cppcoreguidelines-owning-memory): never destroyed
    return *r;
}
std::mutex& g_mutex = registry().mutex;
std::vector<ShellChange>& g_changes = registry().changes;
std::vector<std::function<void(const ShellChange&)>>& g_listeners = registry().listeners;
}  // namespace

void shell_change_notify(int32_t event, uint32_t flags, const std::u16string& path) {
    std::vector<std::function<void(const ShellChange&)>> listeners;
    {
        std::lock_guard lock(g_mutex);
        g_changes.push_back({event, flags, path});
        listeners = g_listeners;
    }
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
