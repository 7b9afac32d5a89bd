#pragma once

#include "core/bridge.h"
#include "core/capability.h"
#include "manifest/discovery.h"
#include "panel/channel.h"
#include "platform/tray.h"
#include "platform/window.h"
#include "util/error.h"

#include <cstdint>
#include <functional>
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

// A request the panel's own document posted (parsed where it arrived: a malformed text or one from
// another document never becomes an event).
struct PanelMessage {
    PanelRequest request;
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

// A request an app page posted through the bridge, with the window it came from (as its web view
// was built) and the address of the posting document. The text is parsed before it becomes an
// event: a malformed one never does.
struct AppMessage {
    std::string app_id;
    std::string window_label;
    std::string sender_url;
    BridgeRequest request;
    // The message's length as counted in the app's queue; 0 when it was not queued.
    std::size_t queued_bytes { 0 };
};

// An app web view's navigation guard refused a top-level navigation.
struct NavigationBlocked {
    std::string app_id;
    std::string url;
};

// An app page started a download, which was refused.
struct PageDownloadDenied {
    std::string app_id;
    std::string url;
};

// An event of an app's main window.
struct AppWindowEvent {
    std::string app_id;
    WindowEvent event;
};

// The web process behind an app window ended (crashed or was killed).
struct AppWebProcessEnded {
    std::string app_id;
    std::string window_label;
};

// The outcome of an install's manifest discovery, from its worker: the preview or the message.
struct ManifestFetched {
    std::expected<InstallPreview, std::string> outcome;
};

// Work a feature's worker hands back to the main thread (network fetches and downloads).
struct MainThreadTask {
    std::function<void()> run;
};

// The end of an svc.install's dialogs: the confirmed program with its content digest, none when the
// user cancelled, or why the chosen file cannot be used.
struct ServiceInstallDecision {
    std::string app_id;
    std::string window_label;
    std::string request_id;
    Result<std::optional<std::pair<std::string, std::string>>> exe_and_digest { std::nullopt };
};

// A service start's outcome from its worker: the port, or the failure.
struct ServiceStartResult {
    CapabilityCall call;
    Result<std::uint16_t> port { std::uint16_t { 0 } };
};

// The outcome of an update check's discovery for an installed app.
struct UpdateFetched {
    std::string app_id;
    std::expected<InstallPreview, std::string> outcome;
};

using ShellEvent = std::variant<LoopStarted, TrayIconEvent, MenuCommand, PanelMessage, HotkeyPressed, PanelWindowEvent,
    CapabilityReply, AppMessage, NavigationBlocked, PageDownloadDenied, AppWindowEvent, AppWebProcessEnded,
    ManifestFetched, MainThreadTask, ServiceInstallDecision, ServiceStartResult, UpdateFetched>;

}
