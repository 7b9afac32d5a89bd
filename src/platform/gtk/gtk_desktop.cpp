#include "autostart/autostart_file.h"
#include "platform/gtk/gtk_internal.h"

#include <system_error>

namespace nimbrel::gtk {

namespace {

// Starts `program argument` without a shell and without waiting. The child does not inherit our
// descriptors beyond the standard ones (GLib closes them), so it cannot keep the instance lock.
Result<void> spawn(char const* program, std::string const& argument)
{
    gchar* argv[] = { const_cast<gchar*>(program), const_cast<gchar*>(argument.c_str()), nullptr };
    GError* error = nullptr;
    auto flags
        = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(flags | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
            nullptr, &pid, &error))
        return Error::io(take_error_text(error));
    // Reap the child when it ends, so no zombie stays behind.
    g_child_watch_add(
        pid, [](GPid child, gint, gpointer) noexcept { g_spawn_close_pid(child); }, nullptr);
    return {};
}

std::string file_uri(std::filesystem::path const& path)
{
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    return uri ? std::string(uri) : std::string();
}

struct ShowItemRequest {
    std::filesystem::path folder;
};

}

Result<void> GtkPlatform::open_url(std::string const& url)
{
    // An argument that starts with '-' would be read as an option by the handler.
    if (url.empty() || url.front() == '-')
        return Error::invalid("invalid address");
    return spawn("xdg-open", url);
}

Result<void> GtkPlatform::open_folder(std::filesystem::path const& folder)
{
    std::error_code ec;
    auto const absolute = std::filesystem::absolute(folder, ec);
    if (ec)
        return Error::io(ec.message());
    // A file URI, so that no path is ever taken for an option or an address.
    auto const uri = file_uri(absolute);
    if (uri.empty())
        return Error::invalid("invalid folder path");
    return spawn("xdg-open", uri);
}

Result<void> GtkPlatform::show_item(std::filesystem::path const& item)
{
    std::error_code ec;
    auto const absolute = std::filesystem::absolute(item, ec);
    if (ec)
        return Error::io(ec.message());
    auto const uri = file_uri(absolute);
    if (uri.empty())
        return Error::invalid("invalid path");
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return open_folder(absolute.parent_path());
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    auto* request = new ShowItemRequest { absolute.parent_path() };
    // Asynchronous, so a slow or absent file manager never holds the loop; without one the
    // folder opens instead.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<ShowItemRequest> pending(static_cast<ShowItemRequest*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply)
                return;
            guarded("show item", [&] {
                auto const folder_uri = file_uri(pending->folder);
                if (!folder_uri.empty())
                    (void)spawn("xdg-open", folder_uri);
            });
        },
        request);
    return {};
}

Result<std::optional<std::string>> GtkPlatform::read_autostart()
{
    return AutostartFile(m_autostart_file).read();
}

Result<void> GtkPlatform::write_autostart(std::string const& text)
{
    return AutostartFile(m_autostart_file).write(text);
}

Result<void> GtkPlatform::remove_autostart()
{
    return AutostartFile(m_autostart_file).remove();
}

}
