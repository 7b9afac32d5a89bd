/*
 * Opens, tracks and closes the main window of each running app, and carries out the window actions
 * its pages ask for. open_app has window, web view, session and record built in that order, then
 * runs the opened hooks; close_app takes the record out first, runs the closing hooks, saves size
 * and position and ends the session. Window events, blocked navigations and ended web processes
 * are posted to the loop, and their handlers look the app up again there, because it may have
 * closed meanwhile. An app counts as open while it has an entry in m_apps.
 */
#include "build_info/build_info.h"
#include "core/permissions.h"
#include "icon/app_icon.h"
#include "panel/channel.h"
#include "shell/app_runtime.h"
#include "shell/app_window_rules.h"
#include "url/url.h"
#include "util/ids.h"
#include "util/json_args.h"
#include "util/text.h"

#include <algorithm>
#include <cmath>

namespace nimbrel::assets {
std::string_view app_crashed_html();
}

namespace nimbrel {

namespace {

constexpr std::int32_t default_width = 1100;
constexpr std::int32_t default_height = 760;
// win_chrome clamps set_size to the same 320 by 240, so a change here needs one there too.
constexpr Size min_inner { 320, 240 };

WindowPrefs default_prefs(std::string_view app_id)
{
    return WindowPrefs { std::string(app_id), default_width, default_height, std::nullopt, std::nullopt, false, false };
}

bool holds(std::vector<std::string> const& granted, std::string_view perm)
{
    return std::find(granted.begin(), granted.end(), perm) != granted.end();
}

std::int32_t logical_from(std::int32_t physical, double scale)
{
    double const value = std::round(physical / std::max(scale, 0.1));
    return static_cast<std::int32_t>(std::clamp(value, 1.0, 2147483647.0));
}

// Names must match exactly, underscore included; for an unknown one win_chrome answers with an
// error.
std::optional<WindowEdge> edge_from(std::string_view direction)
{
    static constexpr std::pair<std::string_view, WindowEdge> edges[] = { { "east", WindowEdge::east },
        { "west", WindowEdge::west }, { "north", WindowEdge::north }, { "south", WindowEdge::south },
        { "north_east", WindowEdge::north_east }, { "north_west", WindowEdge::north_west },
        { "south_east", WindowEdge::south_east }, { "south_west", WindowEdge::south_west } };
    for (auto const& [name, edge] : edges) {
        if (name == direction) {
            return edge;
        }
    }
    return std::nullopt;
}

// A size in pixels: a non-negative integer, past 64 signed bits the largest.
std::optional<std::int64_t> size_member(Json const& args, std::string_view name)
{
    auto const value = unsigned_member(args, name);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*value, INT64_MAX));
}

Error not_found(std::string message)
{
    return Error { ErrorCode::enoent, std::move(message), {}, {} };
}

Error not_permitted(std::string message)
{
    return Error { ErrorCode::eperm, std::move(message), {}, {} };
}

}

void AppRuntime::on_app_opened(std::function<void(std::string const&)> hook)
{
    m_app_opened_hooks.push_back(std::move(hook));
}

void AppRuntime::on_app_closing(std::function<void(std::string const&)> hook)
{
    m_app_closing_hooks.push_back(std::move(hook));
}

// The pointer leads into m_apps and dies when close_app erases the entry, so it must not be used
// after a call that may close the app.
AppWindow* AppRuntime::app_window(std::string_view app_id)
{
    auto it = m_apps.find(app_id);
    return it == m_apps.end() ? nullptr : &it->second;
}

std::vector<std::string> AppRuntime::running_apps() const
{
    std::vector<std::string> ids;
    for (auto const& [id, app] : m_apps) {
        ids.push_back(id);
    }
    return ids;
}

WebView* AppRuntime::app_view(std::string_view app_id, std::string_view label)
{
    if (label == "main") {
        AppWindow* app = app_window(app_id);
        return app ? app->view : nullptr;
    }
    if (label.starts_with("overlay:") && m_overlays.view) {
        return m_overlays.view(app_id, label);
    }
    return nullptr;
}

