/*
 * Turns the wish to start at log-on into an XDG autostart entry and reads the entry back to learn
 * what really holds. The executable's path becomes an Exec value, the value becomes the entry's
 * text, and the parser takes the value out again, so both directions must agree on the escaping.
 * Syncing compares the two values, changes the store only on a difference and then reads it once
 * more. Start-up and the toggle both report that re-read state rather than the wish.
 */
#include "autostart/autostart.h"

#include "audit/audit_log.h"
#include "config/config.h"
#include "util/desktop_entry_text.h"

#include <ostream>
#include <vector>

namespace nimbrel {

namespace {

// The carriage return goes only at the end, so lines ending in CR LF parse like plain ones.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

}

std::string autostart_value(std::filesystem::path const& executable)
{
    return desktop_exec_argument(executable.string()) + " --autostart";
}

// The value is already quoted as an Exec argument; the string escape here is a second layer, and
// `autostart_entry_value` undoes only this one, so its result compares equal to `autostart_value`.
std::string autostart_entry_text(std::string_view value)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Nimbrel\n"
           "Comment=远程 PWA 应用壳\n"
           "Exec="
        + desktop_string_escape(value)
        + "\n"
          "Icon=nimbrel\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n"
          "Hidden=false\n";
}

std::optional<std::string> autostart_entry_value(std::string_view entry_text)
{
    std::optional<std::string> exec;
    bool in_main_group = false;
    bool switched_off = false;
    std::size_t pos = 0;
    while (pos <= entry_text.size()) {
        std::size_t const end = entry_text.find('\n', pos);
        std::string_view const line
            = trim(entry_text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // One past the size ends the loop after a last line without a newline: "a\nb" (size 3)
        // goes 0, 2, 4.
        pos = end == std::string_view::npos ? entry_text.size() + 1 : end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Keys of other groups, such as desktop actions with their own Exec, must not count.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) {
            continue;
        }
        std::size_t const eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view const key = trim(line.substr(0, eq));
        std::string const value = desktop_string_unescape(trim(line.substr(eq + 1)));
        if (key == "Exec") {
            exec = value;
        } else if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            switched_off = true;
        }
    }
    // Decided after the whole text, since a switch-off may stand before or after Exec.
    if (switched_off || !exec || exec->empty()) {
        return std::nullopt;
    }
    return exec;
}

std::optional<std::string> read_autostart_value(AutostartStore& store)
{
    auto text = store.read();
    if (!text || !*text) {
        return std::nullopt;
    }
    return autostart_entry_value(**text);
}

Result<void> sync_autostart(AutostartStore& store, std::filesystem::path const& executable, bool wanted)
{
    if (wanted) {
        std::string const expected = autostart_value(executable);
        // A missing, switched-off or differing entry (say, the executable moved) is rewritten; a
        // matching one is left untouched.
        if (read_autostart_value(store) != expected) {
            TRY(store.write(autostart_entry_text(expected)));
        }
    } else if (autostart_enabled(store)) {
        TRY(store.remove());
    }
    if (autostart_enabled(store) != wanted) {
        // The store reported success but reads back otherwise (a desktop that rewrites the entry).
        return Error::io(wanted ? "自启项写入后仍未生效" : "自启项删除后仍然有效");
    }
    return {};
}

bool startup_autostart_sync(
    AutostartStore& store, Result<std::filesystem::path> const& executable, bool wanted, std::ostream& err)
{
    if (!executable) {
        err << "无法定位自身路径，跳过自启同步: " << executable.error().chain_text() << "\n";
    } else if (auto synced = sync_autostart(store, *executable, wanted); !synced) {
        err << "开机自启同步失败（期望 = " << (wanted ? "true" : "false") << "）：" << synced.error().chain_text()
            << "\n";
    }
    return autostart_enabled(store);
}

// Without the executable's path nothing is changed, saved or audited. Otherwise the re-read state
// is saved and audited even when the sync failed, and a sync error takes precedence over a save
// error.
AutostartToggleOutcome toggle_autostart(AutostartToggleContext& context, bool wanted)
{
    if (!context.executable) {
        return { autostart_enabled(context.store), "无法定位自身路径：" + context.executable.error().chain_text() };
    }
    auto const synced = sync_autostart(context.store, *context.executable, wanted);
    bool const enabled = autostart_enabled(context.store);
    context.config.autostart = enabled;
    auto const saved = save_config(context.config_file, context.config);
    context.audit.write("shell.autostart", std::nullopt, Json { { "enabled", enabled }, { "wanted", wanted } });
    if (!synced) {
        // The system's own text, which names the entry.
        return { enabled, (wanted ? "写入开机自启项失败：" : "删除开机自启项失败：") + synced.error().chain_text() };
    }
    if (!saved) {
        return { enabled, "保存配置失败: " + saved.error().chain_text() };
    }
    return { enabled, std::nullopt };
}

}
