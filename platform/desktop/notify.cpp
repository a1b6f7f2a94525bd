// The recorded drive-change announcements (see notify.h).
#include "platform/desktop/notify.h"

#include <mutex>

namespace orvo::platform {

namespace {
// Appends announcements to one process-wide list in the order their callers get the mutex; a
// reader receives a copy, which later broadcasts or a clear leave as it is.
std::mutex g_notify_mutex;  // guards g_record
std::vector<DeviceBroadcast> g_record;
}  // namespace

void broadcast_device_change(const DeviceBroadcast& b) {
    std::lock_guard lock(g_notify_mutex);
    g_record.push_back(b);
}

std::vector<DeviceBroadcast> recorded_broadcasts() {
    std::lock_guard lock(g_notify_mutex);
    return g_record;
}

void clear_recorded_broadcasts() {
    std::lock_guard lock(g_notify_mutex);
    g_record.clear();
}

}  // namespace orvo::platform