WebViewOptions AppRuntime::app_web_view_options(std::string const& app_id, std::string const& label,
    std::string const& origin, std::string const& token, bool frameless)
{
    WebViewOptions options;
    options.profile_dir = m_data_root.webview(app_id);
    options.init_scripts.push_back(bridge_script(token, BuildInfo::version, frameless, label));
    options.on_message
        = [this, app_id, label](PageMessage&& message) { receive_app_message(app_id, label, std::move(message)); };
    options.max_message_bytes = max_bridge_message_bytes;
    // The guards only decide and post: the tables are the main thread's, touched when the event
    // is handled.
    options.on_navigation = [this, app_id, origin](std::string const& url) {
        // The crash page is loaded under this address, which has no origin to compare with the
        // app's.
        if (url == "about:blank") {
            return NavigationDecision::allow;
        }
        // An address that yields no origin fails this test too and is blocked.
        if (auto const target = url_origin(url); target && *target == origin) {
            return NavigationDecision::allow;
        }
        m_context.post(NavigationBlocked { app_id, url });
        return NavigationDecision::block;
    };
    options.home_origin = origin;
    options.on_new_window = [this, app_id, origin](std::string const& url) {
        m_context.post(
            MainThreadTask { [this, app_id, origin, url] { handle_new_window_request(app_id, origin, url); } });
    };
    options.on_download = [this, app_id](std::string const& url) {
        m_context.post(PageDownloadDenied { app_id, url });
        return DownloadDecision::cancel;
    };
    options.on_process_terminated = [this, app_id, label] { m_context.post(AppWebProcessEnded { app_id, label }); };
    return options;
}

Result<void> AppRuntime::open_app(std::string const& app_id)
{
    // Opening an open app creates no second window and runs no opened hooks. A visible overlay
    // goes first: when focus_visible returns true, the main window is left as it is, even hidden
    // or minimized.
    if (AppWindow* open = app_window(app_id)) {
        if (m_overlays.focus_visible && m_overlays.focus_visible(app_id)) {
            return {};
        }
        open->window->show();
        if (open->window->minimized()) {
            open->window->restore();
        }
        open->window->focus();
        if (open->view) {
            open->view->focus();
        }
        return {};
    }
    auto const app = TRY(m_store.get_app(app_id));
    if (!app) {
        return Error::io("应用不存在");
    }
    // A failure returns before the hooks, which count on the window and session being there.
    TRY(create_app_window(*app));
    for (auto const& hook : m_app_opened_hooks) {
        hook(app_id);
    }
    m_context.refresh_panel();
    return {};
}

