// Message boxes (MessageBoxW) as a record: a process on Linux has no desktop to show them on, so each box is
// written to standard error and kept for tests to read. The answer is IDOK. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvo::platform {

constexpr uint32_t MB_ICONERROR = 0x10;
constexpr int IDOK = 1;

struct MessageBoxRecord {
    std::u16string text;
    std::u16string caption;
    uint32_t flags;
};

int message_box(const std::u16string& text, const std::u16string& caption, uint32_t flags);
std::vector<MessageBoxRecord> recorded_message_boxes();
void clear_recorded_message_boxes();

}  // namespace orvo::platform
