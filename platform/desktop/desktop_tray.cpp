// The desktop tray icon of desktop_tray.h over libayatana-appindicator and GTK 3. The libraries are loaded
// when a display is there to show the icon on: GTK and its dependencies take some 9 MiB at start-up, which a
// daemon without a desktop never needs. Only their headers are used at build time; the casts of GObject
// types are plain casts, so every call below goes through the table of loaded functions.
#include "platform/desktop/desktop_tray.h"

#include "platform/dynamic_library.h"

#define G_DISABLE_CAST_CHECKS
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdlib>
#include <memory>

namespace orvo::platform {

namespace {

// Shows a NotifyIcon's menu as a tray icon, with the GTK work done on one dedicated thread through
// a table of functions looked up at run time. The constructor starts that thread when a display is
// named; run() builds the menu and indicator, publishes its main loop in loop_ and reports the
// outcome through finish(), which also wakes wait_shown(). A chosen entry comes back through
// activated(), which hands its command id to the NotifyIcon. The destructor sets stop_, asks a
// published loop to quit and joins the thread, so the NotifyIcon must outlive this object.
constexpr const char* kCommandKey = "orvo-command";
constexpr const char* kIconName = "folder-remote";  // a network folder, in every freedesktop icon theme

// The functions of the tray libraries; loaded is false when they cannot be loaded.
struct TrayApi {
    // decltype takes only the type from the header and evaluates nothing, so these declarations
    // create no link-time dependency on the libraries.
    decltype(&gtk_init_check) init_check = nullptr;
    decltype(&gtk_menu_new) menu_new = nullptr;
    decltype(&gtk_separator_menu_item_new) separator_menu_item_new = nullptr;
    decltype(&gtk_check_menu_item_new_with_label) check_menu_item_new_with_label = nullptr;
    decltype(&gtk_check_menu_item_set_active) check_menu_item_set_active = nullptr;
    decltype(&gtk_menu_item_new_with_label) menu_item_new_with_label = nullptr;
    decltype(&gtk_menu_item_set_submenu) menu_item_set_submenu = nullptr;
    decltype(&gtk_menu_shell_append) menu_shell_append = nullptr;
    decltype(&gtk_widget_set_sensitive) widget_set_sensitive = nullptr;
    decltype(&gtk_widget_show_all) widget_show_all = nullptr;
    decltype(&gtk_widget_destroy) widget_destroy = nullptr;
    decltype(&gdk_display_get_default) display_get_default = nullptr;
    decltype(&gdk_display_flush) display_flush = nullptr;
    decltype(&g_object_set_data) object_set_data = nullptr;
    decltype(&g_object_get_data) object_get_data = nullptr;
    decltype(&g_object_ref_sink) object_ref_sink = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_signal_connect_data) signal_connect_data = nullptr;
    decltype(&g_main_loop_new) main_loop_new = nullptr;
    decltype(&g_main_loop_ref) main_loop_ref = nullptr;
    decltype(&g_main_loop_unref) main_loop_unref = nullptr;
    decltype(&g_main_loop_run) main_loop_run = nullptr;
    decltype(&g_main_loop_quit) main_loop_quit = nullptr;
    decltype(&g_main_context_iteration) main_context_iteration = nullptr;
    decltype(&g_idle_add_full) idle_add_full = nullptr;
    decltype(&app_indicator_new) indicator_new = nullptr;
    decltype(&app_indicator_set_title) indicator_set_title = nullptr;
    decltype(&app_indicator_set_menu) indicator_set_menu = nullptr;
    decltype(&app_indicator_set_status) indicator_set_status = nullptr;
    std::string error;  // why the libraries could not be loaded
    bool loaded = false;
};

// The static is initialised once, on the first call, and later calls from either thread get the
// same table. run() makes that first call, so a process without a display never gets here.
const TrayApi& tray_api() {
    static const TrayApi api = [] {
        TrayApi a;
        // The indicator library brings GTK, GDK and GLib with it; its handle finds their functions too.
        DynamicLibrary lib("libayatana-appindicator3.so.1");
        lib.bind(a.init_check, "gtk_init_check");
        lib.bind(a.menu_new, "gtk_menu_new");
        lib.bind(a.separator_menu_item_new, "gtk_separator_menu_item_new");
        lib.bind(a.check_menu_item_new_with_label, "gtk_check_menu_item_new_with_label");
        lib.bind(a.check_menu_item_set_active, "gtk_check_menu_item_set_active");
        lib.bind(a.menu_item_new_with_label, "gtk_menu_item_new_with_label");
        lib.bind(a.menu_item_set_submenu, "gtk_menu_item_set_submenu");
        lib.bind(a.menu_shell_append, "gtk_menu_shell_append");
        lib.bind(a.widget_set_sensitive, "gtk_widget_set_sensitive");
        lib.bind(a.widget_show_all, "gtk_widget_show_all");
        lib.bind(a.widget_destroy, "gtk_widget_destroy");
        lib.bind(a.display_get_default, "gdk_display_get_default");
        lib.bind(a.display_flush, "gdk_display_flush");
        lib.bind(a.object_set_data, "g_object_set_data");
        lib.bind(a.object_get_data, "g_object_get_data");
        lib.bind(a.object_ref_sink, "g_object_ref_sink");
        lib.bind(a.object_unref, "g_object_unref");
        lib.bind(a.signal_connect_data, "g_signal_connect_data");
        lib.bind(a.main_loop_new, "g_main_loop_new");
        lib.bind(a.main_loop_ref, "g_main_loop_ref");
        lib.bind(a.main_loop_unref, "g_main_loop_unref");
        lib.bind(a.main_loop_run, "g_main_loop_run");
        lib.bind(a.main_loop_quit, "g_main_loop_quit");
        lib.bind(a.main_context_iteration, "g_main_context_iteration");
        lib.bind(a.idle_add_full, "g_idle_add_full");
        lib.bind(a.indicator_new, "app_indicator_new");
        lib.bind(a.indicator_set_title, "app_indicator_set_title");
        lib.bind(a.indicator_set_menu, "app_indicator_set_menu");
        lib.bind(a.indicator_set_status, "app_indicator_set_status");
        a.loaded = lib.loaded();
        a.error = lib.error();
        return a;
    }();
    return api;
}

struct Unref {
    void operator()(gpointer object) const { tray_api().object_unref(object); }
};
// Destroying makes other holders let go of the widget and its children; the unref then gives back
// the reference run() took. The reference must go last, as it keeps the widget valid during the
// destroy call.
struct DestroyWidget {
    void operator()(GtkWidget* widget) const {
        tray_api().widget_destroy(widget);
        tray_api().object_unref(widget);
    }
};
struct UnrefLoop {
    void operator()(GMainLoop* loop) const { tray_api().main_loop_unref(loop); }
};

// An unset variable and an empty one both give "", so callers need only one test.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

// DISPLAY wins when both are set: ":0" with "wayland-0" gives ":0", and "wayland-0" is returned
// only when DISPLAY is unset or empty.
std::string DesktopTray::display() {
    const std::string x = env("DISPLAY");
    return x.empty() ? env("WAYLAND_DISPLAY") : x;
}

DesktopTray::DesktopTray(NotifyIcon& icon, std::function<void(const std::string&)> note)
    : icon_(icon), note_(std::move(note)) {
    // thread_ stays empty on this path, which the destructor allows for with joinable(), and
    // wait_shown() returns false at once.
    if (display().empty()) {
        finish(State::not_shown, "no display: the tray icon is not shown");
        return;
    }
    thread_ = std::thread([this] { run(); });
}

DesktopTray::~DesktopTray() {
    {
        // stop_ and loop_ are handled under the lock run() uses to publish its loop. Either run()
        // sees stop_ and never enters the loop, or loop_ is set here and the loop is told to quit.
        std::lock_guard lock(mutex_);
        stop_ = true;
        if (loop_) {
            const TrayApi& gtk = tray_api();
            auto* loop = static_cast<GMainLoop*>(loop_);
            // The quit is queued as an idle source because run() may have published the loop
            // without having entered it yet. A direct quit would then be lost, since
            // g_main_loop_run marks the loop as running on entry; a queued source waits until the
            // loop dispatches it.
            gtk.idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    tray_api().main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                gtk.main_loop_ref(loop),
                [](gpointer data) { tray_api().main_loop_unref(static_cast<GMainLoop*>(data)); });
        }
    }
    // Joined outside the lock: run() and finish() take mutex_ on their way out and would deadlock
    // against a join that held it.
    if (thread_.joinable()) thread_.join();
}

