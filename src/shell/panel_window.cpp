/*
 * Runs the tray-driven panel: a borderless always-on-top window hosting a web view, and the tray
 * icon that shows, hides and positions it. create_panel_and_tray builds both with the window still
 * hidden. Window, tray and menu callbacks hand their events to post, and the handle_ methods hold
 * the reactions to them. Showing the panel recomputes its place from the last reported icon
 * rectangle, then sends state to the page through push. An alert raised while the panel is hidden
 * is kept in one slot and sent on the next show.
 */
#include "icon/mark.h"
#include "panel/channel.h"
#include "shell/about.h"
#include "shell/shell.h"
#include "util/thread_check.h"

#include <cmath>

namespace nimbrel::assets {
std::string_view panel_html();
std::string_view panel_host_js();
}

namespace nimbrel {

namespace {

constexpr Rect fallback_monitor { 0, 0, 1920, 1080 };
constexpr Rect fallback_work { 0, 0, 1920, 1040 };

Rect to_pixel(Rect const& r)
{
    return { r.x, r.y, r.width, r.height };
}

// The sums are made in 64 bits and clamped, because x plus half a width could exceed the 32-bit
// range on a far-off rectangle.
Point centre_of(Rect const& r)
{
    return { clamp_to_i32(std::int64_t(r.x) + floor_half(r.width)),
        clamp_to_i32(std::int64_t(r.y) + floor_half(r.height)) };
}

// There is no default label, so a new Theme value would quietly end up as automatic until it gets
// a case of its own.
ColorScheme color_scheme_for(Theme theme)
{
    switch (theme) {
    case Theme::dark:
        return ColorScheme::dark;
    case Theme::light:
        return ColorScheme::light;
    case Theme::auto_:
        break;
    }
    return ColorScheme::automatic;
}

// The ids must match the branches of handle_menu_command; an id without a branch there does
// nothing. The check mark is fixed when the list is built, so a changed autostart state needs a
// new menu.
std::vector<MenuItem> tray_menu(bool autostart)
{
    return {
        MenuItem::command("open", "打开面板"),
        MenuItem::command("install", "安装应用…"),
        MenuItem::separator(),
        MenuItem::check("autostart", "开机自动启动", autostart),
        MenuItem::command("data_root", "打开数据目录"),
        MenuItem::command("about", "关于 Nimbrel"),
        MenuItem::separator(),
        MenuItem::command("quit", "退出 Nimbrel"),
    };
}

}

// On failure the error is returned at once and whatever was already created stays in its member; a
// failed tray, for example, leaves m_panel and m_panel_view set.
Result<void> Shell::create_panel_and_tray()
{
    m_autostart = autostart_enabled(m_autostart_store);

    auto const monitors = m_platform.monitors();
    auto const primary = primary_monitor(monitors);
    // Works in place on the configuration, so it has to come before the sizes below are rounded
    // into the window options.
    normalize_panel_size(m_config.panel);

    WindowOptions options;
    options.title = "Nimbrel";
    options.inner_size = { round_to_i32(m_config.panel.width), round_to_i32(m_config.panel.height) };
    options.min_inner_size
        = Size { static_cast<std::int32_t>(panel_min_width), static_cast<std::int32_t>(panel_min_height) };
    // The window stays hidden until show_panel has given it a position.
    options.visible = false;
    options.decorated = false;
    options.resizable = false;
    options.always_on_top = true;
    options.skip_taskbar = true;
    auto window = m_platform.create_window(options);
    if (!window) {
        return Error::wrap("创建面板窗口失败", window.error());
    }
    m_panel = std::move(*window);

    std::filesystem::path const profile = m_data_root.shell_profile();
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);
    if (ec) {
        return Error::wrap("创建面板数据目录失败: " + profile.string(), Error::io(ec.message()));
    }

    WebViewOptions view_options;
    view_options.profile_dir = profile;
    view_options.init_scripts.emplace_back(assets::panel_host_js());
    view_options.color_scheme = color_scheme_for(m_config.panel.theme);
    // A plain page: drawn on the CPU it needs no GPU context, which would double its process.
    view_options.compositing = Compositing::software;
    view_options.on_message = [this](PageMessage&& message) { receive_panel_message(std::move(message)); };
    // The panel needs nothing else of the web: with no navigation, download or permission hook the
    // view keeps its own document, cancels downloads and refuses every permission request.
    // A crashed or killed page process comes back silently with the embedded page (a plain reload
    // would not bring back a document loaded from text).
    view_options.on_process_terminated = [this] {
        // This hook is handed over before m_panel_view is assigned, so the pointer has to be
        // tested in case it runs that early.
        if (m_panel_view) {
            m_panel_view->load_html(std::string(assets::panel_html()), std::string(panel_document_url));
        }
    };
    auto view = m_panel->attach_web_view(std::move(view_options));
    if (!view) {
        return Error::wrap("创建面板网页视图失败", view.error());
    }
    m_panel_view = *view;
    m_panel_view->load_html(std::string(assets::panel_html()), std::string(panel_document_url));
    m_panel->set_event_handler([this](WindowEvent const& event) { post(PanelWindowEvent { event }); });

