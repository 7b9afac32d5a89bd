// Overlays and the apps' global hotkeys, plugged into the app runtime: their capabilities, the
// app open and close hooks, the escape key and hotkey presses.

#include "shell/platform_hotkeys.h"
#include "shell/shell.h"
#include "util/ids.h"

namespace nimbrel {

namespace {

// The app runtime as overlays see it.
class ShellOverlayHost final : public OverlayHost {
public:
    // Holds only a reference to the shell; the shell in turn keeps this host in m_overlay_host, so
    // the two share one lifetime.
    explicit ShellOverlayHost(Shell& shell)
        : m_shell(shell)
    {
    }

    // Gives three answers: nullopt when the runtime has no record of the app, false when the
    // record has no window or a hidden one, and true when the window is showing.
    std::optional<bool> main_window_visible(std::string_view app_id) override
    {
        AppWindow* app = m_shell.runtime().app_window(app_id);
        if (!app) {
            return std::nullopt;
        }
        return app->window && app->window->visible();
    }

    // The runtime builds the options from the origin stored in the app's record, so the overlay's
    // page is set up under the same origin as the main window. Without that record there is no
    // origin to use, and the call fails with enoent.
    Result<WebViewOptions> window_view_options(
        std::string const& app_id, std::string const& label, std::string const& token, bool frameless) override
    {
        AppWindow* app = m_shell.runtime().app_window(app_id);
        if (!app) {
            return Error { ErrorCode::enoent, "主窗口未打开", {}, {} };
        }
        return m_shell.runtime().app_web_view_options(app_id, label, app->origin, token, frameless);
    }

    void add_session(std::string const& token, std::string const& app_id, std::string const& label,
        std::string const& origin, WindowId window) override
    {
        // The overlay speaks for the app's origin as its main window does.
        AppWindow* app = m_shell.runtime().app_window(app_id);
        // The `origin` argument is only a fallback for when the app has no record; otherwise the
        // recorded origin wins.
        m_shell.runtime().sessions().add(token, BridgeSession { app_id, label, app ? app->origin : origin, window });
    }

    void remove_session(std::string const& token) override { m_shell.runtime().sessions().remove(token); }

    void refresh_panel() override { m_shell.push("refresh"); }

