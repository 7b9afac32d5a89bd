/*
 * Runs the panel window, its web page and the tray icon from creation to teardown. Window, tray
 * and menu callbacks only post events to the context, and the matching handlers act on them when
 * the loop hands them back; a page message may run at once if its command allows it. Tray clicks
 * refresh the remembered icon rectangle, from which the panel's place and the menu's anchor are
 * worked out. Placing the window also stores the taskbar side, scale and work area for later use.
 * Shows and focus-loss hides are reported to m_timing, which later decides whether a focus loss
 * hides the panel and whether a left click toggles it.
 */
#include "shell/panel_host.h"

#include "build_info/build_info.h"
#include "icon/mark.h"
#include "panel/channel.h"
#include "util/thread_check.h"

#include <cmath>

namespace nimbrel::assets {
std::string_view panel_html();
std::string_view panel_host_js();
}

namespace nimbrel {

namespace {

// Stand in when the platform reports no monitor at all; the work area leaves 1080 - 1040 = 40
// pixels free at the bottom.
constexpr Rect fallback_monitor { 0, 0, 1920, 1080 };
constexpr Rect fallback_work { 0, 0, 1920, 1040 };

// Copies the fields as they are; no scale is applied.
Rect to_pixel(Rect const& r)
{
    return { r.x, r.y, r.width, r.height };
}

// Adds in 64 bits and clamps, so that monitors far from the origin cannot overflow. A rectangle at
// x -1920 and 1920 wide has its centre at -1920 + 960 = -960.
Point centre_of(Rect const& r)
{
    return { clamp_to_i32(std::int64_t(r.x) + floor_half(r.width)),
        clamp_to_i32(std::int64_t(r.y) + floor_half(r.height)) };
}

// There is no default label, so a compiler can warn when a new theme is not handled; a value
// outside the cases ends up as automatic.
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

// The ids are a contract with handle_menu_command, which compares the same strings, and with
// set_autostart_checked, which addresses "autostart". Rename them together.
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

PanelHost::PanelHost(Platform& platform, Clock clock, std::filesystem::path profile, PanelHostContext& context)
    : m_platform(platform)
    , m_clock(std::move(clock))
    , m_profile(std::move(profile))
    , m_context(context)
{
    // Commands exist before any window does, which is why their handlers test m_panel and m_view.
    // They capture `this`, so the host must stay at one address.
    register_commands();
}

PanelHost::~PanelHost() = default;

Result<void> PanelHost::create()
{
    PanelPref& config = m_context.panel_config();
    auto const monitors = m_platform.monitors();
    auto const primary = primary_monitor(monitors);
    // Must come before the options are filled, since they take their size from the configuration.
    normalize_panel_size(config);

    WindowOptions options;
    options.title = "Nimbrel";
    options.inner_size = { round_to_i32(config.width), round_to_i32(config.height) };
    options.min_inner_size
        = Size { static_cast<std::int32_t>(panel_min_width), static_cast<std::int32_t>(panel_min_height) };
    // Stays hidden until show() has worked out its place, so it does not flash up elsewhere.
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

    std::error_code ec;
    // A directory that already exists is no error here; `ec` is set only when the path cannot be
    // made.
    std::filesystem::create_directories(m_profile, ec);
    if (ec) {
        return Error::wrap("创建面板数据目录失败: " + m_profile.string(), Error::io(ec.message()));
    }

    WebViewOptions view_options;
    view_options.profile_dir = m_profile;
    view_options.init_scripts.emplace_back(assets::panel_host_js());
    view_options.color_scheme = color_scheme_for(config.theme);
    // A plain page: drawn on the CPU it needs no GPU context, which would double its process.
    view_options.compositing = Compositing::software;
    view_options.on_message = [this](PageMessage&& message) { receive_message(std::move(message)); };
    // The panel needs nothing else of the web: with no navigation, download or permission hook the
    // view keeps its own document, cancels downloads and refuses every permission request.
    // A crashed or killed page process comes back silently with the embedded page (a plain reload
    // would not bring back a document loaded from text).
    view_options.on_process_terminated = [this] {
        // Guards against a report that arrives before m_view is assigned or after destroy() has
        // cleared it.
        if (m_view) {
            m_view->load_html(std::string(assets::panel_html()), std::string(panel_document_url));
        }
    };
    auto view = m_panel->attach_web_view(std::move(view_options));
    if (!view) {
        return Error::wrap("创建面板网页视图失败", view.error());
    }
    // A plain pointer that owns nothing; destroy() clears it before it releases the window.
    m_view = *view;
    m_view->load_html(std::string(assets::panel_html()), std::string(panel_document_url));
    // Posting keeps the work out of the window's own callback: handle_window_event runs later from
    // the loop.
    m_panel->set_event_handler([this](WindowEvent const& event) { m_context.post(PanelWindowEvent { event }); });

    auto tray = m_platform.create_tray(render_mark(32), "Nimbrel");
    if (!tray) {
        return Error::wrap("创建托盘图标失败", tray.error());
    }
    m_tray = std::move(*tray);
    m_tray->set_menu(tray_menu(m_context.autostart()));
    m_tray->set_event_handler([this](TrayEvent const& event) { m_context.post(TrayIconEvent { event }); });
    m_tray->set_menu_handler([this](std::string const& id) { m_context.post(MenuCommand { id }); });
    if (m_tray->host() == TrayHost::none) {
        // The tray exists but nothing on this desktop shows it; said once, and in the about view.
        m_context.log("警告：桌面上没有托盘宿主（会话总线上没有 StatusNotifierWatcher，也没有 XEmbed "
                      "系统托盘），托盘图标不会显示");
    }

    m_side = TaskbarSide::bottom;
    // Starting values until the first place_window. The scale matters before that, as
    // monitor_for_icon falls back on it when no icon rectangle is known.
    m_scale = primary ? primary->scale : 1.0;
    m_work_area = primary ? to_pixel(primary->work_area) : fallback_work;
    m_tray_icon_size = 32;
    return {};
}

void PanelHost::destroy()
{
    // The tray goes first, then the view pointer, then the window. With m_view already null, a
    // script asked for during the window's teardown is dropped by evaluate(). Resetting empty
    // pointers does nothing, so a half-built or already destroyed host is fine too.
    m_tray.reset();
    m_view = nullptr;
    m_panel.reset();
}

// Tries the monitor nearest the icon, then the primary monitor, then fixed fallback rectangles.
// Only the first case takes the monitor's own scale; the other two reuse the last known m_scale.
PanelHost::MonitorInfo PanelHost::monitor_for_icon(std::optional<Rect> const& icon)
{
    auto const monitors = m_platform.monitors();
    if (icon) {
        if (auto const monitor = monitor_nearest(monitors, centre_of(*icon))) {
            return { to_pixel(monitor->bounds), to_pixel(monitor->work_area), monitor->scale };
        }
    }
    if (auto const primary = primary_monitor(monitors)) {
        Rect const work = to_pixel(primary->work_area);
        // The bounds come from the monitor nearest the centre of the primary work area: for 1920
        // by 1040 at the origin, the point 960, 520.
        auto const around = monitor_nearest(monitors, centre_of(work));
        return { around ? to_pixel(around->bounds) : to_pixel(primary->bounds), work, m_scale };
    }
    return { fallback_monitor, fallback_work, m_scale };
}

// Computes the placement from the logical size and the monitor's scale and applies it in physical
// pixels. The stored side, scale and work area are updated even without a window.
void PanelHost::place_window()
{
    PanelPref const& config = m_context.panel_config();
    MonitorInfo const monitor = monitor_for_icon(m_icon_rect);
    Placement const placement
        = place_panel({ monitor.bounds, monitor.work, m_icon_rect, monitor.scale, config.width, config.height });
    if (m_panel) {
        m_panel->set_outer_position({ placement.rect.x, placement.rect.y });
        m_panel->set_inner_size({ placement.rect.width, placement.rect.height }, Units::physical);
    }
    m_side = placement.side;
    m_work_area = monitor.work;
    m_scale = monitor.scale;
}

void PanelHost::evaluate(std::string const& script)
{
    // Replies and pushes all pass through here, so this check covers each of them.
    NIMBREL_ASSERT_MAIN_THREAD();
    if (m_view) {
        m_view->evaluate_script(script);
    }
}

void PanelHost::push(std::string_view callback, std::initializer_list<Json> args)
{
    evaluate(push_script(callback, args));
}

// The script is pushed in both cases, but a hidden panel also keeps the text for its next show.
// There is one slot: a newer alert replaces the kept one, and an alert shown on a visible panel
// empties it.
void PanelHost::alert(std::string const& text, std::string const& app_id)
{
    if (m_panel && m_panel->visible()) {
        m_pending_alert.reset();
    } else {
        m_pending_alert = PendingAlert { text, app_id };
    }
    push("onAlert", { text });
}

void PanelHost::forget_alert_of(std::string_view app_id)
{
    // An alert kept for another app stays.
    if (m_pending_alert && m_pending_alert->app_id == app_id) {
        m_pending_alert.reset();
    }
}

void PanelHost::show()
{
    // Comes first so that the window appears in its final place and m_side is current when the
    // grips are chosen below.
    place_window();
    if (m_panel) {
        m_panel->show();
        m_panel->focus();
        if (m_view) {
            m_view->focus();
        }
    }
    m_timing.shown(m_clock());
    Json grips = Json::array();
    for (auto grip : side_grips(m_side)) {
        grips.push_back(grip);
    }
    // Gives the page its current state at every show, before any kept alert, so the page is up to
    // date when the alert arrives.
    push("onShow",
        { Json { { "autostart", m_context.autostart() }, { "grips", grips }, { "side", side_name(m_side) },
            { "theme", theme_name(m_context.panel_config().theme) }, { "version", BuildInfo::version } } });
    if (m_pending_alert) {
        // The text is moved out before the reset, which destroys the stored alert. Emptying the
        // slot before the push is what limits it to one show.
        std::string const text = std::move(m_pending_alert->text);
        m_pending_alert.reset();
        push("onAlert", { text });
    }
}

void PanelHost::hide(HideReason reason)
{
    if (m_panel && m_panel->visible()) {
        m_panel->hide();
    }
    // Done even if the panel was already hidden, so no resize survives into the next show.
    m_resize.reset();
    // Only this reason is reported to m_timing, which handle_tray_event asks before a left click
    // toggles; explicit and close hides leave no trace there.
    if (reason == HideReason::focus_lost) {
        m_timing.hidden_by_focus_loss(m_clock());
    }
}

void PanelHost::toggle()
{
    if (m_panel && m_panel->visible()) {
        hide(HideReason::explicit_);
    } else {
        show();
    }
}

void PanelHost::read_back_size()
{
    if (!m_panel) {
        return;
    }
    Size const outer = m_panel->outer_size();
    // The lower bound keeps the division away from zero. An outer width of 600 at scale 1.5 gives
    // 600 / 1.5 = 400 logical pixels before normalization.
    double const scale = std::max(m_panel->scale_factor(), 0.1);
    PanelPref& config = m_context.panel_config();
    config.width = normalize_panel_width(outer.width / scale);
    config.height = normalize_panel_height(outer.height / scale);
}

TrayHost PanelHost::tray_host() const
{
    return m_tray ? m_tray->host() : TrayHost::none;
}

void PanelHost::show_about()
{
    // The panel is shown first, so the page receives onShow before showAbout. On a visible panel
    // this also places it anew.
    show();
    push("showAbout", { m_context.about() });
}

void PanelHost::set_autostart_checked(bool checked)
{
    if (m_tray) {
        m_tray->set_checked("autostart", checked);
    }
}

void PanelHost::receive_message(PageMessage&& message)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    // Only the panel's own document speaks for the panel; anything else gets no answer at all.
    if (message.sender_url != panel_document_url) {
        return;
    }
    auto request = parse_panel_request(message.text);
    // Text that does not parse as a request is dropped without an answer.
    if (!request) {
        return;
    }
    PanelMessage event { std::move(*request) };
    // Runs inside the callback only if the command is marked for it, the shell is running and no
    // event is waiting. The last condition keeps the order: a quick command cannot overtake one
    // queued before it. `event` is read here because the request has been moved into it.
    if (m_commands.callback_safe(event.request.cmd) == CallbackSafe::yes && m_context.running()
        && m_platform.nothing_queued()) {
        handle_message(event);
        return;
    }
    m_context.post(std::move(event));
}

void PanelHost::handle_message(PanelMessage const& message)
{
    // The dispatcher's result is itself a script, and running it in the page delivers the reply.
    evaluate(m_commands.handle_request(message.request));
}

void PanelHost::handle_window_event(WindowEvent const& event)
{
    switch (event.kind) {
    case WindowEventKind::close_requested:
        // Closing the window only hides it; the window and its page live on until destroy().
        hide(HideReason::close_requested);
        break;
    case WindowEventKind::focus_out:
        // A hidden panel losing the focus (hiding itself takes it away) is no focus-loss hide.
        if (m_panel && m_panel->visible() && m_timing.focus_loss_hides(m_clock())) {
            hide(HideReason::focus_lost);
        }
        break;
    case WindowEventKind::scale_changed:
        // Only remembers the scale; the window is not placed again until the next place_window.
        m_scale = event.scale;
        break;
    default:
        break;
    }
}

void PanelHost::handle_tray_event(TrayEvent const& event)
{
    // Acts on the release of a single click and ignores the middle button. Past this point,
    // whatever is not the left button opens the menu.
    if (event.state != ButtonState::released || event.click != TrayClick::single
        || event.button == MouseButton::middle) {
        return;
    }
    // An empty rectangle is skipped, so the last known icon position stays in use.
    if (event.icon_rect.width > 0 || event.icon_rect.height > 0) {
        m_icon_rect = to_pixel(event.icon_rect);
        int const width = event.icon_rect.width;
        // Redraws the icon when its width on screen differs from the drawn one, for example 24
        // instead of 32; widths under 8 are ignored. The new size is stored only after set_image
        // succeeds, so a failure is tried again at the next click.
        if (width >= 8 && width != m_tray_icon_size && m_tray) {
            if (m_tray->set_image(render_mark(width))) {
                m_tray_icon_size = width;
            }
        }
    }
    if (event.button == MouseButton::left) {
        if (m_timing.left_click_toggles(m_clock())) {
            toggle();
        }
        return;
    }
    if (m_panel && m_panel->visible()) {
        // The panel is put away before the menu opens, and as an explicit hide, so it does not
        // count as a focus loss for the next left click.
        hide(HideReason::explicit_);
    }
    if (!m_tray) {
        return;
    }
    // With no icon rectangle yet, the anchor is computed from an empty one at the origin, while
    // the monitor lookup still gets the empty optional and falls back to the primary monitor.
    Rect const icon = m_icon_rect.value_or(Rect { 0, 0, 0, 0 });
    MonitorInfo const monitor = monitor_for_icon(m_icon_rect);
    MenuAnchor const anchor = menu_anchor(monitor.bounds, monitor.work, icon, monitor.scale);
    m_tray->popup_menu({ anchor.x, anchor.y },
        anchor.align_right ? MenuHorizontal::right_edge : MenuHorizontal::left_edge,
        anchor.align_bottom ? MenuVertical::bottom_edge : MenuVertical::top_edge);
}

void PanelHost::handle_menu_command(std::string const& item_id)
{
    if (item_id == "open") {
        // Toggles, so choosing it while the panel is visible hides the panel.
        toggle();
    } else if (item_id == "install") {
        // The page is shown before it is told to start, so the install begins on a visible panel.
        show();
        push("startInstall");
    } else if (item_id == "autostart") {
        // Asks for the opposite of the last read state. There is no page reply on this path, so a
        // failure is reported in a message box.
        auto const outcome = m_context.toggle_autostart(!m_context.autostart());
        if (outcome.error) {
            m_platform.show_message(MessageKind::error, "Nimbrel", *outcome.error, [] {});
        }
    } else if (item_id == "data_root") {
        m_context.open_data_root();
    } else if (item_id == "about") {
        show_about();
    } else if (item_id == "quit") {
        // A failed save was written to standard error; the loop ends all the same.
        (void)m_context.quit(QuitSource::tray_menu);
    }
}

}