    auto tray = m_platform.create_tray(render_mark(32), "Nimbrel");
    if (!tray) {
        return Error::wrap("创建托盘图标失败", tray.error());
    }
    m_tray = std::move(*tray);
    m_tray->set_menu(tray_menu(m_autostart));
    m_tray->set_event_handler([this](TrayEvent const& event) { post(TrayIconEvent { event }); });
    m_tray->set_menu_handler([this](std::string const& id) { post(MenuCommand { id }); });

    // Provisional values for side, scale and work area; place_panel_window replaces all three on
    // the first show.
    m_side = TaskbarSide::bottom;
    m_scale = primary ? primary->scale : 1.0;
    m_work_area = primary ? to_pixel(primary->work_area) : fallback_work;
    // Matches the size of the mark drawn for the new tray icon above. handle_tray_event compares
    // against it to decide whether to redraw.
    m_tray_icon_size = 32;
    return {};
}

// Tries three sources in turn: the monitor nearest the icon's centre, the primary monitor, then
// fixed fallback rectangles. Only the first supplies its own scale; the other two keep the last
// known m_scale.
Shell::MonitorInfo Shell::monitor_for_icon(std::optional<Rect> const& icon)
{
    auto const monitors = m_platform.monitors();
    if (icon) {
        if (auto const monitor = monitor_nearest(monitors, centre_of(*icon))) {
            return { to_pixel(monitor->bounds), to_pixel(monitor->work_area), monitor->scale };
        }
    }
    if (auto const primary = primary_monitor(monitors)) {
        Rect const work = to_pixel(primary->work_area);
        auto const around = monitor_nearest(monitors, centre_of(work));
        return { around ? to_pixel(around->bounds) : to_pixel(primary->bounds), work, m_scale };
    }
    return { fallback_monitor, fallback_work, m_scale };
}

// Side, work area and scale are stored even when there is no window, so later users of these
// members see the latest placement.
void Shell::place_panel_window()
{
    MonitorInfo const monitor = monitor_for_icon(m_icon_rect);
    Placement const placement = place_panel(
        { monitor.bounds, monitor.work, m_icon_rect, monitor.scale, m_config.panel.width, m_config.panel.height });
    if (m_panel) {
        m_panel->set_outer_position({ placement.rect.x, placement.rect.y });
        // The rectangle is already in pixels, so it must be passed as physical units or the scale
        // would be applied a second time.
        m_panel->set_inner_size({ placement.rect.width, placement.rect.height }, Units::physical);
    }
    m_side = placement.side;
    m_work_area = monitor.work;
    m_scale = monitor.scale;
}

void Shell::evaluate_in_panel(std::string const& script)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    if (m_panel_view) {
        m_panel_view->evaluate_script(script);
    }
}

void Shell::push(std::string_view callback, std::initializer_list<Json> args)
{
    evaluate_in_panel(push_script(callback, args));
}

// The text goes to the page at once in either case. While the panel is hidden it is also stored,
// replacing an earlier pending alert, and show_panel sends it again.
void Shell::panel_alert(std::string const& text, std::string const& app_id)
{
    if (m_panel && m_panel->visible()) {
        m_pending_alert.reset();
    } else {
        m_pending_alert = PendingAlert { text, app_id };
    }
    push("onAlert", { text });
}

// Placement comes first because it sets m_side, from which the grips and the side name sent to the
// page are taken. onShow is pushed before a pending alert.
void Shell::show_panel()
{
    place_panel_window();
    if (m_panel) {
        m_panel->show();
        m_panel->focus();
        if (m_panel_view) {
            m_panel_view->focus();
        }
    }
    m_timing.shown(now());
    Json grips = Json::array();
    for (auto grip : side_grips(m_side)) {
        grips.push_back(grip);
    }
    push("onShow",
        { Json { { "autostart", m_autostart }, { "grips", grips }, { "side", side_name(m_side) },
            { "theme", theme_name(m_config.panel.theme) }, { "version", BuildInfo::version } } });
    if (m_pending_alert) {
        std::string const text = std::move(m_pending_alert->text);
        // The slot is emptied before the push, so a pending alert is replayed on one show only.
        m_pending_alert.reset();
        push("onAlert", { text });
    }
}