    void log(std::string const& line) override { m_shell.log(line); }

private:
    Shell& m_shell;
};

// Turns a window label back into an overlay name by cutting the prefix; a label without the prefix
// yields an empty name. The result points into the characters of `label`, so it must not outlive
// them.
std::string_view overlay_name_of(std::string_view label)
{
    return label.starts_with(overlay_label_prefix) ? label.substr(overlay_label_prefix.size()) : std::string_view {};
}

}

// Builds the overlay and hotkey objects, then registers the capabilities and hooks that call into
// them. m_runtime must already exist, since it is dereferenced here.
void Shell::register_overlays_and_hotkeys()
{
    // The order matters: the manager is given *m_overlay_host, the registry *m_hotkey_grabs and
    // the context *m_app_hotkeys, so each of these has to exist before the line that dereferences
    // it.
    m_overlay_host = std::make_unique<ShellOverlayHost>(*this);
    m_overlay_manager = std::make_unique<OverlayManager>(m_platform, m_store, m_audit, *m_overlay_host, new_identifier);
    m_hotkey_grabs = std::make_unique<PlatformHotkeyGrabs>(m_platform);
    m_app_hotkeys = std::make_unique<HotkeyRegistry>(*m_hotkey_grabs);
    // The last callback fans one hotkey payload out to the main window, if the app has one, and
    // then to each overlay under its prefixed label. m_runtime and m_overlay_manager are looked up
    // through `this` at the time of the press.
    m_hotkey_context = std::make_unique<HotkeyContext>(HotkeyContext { m_store, m_audit, *m_app_hotkeys,
        [this](std::string_view app_id) { return m_runtime->app_window(app_id) != nullptr; }, new_identifier,
        [this](std::string const& app_id, Json const& payload) {
            if (m_runtime->app_window(app_id)) {
                m_runtime->deliver_event(app_id, "main", "hotkey", payload, "shell");
            }
            for (auto const& view : m_overlay_manager->overlays(app_id)) {
                m_runtime->deliver_event(
                    app_id, std::string(overlay_label_prefix) + view.name, "hotkey", payload, "shell");
            }
        } });

    // The lambdas below capture references to the objects themselves, not to the unique_ptr
    // members. Replacing m_overlay_manager or m_hotkey_context after this point would leave them
    // dangling.
    OverlayManager& overlays = *m_overlay_manager;
    m_runtime->capabilities().add(
        "win.create", [&overlays](CapabilityCall const& call) { return overlays.create(call); });
    m_runtime->capabilities().add("win.set", [&overlays](CapabilityCall const& call) { return overlays.set(call); });
    m_runtime->capabilities().add(
        "win.close", [&overlays](CapabilityCall const& call) { return overlays.close(call); });
    // Of the win.* group only the listing is marked callback safe; the three that create, change
    // or close overlays are registered without the mark.
    m_runtime->capabilities().add(
        "win.list", [&overlays](CapabilityCall const& call) { return overlays.list(call); }, CallbackSafe::yes);
    HotkeyContext& hotkeys = *m_hotkey_context;
    m_runtime->capabilities().add(
        "hotkey.bind", [&hotkeys](CapabilityCall const& call) { return hotkey_bind(hotkeys, call); });
    m_runtime->capabilities().add(
        "hotkey.unbind", [&hotkeys](CapabilityCall const& call) { return hotkey_unbind(hotkeys, call); });
    m_runtime->capabilities().add(
        "hotkey.list", [&hotkeys](CapabilityCall const& call) { return hotkey_list(hotkeys, call); },
        CallbackSafe::yes);

    OverlayHooks hooks;
    // Builds labels as prefix plus name, the reverse of overlay_name_of, so a label handed out
    // here finds its overlay again in the hooks below.
    hooks.labels = [&overlays](std::string_view app_id) {
        std::vector<std::string> labels;
        for (auto const& view : overlays.overlays(app_id)) {
            labels.push_back(std::string(overlay_label_prefix) + view.name);
        }
        return labels;
    };
    hooks.window = [&overlays](std::string_view app_id, std::string_view label) {
        return overlays.window(app_id, overlay_name_of(label));
    };
    // A name without an overlay window gives null instead of a dereference of the missing window.
    hooks.view = [&overlays](std::string_view app_id, std::string_view label) -> WebView* {
        Window* window = overlays.window(app_id, overlay_name_of(label));
        return window ? window->web_view() : nullptr;
    };
    hooks.describe = [&overlays](std::string_view app_id, std::string_view label) {
        return overlays.describe(app_id, overlay_name_of(label));
    };
    // The result tells the caller whether an overlay took the focus; false means that none was
    // visible and nothing changed.
    hooks.focus_visible = [&overlays](std::string_view app_id) {
        Window* window = overlays.visible_overlay(app_id);
        if (!window) {
            return false;
        }
        window->focus();
        return true;
    };
    // Unlike the hooks above, this one takes the bare overlay name, so no prefix is cut.
    hooks.control = [&overlays](std::string_view app_id, std::string_view name, std::string_view action) {
        return overlays.control(app_id, name, action);
    };
    m_runtime->set_overlay_hooks(std::move(hooks));

    // Bindings outlive a revoked `hotkey.global`; they become live again only with the grant.
    m_runtime->on_app_opened([this, &hotkeys](std::string const& app_id) {
        // A lookup that fails counts as not granted here: the hotkeys stay unregistered.
        if (auto held = m_store.has_permission(app_id, "hotkey.global"); held && *held) {
            register_app_hotkeys(hotkeys, app_id);
        }
    });
    // A revoked permission ends what it allowed at once; the stored bindings and preferences stay.
    m_runtime->on_grants_refreshed([this, &hotkeys](std::string const& app_id) {
        // Only a successful lookup that says no closes the overlays. A failed lookup leaves them
        // open, so a store error is not taken for a revocation; the hotkey check below works the
        // same way.
        if (auto held = m_store.has_permission(app_id, "win.overlay"); held && !*held) {
            m_overlay_manager->close_all(app_id, "perm-revoked");
        }
        if (auto held = m_store.has_permission(app_id, "hotkey.global"); held && !*held) {
            unregister_app_hotkeys(hotkeys, app_id);
        }
    });
    // Overlays do not outlive the main window. The hotkeys are unregistered with them, and the
    // open hook above registers them again at the next opening if the permission is still held.
    m_runtime->on_app_closing([this, &hotkeys](std::string const& app_id) {
        m_overlay_manager->close_all(app_id, "main-closed");
        unregister_app_hotkeys(hotkeys, app_id);
    });
}

void Shell::handle_hotkey_pressed(std::int32_t id)
{
    // The reserved id is tested first, so the escape key acts on the overlays and never reaches
    // the apps' bindings.
    if (id == reserved_escape_hotkey_id) {
        m_overlay_manager->toggle_click_through();
        return;
    }
    app_hotkey_pressed(*m_hotkey_context, id);
}

}
