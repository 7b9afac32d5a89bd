#pragma once

#include "platform/tray.h"
#include "platform/window.h"
#include "util/error.h"

#include <cstdint>
#include <string>
#include <variant>

namespace nimbrel {

// The loop's own events. Each carries only owned data, never a reference into the shell state, so
// any thread may post one. Later features add their alternatives here.

// Posted once when the loop starts, so that the first-event initialisation runs even when the user
// never touches the tray.
struct LoopStarted { };

// A click or other pointer event on the tray icon.
struct TrayIconEvent {
    TrayEvent event;
};

// A tray menu item was chosen.
struct MenuCommand {
    std::string item_id;
};

// A text the panel page posted.
struct PanelMessage {
    std::string text;
};

// A registered global hotkey was pressed.
struct HotkeyPressed {
    std::int32_t id { 0 };
};

// An event of the panel window.
struct PanelWindowEvent {
    WindowEvent event;
};

// The late reply of a capability that answered `AnswersLater`: delivered to the calling window when
// it still exists, dropped otherwise.
struct CapabilityReply {
    std::string app_id;
    std::string window_label;
    std::string request_id;
    Result<Json> result { Json::object() };
};

using ShellEvent = std::variant<LoopStarted, TrayIconEvent, MenuCommand, PanelMessage, HotkeyPressed, PanelWindowEvent,
    CapabilityReply>;

}
