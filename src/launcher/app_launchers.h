#pragma once

#include "db/records.h"
#include "util/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// The user's data directory for launchers: $XDG_DATA_HOME when it is absolute, else
// $HOME/.local/share; none without either.
std::optional<std::filesystem::path> launcher_data_home(
    std::optional<std::string> const& xdg_data_home, std::optional<std::string> const& home);

// The desktop's launchers of the installed apps, in the user's data directory: a desktop entry in
// "applications" and the app's icon in the hicolor theme, both named "nimbrel-<app id>". Files
// are replaced atomically; only names of that form are ever removed.
class AppLaunchers {
public:
    AppLaunchers(std::filesystem::path data_home, std::filesystem::path executable);

    std::filesystem::path entry_path(std::string const& app_id) const;
    // The icon as installed (at the theme size nearest below the stored icon's, 16 at least).
    std::filesystem::path icon_path(std::string const& app_id, int size) const;

    // Writes (or rewrites) the app's entry, and its icon when the stored one is a readable PNG.
    Result<void> install(AppRecord const&) const;
    // Removes the entry and every installed size of the icon; nothing there succeeds.
    Result<void> remove(std::string const& app_id) const;
    // Brings the launchers in line with the installed apps: entries and icons of apps no longer
    // installed go, every installed app gets its launcher. The first failure is returned after
    // the rest was tried.
    Result<void> sync(std::vector<AppRecord> const& installed) const;
    // The shell's own entry and icon, written when missing or different.
    Result<void> install_shell_entry() const;

private:
    std::filesystem::path m_data_home;
    std::filesystem::path m_executable;
};

}