// Reads the store first, then builds the window, the web view and the record. The session and the
// map entry come after the last step that can fail, so an early return drops the local window and
// leaves no half-open app in the tables.
Result<void> AppRuntime::create_app_window(AppRecord const& app)
{
    auto granted = TRY(m_store.list_permissions(app.app_id));
    auto const stored = TRY(m_store.get_window_prefs(app.app_id));
    WindowPrefs const prefs = stored.value_or(default_prefs(app.app_id));

    // Either source is enough: with the preference off, the window is still topmost or frameless
    // when the app holds the grant.
    bool const topmost = prefs.topmost || holds(granted, "window.topmost");
    bool const frameless = prefs.frameless || holds(granted, "window.frameless");

    WindowOptions options;
    options.title = app.name;
    options.app_id = app.app_id;
    // A stored size of zero or less becomes 1, so no empty window is requested.
    options.inner_size = { std::max(prefs.width, 1), std::max(prefs.height, 1) };
    options.min_inner_size = min_inner;
    // Both coordinates are needed; with only one stored, the position option stays unset.
    if (prefs.x && prefs.y) {
        options.position = Point { *prefs.x, *prefs.y };
    }
    options.decorated = !frameless;
    options.always_on_top = topmost;
    // Docks and task switchers read the icon when the window is mapped; one shown before its
    // icon is set keeps a themed stand-in there for a while.
    options.visible = false;
    auto window = TRY(m_platform.create_window(options));
    if (app.icon_path && !app.icon_path->empty()) {
        // An icon never stops the app from opening: one that cannot be loaded is skipped, and one
        // the window refuses is logged.
        if (auto icon = window_icon_from_file(*app.icon_path)) {
            if (auto set = window->set_icon(*icon); !set) {
                m_context.log("设置窗口图标失败: " + app.name + ": " + set.error().message);
            }
        }
    }
    window->show();

    std::filesystem::path const profile = m_data_root.webview(app.app_id);
    std::error_code ec;
    // The web view options name this directory as the profile, so it is made before the view is
    // attached. A directory that already exists is no error.
    std::filesystem::create_directories(profile, ec);
    if (ec) {
        return Error::io(ec.message());
    }

    // The same token goes to the page in its bridge script and into m_sessions below, where it
    // stands for this app, window label and origin.
    std::string const token = new_identifier();
    // The permission callback and the record share this one object. refresh_grants replaces its
    // contents in place, so a changed grant counts at the next request without rebuilding the
    // view.
    auto snapshot = std::make_shared<GrantSnapshot>(granted);
    WebViewOptions view_options = app_web_view_options(app.app_id, "main", app.origin, token, frameless);
    // Each kind needs its own grant: a clipboard read by an app holding just "notify" is denied,
    // and so are kinds not named here.
    view_options.on_permission = [snapshot](PermissionKind kind, std::string const&) {
        if (kind == PermissionKind::notification && snapshot->holds("notify")) {
            return PermissionDecision::allow;
        }
        if (kind == PermissionKind::clipboard_read && snapshot->holds("clipboard")) {
            return PermissionDecision::allow;
        }
        return PermissionDecision::deny;
    };
    view_options.on_title_changed = [this, app_id = app.app_id, name = app.name](std::string const& title) {
        // Looks the window up by app id instead of keeping a pointer, as a title may arrive before
        // the record exists or after it has gone; such a title is dropped.
        if (AppWindow* open = app_window(app_id); open && open->window) {
            open->window->set_title(app_window_title(title, name));
        }
    };
    WebView* view = TRY(window->attach_web_view(std::move(view_options)));

    std::string const app_id = app.app_id;
    window->set_event_handler([this, app_id](WindowEvent const& event) {
        m_context.post(AppWindowEvent { app_id, event });
    });

    AppWindow record;
    record.app_id = app_id;
    record.origin = app.origin;
    record.start_url = app.start_url;
    record.view = view;
    record.grants = std::move(snapshot);
    record.token = token;
    record.frameless = frameless;
    // These are starting values; handle_app_window_event keeps them current, and close_app saves
    // the size and position from them.
    record.inner_size = window->inner_size();
    record.outer_position = window->outer_position();
    record.scale = window->scale_factor();
    record.window = std::move(window);
    record.media = open_media_transport(app_id, app.origin);
    // Session and map entry are in place before load_url, so the first page's calls and events
    // find them.
    m_sessions.add(token, BridgeSession { app_id, "main", app.origin, record.window->id() });
    m_apps.emplace(app_id, std::move(record));
    view->load_url(app.start_url);
    m_audit.write("app.open", app_id, Json { { "origin", app.origin } });
    return {};
}

