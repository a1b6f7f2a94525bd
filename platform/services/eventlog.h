// The Windows event log as a log file plus an in-memory record: each report (RegisterEventSourceW,
// ReportEventW, DeregisterEventSource in one call) appends one line to the log file when one is set
// ($ORVO_EVENTLOG_FILE, or set_event_log_file) and is kept for tests to read. A test can make the source
// registration fail, as it does on Windows for a user without the right. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr uint16_t EVENTLOG_ERROR_TYPE = 1, EVENTLOG_INFORMATION_TYPE = 4;

struct EventRecord {
    std::u16string source;
    uint16_t type = 0;
    uint16_t category = 0;
    uint32_t event_id = 0;
    std::vector<std::u16string> strings;
    std::vector<uint8_t> data;
};

// False (and nothing written) when the source cannot be registered.
bool report_event(const EventRecord& record);
std::vector<EventRecord> recorded_events();
void clear_recorded_events();
void set_event_log_file(std::string path);
void set_event_source_registration_fails(bool fails);

}  // namespace orvo::platform
