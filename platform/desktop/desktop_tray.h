// The tray icon on a Linux desktop: the menu of a NotifyIcon (tray.h) shown through libayatana-appindicator,
// as a StatusNotifierItem where the session bus has a StatusNotifier host, else as an XEmbed icon in the
// display's system tray. A left or right click on the icon opens the menu; an item chosen there is chosen on
// the NotifyIcon by its command id, so what can be chosen, the callbacks and the record of choices are the
// NotifyIcon's. Disabled items are greyed out, separators drawn as such.
//
// GTK runs on a thread of the tray's own, which owns every GTK object. With no display (neither DISPLAY nor
// WAYLAND_DISPLAY set) no thread starts and GTK is never loaded; when GTK cannot be loaded or cannot open
// the display the thread ends at once. Either way nothing is shown and the rest of the program runs as
// before. The note callback hears whether the icon is shown ("shown on <display>" or why not), on the tray's
// thread or, with no display, in the constructor.
//
// Lifecycle: the constructor starts the thread with the menu the NotifyIcon has then; the destructor
// removes the icon and joins the thread (it must not run on the tray's thread, that is, not from a menu
// callback). Thread-safe: mutex_ guards the state and the loop handle.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop/tray.h"

namespace orvo::platform {

class DesktopTray {
  public:
    DesktopTray(NotifyIcon& icon, std::function<void(const std::string&)> note);
    ~DesktopTray();
    DesktopTray(const DesktopTray&) = delete;
    DesktopTray& operator=(const DesktopTray&) = delete;

    // Waits until the icon is up or known not to be; true when it is shown.
    bool wait_shown();

    // The display the tray would use ("" when there is none).
    static std::string display();

  private:
    enum class State { starting, shown, not_shown };
    void run();
    void finish(State state, const std::string& note);
    static void activated(void* menu_item, void* self);

    NotifyIcon& icon_;
    std::function<void(const std::string&)> note_;
    std::mutex mutex_;                 // guards state_, stop_ and loop_
    std::condition_variable changed_;  // signalled when state_ leaves starting
    State state_ = State::starting;
    bool stop_ = false;
    void* loop_ = nullptr;  // the tray thread's GMainLoop while it runs
    std::thread thread_;
};

}  // namespace orvo::platform