void AppRuntime::close_app(std::string const& app_id)
{
    auto it = m_apps.find(app_id);
    if (it == m_apps.end()) {
        return;
    }
    // With the record moved out, the app already counts as closed: a hook that calls close_app
    // again returns at once, and app_window gives null. The window itself lives on in this local
    // until the hooks have run.
    AppWindow app = std::move(it->second);
    m_apps.erase(it);
    m_context.app_closed(app_id);

    for (auto const& hook : m_app_closing_hooks) {
        hook(app_id);
    }

    auto stored = m_store.get_window_prefs(app_id);
    // Starting from the stored row keeps the settings not changed here, such as topmost and
    // frameless.
    WindowPrefs prefs = stored && *stored ? **stored : default_prefs(app_id);
    // The size is saved in logical units, the position in the physical pixels of the move events.
    // At scale 2 an inner width of 2200 is saved as 1100, while x stays unchanged.
    double const scale = app.window ? app.window->scale_factor() : app.scale;
    prefs.width = logical_from(app.inner_size.width, scale);
    prefs.height = logical_from(app.inner_size.height, scale);
    if (app.outer_position) {
        prefs.x = app.outer_position->x;
        prefs.y = app.outer_position->y;
    }
    // A failed save is logged and closing goes on, since the record has already left the map.
    if (auto saved = m_store.save_window_prefs(prefs); !saved) {
        m_context.log("保存窗口位置失败: " + saved.error().message);
    }

    m_sessions.remove(app.token);
    m_audit.write("app.close", app_id, Json::object());
    // The view pointer is borrowed, so it is cleared before the window goes.
    app.view = nullptr;
    app.window.reset();
    m_context.refresh_panel();
}

void AppRuntime::on_grants_refreshed(std::function<void(std::string const&)> hook)
{
    m_grants_refreshed_hooks.push_back(std::move(hook));
}

void AppRuntime::refresh_grants(std::string const& app_id)
{
    if (AppWindow* app = app_window(app_id)) {
        if (auto granted = m_store.list_permissions(app_id)) {
            app->grants->replace(std::move(*granted));
        }
    }
    // The hooks run in every case, also when the app is not open or its grants could not be read.
    for (auto const& hook : m_grants_refreshed_hooks) {
        hook(app_id);
    }
}

void AppRuntime::handle_app_window_event(AppWindowEvent const& e)
{
    AppWindow* app = app_window(e.app_id);
    if (!app) {
        return;
    }
    switch (e.event.kind) {
    case WindowEventKind::resized:
        app->inner_size = e.event.size;
        break;
    case WindowEventKind::moved:
        app->outer_position = e.event.position;
        break;
    case WindowEventKind::scale_changed:
        app->scale = e.event.scale;
        break;
    case WindowEventKind::close_requested:
        // This destroys the record that `app` points to, so nothing after it may use the pointer.
        close_app(e.app_id);
        break;
    default:
        break;
    }
}

void AppRuntime::handle_navigation_blocked(NavigationBlocked const& e)
{
    m_audit.write("nav.blocked", e.app_id, Json { { "url", e.url } });
    AppWindow* app = app_window(e.app_id);
    // Each blocked navigation is audited, but the user hears of the first one only. The flag lives
    // in the record, so reopening the app resets it.
    if (app && !app->navigation_notified) {
        app->navigation_notified = true;
        m_context.panel_alert("已拦截「" + e.url + "」跳转到非注册来源，请在应用内完成导航。", e.app_id);
    }
}

void AppRuntime::handle_page_download_denied(PageDownloadDenied const& e)
{
    std::string host;
    std::string path = e.url;
    // A parsed address is logged as host and path, without its query. One that does not parse
    // leaves the host empty, and its own text stands in for the path, under the same limit of 40.
    if (auto const url = Url::parse(e.url)) {
        host = std::string(url->hostname());
        path = std::string(url->pathname());
    }
    m_audit.write(
        "page.download.denied", e.app_id, Json { { "host", host }, { "path", std::string(cut_characters(path, 40)) } });
    show_download_notice(e.app_id);
}

