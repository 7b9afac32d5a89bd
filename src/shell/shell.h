#pragma once

#include "audit/audit_log.h"
#include "autostart/autostart.h"
#include "build_info/build_info.h"
#include "config/config.h"
#include "config/data_root.h"
#include "db/store.h"
#include "hotkey/hotkey_capabilities.h"
#include "net/net_capabilities.h"
#include "panel/dispatcher.h"
#include "platform/instance_lock.h"
#include "platform/launch_socket.h"
#include "platform/platform.h"
#include "service/service_table.h"
#include "shell/app_runtime.h"
#include "shell/install_flow.h"
#include "shell/overlays.h"
#include "shell/panel_host.h"
#include "shell/shell_event.h"
#include "shell/startup.h"
#include "util/time.h"

#include <atomic>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

// The start-up state as handed over from start-up plus what the shell needs of the process.
struct ShellOptions {
    std::ostream* err { nullptr };
    Clock clock { now_ms };
    // The running executable (for the autostart entry); an error when it cannot be determined.
    Result<std::filesystem::path> executable { std::filesystem::path {} };
    BuildInfo const* build { nullptr };
    // A monotonic clock in milliseconds (event coalescing); the steady clock unless a test sets one.
    Clock monotonic;
    // The limits of a local service's start (tests shorten them).
    ServiceTimings service_timings;
    // The user's data directory where the desktop finds launchers (the apps' desktop entries and
    // icons); none: the shell writes no launchers.
    std::optional<std::filesystem::path> launcher_home;
};

class ShellServices;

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

// The shell: owns what its parts share (store, audit log, configuration, phase), builds the panel
// host, the app runtime and the install flow, wires the features into them, starts and stops
// them. Main thread only; other threads reach it through `post`.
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
    // What a worker that may outlive the shell posts through: the same as `post`, and still safe to
    // call after the shell has gone (the event is then dropped).
    std::function<void(ShellEvent)> worker_post();
    // Main thread: handles one event (the first one completes the start-up). It may take what the
    // event holds (a file call's arguments move on to the file worker).
    void handle(ShellEvent& event);

    Phase phase() const { return m_phase; }
    PanelDispatcher& commands() { return m_panel_host->commands(); }
    Store& store() { return m_store; }
    ShellConfig const& config() const { return m_config; }
    AuditLog& audit() { return m_audit; }
    DataRoot const& data_root() const { return m_data_root; }

    // The panel window with its page and the tray (panel_host.h).
    PanelHost& panel() { return *m_panel_host; }
    Window* panel_window() { return m_panel_host->window(); }
    void show_panel() { m_panel_host->show(); }
    void evaluate_in_panel(std::string const& script) { m_panel_host->evaluate(script); }
    void push(std::string_view callback, std::initializer_list<Json> args = {}) { m_panel_host->push(callback, args); }
    void panel_alert(std::string const& text, std::string const& app_id = {}) { m_panel_host->alert(text, app_id); }
    Json about() const;
    void open_data_root();
    // Saves the configuration and ends the loop. The loop ends even when the save fails; that
    // error is returned (and written to standard error).
    Result<void> quit(QuitSource);
    // Any thread: the tray menu's quit, run on the main thread.
    void request_quit();
    // One line on the shell's standard error: a failure the user does not see at once.
    void log(std::string const& line) const;

    // The install waiting for the user's approval, if any.
    std::optional<PendingInstall> const& pending_install() const { return m_install->pending(); }

    // The autostart state as last read from the entry.
    bool autostart_state() const { return m_autostart; }
    AutostartToggleOutcome toggle_autostart_to(bool wanted);

    // The running apps: windows, sessions, capabilities, the bridge and the file workers
    // (app_runtime.h).
    AppRuntime& runtime() { return *m_runtime; }
    std::size_t file_calls_in_flight() const { return m_runtime->file_calls_in_flight(); }

    // The network capabilities and their active downloads (net_wiring.cpp).
    NetCapabilities& net() { return *m_net; }
    // The panel's list of the app's 50 newest downloads, live counters for running ones (the
    // `apps.downloads` command; empty when the store cannot be read).
    Json download_list(std::string_view app_id);
    // The svc.localhost route of net.fetch (see NetContext::route_service); unset, no service runs.
    void set_service_route(NetContext::ServiceRoute route) { m_service_route = std::move(route); }
    // Local services (service_wiring.cpp). Whether the app's service runs now.
    bool service_running(std::string_view app_id, std::string_view service_id);
    // The svc.localhost route of net.fetch: none for other addresses; else, once the app passed
    // the permission gate for svc.status, the local address to fetch instead (ENOENT when the
    // service is not running).
    Result<std::optional<std::string>> route_service(std::string const& app_id, std::string_view url);
    // What the permission view and the permission commands need of features plugged in elsewhere
    // (local services, downloads); each may stay unset.
    // Whether a service of the app runs right now (false when unset).
    void set_service_running_probe(std::function<bool(std::string_view app_id, std::string_view service_id)> probe)
    {
        m_service_running = std::move(probe);
    }
    // Stops every running service of the app (svc.local revoked).
    void set_service_stopper(std::function<void(std::string const& app_id)> stop) { m_stop_services = std::move(stop); }
    // Cancels every active download of the app (a network or directory permission revoked).
    void set_download_canceller(std::function<void(std::string const& app_id)> cancel)
    {
        m_cancel_downloads = std::move(cancel);
    }

    // Overlays and the apps' global hotkeys.
    OverlayManager& overlay_manager() { return *m_overlay_manager; }
    HotkeyRegistry& app_hotkeys() { return *m_app_hotkeys; }

