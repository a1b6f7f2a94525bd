// The desktop tray icon of desktop_tray.h over libayatana-appindicator and GTK 3.
#include "platform/desktop_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <memory>

namespace orvo::platform {

namespace {

// Shows the menu of a NotifyIcon as a real tray icon from a thread of its own. The constructor
// starts run(), which opens the display, builds the GTK menu, reports the outcome through finish()
// and then stays in the main loop. A click comes back through activated() into NotifyIcon::choose,
// with the command id stored on the menu entry. The destructor posts a quit to the loop and joins
// the thread; mutex_ guards stop_, loop_ and state_, which the two sides share.
constexpr const char* kCommandKey = "orvo-command";
constexpr const char* kIconName = "folder-remote";  // a network folder, in every freedesktop icon theme

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Destroying takes the menu and its entries apart; the unref then gives back the reference that
// g_object_ref_sink took in run().
struct DestroyWidget {
    void operator()(GtkWidget* widget) const {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
};

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string DesktopTray::display() {
    const std::string x = env("DISPLAY");
    // An empty DISPLAY counts as unset, and a set one wins over WAYLAND_DISPLAY.
    return x.empty() ? env("WAYLAND_DISPLAY") : x;
}

DesktopTray::DesktopTray(NotifyIcon& icon, std::function<void(const std::string&)> note)
    : icon_(icon), note_(std::move(note)) {
    if (display().empty()) {
        finish(State::not_shown, "no display: the tray icon is not shown");
        return;
    }
    thread_ = std::thread([this] { run(); });
}

DesktopTray::~DesktopTray() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex together with the look at loop_: either run() has published its loop
        // and gets the quit below, or it sees stop_ later and never enters the loop.
        stop_ = true;
        if (loop_) {
            auto* loop = static_cast<GMainLoop*>(loop_);
            // The quit runs as a source inside the loop. Called directly, it could come before
            // g_main_loop_run has started and be lost. The source holds its own reference to the
            // loop until it is destroyed.
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                g_main_loop_ref(loop),
                [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
        }
    }
    if (thread_.joinable()) thread_.join();
}

bool DesktopTray::wait_shown() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::starting; });
    return state_ == State::shown;
}

void DesktopTray::finish(State state, const std::string& note) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    // The waiters are woken and the note is delivered without the mutex. The note runs on the
    // constructing thread when there is no display, otherwise on the tray thread.
    changed_.notify_all();
    if (note_) note_(note);
}

void DesktopTray::activated(void* menu_item, void* self) {
    const int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(menu_item), kCommandKey));
    // The item's callback therefore runs on the tray thread, and the menu does not react until it
    // returns.
    static_cast<DesktopTray*>(self)->icon_.choose(command);
}

void DesktopTray::run() {
    const std::string where = display();
    // Unlike gtk_init, this returns false instead of ending the process when the display cannot be
    // opened.
    if (!gtk_init_check(nullptr, nullptr)) {
        finish(State::not_shown, "the display " + where + " cannot be opened: the tray icon is not shown");
        return;
    }
    // The menu, with the NotifyIcon's command ids: depth first from kFirstCommand, separators counted.
    int next_id = NotifyIcon::kFirstCommand;
    // A std::function, so that the lambda can call itself for submenus. The id is taken before
    // that call, which gives the same order as the walk in choose().
    std::function<GtkWidget*(const std::vector<TrayMenuItem>&)> build =
        [&](const std::vector<TrayMenuItem>& items) {
            GtkWidget* menu = gtk_menu_new();
            for (const auto& item : items) {
                const int id = next_id++;
                GtkWidget* entry;
                if (item.text == "-") {
                    entry = gtk_separator_menu_item_new();
                } else if (item.checked) {
                    entry = gtk_check_menu_item_new_with_label(item.text.c_str());
                    // Done before the "activate" handler is connected, because setting the state
                    // emits that signal and would run the item's callback while the menu is being
                    // built.
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), TRUE);
                } else {
                    entry = gtk_menu_item_new_with_label(item.text.c_str());
                }
                gtk_widget_set_sensitive(entry, !item.disabled);
                // An entry that opens a submenu gets no handler, and neither does a separator;
                // both still use up an id.
                if (!item.submenu.empty()) {
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build(item.submenu));
                } else if (item.text != "-") {
                    g_object_set_data(G_OBJECT(entry), kCommandKey, GINT_TO_POINTER(id));
                    g_signal_connect(entry, "activate", G_CALLBACK(activated), this);
                }
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
            }
            gtk_widget_show_all(menu);
            return menu;
        };
    // New widgets carry a floating reference; sinking it makes this pointer an owner.
    std::unique_ptr<GtkWidget, DestroyWidget> menu(GTK_WIDGET(g_object_ref_sink(build(icon_.menu()))));
    std::unique_ptr<AppIndicator, Unref> indicator(
        app_indicator_new("orvo", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_title(indicator.get(), "Corvimount");
    app_indicator_set_menu(indicator.get(), GTK_MENU(menu.get()));
    app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);

    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                  g_main_loop_unref);
    bool run_loop;
    {
        // The loop is published only when no stop was asked for, in one step with the check of
        // stop_.
        std::lock_guard lock(mutex_);
        run_loop = !stop_;
        if (run_loop) loop_ = loop.get();
    }
    finish(State::shown, "the tray icon is shown on " + where);
    if (run_loop) g_main_loop_run(loop.get());
    {
        std::lock_guard lock(mutex_);
        loop_ = nullptr;
    }
    // The icon leaves the tray before the thread ends.
    app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator.reset();
    menu.reset();
    // Handles the events still pending after the removal, without blocking; the flush below then
    // sends what is buffered for the display.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    gdk_display_flush(gdk_display_get_default());
}

}  // namespace orvo::platform