void AppRuntime::handle_web_process_ended(AppWebProcessEnded const& e)
{
    m_audit.write("webview.crash", e.app_id, Json { { "window_id", e.window_label } });
    AppWindow* app = app_window(e.app_id);
    // An overlay's ended process is audited and nothing more is done here; only an open main
    // window gets the crash page.
    if (e.window_label != "main" || !app || !app->view) {
        return;
    }
    // The dead page's token goes with it: the reloaded page gets a fresh session.
    m_sessions.remove(app->token);
    app->token = new_identifier();
    m_sessions.add(app->token, BridgeSession { app->app_id, "main", app->origin, app->window->id() });
    // The new script must be set before load_html, or the crash page would start with the token
    // just removed.
    app->view->set_init_scripts({ bridge_script(app->token, BuildInfo::version, app->frameless, "main") });

    std::string page(assets::app_crashed_html());
    // The marker includes its quotes, so the start address replaces a whole string literal with
    // the one script_json writes. A page without the marker is shown unchanged.
    std::string_view const marker = "\"__NIMBREL_START_URL__\"";
    if (auto const at = page.find(marker); at != std::string::npos) {
        page.replace(at, marker.size(), script_json(app->start_url));
    }
    app->view->load_html(page, "about:blank");
    app->view->focus();
}

