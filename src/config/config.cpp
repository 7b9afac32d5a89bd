/*
 * Turns config.json into a ShellConfig and back, and works out where that file and the default
 * Data Root live. Loading runs from load_config through read_config to read_panel; one rejected
 * field rejects the whole text, and load_config then keeps the damaged file aside and returns the
 * defaults. Saving builds the complete text in serialize_config before save_config touches the
 * disk. Panel sizes pass through loading and saving unchanged, so a caller that needs them in
 * range applies normalize_panel_size itself. The path functions depend solely on the Environment
 * they are given.
 */
#include "config/config.h"

#include "os/files.h"
#include "util/json.h"
#include "util/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nimbrel {

std::string_view theme_name(Theme theme)
{
    switch (theme) {
    case Theme::dark:
        return "dark";
    case Theme::light:
        return "light";
    // Breaks to the shared return, so a value outside the enumerators also ends as "auto" and the
    // function has a result on every path.
    case Theme::auto_:
        break;
    }
    return "auto";
}

// The match is exact and case-sensitive: "Dark" gives nullopt, which read_panel turns into a
// damaged file.
std::optional<Theme> theme_from_name(std::string_view name)
{
    if (name == "auto") {
        return Theme::auto_;
    }
    if (name == "dark") {
        return Theme::dark;
    }
    if (name == "light") {
        return Theme::light;
    }
    return std::nullopt;
}

namespace {

// The finite test has to come first, because std::clamp would hand a NaN straight back. With the
// width limits (fallback 400, 320..960), 0 and -5 give 400, 100 gives 320 and 2000 gives 960.
double normalize_dimension(double value, double fallback, double min, double max)
{
    if (!std::isfinite(value) || value <= 0) {
        return fallback;
    }
    return std::clamp(value, min, max);
}

// Keeps "unset" (nullopt) apart from "set but empty" (an empty string), which the path functions
// can then tell apart. The value is copied because a later change to the environment may
// invalidate getenv's pointer.
std::optional<std::string> env(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Reads `panel` leniently by field but strictly by type: a wrong type or theme is a damaged file.
std::optional<PanelPref> read_panel(Json const& object)
{
    if (!object.is_object()) {
        return std::nullopt;
    }
    // Starts from the defaults, so an absent field keeps its own: {"width": 500} gives 500 by 580
    // with the auto theme. Unknown keys are ignored.
    PanelPref panel;
    if (auto it = object.find("width"); it != object.end()) {
        if (!it->is_number()) {
            return std::nullopt;
        }
        // Integers and fractions are both accepted, and the range is not checked: a width of 5000
        // loads as 5000.
        panel.width = it->get<double>();
    }
    if (auto it = object.find("height"); it != object.end()) {
        if (!it->is_number()) {
            return std::nullopt;
        }
        panel.height = it->get<double>();
    }
    if (auto it = object.find("theme"); it != object.end()) {
        if (!it->is_string()) {
            return std::nullopt;
        }
        auto theme = theme_from_name(it->get_ref<std::string const&>());
        if (!theme) {
            return std::nullopt;
        }
        panel.theme = *theme;
    }
    return panel;
}

std::optional<ShellConfig> read_config(std::string_view text)
{
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    auto parsed = parse_json(text, DuplicateKeys::reject);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    Json const& root = *parsed;
    ShellConfig config;
    // A null reads as "not set", the form serialize_config writes when there is no Data Root. The
    // other two keys have no such form: a null `panel` or `autostart` fails its type check and
    // rejects the file.
    if (auto it = root.find("data_root"); it != root.end() && !it->is_null()) {
        if (!it->is_string()) {
            return std::nullopt;
        }
        auto const utf8 = it->get<std::string>();
        config.data_root = std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); // UTF-8 everywhere
    }
    if (auto it = root.find("panel"); it != root.end()) {
        auto panel = read_panel(*it);
        if (!panel) {
            return std::nullopt;
        }
        config.panel = *panel;
    }
    if (auto it = root.find("autostart"); it != root.end()) {
        if (!it->is_boolean()) {
            return std::nullopt;
        }
        config.autostart = it->get<bool>();
    }
    return config;
}

// Numbers are written in floating-point form (400.0), as the file has always been written.
std::string format_double(double value)
{
    // "400" becomes "400.0", while "412.5" and "1e+20" already show a floating-point form and stay
    // as they are. "null" is exempt because "null.0" would not be JSON.
    std::string text = Json(value).dump();
    if (text.find_first_of(".eE") == std::string::npos && text != "null") {
        text += ".0";
    }
    return text;
}

}

double normalize_panel_width(double value)
{
    return normalize_dimension(value, PanelPref::default_width, 320, 960);
}

double normalize_panel_height(double value)
{
    return normalize_dimension(value, PanelPref::default_height, 360, 1200);
}

void normalize_panel_size(PanelPref& panel)
{
    panel.width = normalize_panel_width(panel.width);
    panel.height = normalize_panel_height(panel.height);
}

Environment Environment::from_process()
{
    std::error_code ignored;
    // The error_code overload reports failure through an empty path instead of throwing, and /tmp
    // then takes its place.
    auto temp = std::filesystem::temp_directory_path(ignored);
    return {
        .appdata = env("APPDATA"),
        .userprofile = env("USERPROFILE"),
        .xdg_config_home = env("XDG_CONFIG_HOME"),
        .home = env("HOME"),
        .temp_dir = temp.empty() ? std::filesystem::path("/tmp") : temp,
        .xdg_runtime_dir = env("XDG_RUNTIME_DIR"),
    };
}

