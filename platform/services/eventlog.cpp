// The event-log file and record (see eventlog.h).
#include "platform/services/eventlog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvo::platform {

namespace {

// Keeps each event in memory and, when a file is configured, appends it there as one text line.
// The file is chosen once: by set_event_log_file if that comes first, otherwise from the
// environment at the first successful report.
std::mutex g_eventlog_mutex;  // guards everything below
std::vector<EventRecord> g_events;
std::string g_file;
bool g_file_set = false;
bool g_registration_fails = false;

std::string narrow(const std::u16string& s) {
    std::string out;
    // Works per UTF-16 unit, so a character outside the basic plane becomes two question marks.
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

bool report_event(const EventRecord& record) {
    std::lock_guard lock(g_eventlog_mutex);
    // A failed registration leaves neither a record nor a line.
    if (g_registration_fails) return false;
    g_events.push_back(record);
    if (!g_file_set) {
        const char* env = std::getenv("ORVO_EVENTLOG_FILE");
        g_file = env ? env : "";
        g_file_set = true;
    }
    if (!g_file.empty()) {
        // The file is best effort: if it cannot be opened, the event stays in memory and the call
        // still succeeds.
        if (FILE* f = std::fopen(g_file.c_str(), "a")) {
            std::fprintf(f, "%s type=%u id=%u", narrow(record.source).c_str(), record.type, record.event_id);
            for (auto& s : record.strings) std::fprintf(f, " \"%s\"", narrow(s).c_str());
            std::fprintf(f, " data=");
            for (uint8_t b : record.data) std::fprintf(f, "%02x", b);
            std::fprintf(f, "\n");
            std::fclose(f);
        }
    }
    return true;
}

std::vector<EventRecord> recorded_events() {
    std::lock_guard lock(g_eventlog_mutex);
    return g_events;
}

void clear_recorded_events() {
    std::lock_guard lock(g_eventlog_mutex);
    g_events.clear();
}

void set_event_log_file(std::string path) {
    std::lock_guard lock(g_eventlog_mutex);
    g_file = std::move(path);
    // Set even for an empty path, which turns the file off and keeps the environment from being
    // consulted later.
    g_file_set = true;
}

void set_event_source_registration_fails(bool fails) {
    std::lock_guard lock(g_eventlog_mutex);
    g_registration_fails = fails;
}

}  // namespace orvo::platform
