// The recorded message boxes (see message_box.h).
#include "platform/desktop/message_box.h"

#include <cstdio>
#include <mutex>

namespace orvo::platform {

namespace {

// Prints every box to standard error and then appends it to one process-wide list; readers get a
// copy, so a later box or a clear does not change what they hold.
std::mutex g_message_box_mutex;  // guards g_boxes
std::vector<MessageBoxRecord> g_boxes;

std::string narrow(const std::u16string& s) {
    std::string out;
    // Each code unit from 0x80 up becomes one '?', so a surrogate pair prints as two.
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

}  // namespace

int message_box(const std::u16string& text, const std::u16string& caption, uint32_t flags) {
    std::fprintf(stderr, "[%s] %s\n", narrow(caption).c_str(), narrow(text).c_str());
    std::lock_guard lock(g_message_box_mutex);
    g_boxes.push_back({text, caption, flags});
    return IDOK;
}

std::vector<MessageBoxRecord> recorded_message_boxes() {
    std::lock_guard lock(g_message_box_mutex);
    return g_boxes;
}

void clear_recorded_message_boxes() {
    std::lock_guard lock(g_message_box_mutex);
    g_boxes.clear();
}

}  // namespace orvo::platform
