#pragma once

#include "util/error.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

class AuditLog;
struct ShellConfig;

// The value that starts the shell at log-on: the executable's path in double quotes, a blank and
// the autostart switch. On Linux it is the Exec line of an XDG autostart entry, so characters that
// the desktop-entry quoting treats specially are escaped inside the quotes.
std::string autostart_value(std::filesystem::path const& executable);

// The whole text of the XDG autostart entry whose Exec line is `value`.
std::string autostart_entry_text(std::string_view value);

// The Exec value of an entry text; none when the entry has no Exec line, an empty one, or is
// switched off for the desktop (Hidden=true, X-GNOME-Autostart-enabled=false).
std::optional<std::string> autostart_entry_value(std::string_view entry_text);

// Where the entry lives. The platform reads and writes it; the rules here only see its text.
class AutostartStore {
public:
    virtual ~AutostartStore() = default;
    virtual Result<std::optional<std::string>> read() = 0;
    virtual Result<void> write(std::string const& text) = 0;
    virtual Result<void> remove() = 0;
};

// Reads the entry's value; a read failure counts as no entry.
std::optional<std::string> read_autostart_value(AutostartStore&);
inline bool autostart_enabled(AutostartStore& store)
{
    return read_autostart_value(store).has_value();
}

// Brings the entry in step with `wanted`. When it is not, the error is the store's own (the
// system's text naming the entry) or says that the entry reads back otherwise.
Result<void> sync_autostart(AutostartStore&, std::filesystem::path const& executable, bool wanted);

// The start-up synchronisation: syncs to the configured wish (warnings go to `err`) and returns
// the entry's state afterwards.
bool startup_autostart_sync(
    AutostartStore&, Result<std::filesystem::path> const& executable, bool wanted, std::ostream& err);

// What a toggle needs besides the entry: where the configuration is saved and the audit log.
struct AutostartToggleContext {
    AutostartStore& store;
    Result<std::filesystem::path> executable;
    ShellConfig& config;
    std::filesystem::path config_file;
    AuditLog& audit;
};

struct AutostartToggleOutcome {
    // The entry's state after the attempt (the tray check mark and the config follow it).
    bool enabled { false };
    // Set when the state differs from the wish (with the reason), the executable could not be
    // located, or config.json could not be saved.
    std::optional<std::string> error;
};

// The tray menu's and the panel's toggle: syncs, re-reads the state, saves it into config.json,
// writes the `shell.autostart` audit record and reports an error text when the wish was not met or
// the configuration was not saved.
AutostartToggleOutcome toggle_autostart(AutostartToggleContext&, bool wanted);

}
