#pragma once

#include "audit/audit_log.h"
#include "core/capability.h"
#include "db/store.h"
#include "overlay/overlay_rules.h"
#include "platform/platform.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// What overlays need of the app runtime (app windows and the bridge).
class OverlayHost {
public:
    virtual ~OverlayHost() = default;
    // Whether the app's main window is open; its visibility when it is.
    virtual std::optional<bool> main_window_visible(std::string_view app_id) = 0;
    // The web view of a window of the app: its profile, the bridge script with `token` and
    // `label`, the message handler for that label, the navigation and download guards.
    virtual Result<WebViewOptions> window_view_options(
        std::string const& app_id, std::string const& label, std::string const& token, bool frameless)
        = 0;
    // The bridge session of an overlay window.
    virtual void add_session(std::string const& token, std::string const& app_id, std::string const& label,
        std::string const& origin, WindowId window)
        = 0;
    virtual void remove_session(std::string const& token) = 0;
    // Asks the panel page to refresh.
    virtual void refresh_panel() = 0;
    // A failure nobody sees at once (a setting that was not saved): one line of the shell's log.
    virtual void log(std::string const& line) = 0;
};

// One open overlay as others see it.
struct OverlayView {
    std::string app_id;
    std::string name;
    bool visible { true };
    bool click_through { false };
    bool topmost { true };
    // Whether clear pixels truly show what lies below (false without a compositing desktop).
    bool transparent { false };
};

// The open overlays of every app (main thread). Overlay windows are override-redirect on X11, so
// click-through passes every click to the window below; the escape key flips click-through on all.
class OverlayManager {
public:
    OverlayManager(Platform&, Store&, AuditLog&, OverlayHost&, std::function<std::string()> new_token);
    ~OverlayManager();
    OverlayManager(OverlayManager const&) = delete;
    OverlayManager& operator=(OverlayManager const&) = delete;

    // The capabilities, with the app and the calling window from the bridge frame.
    CapabilityOutcome create(CapabilityCall const&);
    CapabilityOutcome set(CapabilityCall const&);
    CapabilityOutcome close(CapabilityCall const&);
    CapabilityOutcome list(CapabilityCall const&);

    // Closes one overlay ("app-close", "user", "main-closed", "perm-revoked", "panel"); false when
    // it is not open.
    bool close_overlay(std::string_view app_id, std::string_view name, std::string_view reason);
    // Closes every overlay of the app.
    void close_all(std::string_view app_id, std::string_view reason);
    // The escape key: flips click-through on every open overlay (a failure keeps its state);
    // nothing is stored or audited.
    void toggle_click_through();

    // The panel's control of one overlay: "close", "toggle_click_through", "toggle_topmost".
    Result<Json> control(std::string_view app_id, std::string_view name, std::string_view action);

    std::vector<OverlayView> overlays(std::string_view app_id) const;
    // The window list entry of an open overlay ({window_id, name, visible, click_through, topmost,
    // transparent}); null when it is not open.
    Json describe(std::string_view app_id, std::string_view name) const;
    std::vector<OverlayView> all_overlays() const;
    // A visible overlay of the app to focus when the app is opened again; none when there is none.
    Window* visible_overlay(std::string_view app_id) const;
    Window* window(std::string_view app_id, std::string_view name) const;

private:
    struct Overlay;

    Result<Json> do_create(CapabilityCall const&);
    Result<Json> do_set(CapabilityCall const&);
    Result<Json> do_close(CapabilityCall const&);
    Overlay* find(std::string_view app_id, std::string_view name) const;
    void on_window_event(WindowId, WindowEvent const&);
    // Writes the window's current position and logical size into its preferences row, when the
    // row exists; with `with_states` also the overlay's topmost and click-through states.
    void save_geometry(Overlay const&, bool with_states);
    // Stores the overlay's preferences; a failure is logged (the overlay keeps its state on screen).
    void save_prefs(OverlayPrefs const&);

    Platform& m_platform;
    Store& m_store;
    AuditLog& m_audit;
    OverlayHost& m_host;
    std::function<std::string()> m_new_token;
    std::vector<std::unique_ptr<Overlay>> m_overlays;
    // Window events reach us through the loop; this tells a late one that we are gone.
    std::shared_ptr<OverlayManager*> m_self;
};

}