// Settles the target window first, then the action. A main page may act on its own window and on
// the app's open overlays; an overlay may act on itself alone. Overlays know just start_drag and
// start_resize.
CapabilityOutcome AppRuntime::win_chrome(CapabilityCall const& call)
{
    auto const action = string_member(call.args, "action");
    if (!action) {
        return Error::invalid("缺少 action");
    }
    // Without a window_id the call is meant for the window it came from.
    std::string const target = string_member(call.args, "window_id").value_or(call.window_label);
    bool const caller_is_overlay = call.window_label != "main";
    // Called for start_resize alone, so a wrong direction does not disturb other actions. A
    // missing direction means the lower right corner.
    auto const needs_edge = [&]() -> Result<WindowEdge> {
        std::string const direction = string_member(call.args, "direction").value_or("south_east");
        auto const found = edge_from(direction);
        if (!found) {
            return Error::invalid("未知方向: " + direction);
        }
        return *found;
    };

    if (target != "main") {
        if (caller_is_overlay && call.window_label != target) {
            return not_permitted("浮层只能操作自己的窗口");
        }
        if (!target.starts_with("overlay:")) {
            return Error::invalid("未知 window_id");
        }
        // An unset hook counts like an overlay that is not open.
        Window* overlay = m_overlays.window ? m_overlays.window(call.app_id, target) : nullptr;
        if (!overlay) {
            return not_found("浮层不存在");
        }
        if (*action == "start_drag") {
            overlay->begin_move();
            return ok_result();
        }
        if (*action == "start_resize") {
            auto const found = needs_edge();
            if (!found) {
                return found.error();
            }
            overlay->begin_resize(*found);
            return ok_result();
        }
        return Error::invalid("浮层不支持该窗口动作: " + *action);
    }

    if (caller_is_overlay) {
        return not_permitted("浮层不能控制主窗口");
    }
    // Handled before the lookup below, because close_app destroys the record; closing an app that
    // is not open still answers ok.
    if (*action == "close") {
        close_app(call.app_id);
        return ok_result();
    }
    AppWindow* app = app_window(call.app_id);
    if (!app || !app->window) {
        return not_found("主窗口未打开");
    }
    Window& window = *app->window;
    if (*action == "minimize") {
        window.minimize();
    } else if (*action == "toggle_maximize") {
        if (window.maximized()) {
            window.restore();
        } else {
            window.maximize();
        }
    } else if (*action == "start_drag") {
        window.begin_move();
    } else if (*action == "hide_to_tray") {
        // Only hides the window: record and session stay, so open_app still finds the app open and
        // can show it again.
        window.hide();
    } else if (*action == "restore") {
        // Restoring only a minimized window leaves a maximized one maximized, since restore also
        // undoes maximizing.
        if (window.minimized()) {
            window.restore();
        }
        window.show();
        window.focus();
        if (app->view) {
            app->view->focus();
        }
    } else if (*action == "start_resize") {
        auto const found = needs_edge();
        if (!found) {
            return found.error();
        }
        window.begin_resize(*found);
    } else if (*action == "set_size") {
        auto const width = size_member(call.args, "width");
        if (!width) {
            return Error::invalid("缺少 width");
        }
        auto const height = size_member(call.args, "height");
        if (!height) {
            return Error::invalid("缺少 height");
        }
        // Sizes out of range are adjusted, not refused: a width of 100 becomes 320, and 20000
        // becomes 10000. After the clamp both fit in 32 bits.
        auto const w = static_cast<std::int32_t>(std::clamp<std::int64_t>(*width, 320, 10000));
        auto const h = static_cast<std::int32_t>(std::clamp<std::int64_t>(*height, 240, 10000));
        // Position and width are read before the resize, because the east anchor below needs the
        // old values.
        auto const position = window.outer_position();
        std::int32_t const old_inner_width = window.inner_size().width;
        double const scale = window.scale_factor();
        window.set_inner_size({ w, h }, Units::logical);
        if (position) {
            // The request is logical but positions are physical, so the new size is converted
            // first: 400 at scale 1.5 takes 600 pixels.
            std::int64_t const new_width = std::llround(w * scale);
            std::int64_t const new_height = std::llround(h * scale);
            std::int64_t x = position->x;
            std::int64_t y = position->y;
            if (string_member(call.args, "anchor") == std::optional<std::string>("east")) {
                // Keeps the right edge in place. Shrinking from 1100 to 600 pixels moves x right
                // by 500; growing gives a negative shift to the left.
                x += old_inner_width - new_width;
            }
            auto const monitors = m_platform.monitors();
            if (!monitors.empty()) {
                // Builds the rectangle around all monitors; it starts inside out, so the first
                // monitor sets all four sides. Bounds left of or above the origin may be negative,
                // and 64 bits keep the sums from overflowing.
                std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
                for (auto const& m : monitors) {
                    left = std::min<std::int64_t>(left, m.bounds.x);
                    top = std::min<std::int64_t>(top, m.bounds.y);
                    right = std::max<std::int64_t>(right, std::int64_t(m.bounds.x) + m.bounds.width);
                    bottom = std::max<std::int64_t>(bottom, std::int64_t(m.bounds.y) + m.bounds.height);
                }
                // On a desktop from 0 to 1920, a 600 pixel window gets an x between 0 and 1320.
                // The inner max covers a window larger than the desktop: it sits at the left or
                // top edge, and the clamp never gets an upper bound below its lower one.
                x = std::clamp(x, left, std::max(left, right - new_width));
                y = std::clamp(y, top, std::max(top, bottom - new_height));
            }
            window.set_outer_position({ clamp_to_i32(x), clamp_to_i32(y) });
        }
        auto stored = m_store.get_window_prefs(call.app_id);
        WindowPrefs prefs = stored && *stored ? **stored : default_prefs(call.app_id);
        prefs.width = w;
        prefs.height = h;
        if (position) {
            // The position is read back, so what is saved is where the window reports itself, not
            // what was requested. When it is unknown, the stored coordinates stay.
            if (auto const now_at = window.outer_position()) {
                prefs.x = now_at->x;
                prefs.y = now_at->y;
            }
        }
        if (auto saved = m_store.save_window_prefs(prefs); !saved) {
            m_context.log("保存窗口位置失败: " + saved.error().message);
        }
    } else {
        return Error::invalid("未知 action: " + *action);
    }
    return ok_result();
}

Json AppRuntime::window_list(std::string_view app_id)
{
    Json windows = Json::array();
    if (AppWindow* app = app_window(app_id)) {
        windows.push_back(Json { { "click_through", false }, { "name", "main" }, { "topmost", false },
            { "visible", app->window && app->window->visible() }, { "window_id", "main" } });
    }
    // Overlays are listed even when the main window is not open, but only when both hooks are set.
    if (m_overlays.labels && m_overlays.describe) {
        for (auto const& label : m_overlays.labels(app_id)) {
            windows.push_back(m_overlays.describe(app_id, label));
        }
    }
    return windows;
}

}
