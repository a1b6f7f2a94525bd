// The set-aside record: one name a line, "\" and a line break written as "\\" and "\n".
#include "connections/set_aside_record.h"

#include <string_view>

#include "common/helpers.h"
#include "common/log.h"

namespace orvo {

namespace {

std::string escape_aside_line(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Reads left to right in one pass, so an escaped backslash before a plain n gives back a backslash
// and an n, not a line break.
std::string unescape_aside_line(std::string_view line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        // A backslash that ends the line has nothing to escape and is kept as it is.
        if (line[i] == '\\' && i + 1 < line.size()) {
            out += line[i + 1] == 'n' ? '\n' : line[i + 1];
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

}  // namespace

// The names returned are not counted here: the next write lists only held names, so the caller
// must hold those it still needs.
std::vector<std::string> SetAsideRecord::open(const std::string& file) {
    std::lock_guard lock(mutex_);
    file_ = file;
    std::vector<std::string> left;
    std::string text;
    if (file_.empty() || !read_file(file_, text)) return left;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line break still counts as a name.
        if (end == std::string::npos) end = text.size();
        if (end > start)
            left.push_back(unescape_aside_line(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    return left;
}

void SetAsideRecord::hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Only the first need changes the list: two holds of a name write the file once, and it takes
    // two releases to drop it.
    if (names_[name]++ > 0) return;
    write_locked();
}

void SetAsideRecord::release(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(name);
    // A name that was never held is ignored.
    if (it == names_.end() || --it->second > 0) return;
    names_.erase(it);
    write_locked();
}

std::vector<std::string> SetAsideRecord::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, count] : names_) out.push_back(name);
    return out;
}

// The caller holds mutex_. The whole file is replaced each time; a failed write is only logged,
// and the counts in memory stand.
void SetAsideRecord::write_locked() const {
    if (file_.empty()) return;
    std::string text;
    for (const auto& [name, count] : names_) text += escape_aside_line(name) + "\n";
    if (!write_file_atomic(file_, text))
        LOG_HTTP(ERROR) << "the set-aside file " << file_ << " cannot be written";
}

}  // namespace orvo
