// The drive manager's tray menu over the notification-icon stand-in (platform/desktop/tray.h).
#include "frontend/tray.h"

#include <cstdio>

#include "common/log.h"

namespace orvo {

// The icon is kept by reference and used again in the destructor, so it must outlive this object.
TrayIcon::TrayIcon(platform::NotifyIcon& icon, TrayActions actions)
    : icon_(icon), actions_(std::move(actions)) {}

TrayIcon::~TrayIcon() { icon_.remove(); }

// The callbacks capture this, so the menu must not be used after the object is gone.
std::vector<platform::TrayMenuItem> TrayIcon::menu() {
    std::vector<platform::TrayMenuItem> items(4);
    items[0].text = "Corvimount Server Edition";
    items[0].disabled = true;
    items[1].text = "-";
    items[2].text = "Open";
    items[2].callback = [this] {
        if (actions_.open) actions_.open();
        update();
    };
    items[3].text = "Quit";
    items[3].callback = [this] {
        std::puts("quit cb");
        std::fflush(stdout);
        // The icon goes before the quit action runs, so it is gone even if that action never
        // returns.
        icon_.remove();
        if (actions_.quit) actions_.quit();
    };
    return items;
}

void TrayIcon::update() { icon_.update(menu()); }

bool TrayIcon::start() {
    if (!icon_.add(menu())) {
        std::puts("failed to create tray");
        std::fflush(stdout);
        return false;
    }
    // Created only once the icon was added; a failed start leaves desktop_ unset.
    desktop_ = std::make_unique<platform::DesktopTray>(
        icon_, [](const std::string& note) { LOG_INFO_(INFO) << note; });
    return true;
}

}  // namespace orvo
