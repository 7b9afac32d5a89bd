#pragma once

#include "util/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

enum class Theme { auto_, dark, light };

std::string_view theme_name(Theme);
std::optional<Theme> theme_from_name(std::string_view);

struct PanelPref {
    static constexpr double default_width = 400;
    static constexpr double default_height = 580;

    double width { default_width };
    double height { default_height };
    Theme theme { Theme::auto_ };
};

// The content of config.json.
struct ShellConfig {
    std::optional<std::filesystem::path> data_root;
    PanelPref panel;
    bool autostart { false };
};

// Panel size normalisation: non-finite or non-positive values take the default, others are
// clamped to 320..960 (width) and 360..1200 (height).
double normalize_panel_width(double);
double normalize_panel_height(double);
void normalize_panel_size(PanelPref&);

// Where config.json and the lock file live, and the Data Root offered by default. Environment
// lookups go through `Environment` so tests can set them without touching the process.
struct Environment {
    std::optional<std::string> appdata;
    std::optional<std::string> userprofile;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
    std::filesystem::path temp_dir;
    // The per-user runtime directory: where the lock goes when the configuration directory
    // cannot be used.
    std::optional<std::string> xdg_runtime_dir;

    static Environment from_process();
};

std::filesystem::path config_directory(Environment const&);
std::filesystem::path config_file_path(Environment const&);
std::filesystem::path default_data_root(Environment const&);

// Never fails: a missing or damaged file gives the defaults. A file that is there but does not
// load is kept as `config.json.bad` (replacing an earlier copy) before anything can save over it;
// `note` then receives a line for standard error.
ShellConfig load_config(std::filesystem::path const& file, std::string* note = nullptr);
std::filesystem::path damaged_config_path(std::filesystem::path const& file);
// The canonical pretty text of config.json (no trailing newline).
Result<std::string> serialize_config(ShellConfig const&);
// Replaces config.json atomically (temporary file in the same directory, flushed, renamed), mode
// 0600, creating its directory (0700) when missing. Errors carry the path and the system's text.
Result<void> save_config(std::filesystem::path const& file, ShellConfig const&);

}