void Shell::hide_panel(HideReason reason)
{
    if (m_panel && m_panel->visible()) {
        m_panel->hide();
    }
    m_resize.reset();
    // Clicking the tray icon can take the focus and hide the panel before the click arrives. The
    // time noted here is kept in m_timing, which is asked before a left click toggles.
    if (reason == HideReason::focus_lost) {
        m_timing.hidden_by_focus_loss(now());
    }
}

void Shell::toggle_panel()
{
    if (m_panel && m_panel->visible()) {
        hide_panel(HideReason::explicit_);
    } else {
        show_panel();
    }
}

// Turns the window's pixel size back into the unscaled units of the configuration: 600 pixels at
// scale 1.5 become 400 before normalizing. The floor of 0.1 keeps a zero scale from causing a
// division by zero.
void Shell::read_back_panel_size()
{
    if (!m_panel) {
        return;
    }
    Size const outer = m_panel->outer_size();
    double const scale = std::max(m_panel->scale_factor(), 0.1);
    m_config.panel.width = normalize_panel_width(outer.width / scale);
    m_config.panel.height = normalize_panel_height(outer.height / scale);
}

Json Shell::about() const
{
    return about_record(*m_options.build, { m_data_root.path(), m_config_file, m_audit.directory(), m_autostart });
}

void Shell::show_about()
{
    show_panel();
    push("showAbout", { about() });
}

void Shell::open_data_root()
{
    (void)m_platform.open_folder(m_data_root.path());
}

void Shell::handle_panel_window_event(WindowEvent const& event)
{
    switch (event.kind) {
    case WindowEventKind::close_requested:
        hide_panel(HideReason::close_requested);
        break;
    case WindowEventKind::focus_out:
        // A hidden panel losing the focus (hiding itself takes it away) is no focus-loss hide.
        if (m_panel && m_panel->visible() && m_timing.focus_loss_hides(now())) {
            hide_panel(HideReason::focus_lost);
        }
        break;
    case WindowEventKind::scale_changed:
        m_scale = event.scale;
        break;
    default:
        break;
    }
}

void Shell::handle_tray_event(TrayEvent const& event)
{
    if (event.state != ButtonState::released || event.click != TrayClick::single
        || event.button == MouseButton::middle) {
        return;
    }
    // An event with an empty rectangle keeps the last known icon position. The update precedes the
    // click handling because placement and menu anchor both read m_icon_rect.
    if (event.icon_rect.width > 0 || event.icon_rect.height > 0) {
        m_icon_rect = to_pixel(event.icon_rect);
        int const width = event.icon_rect.width;
        // Going from 32 to 24 redraws the mark once; further events with 24 skip it. The size is
        // recorded only on success, so a failed redraw is tried again at the next click.
        if (width >= 8 && width != m_tray_icon_size && m_tray) {
            if (m_tray->set_image(render_mark(width))) {
                m_tray_icon_size = width;
            }
        }
    }
    if (event.button == MouseButton::left) {
        if (m_timing.left_click_toggles(now())) {
            toggle_panel();
        }
        return;
    }
    if (m_panel && m_panel->visible()) {
        hide_panel(HideReason::explicit_);
    }
    if (!m_tray) {
        return;
    }
    // The zero rectangle only feeds the anchor calculation; monitor_for_icon still gets the empty
    // optional and so falls back to the primary monitor.
    Rect const icon = m_icon_rect.value_or(Rect { 0, 0, 0, 0 });
    MonitorInfo const monitor = monitor_for_icon(m_icon_rect);
    MenuAnchor const anchor = menu_anchor(monitor.bounds, monitor.work, icon, monitor.scale);
    m_tray->popup_menu({ anchor.x, anchor.y },
        anchor.align_right ? MenuHorizontal::right_edge : MenuHorizontal::left_edge,
        anchor.align_bottom ? MenuVertical::bottom_edge : MenuVertical::top_edge);
}

void Shell::handle_menu_command(std::string const& item_id)
{
    if (item_id == "open") {
        // The click that opened the menu has already hidden a visible panel, so toggling normally
        // shows it.
        toggle_panel();
    } else if (item_id == "install") {
        show_panel();
        push("startInstall");
    } else if (item_id == "autostart") {
        auto const outcome = toggle_autostart_to(!m_autostart);
        if (outcome.error) {
            m_platform.show_message(MessageKind::error, "Nimbrel", *outcome.error, [] {});
        }
    } else if (item_id == "data_root") {
        open_data_root();
    } else if (item_id == "about") {
        show_about();
    } else if (item_id == "quit") {
        (void)quit(QuitSource::tray_menu);
    }
}

}
