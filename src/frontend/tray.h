// The drive manager's tray icon: a menu with the title "Corvimount Server Edition" (not choosable), a
// separator, "Open" (opens the web UI in the browser) and "Quit" (removes the icon and ends the manager).
// Quit stops the web server first, so requests in flight are answered before the process ends. On a
// desktop the icon is also shown in the system tray (platform/desktop/desktop_tray.h); without a display only
// the notification-icon record exists.
#pragma once

#include <functional>
#include <memory>

#include "platform/desktop/desktop_tray.h"
#include "platform/desktop/tray.h"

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
    // The desktop's icon, once start() succeeded (null before).
    platform::DesktopTray* desktop() { return desktop_.get(); }

  private:
    std::vector<platform::TrayMenuItem> menu();
    void update();
    platform::NotifyIcon& icon_;
    TrayActions actions_;
    std::unique_ptr<platform::DesktopTray> desktop_;  // destroyed after the icon's removal
};

}  // namespace orvo