bool DesktopTray::wait_shown() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return state_ != State::starting; });
    return state_ == State::shown;
}

// The lock is released before the callback, so note_ may itself call wait_shown(). Waiters can
// wake before note_ has returned.
void DesktopTray::finish(State state, const std::string& note) {
    {
        std::lock_guard lock(mutex_);
        state_ = state;
    }
    changed_.notify_all();
    if (note_) note_(note);
}

void DesktopTray::activated(void* menu_item, void* self) {
    const int command = GPOINTER_TO_INT(tray_api().object_get_data(G_OBJECT(menu_item), kCommandKey));
    static_cast<DesktopTray*>(self)->icon_.choose(command);
}

void DesktopTray::run() {
    const std::string where = display();
    const TrayApi& gtk = tray_api();
    if (!gtk.loaded) {
        finish(State::not_shown,
               "the tray libraries cannot be loaded (" + gtk.error + "): the tray icon is not shown");
        return;
    }
    // Returns false when the display cannot be opened, where gtk_init would end the whole process.
    if (!gtk.init_check(nullptr, nullptr)) {
        finish(State::not_shown, "the display " + where + " cannot be opened: the tray icon is not shown");
        return;
    }
    // The menu, with the NotifyIcon's command ids: depth first from kFirstCommand, separators counted.
    int next_id = NotifyIcon::kFirstCommand;
    // A std::function lets the lambda call itself for submenus; next_id is captured by reference,
    // so numbering runs on through every level.
    std::function<GtkWidget*(const std::vector<TrayMenuItem>&)> build =
        [&](const std::vector<TrayMenuItem>& items) {
            GtkWidget* menu = gtk.menu_new();
            for (const auto& item : items) {
                // The id is taken before the kind of item is known. Open, "-", More with A and B,
                // then Quit get kFirstCommand plus 0, 1, 2, 3, 4 and 5, though the separator and
                // More can't be chosen.
                const int id = next_id++;
                GtkWidget* entry;
                if (item.text == "-") {
                    entry = gtk.separator_menu_item_new();
                } else if (item.checked) {
                    entry = gtk.check_menu_item_new_with_label(item.text.c_str());
                    // Setting the tick emits "activate" on the entry, so it must come before the
                    // handler is connected below; otherwise building the menu would choose the
                    // command.
                    gtk.check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), TRUE);
                } else {
                    entry = gtk.menu_item_new_with_label(item.text.c_str());
                }
                gtk.widget_set_sensitive(entry, !item.disabled);
                if (!item.submenu.empty()) {
                    gtk.menu_item_set_submenu(GTK_MENU_ITEM(entry), build(item.submenu));
                } else if (item.text != "-") {
                    gtk.object_set_data(G_OBJECT(entry), kCommandKey, GINT_TO_POINTER(id));
                    gtk.signal_connect_data(entry, "activate", G_CALLBACK(activated), this, nullptr,
                                            GConnectFlags{});
                }
                gtk.menu_shell_append(GTK_MENU_SHELL(menu), entry);
            }
            gtk.widget_show_all(menu);
            return menu;
        };
    // A new widget has a floating reference; sinking it makes it one that this pointer owns. The
    // menu is built only here, so later changes to the items don't reach the icon.
    std::unique_ptr<GtkWidget, DestroyWidget> menu(GTK_WIDGET(gtk.object_ref_sink(build(icon_.menu()))));
    std::unique_ptr<AppIndicator, Unref> indicator(
        gtk.indicator_new("orvo", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    gtk.indicator_set_title(indicator.get(), "Corvimount");
    gtk.indicator_set_menu(indicator.get(), GTK_MENU(menu.get()));
    gtk.indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);

    std::unique_ptr<GMainLoop, UnrefLoop> loop(gtk.main_loop_new(nullptr, FALSE));
    bool run_loop;
    {
        std::lock_guard lock(mutex_);
        run_loop = !stop_;
        if (run_loop) loop_ = loop.get();
    }
    // Called after the lock is released, as finish() takes mutex_ itself. It also runs when stop_
    // was already set, so wait_shown() is not left waiting.
    finish(State::shown, "the tray icon is shown on " + where);
    if (run_loop) gtk.main_loop_run(loop.get());
    {
        std::lock_guard lock(mutex_);
        // Cleared while the loop still exists, so the destructor can't queue a quit on a freed
        // one.
        loop_ = nullptr;
    }
    // The icon leaves the tray before the thread ends.
    gtk.indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator.reset();
    menu.reset();
    // Handles the events the teardown left pending; with FALSE the call doesn't block and the loop
    // ends once nothing is ready.
    while (gtk.main_context_iteration(nullptr, FALSE)) {
    }
    gtk.display_flush(gtk.display_get_default());
}

}  // namespace orvo::platform
