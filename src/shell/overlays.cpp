/*
 * Runs the overlay windows of the apps and keeps their stored preferences in step. do_create
 * checks the call, builds a hidden window with its web view, shows it and adds it to m_overlays;
 * later calls find it there by app id and name. Window events go through the platform loop and
 * look the overlay up again by window id, as it may have closed meanwhile. Closing by the app, the
 * panel or the user ends in close_overlay, which saves the geometry and ends the bridge session
 * before the window goes.
 */
#include "shell/overlays.h"

#include "url/url.h"
#include "util/json_args.h"

#include <algorithm>
#include <cmath>

namespace nimbrel {

// One open overlay, which owns its window. The list holds these by unique_ptr, so a pointer from
// find() survives growth of the list and ends only when that overlay closes.
struct OverlayManager::Overlay {
    std::string app_id;
    std::string name;
    std::unique_ptr<Window> window;
    // Kept because closing needs it to remove the bridge session.
    std::string token;
    // Follows the window: it changes only after set_click_through has succeeded, so it can differ
    // from what was asked for.
    bool click_through { false };
    bool topmost { true };
    bool visible { true };

    std::string label() const { return std::string(overlay_label_prefix) + name; }
};

namespace {

Error error(ErrorCode code, std::string message)
{
    return Error { code, std::move(message), {}, {} };
}

// Reports any store failure to the app as an I/O error, keeping only the message.
Error store_error(Error const& e)
{
    return error(ErrorCode::eio, e.message);
}

// The window's client area in logical pixels (rounded, at least 1).
Size logical_size(Window const& window)
{
    // A scale of zero or less counts as 1, which avoids a division by zero. A width of 500 pixels
    // at scale 1.5 gives 333.
    double const scale = window.scale_factor() > 0 ? window.scale_factor() : 1.0;
    Size const inner = window.inner_size();
    return { std::max(1, static_cast<std::int32_t>(std::lround(inner.width / scale))),
        std::max(1, static_cast<std::int32_t>(std::lround(inner.height / scale))) };
}

}

OverlayManager::OverlayManager(
    Platform& platform, Store& store, AuditLog& audit, OverlayHost& host, std::function<std::string()> new_token)
    : m_platform(platform)
    , m_store(store)
    , m_audit(audit)
    , m_host(host)
    , m_new_token(std::move(new_token))
    , m_self(std::make_shared<OverlayManager*>(this))
{
}

// Event tasks still queued in the loop hold only a weak reference to m_self, so they find it gone
// or null and do nothing. Overlays still open are destroyed with the list, without the saving,
// session removal and audit line of close_overlay; close_all has to run first where those are
// wanted.
OverlayManager::~OverlayManager()
{
    *m_self = nullptr;
}

// At most one overlay can match, because do_create refuses a name the app already has open. The
// pointer must not be used after close_overlay.
OverlayManager::Overlay* OverlayManager::find(std::string_view app_id, std::string_view name) const
{
    for (auto const& overlay : m_overlays) {
        if (overlay->app_id == app_id && overlay->name == name) {
            return overlay.get();
        }
    }
    return nullptr;
}

Window* OverlayManager::window(std::string_view app_id, std::string_view name) const
{
    Overlay* overlay = find(app_id, name);
    return overlay ? overlay->window.get() : nullptr;
}

CapabilityOutcome OverlayManager::create(CapabilityCall const& call)
{
    return outcome_of(do_create(call));
}

CapabilityOutcome OverlayManager::set(CapabilityCall const& call)
{
    return outcome_of(do_set(call));
}

CapabilityOutcome OverlayManager::close(CapabilityCall const& call)
{
    return outcome_of(do_close(call));
}

// Refusals that need no window come first. Once the window exists, a failure returns while the
// local result still owns it, so it is destroyed and neither the list, the store nor the host's
// sessions have heard of it.
Result<Json> OverlayManager::do_create(CapabilityCall const& call)
{
    if (call.window_label != "main") {
        return error(ErrorCode::eperm, "只有主窗口可以创建浮层");
    }
    std::string const name = TRY(overlay_name(call.args));
    Json const* path = json_member(call.args, "path");
    if (!path || !path->is_string()) {
        return Error::invalid("缺少 path");
    }
    // Counts this app's overlays only. The limit is tested before the name, so an app at its limit
    // gets the limit error even for a name that is already open.
    auto const open_count = std::ranges::count_if(m_overlays, [&](auto const& o) { return o->app_id == call.app_id; });
    if (static_cast<std::size_t>(open_count) >= max_overlays_per_app) {
        return error(ErrorCode::eperm, "浮层窗口最多 " + std::to_string(max_overlays_per_app) + " 个");
    }
    if (find(call.app_id, name)) {
        return Error::invalid("浮层已存在: " + name);
    }
    auto app = m_store.get_app(call.app_id);
    if (!app) {
        return store_error(app.error());
    }
    // Two layers: the outer result says whether the store could be read, the inner one whether the
    // app exists.
    if (!*app) {
        return error(ErrorCode::enoent, "应用不存在");
    }
    std::string const url = TRY(resolve_overlay_path((*app)->start_url, path->get<std::string>()));

    auto prefs = m_store.get_overlay_prefs(call.app_id, name);
    // An unreadable row only costs the remembered geometry.
    std::optional<OverlayPrefs> const row = prefs ? *prefs : std::nullopt;
    Json const no_opts = Json::object();
    Json const* opts = json_member(call.args, "opts");
    OverlaySettings const settings = overlay_settings(row, opts ? *opts : no_opts);

    std::string const label = std::string(overlay_label_prefix) + name;
    std::string const token = m_new_token();
    // Tests whether there is a value, not the value itself: a main window that is open but hidden
    // still allows an overlay.
    if (!m_host.main_window_visible(call.app_id)) {
        return error(ErrorCode::enoent, "主窗口未打开");
    }

    WindowOptions options;
    options.title = std::string(overlay_title);
    // Frameless overlays stay out of the window manager's hands, so no frame can take the clicks
    // that click-through lets pass.
    options.kind = settings.frameless ? WindowKind::overlay : WindowKind::normal;
    options.inner_size = { settings.width, settings.height };
    // One coordinate alone is ignored, and the row stored below then keeps neither.
    if (settings.x && settings.y) {
        options.position = Point { *settings.x, *settings.y };
    }
    options.decorated = !settings.frameless;
    options.resizable = settings.resizable;
    // Stays hidden until the view is attached and the states are applied, so it does not appear
    // half set up.
    options.visible = false;
    options.always_on_top = settings.topmost;
    options.skip_taskbar = settings.skip_taskbar;
    options.transparent = settings.transparent;
    options.focusable = settings.focusable;
    auto window = m_platform.create_window(options);
    if (!window) {
        return error(ErrorCode::eio, "创建浮层窗口失败: " + window.error().message);
    }
    auto view_options = m_host.window_view_options(call.app_id, label, token, settings.frameless);
    if (!view_options) {
        return error(ErrorCode::eio, "创建浮层 webview 失败: " + view_options.error().message);
    }
    view_options->transparent = settings.transparent;
    auto view = (*window)->attach_web_view(std::move(*view_options));
    if (!view) {
        return error(ErrorCode::eio, "创建浮层 webview 失败: " + view.error().message);
    }
    (*view)->load_url(url);

    auto overlay = std::make_unique<Overlay>();
    overlay->app_id = call.app_id;
    overlay->name = name;
    overlay->window = std::move(*window);
    overlay->token = token;
    overlay->topmost = settings.topmost;
    overlay->visible = true;
    // A click-through failure here leaves the overlay clickable.
    overlay->click_through = settings.click_through && overlay->window->set_click_through(true).has_value();
    overlay->window->set_always_on_top(settings.topmost);
    overlay->window->set_focusable(settings.focusable);
    overlay->window->set_skip_taskbar(settings.skip_taskbar);
    overlay->window->show();

    // This row is what later saves build on: save_geometry and control update an existing row but
    // never create one. It records the click-through that took effect, not the one requested.
    OverlayPrefs stored { .app_id = call.app_id,
        .name = name,
        .x = settings.x && settings.y ? settings.x : std::nullopt,
        .y = settings.x && settings.y ? settings.y : std::nullopt,
        .width = settings.width,
        .height = settings.height,
        .topmost = settings.topmost,
        .click_through = overlay->click_through,
        .visible = true };
    save_prefs(stored);

    // The session carries the origin of the app's start URL, not of the overlay's page; the stored
    // origin serves when none can be derived.
    std::string const origin = url_origin((*app)->start_url).value_or((*app)->origin);
    m_host.add_session(token, call.app_id, label, origin, overlay->window->id());
    // The handler keeps the id instead of a pointer, since the overlay may be destroyed before the
    // posted event runs.
    WindowId const id = overlay->window->id();
    std::weak_ptr<OverlayManager*> self = m_self;
    overlay->window->set_event_handler([this, self, id](WindowEvent const& event) {
        // Handled from the loop: a close request may destroy the window that reports it.
        m_platform.post([self, id, event] {
            if (auto alive = self.lock(); alive && *alive) {
                (*alive)->on_window_event(id, event);
            }
        });
    });
    // Read before the move below, which leaves `overlay` null.
    bool const click_through = overlay->click_through;
    m_overlays.push_back(std::move(overlay));

    m_audit.write(
        "win.create", call.app_id, Json { { "click_through", click_through }, { "name", name }, { "url", url } });
    // The window_id returned is the label, which do_set and do_close expect back.
    return Json { { "name", name }, { "visible", true }, { "window_id", label } };
}

// Applies each requested change to the live window and collects it in `row`, which is saved once
// at the end. A failed save is only logged, and the call still answers ok.
Result<Json> OverlayManager::do_set(CapabilityCall const& call)
{
    Json const* window_id = json_member(call.args, "window_id");
    if (!window_id || !window_id->is_string()) {
        return Error::invalid("缺少 window_id");
    }
    std::string const label = window_id->get<std::string>();
    if (!label.starts_with(overlay_label_prefix)) {
        return Error::invalid("window_id 不是浮层");
    }
    Json const* opts = json_member(call.args, "opts");
    if (!opts) {
        return Error::invalid("缺少 opts");
    }
    // Undoes the label built in do_create. The lookup uses the caller's own app id, so a label
    // cannot reach another app's overlay.
    std::string const name = label.substr(overlay_label_prefix.size());
    Overlay* overlay = find(call.app_id, name);
    if (!overlay) {
        return error(ErrorCode::enoent, "浮层不存在");
    }
    auto prefs = m_store.get_overlay_prefs(call.app_id, name);
    if (!prefs) {
        return store_error(prefs.error());
    }
    // A missing row starts from defaults and is created by the save at the end, even when `opts`
    // changes nothing.
    OverlayPrefs row = prefs->value_or(OverlayPrefs { .app_id = call.app_id,
        .name = name,
        .x = std::nullopt,
        .y = std::nullopt,
        .width = overlay_default_width,
        .height = overlay_default_height,
        .topmost = false,
        .click_through = false,
        .visible = true });

    OverlayChange const change = overlay_change(*opts);
    Window& window = *overlay->window;
    bool applied = false;
    if (change.click_through) {
        // The only change whose result is checked, and the first one made: when it fails, the call
        // returns with nothing applied or saved.
        if (auto done = window.set_click_through(*change.click_through); !done) {
            return error(ErrorCode::eio, "切换点击穿透失败: " + done.error().message);
        }
        overlay->click_through = row.click_through = *change.click_through;
        applied = true;
    }
    if (change.topmost) {
        window.set_always_on_top(*change.topmost);
        overlay->topmost = row.topmost = *change.topmost;
        applied = true;
    }
    if (change.visible) {
        if (*change.visible) {
            window.show();
        } else {
            window.hide();
        }
        overlay->visible = row.visible = *change.visible;
        applied = true;
    }
    // Not recorded in the row and not counted as applied, so a call with only this leaves no audit
    // line.
    if (change.focusable) {
        window.set_focusable(*change.focusable);
    }
    if (change.focus) {
        window.show();
        window.focus();
    }
    if (change.x && change.y) {
        window.set_outer_position({ *change.x, *change.y });
        row.x = change.x;
        row.y = change.y;
        applied = true;
    }
    if (change.width && change.height) {
        std::optional<Point> east_from;
        std::int32_t old_width = 0;
        // Position and width have to be read before the resize, as they give the right edge to
        // hold. If the position is unknown, the window is resized without being moved.
        if (change.anchor_east) {
            east_from = window.outer_position();
            old_width = window.inner_size().width;
        }
        window.set_inner_size({ *change.width, *change.height }, Units::logical);
        if (east_from) {
            // Position and old width are in physical pixels, the new width is logical. With x
            // 1000, old width 400, new width 300 and scale 1.5, x becomes 1000 + 400 - 450 = 950,
            // and the right edge stays at 1400. The 64-bit sum cannot overflow before it is
            // clamped.
            std::int64_t const x
                = std::int64_t(east_from->x) + old_width - std::llround(*change.width * window.scale_factor());
            Point const moved { clamp_to_i32(x), east_from->y };
            window.set_outer_position(moved);
            row.x = moved.x;
            row.y = moved.y;
        }
        // Stored in logical units, as save_geometry does, so the size does not depend on the
        // screen's scale.
        row.width = *change.width;
        row.height = *change.height;
        applied = true;
    }
    save_prefs(row);
    if (applied) {
        m_audit.write("win.set", call.app_id, Json { { "name", name }, { "opts", *opts } });
    }
    return Json { { "ok", true } };
}

Result<Json> OverlayManager::do_close(CapabilityCall const& call)
{
    Json const* window_id = json_member(call.args, "window_id");
    if (!window_id || !window_id->is_string()) {
        return Error::invalid("缺少 window_id");
    }
    std::string const label = window_id->get<std::string>();
    if (!label.starts_with(overlay_label_prefix)) {
        return Error::invalid("只能关闭浮层窗口");
    }
    if (!close_overlay(call.app_id, label.substr(overlay_label_prefix.size()), "app-close")) {
        return error(ErrorCode::enoent, "浮层不存在");
    }
    return Json { { "ok", true } };
}

// Looks the overlay up before judging the action, so an unknown action on a closed overlay reports
// the missing overlay.
Result<Json> OverlayManager::control(std::string_view app_id, std::string_view name, std::string_view action)
{
    Overlay* overlay = find(app_id, name);
    if (!overlay) {
        return error(ErrorCode::enoent, "浮层不存在");
    }
    if (action == "close") {
        // Destroys what `overlay` points to, hence the return without touching it again.
        close_overlay(app_id, name, "panel");
        return Json { { "ok", true } };
    }
    bool const click = action == "toggle_click_through";
    if (!click && action != "toggle_topmost") {
        return Error::invalid("未知 action: " + std::string(action));
    }
    if (click) {
        bool const wanted = !overlay->click_through;
        if (auto done = overlay->window->set_click_through(wanted); !done) {
            return error(ErrorCode::eio, done.error().message);
        }
        overlay->click_through = wanted;
    } else {
        overlay->topmost = !overlay->topmost;
        overlay->window->set_always_on_top(overlay->topmost);
    }
    // Both states are written whichever was toggled, so a click-through flipped earlier by the
    // escape key is stored here too. Without a readable row nothing is saved, but the change stays
    // on screen.
    if (auto prefs = m_store.get_overlay_prefs(app_id, name); prefs && *prefs) {
        OverlayPrefs row = **prefs;
        row.click_through = overlay->click_through;
        row.topmost = overlay->topmost;
        save_prefs(row);
    }
    // Only click-through changes are audited; toggling topmost leaves no line.
    if (click) {
        m_audit.write("win.set", overlay->app_id,
            Json { { "by", "panel" }, { "click_through", overlay->click_through }, { "name", overlay->name } });
    }
    return Json { { "ok", true } };
}

Json OverlayManager::describe(std::string_view app_id, std::string_view name) const
{
    Overlay const* overlay = find(app_id, name);
    if (!overlay) {
        return nullptr;
    }
    return Json { { "click_through", overlay->click_through }, { "name", overlay->name },
        { "topmost", overlay->topmost }, { "transparent", overlay->window->transparent() },
        { "visible", overlay->visible }, { "window_id", overlay->label() } };
}

// Lists the main window first, then the app's overlays in the order they were created.
CapabilityOutcome OverlayManager::list(CapabilityCall const& call)
{
    Json views = Json::array();
    // Present when the main window is open, even if hidden; the entry then says visible false.
    if (auto const main_visible = m_host.main_window_visible(call.app_id)) {
        views.push_back(Json { { "click_through", false }, { "name", "main" }, { "topmost", false },
            { "visible", *main_visible }, { "window_id", "main" } });
    }
    for (auto const& view : overlays(call.app_id)) {
        views.push_back(describe(call.app_id, view.name));
    }
    return CapabilityOutcome { std::in_place_index<0>, std::move(views) };
}

// Reads the row afresh and changes only the fields named here, so the others keep their stored
// values. Moves and resizes pass false and leave the stored states alone. Closing passes true,
// which is when a flip by the escape key reaches the store.
void OverlayManager::save_geometry(Overlay const& overlay, bool with_states)
{
    auto prefs = m_store.get_overlay_prefs(overlay.app_id, overlay.name);
    if (!prefs || !*prefs) {
        return;
    }
    OverlayPrefs row = **prefs;
    auto const position = overlay.window->outer_position();
    // An unknown position clears both stored coordinates instead of keeping old ones.
    row.x = position ? std::optional(position->x) : std::nullopt;
    row.y = position ? std::optional(position->y) : std::nullopt;
    Size const size = logical_size(*overlay.window);
    row.width = size.width;
    row.height = size.height;
    if (with_states) {
        row.topmost = overlay.topmost;
        row.click_through = overlay.click_through;
    }
    save_prefs(row);
}

// The one way an overlay is taken down while the manager lives; the order of the steps matters.
bool OverlayManager::close_overlay(std::string_view app_id, std::string_view name, std::string_view reason)
{
    auto it = std::ranges::find_if(m_overlays, [&](auto const& o) { return o->app_id == app_id && o->name == name; });
    if (it == m_overlays.end()) {
        return false;
    }
    // Taken out of the list first, so a lookup made during the steps below no longer finds it,
    // while this local keeps the window alive.
    std::unique_ptr<Overlay> overlay = std::move(*it);
    m_overlays.erase(it);
    // Needs the live window, so it comes before the reset.
    save_geometry(*overlay, true);
    m_host.remove_session(overlay->token);
    m_audit.write("win.close", overlay->app_id, Json { { "name", overlay->name }, { "reason", reason } });
    // Cleared before the window is destroyed, so its destruction posts no further events.
    overlay->window->set_event_handler({});
    overlay.reset();
    // Last, so that a panel asking for the overlays no longer gets this one.
    m_host.refresh_panel();
    return true;
}

void OverlayManager::close_all(std::string_view app_id, std::string_view reason)
{
    // The names are copied first because close_overlay erases from m_overlays, which would upset a
    // loop over it.
    std::vector<std::string> names;
    for (auto const& overlay : m_overlays) {
        if (overlay->app_id == app_id) {
            names.push_back(overlay->name);
        }
    }
    for (auto const& name : names) {
        close_overlay(app_id, name, reason);
    }
}

void OverlayManager::toggle_click_through()
{
    // Each overlay flips its own state, so a mixed set stays mixed: on and off become off and on.
    for (auto const& overlay : m_overlays) {
        bool const wanted = !overlay->click_through;
        if (overlay->window->set_click_through(wanted)) {
            overlay->click_through = wanted;
        }
    }
    m_host.refresh_panel();
}

// The views are copies, so they outlive the overlays they describe, but they do not follow later
// changes.
std::vector<OverlayView> OverlayManager::overlays(std::string_view app_id) const
{
    std::vector<OverlayView> views;
    for (auto const& overlay : m_overlays) {
        if (overlay->app_id == app_id) {
            views.push_back({ overlay->app_id, overlay->name, overlay->visible, overlay->click_through,
                overlay->topmost, overlay->window->transparent() });
        }
    }
    return views;
}

std::vector<OverlayView> OverlayManager::all_overlays() const
{
    std::vector<OverlayView> views;
    for (auto const& overlay : m_overlays) {
        views.push_back({ overlay->app_id, overlay->name, overlay->visible, overlay->click_through, overlay->topmost,
            overlay->window->transparent() });
    }
    return views;
}

// The first match in order of creation, judged by the recorded flag. The manager keeps ownership,
// so the pointer ends with the overlay.
Window* OverlayManager::visible_overlay(std::string_view app_id) const
{
    for (auto const& overlay : m_overlays) {
        if (overlay->app_id == app_id && overlay->visible) {
            return overlay->window.get();
        }
    }
    return nullptr;
}

void OverlayManager::on_window_event(WindowId id, WindowEvent const& event)
{
    // An event posted before its overlay closed finds no match and is dropped.
    auto it = std::ranges::find_if(m_overlays, [&](auto const& o) { return o->window->id() == id; });
    if (it == m_overlays.end()) {
        return;
    }
    Overlay& overlay = **it;
    switch (event.kind) {
    case WindowEventKind::moved:
    case WindowEventKind::resized:
        // Each such event writes the row, which keeps the last geometry even if the overlay is
        // never closed through close_overlay.
        save_geometry(overlay, false);
        break;
    case WindowEventKind::close_requested: {
        // Copied because close_overlay takes views and destroys the overlay whose strings they
        // would point into.
        std::string const app_id = overlay.app_id;
        std::string const name = overlay.name;
        close_overlay(app_id, name, "user");
        break;
    }
    default:
        break;
    }
}

// Returns nothing, so callers carry on after a failed save; the next successful one writes the
// whole row again.
void OverlayManager::save_prefs(OverlayPrefs const& row)
{
    if (auto saved = m_store.save_overlay_prefs(row); !saved) {
        m_host.log("保存浮层设置失败: " + row.name + ": " + saved.error().message);
    }
}
}
