/*
 * Fills the panel's dispatcher with the commands its page can send, from dragging and resizing the
 * window to changing the theme and quitting. An edge resize spans three commands that share
 * m_resize: the start records direction, rectangle and scale, the moves compute from that record,
 * and the end clears it and saves the size. Size presets and themes are written to the
 * configuration first and reach the window or view only after the save succeeds, with the old
 * values restored on failure.
 */
#include "build_info/build_info.h"
#include "panel/channel.h"
#include "shell/panel_host.h"

namespace nimbrel {

namespace {

// Answers the drag and resize starts when there is no window. The size and theme commands do not
// use it: they save the setting and skip the missing window or view.
Error panel_missing()
{
    return Error { ErrorCode::enoent, "面板未就绪", {}, {} };
}

}

// The panel.* and shell.* commands; the other groups register their own.
void PanelHost::register_commands()
{
    m_commands.add("panel.drag_start", [this](Json const&) -> Result<Json> {
        if (!m_panel) {
            return panel_missing();
        }
        m_panel->begin_move();
        return ok_result();
    });

    m_commands.add(
        "panel.resize_start",
        [this](Json const& args) -> Result<Json> {
            // Arguments that are no object, a missing `dir` and a `dir` that is no string become
            // nullopt, just like a name the parser rejects, so they all end in the same error.
            // This check precedes the one for the window.
            auto const dir = args.is_object() && args.contains("dir") && args["dir"].is_string()
                ? parse_resize_dir(args["dir"].get<std::string>())
                : std::nullopt;
            if (!dir) {
                return Error::invalid("无效的拖拽方向");
            }
            if (!m_panel) {
                return panel_missing();
            }
            // A position the platform cannot tell is taken as the origin, so the resize can still
            // start.
            Point const position = m_panel->outer_position().value_or(Point { 0, 0 });
            Size const size = m_panel->outer_size();
            Rect const rect { position.x, position.y, size.width, size.height };
            // The sum is made in 64 bits and clamped, so an extreme position cannot overflow. A
            // panel at x 100 and 400 wide has its centre at 100 + 200 = 300.
            Point const centre { clamp_to_i32(std::int64_t(rect.x) + floor_half(rect.width)),
                clamp_to_i32(std::int64_t(rect.y) + floor_half(rect.height)) };
            // With no monitor found, m_resize_work_area keeps the value of the previous resize, or
            // its initial 1920 by 1040.
            if (auto const monitor = monitor_nearest(m_platform.monitors(), centre)) {
                Rect const& work = monitor->work_area;
                m_resize_work_area = { work.x, work.y, work.width, work.height };
            }
            m_resize = ResizeStart { *dir, rect, std::max(m_panel->scale_factor(), 0.1), m_resize_work_area };
            return ok_result();
        },
        CallbackSafe::yes);

    m_commands.add(
        "panel.resize_move",
        [this](Json const& args) -> Result<Json> {
            // A move without a resize under way is accepted and ignored. Hiding the panel also
            // clears m_resize, so moves still on their way from the page do no harm.
            if (!m_resize) {
                return ok_result();
            }
            // The new rectangle comes from the record in m_resize, not from where the window is
            // now, so a window lagging behind does not distort the next move.
            Rect const rect = resize_move(*m_resize, number_argument(args, "dx"), number_argument(args, "dy"));
            if (m_panel) {
                m_panel->set_outer_position({ rect.x, rect.y });
                m_panel->set_inner_size({ rect.width, rect.height }, Units::physical);
            }
            return ok_result();
        },
        CallbackSafe::yes);

    // Not run inside the web view's callback: the save writes and syncs the configuration file.
    m_commands.add("panel.resize_end", [this](Json const&) -> Result<Json> {
        // Cleared before the save, so late moves are ignored even when the save fails and TRY
        // returns early.
        m_resize.reset();
        // The size follows the window on screen even when it cannot be saved; the next save
        // (quit) tries again.
        read_back_size();
        TRY(m_context.save_config());
        // The reply carries the normalized logical size from the configuration, not the raw window
        // size.
        PanelPref const& config = m_context.panel_config();
        return Json { { "height", config.height }, { "width", config.width } };
    });

    m_commands.add("panel.set_size", [this](Json const& args) -> Result<Json> { return set_size(args); });
    m_commands.add("panel.set_theme", [this](Json const& args) -> Result<Json> { return set_theme(args); });

    m_commands.add("panel.hide", [this](Json const&) -> Result<Json> {
        hide(HideReason::explicit_);
        return ok_result();
    });

    m_commands.add("shell.about", [this](Json const&) -> Result<Json> {
        show_about();
        return ok_result();
    });

    m_commands.add(
        "shell.info", [this](Json const&) -> Result<Json> { return m_context.about(); }, CallbackSafe::yes);

    m_commands.add("shell.open_repo", [this](Json const&) -> Result<Json> {
        (void)m_platform.open_url(std::string(BuildInfo::repo));
        return ok_result();
    });

    m_commands.add("shell.open_data_root", [this](Json const&) -> Result<Json> {
        m_context.open_data_root();
        return ok_result();
    });

    m_commands.add("shell.set_autostart", [this](Json const& args) -> Result<Json> {
        // Only a JSON boolean passes; 1 or "true" is refused.
        if (!args.is_object() || !args.contains("enabled") || !args["enabled"].is_boolean()) {
            return Error::invalid("缺少参数: enabled");
        }
        // The argument is the wanted state. The reply reports the state in the outcome, not the
        // one asked for.
        auto const outcome = m_context.toggle_autostart(args["enabled"].get<bool>());
        if (outcome.error) {
            return Error::io(*outcome.error);
        }
        return Json { { "enabled", outcome.enabled } };
    });

    m_commands.add("shell.quit", [this](Json const&) -> Result<Json> {
        // A failed quit is returned to the page as an error, whereas the tray menu discards it.
        TRY(m_context.quit(QuitSource::panel));
        return ok_result();
    });
}

// Maps a preset name to a logical size; a missing or non-string preset becomes an empty name and
// falls through to the error.
Result<Json> PanelHost::set_size(Json const& args)
{
    std::string const preset = args.is_object() && args.contains("preset") && args["preset"].is_string()
        ? args["preset"].get<std::string>()
        : std::string {};
    double width = 0;
    double height = 0;
    if (preset == "compact") {
        width = 340, height = 460;
    } else if (preset == "standard") {
        width = 400, height = 580;
    } else if (preset == "wide") {
        width = 520, height = 720;
    } else {
        return Error::invalid("未知的面板尺寸");
    }
    // Applied only once saved, so the shell never shows a size that config.json does not hold.
    PanelPref& config = m_context.panel_config();
    // Copies the whole preference, so one assignment undoes both width and height.
    auto const before = config;
    config.width = normalize_panel_width(width);
    config.height = normalize_panel_height(height);
    if (auto saved = m_context.save_config(); !saved) {
        config = before;
        return saved.error();
    }
    if (m_panel) {
        if (m_panel->visible()) {
            // A shown panel keeps its place next to the icon at the new size.
            place_window();
        } else {
            // A hidden panel only takes the size, in logical units; show() positions it anyway.
            m_panel->set_inner_size({ round_to_i32(config.width), round_to_i32(config.height) }, Units::logical);
        }
    }
    return ok_result();
}

Result<Json> PanelHost::set_theme(Json const& args)
{
    std::string const name = args.is_object() && args.contains("theme") && args["theme"].is_string()
        ? args["theme"].get<std::string>()
        : std::string {};
    auto const theme = theme_from_name(name);
    if (!theme) {
        return Error::invalid("未知的主题");
    }
    PanelPref& config = m_context.panel_config();
    auto const before = config.theme;
    config.theme = *theme;
    if (auto saved = m_context.save_config(); !saved) {
        config.theme = before;
        return saved.error();
    }
    if (m_view) {
        m_view->set_color_scheme(*theme == Theme::dark ? ColorScheme::dark
                : *theme == Theme::light               ? ColorScheme::light
                                                       : ColorScheme::automatic);
    }
    // Sent after the save, so a failed change leaves the page on its old theme.
    push("onTheme", { theme_name(*theme) });
    return ok_result();
}

}
