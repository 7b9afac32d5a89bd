#pragma once

#include "platform/platform.h"
#include "platform/startup_ui.h"
#include "util/error.h"

#include <filesystem>
#include <memory>

namespace nimbrel {

// The Linux desktop backend: GTK 3 and WebKitGTK on X11 (through XWayland on a Wayland desktop).
// This header names no GTK type; the rest of the backend stays inside src/platform/gtk/.

// Opens the X11 display for GTK. Idempotent; every other function here calls it first. Fails
// when no display can be opened.
Result<void> init_gtk_backend();

struct GtkPlatformOptions {
    // The autostart entry file; empty means the XDG default
    // ($XDG_CONFIG_HOME, else ~/.config, + "/autostart/nimbrel.desktop").
    std::filesystem::path autostart_file;
};

Result<std::unique_ptr<Platform>> create_gtk_platform(GtkPlatformOptions const& options = {});

// Modal GTK message boxes and folder chooser for start-up, before the loop runs. Fails like
// init_gtk_backend.
Result<std::unique_ptr<StartupUi>> create_gtk_startup_ui();

// Ends the web process behind a web view of this backend as a crash would (for tests: the view's
// `on_process_terminated` hook runs). Nothing for any other view.
void end_web_process(WebView&);

// The XDG autostart entry path for the current environment.
std::filesystem::path default_autostart_file();

}
