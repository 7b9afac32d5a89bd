#pragma once

// The shell as the benchmarks run it: start-up over a home folder of their own (configuration and
// Data Root below it) on the GTK backend, with no dialog (a start-up error goes to standard error).

#include "platform/gtk/gtk_backend.h"
#include "shell/shell.h"
#include "shell/startup.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

namespace nimbrel::bench {

struct SilentUi final : StartupUi {
    void show_info(std::string_view, std::string_view) override { }
    void show_error(std::string_view, std::string_view body) override { std::cerr << body << "\n"; }
    std::optional<std::filesystem::path> pick_folder(
        std::string_view, std::filesystem::path const&, std::string_view) override
    {
        return std::nullopt;
    }
};

// The platform first: the shell keeps a reference to it and goes before it.
struct GtkShell {
    std::unique_ptr<Platform> platform;
    std::unique_ptr<Shell> shell;
};

// Writes the configuration (Data Root `home`/data) and starts the shell up; none when start-up or
// the display fails. Whatever the benchmark puts into the store beforehand is there.
inline std::optional<GtkShell> start_gtk_shell(std::filesystem::path const& home)
{
    std::filesystem::create_directories(home / "data");
    ShellConfig config;
    config.data_root = home / "data";
    (void)save_config(home / "roaming" / "Nimbrel" / "config.json", config);
    SilentUi ui;
    std::ostringstream out;
    StartupIo io { out, std::cerr, ui, {}, true, true, [] { return std::int64_t(0); }, [](int) {} };
    io.env = { .appdata = (home / "roaming").string(),
        .userprofile = home.string(),
        .xdg_config_home = (home / "xdg").string(),
        .home = home.string(),
        .temp_dir = home };
    auto state = run_startup({}, io, build_info());
    auto platform = create_gtk_platform({ .autostart_file = home / "autostart.desktop" });
    if (!state || !platform) {
        std::cerr << "cannot start the shell\n";
        return std::nullopt;
    }
    GtkShell started;
    started.platform = std::move(*platform);
    ShellOptions options;
    options.executable = home / "nimbrel";
    started.shell = std::make_unique<Shell>(std::move(*state), *started.platform, std::move(options));
    return started;
}

}