private:
    void initialise();
    // The permission, grant and hotkey commands, cache usage and clearing (permission_commands.cpp).
    void register_permission_commands();
    Result<Json> apps_perms(Json const&);
    Result<Json> apps_set_perm(Json const&);
    Result<Json> apps_revoke_all(Json const&);
    Result<Json> apps_add_dir(Json const&);
    Result<Json> apps_remove_dir(Json const&);
    Result<Json> apps_check_dir(Json const&);
    Result<Json> apps_net_revoke(Json const&);
    Result<Json> apps_net_type_revoke(Json const&);
    Result<Json> apps_hotkeys(Json const&);
    Result<Json> apps_bind_hotkey(Json const&);
    Result<Json> apps_unbind_hotkey(Json const&);
    Result<Json> apps_set_hotkey_enabled(Json const&);
    Result<Json> apps_cache_usage(Json const&);
    Result<Json> apps_cache_clear(Json const&);
    Result<Json> permission_view(std::string const& app_id);
    // What revoking permissions does to a running app: the snapshot, overlays, hotkeys, downloads
    // and services of the permissions that are gone.
    void after_revocation(std::string const& app_id, std::vector<std::string> const& revoked);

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
    // Shared with the file jobs, which record their calls on their own thread (and may end after the
    // shell).
    std::shared_ptr<AuditLog> m_audit_owner;
    AuditLog& m_audit;
    bool m_autostart_mode { false };
    InstanceLock m_lock;
    PlatformAutostartStore m_autostart_store;
    // The launch channel (launch_wiring.cpp): later starts and launchers hand their requests to
    // this shell. Its thread only posts to the loop.
    void start_launch_channel();
    void handle_launch_request(LaunchRequest const&);
    // The desktop's launchers of the installed apps (launcher_wiring.cpp); failures only cost a
    // line on standard error.
    void sync_launchers();
    void update_launcher(std::string const& app_id);
    void remove_launcher(std::string const& app_id);
    // The start-up sync runs on a worker with copies (icons are decoded, scaled and encoded); a
    // change of one app waits for it, so the two never race on one app's files.
    std::jthread m_launcher_sync;
    std::optional<std::filesystem::path> m_launch_socket;
    std::optional<LaunchRequest> m_launch_request;
    std::unique_ptr<LaunchListener> m_launch_listener;

    Phase m_phase { Phase::starting };
    bool m_autostart { false };
    bool m_hotkey_registered { false };

    // The panel window, its page and the tray (panel_host.h), and what they reach of the shell.
    class PanelLink;
    std::unique_ptr<PanelLink> m_panel_link;
    std::unique_ptr<PanelHost> m_panel_host;
    // Where every part registers its panel commands.
    PanelDispatcher& m_commands;

    // The running apps (app_runtime.h) and what they reach of the shell.
    class RuntimeLink;
    std::unique_ptr<RuntimeLink> m_runtime_link;
    std::unique_ptr<AppRuntime> m_runtime;

    // Overlays and app hotkeys (overlays_and_hotkeys.cpp); declared after the app windows so that
    // overlays go first.
    void register_overlays_and_hotkeys();
    void handle_hotkey_pressed(std::int32_t id);
    std::unique_ptr<OverlayHost> m_overlay_host;
    std::unique_ptr<OverlayManager> m_overlay_manager;
    std::unique_ptr<HotkeyGrabs> m_hotkey_grabs;
    std::unique_ptr<HotkeyRegistry> m_app_hotkeys;
    std::unique_ptr<HotkeyContext> m_hotkey_context;
    // Tells a late worker or dialog answer whether the shell still exists.
    std::shared_ptr<char> m_alive { std::make_shared<char>() };

    // The network capabilities (net_wiring.cpp); declared after the store and the audit log, so that
    // their workers are joined before either goes.
    void register_net();
    void register_download_commands();
    std::unique_ptr<NetCapabilities> m_net;
    NetContext::ServiceRoute m_service_route;
    // Per app, the network and folder permissions it held at the last look.
    std::map<std::string, std::vector<std::string>, std::less<>> m_net_permissions;
    // Local services (service_wiring.cpp): ended at quit, and before the store closes.
    void register_service_capabilities();
    CapabilityOutcome svc_install(CapabilityCall const&);
    void handle_service_install_decision(ServiceInstallDecision const&);
    void handle_service_start_result(ServiceStartResult const&);
    void stop_services();
    std::unique_ptr<ShellServices> m_services;
    std::function<bool(std::string_view, std::string_view)> m_service_running;
    std::function<void(std::string const&)> m_stop_services;
    std::function<void(std::string const&)> m_cancel_downloads;

    // The install and update flows (install_flow.h) and what they reach of the shell.
    class InstallLink;
    std::unique_ptr<InstallLink> m_install_link;
    std::unique_ptr<InstallFlow> m_install;
};

// The whole shell on a platform: builds the shell from the start-up state and runs the loop.
// `launcher_home`: see ShellOptions.
int run_shell(StartupState state, Platform& platform, std::ostream& err,
    std::optional<std::filesystem::path> launcher_home = std::nullopt);

}
