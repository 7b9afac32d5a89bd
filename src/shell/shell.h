#pragma once

#include "audit/audit_log.h"
#include "autostart/autostart.h"
#include "config/config.h"
#include "config/data_root.h"
#include "db/store.h"
#include "panel/dispatcher.h"
#include "panel/placement.h"
#include "panel/resize.h"
#include "panel/visibility.h"
#include "platform/instance_lock.h"
#include "platform/platform.h"
#include "shell/build_info.h"
#include "shell/shell_event.h"
#include "shell/startup.h"
#include "util/time.h"

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace nimbrel {

// The start-up state as handed over from start-up plus what the shell needs of the process.
struct ShellOptions {
    std::ostream* err { nullptr };
    Clock clock { now_ms };
    // The running executable (for the autostart entry); an error when it cannot be determined.
    Result<std::filesystem::path> executable { std::filesystem::path {} };
    BuildInfo const* build { nullptr };
};

// Autostart entry access through the platform.
class PlatformAutostartStore final : public AutostartStore {
public:
    explicit PlatformAutostartStore(Platform& platform)
        : m_platform(platform)
    {
    }
    Result<std::optional<std::string>> read() override { return m_platform.read_autostart(); }
    Result<void> write(std::string const& text) override { return m_platform.write_autostart(text); }
    Result<void> remove() override { return m_platform.remove_autostart(); }

private:
    Platform& m_platform;
};

enum class HideReason { focus_lost, close_requested, explicit_ };
enum class QuitSource { tray_menu, panel };

// The shell: owns every piece of mutable state and runs on the main thread only. Other threads
// reach it through `post`.
class Shell {
public:
    enum class Phase { starting, running, quitting };

    Shell(StartupState state, Platform& platform, ShellOptions options);
    ~Shell();
    Shell(Shell const&) = delete;
    Shell& operator=(Shell const&) = delete;

    // Registers the reserved escape hotkey and the global handlers, posts the start event and runs
    // the loop until quit. Returns the loop's status (always 0).
    int run();
    // The same without running the loop, for a caller that drives the loop itself.
    void start();

    // Any thread: hands an event to the loop. Dropped once the loop has ended.
    void post(ShellEvent event);
    // Main thread: handles one event (the first one completes the start-up).
    void handle(ShellEvent const& event);

    Phase phase() const { return m_phase; }
    PanelDispatcher& commands() { return m_commands; }
    Store& store() { return m_store; }
    ShellConfig const& config() const { return m_config; }
    AuditLog& audit() { return m_audit; }
    DataRoot const& data_root() const { return m_data_root; }

    // The panel window and its page.
    Window* panel_window() { return m_panel.get(); }
    void show_panel();
    void hide_panel(HideReason);
    void toggle_panel();
    // Runs a script in the panel page; nothing when the page does not exist.
    void evaluate_in_panel(std::string const& script);
    void push(std::string_view callback, std::initializer_list<Json> args = {});
    // Remembers `text` as the pending alert and shows it in the page.
    void panel_alert(std::string const& text);
    void show_about();
    Json about() const;
    void open_data_root();
    // Saves the configuration and ends the loop. The loop ends even when the save fails; that
    // error is returned (and written to standard error).
    Result<void> quit(QuitSource);
    // Any thread: the tray menu's quit, run on the main thread.
    void request_quit();

    // The autostart state as last read from the entry.
    bool autostart_state() const { return m_autostart; }
    AutostartToggleOutcome toggle_autostart_to(bool wanted);

private:
    friend struct PanelCommandAccess;

    void initialise();
    Result<void> create_panel_and_tray();
    void handle_tray_event(TrayEvent const&);
    void handle_menu_command(std::string const& item_id);
    void handle_panel_window_event(WindowEvent const&);
    void handle_panel_message(std::string const& text);
    void register_panel_commands();

    struct MonitorInfo {
        Rect bounds;
        Rect work;
        double scale;
    };
    MonitorInfo monitor_for_icon(std::optional<Rect> const& icon);
    void place_panel_window();
    // Reads the panel's outer size back into the configured size (logical pixels).
    void read_back_panel_size();
    // EIO "保存配置失败: <path>: <system text>" when config.json could not be replaced.
    Result<void> save_config();

    std::int64_t now() const { return m_options.clock(); }
    std::ostream& err() const;

    Platform& m_platform;
    ShellOptions m_options;
    DataRoot m_data_root;
    std::filesystem::path m_config_file;
    ShellConfig m_config;
    Store m_store;
    AuditLog m_audit;
    bool m_autostart_mode { false };
    InstanceLock m_lock;
    PlatformAutostartStore m_autostart_store;

    Phase m_phase { Phase::starting };
    std::unique_ptr<Window> m_panel;
    WebView* m_panel_view { nullptr };
    std::unique_ptr<Tray> m_tray;
    bool m_autostart { false };
    bool m_hotkey_registered { false };

    // The panel window state.
    TaskbarSide m_side { TaskbarSide::bottom };
    double m_scale { 1 };
    Rect m_work_area { 0, 0, 1920, 1040 };
    std::optional<Rect> m_icon_rect;
    int m_tray_icon_size { 32 };
    std::optional<ResizeStart> m_resize;
    Rect m_resize_work_area { 0, 0, 1920, 1040 };
    std::optional<std::string> m_pending_alert;
    PanelTiming m_timing;

    PanelDispatcher m_commands;
};

// The whole shell on a platform: builds the shell from the start-up state and runs the loop.
int run_shell(StartupState state, Platform& platform, std::ostream& err);

}
