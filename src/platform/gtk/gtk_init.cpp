/*
 * Opens the X11 display for GTK, works out where the autostart entry lives, and builds the
 * platform object from the two.
 */
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_internal.h"

#include <cstdlib>

namespace nimbrel {

Result<void> init_gtk_backend()
{
    // Set only after success, so a failed attempt can be tried again.
    static bool initialised = false;
    if (initialised)
        return {};
    // The tray, global hotkeys and window placement are X11 features; on a Wayland desktop GTK
    // runs through XWayland.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
        return Error::io("cannot open the X11 display");
    initialised = true;
    return {};
}

std::filesystem::path default_autostart_file()
{
    std::filesystem::path config_home;
    // A relative XDG_CONFIG_HOME is ignored and HOME is tried next; with HOME=/home/me the result
    // is /home/me/.config/autostart/nimbrel.desktop.
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config_home = xdg;
    else if (char const* home = std::getenv("HOME"); home && *home)
        config_home = std::filesystem::path(home) / ".config";
    else
        config_home = g_get_user_config_dir();
    return config_home / "autostart" / "nimbrel.desktop";
}

Result<std::unique_ptr<Platform>> create_gtk_platform(GtkPlatformOptions const& options)
{
    TRY(init_gtk_backend());
    auto file = options.autostart_file.empty() ? default_autostart_file() : options.autostart_file;
    return std::unique_ptr<Platform>(std::make_unique<gtk::GtkPlatform>(std::move(file)));
}

}
