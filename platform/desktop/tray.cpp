// The notification-area icon stand-in of tray.h: menu records, command ids, and the record of choices.
#include "platform/desktop/tray.h"

namespace orvo::platform {

namespace {

// Depth-first walk with the command ids; f returns true to stop.
template <class Items, class F>
bool walk(Items& items, int& id, F&& f) {
    for (auto& item : items) {
        // The item takes its number before its submenu is walked: an item numbered 1000 with two
        // children gives them 1001 and 1002, and its next sibling gets 1003.
        if (f(item, id++)) return true;
        if (walk(item.submenu, id, f)) return true;
    }
    return false;
}

}  // namespace

bool NotifyIcon::add(std::vector<TrayMenuItem> menu) {
    std::lock_guard lock(mutex_);
    // The flag is used up by the add it fails, so the following add works again.
    if (fail_create_) {
        fail_create_ = false;
        return false;
    }
    menu_ = std::move(menu);
    shown_ = true;
    return true;
}

void NotifyIcon::update(std::vector<TrayMenuItem> menu) {
    std::lock_guard lock(mutex_);
    if (shown_) menu_ = std::move(menu);
}

void NotifyIcon::remove() {
    // Hiding the icon under the mutex stops new callbacks, since choose() checks shown_ under the
    // same mutex.
    std::unique_lock lock(mutex_);
    shown_ = false;
    menu_.clear();
    const auto self = std::this_thread::get_id();
    // A callback may remove the icon itself, so the caller's own entries do not count. With two
    // entries of this thread and one of another, 3 differs from 2 and the wait goes on; waiting
    // for an empty set would block such a callback forever.
    idle_.wait(lock, [&] { return running_.size() == running_.count(self); });
}

bool NotifyIcon::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::vector<TrayMenuItem> NotifyIcon::menu() const {
    std::lock_guard lock(mutex_);
    return shown_ ? menu_ : std::vector<TrayMenuItem>{};
}

std::vector<std::pair<int, std::string>> NotifyIcon::open_menu() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<int, std::string>> out;
    if (!shown_) return out;
    int id = kFirstCommand;
    walk(menu_, id, [&](const TrayMenuItem& item, int item_id) {
        out.emplace_back(item_id, item.text);
        return false;
    });
    return out;
}

bool NotifyIcon::choose(int command_id) {
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex_);
        if (!shown_ || command_id < kFirstCommand) return false;
        int id = kFirstCommand;
        walk(menu_, id, [&](const TrayMenuItem& item, int item_id) {
            if (item_id != command_id) return false;
            if (item.text != "-" && !item.disabled && item.callback) {
                // Copied out, because the menu may be replaced or cleared while the callback runs.
                callback = item.callback;
                chosen_.push_back(item.text);
            }
            return true;
        });
        if (!callback) return false;
        // Entered under the same lock that saw shown_, so remove() either finds this thread here
        // or has already made choose() return false.
        running_.insert(std::this_thread::get_id());
    }
    // Leaves the running set however the callback ends.
    struct Done {
        NotifyIcon& icon;
        ~Done() {
            {
                std::lock_guard lock(icon.mutex_);
                // Erasing by iterator takes out one entry. Erasing by value would also drop the
                // entries of outer choose() calls that are still running on this thread.
                icon.running_.erase(icon.running_.find(std::this_thread::get_id()));
            }
            icon.idle_.notify_all();
        }
    } done{*this};
    callback();
    return true;
}

std::vector<std::string> NotifyIcon::chosen() const {
    std::lock_guard lock(mutex_);
    return chosen_;
}

void NotifyIcon::set_fail_create(bool fail) {
    std::lock_guard lock(mutex_);
    fail_create_ = fail;
}

NotifyIcon& notify_icon() {
    static NotifyIcon icon;
    return icon;
}

}  // namespace orvo::platform
