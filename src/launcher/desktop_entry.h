#pragma once

#include "util/desktop_entry_text.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// A value of type string in a desktop entry: backslash, newline, tab and carriage return escaped,
// a leading blank as "\s" (readers strip it otherwise), other control characters dropped, so no
// value can end its line or start another key.
std::string desktop_entry_string(std::string_view value);

// The desktop's menu categories for an app's web-manifest categories (the menu's registered main
// categories and a few additional ones), each once, in the order first met; unknown ones are
// left out.
std::vector<std::string> desktop_categories(std::vector<std::string> const& manifest_categories);

// The categories an app's manifest declares (its "categories" member), none when the text does
// not parse or has none.
std::vector<std::string> manifest_categories(std::string_view manifest_text);

// An installed app's launcher.
struct AppLauncherEntry {
    std::string app_id;
    std::string name;
    std::filesystem::path executable;
    std::vector<std::string> categories;
};

// "nimbrel-" + app id: the desktop entry's file name (with ".desktop"), the icon's name in the
// icon theme, and the class of the app's windows, so the desktop ties window, launcher and icon.
std::string app_launcher_name(std::string_view app_id);

// The desktop entry of an installed app: it starts `executable --open APP_ID`, which opens the app
// in the running shell or starts one.
std::string app_desktop_entry_text(AppLauncherEntry const&);

// The shell's own desktop entry, installed for the user at start.
std::string shell_desktop_entry_text(std::filesystem::path const& executable);

}
