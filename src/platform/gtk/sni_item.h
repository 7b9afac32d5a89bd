#pragma once

// Shared inside the GTK backend only.

#include "platform/gtk/dbus_menu.h"
#include "platform/tray.h"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

namespace nimbrel::gtk {

// The tray icon as an org.kde.StatusNotifierItem on the session bus, with its menu as a D-Bus
// menu: what KDE Plasma, GNOME's AppIndicator extension, XFCE, LXQt and Cinnamon show. It owns a
// bus name of its own and registers it with the StatusNotifierWatcher when asked.
class SniItem {
public:
    // How the host clicked the item: `Activate`, `SecondaryActivate` or `ContextMenu`, with the
    // point it gave (0,0 when it gave none).
    enum class Click { primary, secondary, context };
    struct Handlers {
        std::function<void(Click, Point)> clicked;
        std::function<void(std::string const& item_id)> chosen;
    };

    static Result<std::unique_ptr<SniItem>> create(GDBusConnection*, std::string const& title, Handlers);
    ~SniItem();
    SniItem(SniItem const&) = delete;
    SniItem& operator=(SniItem const&) = delete;

    std::string const& bus_name() const { return m_bus_name; }

    void set_image(RgbaImage const&);
    void set_tooltip(std::string const&);
    DbusMenu& menu() { return m_menu; }

    // Asks the watcher now on the bus to show the item; `done` hears whether it accepted.
    void register_with_watcher(std::function<void(bool)> done);

private:
    SniItem(GDBusConnection*, std::string title, Handlers);

    static void on_method(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* method, GVariant* parameters, GDBusMethodInvocation*, gpointer self) noexcept;
    static GVariant* on_property(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* property, GError**, gpointer self) noexcept;
    static void on_registered(GObject* source, GAsyncResult*, gpointer data) noexcept;

    GVariant* property(std::string_view name) const;
    GVariant* pixmaps() const;
    void emit(char const* signal);

    GDBusConnection* m_connection;
    std::string m_title;
    std::string m_tooltip;
    RgbaImage m_image;
    Handlers m_handlers;
    DbusMenu m_menu;
    std::string m_bus_name;
    unsigned m_registration { 0 };
    // Whether this object still waits for a watcher's answer (cleared when it goes first).
    std::shared_ptr<bool> m_alive { std::make_shared<bool>(true) };
};

}
