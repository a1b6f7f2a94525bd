// The notification-area icon (tray) as a Linux stand-in: there is no tray here, so the icon is a record of
// its menu, and the user's side (a click that opens the menu, the choice of an item) is a call that tests
// and tools make. It records every item chosen, in order.
//
// Menu command ids count from 1000 in depth-first order, separators ("-") included. Choosing runs the
// item's callback on the caller's thread, without any lock of the icon held (a callback may update or
// remove the icon). remove() waits for callbacks running on other threads to return, so whoever removes the
// icon may then free what the callbacks use. Thread-safe: mutex_ guards everything.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvo::platform {

struct TrayMenuItem {
    std::string text;  // "-": a separator
    bool disabled = false;
    bool checked = false;
    std::function<void()> callback;
    std::vector<TrayMenuItem> submenu;
};

class NotifyIcon {
  public:
    static constexpr int kFirstCommand = 1000;

    // Shows the icon with its menu; false (nothing shown) when the icon cannot be created.
    bool add(std::vector<TrayMenuItem> menu);
    // Replaces the menu of a shown icon.
    void update(std::vector<TrayMenuItem> menu);
    // Hides the icon; once it returns no callback runs on another thread and none will start.
    void remove();
    bool shown() const;
    // The items of the shown icon's menu (empty while no icon is shown), for a desktop to draw.
    std::vector<TrayMenuItem> menu() const;

    // A click on the icon: the menu as (command id, text) pairs, empty while no icon is shown.
    std::vector<std::pair<int, std::string>> open_menu() const;
    // Chooses the item with the command id (0: clicked outside the menu). False when nothing ran: no icon,
    // no such item, a separator, a disabled item or an item without callback.
    bool choose(int command_id);
    // The texts of the items chosen so far.
    std::vector<std::string> chosen() const;

    // Test hook: makes the next add fail, as when the window cannot be created.
    void set_fail_create(bool fail);

  private:
    mutable std::mutex mutex_;                // guards all fields
    std::condition_variable idle_;            // signalled when a callback returns
    std::multiset<std::thread::id> running_;  // threads inside a callback
    bool shown_ = false;
    bool fail_create_ = false;
    std::vector<TrayMenuItem> menu_;
    std::vector<std::string> chosen_;
};

// The process's icon.
NotifyIcon& notify_icon();

}  // namespace orvo::platform
