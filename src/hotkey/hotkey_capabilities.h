#pragma once

#include "audit/audit_log.h"
#include "core/capability.h"
#include "db/store.h"
#include "hotkey/hotkey_registry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::int64_t max_bindings_per_app = 8;

// What the hotkey capabilities work with; all of it belongs to the main thread.
struct HotkeyContext {
    Store& store;
    AuditLog& audit;
    HotkeyRegistry& registry;
    // Whether the app's main window is open (bindings are live only then).
    std::function<bool(std::string_view app_id)> main_window_open;
    // A fresh binding id (the identifier generator).
    std::function<std::string()> new_id;
    // Delivers the "hotkey" event with `payload` to the app's main window and overlays.
    std::function<void(std::string const& app_id, Json const& payload)> deliver;
};

// The capabilities, with the app from the bridge frame.
CapabilityOutcome hotkey_bind(HotkeyContext&, CapabilityCall const&);
CapabilityOutcome hotkey_unbind(HotkeyContext&, CapabilityCall const&);
CapabilityOutcome hotkey_list(HotkeyContext&, CapabilityCall const&);

// The binding views of an app (also the panel's hotkey list).
Result<Json> hotkey_views(HotkeyContext&, std::string_view app_id);

// The app's main window opened: registers its enabled bindings in order; each failure is audited
// "hotkey.deny" and does not stop the others. A store error skips registration.
void register_app_hotkeys(HotkeyContext&, std::string_view app_id);
// The app's main window closed (or `hotkey.global` was revoked): the stored bindings stay.
void unregister_app_hotkeys(HotkeyContext&, std::string_view app_id);

// A registered app hotkey was pressed (never id 1): delivers the event and audits "hotkey.fire".
// An unknown id is ignored.
void app_hotkey_pressed(HotkeyContext&, std::int32_t id);

}
