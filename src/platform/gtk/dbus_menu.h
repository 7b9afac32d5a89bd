#pragma once

// Shared inside the GTK backend only.

#include "platform/tray.h"

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace nimbrel::gtk {

// The tray menu as a com.canonical.dbusmenu object: StatusNotifierItem hosts draw the menu
// themselves from it and send back the item the user clicked. Item ids on the bus are the
// position in the menu plus one (0 is the root).
class DbusMenu {
public:
    // Exports the menu at `path` on `connection`; a click on an item reaches `chosen` with the
    // item's own id.
    DbusMenu(GDBusConnection* connection, std::string path, std::function<void(std::string const&)> chosen);
    ~DbusMenu();
    DbusMenu(DbusMenu const&) = delete;
    DbusMenu& operator=(DbusMenu const&) = delete;

    Result<void> export_object();
    std::string const& path() const { return m_path; }

    void set_items(std::vector<MenuItem> items);
    void set_checked(std::string const& id, bool checked);

private:
    static void on_method(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* method, GVariant* parameters, GDBusMethodInvocation*, gpointer self) noexcept;
    static GVariant* on_property(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* property, GError**, gpointer self) noexcept;

    void answer(char const* method, GVariant* parameters, GDBusMethodInvocation*);
    GVariant* layout(std::int32_t parent, std::int32_t depth, std::vector<std::string> const& names) const;
    GVariant* properties(std::int32_t id, std::vector<std::string> const& names) const;
    bool known(std::int32_t id) const { return id >= 0 && static_cast<std::size_t>(id) <= m_items.size(); }
    // Whether a click on `id` was taken (false for the root, a separator or a disabled item).
    bool click(std::int32_t id);
    void emit(char const* signal, GVariant* parameters);

    GDBusConnection* m_connection;
    std::string m_path;
    std::function<void(std::string const&)> m_chosen;
    std::vector<MenuItem> m_items;
    std::uint32_t m_revision { 1 };
    unsigned m_registration { 0 };
};

}