// The first usable variable wins, in the order APPDATA, USERPROFILE, XDG_CONFIG_HOME, HOME, then
// the temporary directory. With HOME=/home/u as the sole variable set, the result is
// /home/u/.config/Nimbrel.
std::filesystem::path config_directory(Environment const& env)
{
    if (env.appdata) {
        return std::filesystem::path(*env.appdata) / "Nimbrel";
    }
    if (env.userprofile) {
        return std::filesystem::path(*env.userprofile) / "AppData/Roaming" / "Nimbrel";
    }
    // An empty value counts as unset here; joined as it is, it would give a path relative to the
    // working directory.
    if (env.xdg_config_home && !env.xdg_config_home->empty()) {
        return std::filesystem::path(*env.xdg_config_home) / "Nimbrel";
    }
    if (env.home && !env.home->empty()) {
        return std::filesystem::path(*env.home) / ".config" / "Nimbrel";
    }
    return env.temp_dir / "Nimbrel";
}

std::filesystem::path config_file_path(Environment const& env)
{
    return config_directory(env) / "config.json";
}

// Looks at neither APPDATA nor XDG_CONFIG_HOME: the data folder goes directly into the user's
// home, not among configuration files.
std::filesystem::path default_data_root(Environment const& env)
{
    if (env.userprofile) {
        return std::filesystem::path(*env.userprofile) / "NimbrelData";
    }
    if (env.home && !env.home->empty()) {
        return std::filesystem::path(*env.home) / "NimbrelData";
    }
    return env.temp_dir / "NimbrelData";
}

std::filesystem::path damaged_config_path(std::filesystem::path const& file)
{
    auto path = file;
    // += extends the file name itself, giving config.json.bad; operator/ would name an entry below
    // the file instead.
    path += ".bad";
    return path;
}

ShellConfig load_config(std::filesystem::path const& file, std::string* note)
{
    // The next save replaces a file that does not load, and with it the Data Root path the user
    // may still need: one copy of the last such file stays beside it.
    auto keep_damaged = [&](std::optional<std::string> const& text) {
        // With the text in hand, a copy is written and the damaged file stays where it is. Without
        // it the file could not be read, so it is renamed instead, which needs no read access to
        // its content; the next load then finds nothing there and returns the defaults without a
        // note.
        auto const bad = damaged_config_path(file);
        Result<void> kept;
        if (text) {
            kept = os::write_file_atomically(bad, *text);
        } else {
            std::error_code ec;
            std::filesystem::rename(file, bad, ec);
            if (ec) {
                kept = Error::io(bad.string() + ": " + ec.message());
            }
        }
        if (note) {
            *note = kept ? file.string() + " 无法读取，已保留为 " + bad.string()
                         : file.string() + " 无法读取，保留副本失败: " + kept.error().message;
        }
        return ShellConfig {};
    };

    // Nothing there, or nothing a user could have written (a directory in the way): no copy.
    std::error_code ec;
    // status follows links, so a dangling link counts as a missing file.
    auto const status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return keep_damaged(std::nullopt);
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        return keep_damaged(std::nullopt);
    }
    auto text = buffer.str();
    if (auto config = read_config(text)) {
        return *config;
    }
    return keep_damaged(text);
}

Result<std::string> serialize_config(ShellConfig const& config)
{
    // Written as a bare null when no Data Root is set, which read_config accepts as unset.
    std::string data_root = "null";
    if (config.data_root) {
        // UTF-8 on every platform. The native form is bytes on POSIX (checked below) and UTF-16 on
        // Windows, whose conversion throws on a lone surrogate.
        auto not_unicode = [] { return Error::invalid("Data Root 路径不是有效的 Unicode 文本"); };
        std::u8string utf8;
        try {
            utf8 = config.data_root->u8string();
        } catch (std::filesystem::filesystem_error const&) {
            return not_unicode();
        }
        std::string text(reinterpret_cast<char const*>(utf8.data()), utf8.size());
        // POSIX path names may hold arbitrary bytes. Writing such a path would produce a file that
        // read_config refuses as a whole at the next start, losing the panel settings too, so the
        // save fails here instead.
        if (!is_valid_utf8(text)) {
            return not_unicode();
        }
        // Going through Json adds the quotes and escapes a path may need, such as a backslash
        // before a double quote. The other values are numbers, fixed names and booleans, so they
        // are joined in directly.
        data_root = to_compact(Json(text));
    }
    std::string out = "{\n";
    out += "  \"data_root\": " + data_root + ",\n";
    out += "  \"panel\": {\n";
    out += "    \"width\": " + format_double(config.panel.width) + ",\n";
    out += "    \"height\": " + format_double(config.panel.height) + ",\n";
    out += "    \"theme\": \"" + std::string(theme_name(config.panel.theme)) + "\"\n";
    out += "  },\n";
    out += std::string("  \"autostart\": ") + (config.autostart ? "true" : "false") + "\n";
    out += "}";
    return out;
}

Result<void> save_config(std::filesystem::path const& file, ShellConfig const& config)
{
    // Serialising comes first: a Data Root that cannot be written as text returns its error before
    // a directory is created or the old file replaced.
    auto text = TRY(serialize_config(config));
    TRY(os::create_private_directories(file.parent_path()));
    // A crash or a full disk during the write must never leave a truncated config.json behind
    // (the shell would forget its Data Root).
    return os::write_file_atomically(file, text);
}

}
