#pragma once

#include "autostart/autostart.h"
#include "config/config.h"
#include "panel/dispatcher.h"
#include "panel/placement.h"
#include "panel/resize.h"
#include "panel/visibility.h"
#include "platform/platform.h"
#include "shell/shell_event.h"
#include "util/time.h"

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The address the embedded panel page is loaded at.
inline constexpr std::string_view panel_document_url = "about:blank";

enum class HideReason { focus_lost, close_requested, explicit_ };
enum class QuitSource { tray_menu, panel };

// What the panel host needs of the rest of the shell.
class PanelHostContext {
public:
    virtual ~PanelHostContext() = default;
    // Whether the shell has started and is not quitting: only then may a command run inside the
    // web view's callback.
    virtual bool running() const = 0;
    // Any thread: hands an event to the loop.
    virtual void post(ShellEvent) = 0;
    // The panel's part of the configuration, and the save of the whole (EIO "保存配置失败: …").
    virtual PanelPref& panel_config() = 0;
    virtual Result<void> save_config() = 0;
    // The autostart state as last read from the entry, and its change from the tray menu.
    virtual bool autostart() const = 0;
    virtual AutostartToggleOutcome toggle_autostart(bool wanted) = 0;
    // The about record (`shell.info`, the about view).
    virtual Json about() const = 0;
    virtual void open_data_root() = 0;
    // A line in the shell's log.
    virtual void log(std::string const& line) = 0;
    // Saves the configuration and ends the loop (see Shell::quit).
    virtual Result<void> quit(QuitSource) = 0;
};

// The panel window with its page, the tray icon and its menu (main thread): placement next to the
// icon, showing and hiding, the edge resize, and the command dispatcher every part registers its
// panel commands with; the panel.* and shell.* commands are its own (panel_host.cpp,
// panel_commands.cpp).
class PanelHost {
public:
    // `profile`: the page's web data directory.
    PanelHost(Platform&, Clock clock, std::filesystem::path profile, PanelHostContext&);
    ~PanelHost();
    PanelHost(PanelHost const&) = delete;
    PanelHost& operator=(PanelHost const&) = delete;

    // Creates the panel window, its page and the tray icon; on failure `destroy` takes back what
    // was made.
    Result<void> create();
    // Nothing of a half-built shell stays on the screen.
    void destroy();

    PanelDispatcher& commands() { return m_commands; }
    Window* window() { return m_panel.get(); }

    void show();
    void hide(HideReason);
    void toggle();
    // Runs a script in the panel page; nothing when the page does not exist.
    void evaluate(std::string const& script);
    void push(std::string_view callback, std::initializer_list<Json> args = {});
    // Shows `text` in the page. A hidden panel keeps it for its next show, once (until the app it
    // concerns, when there is one, closes): an alert repeated at every show, long after the
    // fact, is noise.
    void alert(std::string const& text, std::string const& app_id = {});
    // The app closed: an alert kept for it goes.
    void forget_alert_of(std::string_view app_id);
    void show_about();
    // Who shows the tray icon on this desktop (the about record says it).
    TrayHost tray_host() const;
    // Reads the panel's outer size back into the configured size (logical pixels).
    void read_back_size();
    // The tray menu's check mark of the autostart entry.
    void set_autostart_checked(bool);

    void handle_tray_event(TrayEvent const&);
    void handle_menu_command(std::string const& item_id);
    void handle_window_event(WindowEvent const&);
    void handle_message(PanelMessage const&);

private:
    struct MonitorInfo {
        Rect bounds;
        Rect work;
        double scale;
    };

    void register_commands();
    // A message of the panel's web view, from its callback: handled there or queued.
    void receive_message(PageMessage&&);
    MonitorInfo monitor_for_icon(std::optional<Rect> const& icon);
    void place_window();
    Result<Json> set_size(Json const& args);
    Result<Json> set_theme(Json const& args);

    Platform& m_platform;
    Clock m_clock;
    std::filesystem::path m_profile;
    PanelHostContext& m_context;

    std::unique_ptr<Window> m_panel;
    WebView* m_view { nullptr };
    std::unique_ptr<Tray> m_tray;

    TaskbarSide m_side { TaskbarSide::bottom };
    double m_scale { 1 };
    Rect m_work_area { 0, 0, 1920, 1040 };
    std::optional<Rect> m_icon_rect;
    int m_tray_icon_size { 32 };
    std::optional<ResizeStart> m_resize;
    Rect m_resize_work_area { 0, 0, 1920, 1040 };
    struct PendingAlert {
        std::string text;
        std::string app_id;
    };
    std::optional<PendingAlert> m_pending_alert;
    PanelTiming m_timing;

    PanelDispatcher m_commands;
};

}
