// The drive manager's tray icon: a menu with the title "Corvimount Server Edition" (not choosable), a
// separator, "Open" (opens the web UI in the browser) and "Quit" (removes the icon and ends the manager).
// Quit stops the web server first, so requests in flight are answered before the process ends.
#pragma once

#include <functional>

#include "platform/tray.h"

namespace orvo {

struct TrayActions {
    std::function<void()> open;  // opens the web UI
    std::function<void()> quit;  // stops the web server; the manager then returns from its entry
};

class TrayIcon {
  public:
    TrayIcon(platform::NotifyIcon& icon, TrayActions actions);
    ~TrayIcon();  // removes the icon
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Shows the icon; when it cannot be created prints "failed to create tray" and returns false (the web
    // UI runs without an icon).
    bool start();

  private:
    std::vector<platform::TrayMenuItem> menu();
    void update();
    platform::NotifyIcon& icon_;
    TrayActions actions_;
};

}  // namespace orvo
