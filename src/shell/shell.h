#pragma once

#include "audit/audit_log.h"
#include "autostart/autostart.h"
#include "build_info/build_info.h"
#include "capability/dir_capabilities.h"
#include "capability/file_worker.h"
#include "capability/grant_watch.h"
#include "config/config.h"
#include "config/data_root.h"
#include "core/bridge.h"
#include "core/event_channel.h"
#include "core/gate.h"
#include "db/store.h"
#include "hotkey/hotkey_capabilities.h"
#include "net/net_capabilities.h"
#include "panel/dispatcher.h"
#include "panel/placement.h"
#include "panel/resize.h"
#include "panel/visibility.h"
#include "platform/instance_lock.h"
#include "platform/launch_socket.h"
#include "platform/platform.h"
#include "service/service_table.h"
#include "shell/overlays.h"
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

// What the overlay feature plugs into the app runtime. Every member may be left unset (no
// overlays then exist).
class ShellServices;

struct OverlayHooks {
    // The labels ("overlay:" + name) of the app's open overlays.
    std::function<std::vector<std::string>(std::string_view app_id)> labels;
    // The web view of an open overlay, or null.
    std::function<WebView*(std::string_view app_id, std::string_view label)> view;
    // The window of an open overlay, or null.
    std::function<Window*(std::string_view app_id, std::string_view label)> window;
    // The window list entry of an open overlay ({window_id, name, visible, click_through, topmost}).
    std::function<Json(std::string_view app_id, std::string_view label)> describe;
    // Brings a visible overlay forward when the app is opened again ("mini" preferred); false when
    // the app has no visible overlay.
    std::function<bool(std::string_view app_id)> focus_visible;
    // The panel's `win.control` on one open overlay (`name` without the prefix): ENOENT
    // "浮层不存在" when it is not open.
    std::function<Result<Json>(std::string_view app_id, std::string_view name, std::string_view action)> control;
};

// One open app main window, owned by the shell.
struct AppWindow {
    std::string app_id;
    std::string origin;
    std::string start_url;
    std::unique_ptr<Window> window;
    WebView* view { nullptr };
    // Shared with the web view's permission callback.
    std::shared_ptr<GrantSnapshot> grants;
    std::string token;
    bool frameless { false };
    // Physical pixels, as the last resize and move events reported them.
    Size inner_size;
    std::optional<Point> outer_position;
    double scale { 1.0 };
    // The user was told about a blocked navigation of this window.
    bool navigation_notified { false };
    // Serves the app's media handles while the window exists (null when it could not start).
    std::unique_ptr<MediaTransport> media;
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

// The address the embedded panel page is loaded at.
inline constexpr std::string_view panel_document_url = "about:blank";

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
    // What a worker that may outlive the shell posts through: the same as `post`, and still safe to
    // call after the shell has gone (the event is then dropped).
    std::function<void(ShellEvent)> worker_post();
    // Main thread: handles one event (the first one completes the start-up). It may take what the
    // event holds (a file call's arguments move on to the file worker).
    void handle(ShellEvent& event);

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
    // Shows `text` in the page. A hidden panel keeps it for its next show, once (until the app it
    // concerns, when there is one, closes): an alert repeated at every show, long after the
    // fact, is noise.
    void panel_alert(std::string const& text, std::string const& app_id = {});
    void show_about();
    Json about() const;
    void open_data_root();
    // Saves the configuration and ends the loop. The loop ends even when the save fails; that
    // error is returned (and written to standard error).
    Result<void> quit(QuitSource);
    // Any thread: the tray menu's quit, run on the main thread.
    void request_quit();

    // The install waiting for the user's approval, if any: a new app, or an update of the
    // installed app `target_app` that the user has to re-approve.
    struct PendingInstall {
        InstallPreview preview;
        std::optional<std::string> target_app;
    };
    std::optional<PendingInstall> const& pending_install() const { return m_pending_install; }

    // The autostart state as last read from the entry.
    bool autostart_state() const { return m_autostart; }
    AutostartToggleOutcome toggle_autostart_to(bool wanted);

    // The app runtime.
    // Capability handlers by name; capabilities of the table without one answer EUNSUPPORTED.
    CapabilityRegistry& capabilities() { return m_capabilities; }
    SessionTable& sessions() { return m_sessions; }
    void set_overlay_hooks(OverlayHooks hooks) { m_overlays = std::move(hooks); }
    // Runs when an app is opened, after its main window and session exist (hotkey registration).
    void on_app_opened(std::function<void(std::string const& app_id)> hook);
    // Runs when an app closes, before its window goes, in registration order: the place where
    // overlays, hotkeys, downloads, services and per-app network state of the app end.
    void on_app_closing(std::function<void(std::string const& app_id)> hook);
    // Opens the app's main window, or brings the app forward when it is open.
    Result<void> open_app(std::string const& app_id);
    // Closes the app's main window with everything of the app; nothing when it is not open.
    void close_app(std::string const& app_id);
    AppWindow* app_window(std::string_view app_id);
    std::vector<std::string> running_apps() const;
    // The web view of a window of an app ("main" or "overlay:" + name), or null.
    WebView* app_view(std::string_view app_id, std::string_view label);
    // The options every app web view (main window and overlays) is built with: the bridge script
    // with `token`, the message handler for `label`, the navigation and download guards.
    WebViewOptions app_web_view_options(std::string const& app_id, std::string const& label, std::string const& origin,
        std::string const& token, bool frameless);
    // Evaluates the reply in the calling window; dropped when that window is gone.
    void deliver_reply(
        std::string_view app_id, std::string_view label, std::string_view request_id, Result<Json> const& outcome);
    // Hands one event to a window's page; nothing when the window is gone.
    bool deliver_event(std::string_view app_id, std::string_view label, std::string_view topic, Json const& payload,
        std::string_view from);
    // After any change of an app's grants: re-reads a running app's grants into its snapshot (a
    // store error keeps the old one), then runs the refresh hooks (running downloads recheck
    // their directory grants there).
    void refresh_grants(std::string const& app_id);
    void on_grants_refreshed(std::function<void(std::string const& app_id)> hook);
    // The panel's window list of an app: the main window first, then its overlays.
    Json window_list(std::string_view app_id);

    // File calls handed to the apps' file workers whose answer has not been handled yet (tests wait
    // for none).
    std::size_t file_calls_in_flight() const { return m_file_calls_in_flight; }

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
    friend struct PanelCommandAccess;

    void initialise();
    Result<void> create_panel_and_tray();
    void handle_tray_event(TrayEvent const&);
    void handle_menu_command(std::string const& item_id);
    void handle_panel_window_event(WindowEvent const&);
    // A message of the panel's web view, from its callback: handled there or queued.
    void receive_panel_message(PageMessage&&);
    void handle_panel_message(PanelMessage const&);
    // Whether a handler marked so may run now, inside the web view's callback (nothing queued).
    bool can_run_in_callback(CallbackSafe) const;
    void register_panel_commands();
    void register_app_commands();
    void register_runtime_capabilities();
    // The file, folder and media capabilities (app_files.cpp).
    void register_file_capabilities();
    CapabilityOutcome fs_dir_pick(CapabilityCall const&);
    // The disk file calls: prepared here, run on the app's file worker, answered back here.
    CapabilityOutcome hand_off_file_work(std::string_view cap, CapabilityCall&, PrepareFileWork const&);
    struct FileCallEnd;
    void finish_file_work(FileCallEnd const&);
    void stop_file_worker(std::string const& app_id);
    void watch_file_grants(std::string const& app_id);
    std::unique_ptr<MediaTransport> open_media_transport(std::string const& app_id, std::string const& origin);
    // A message of an app's web view, from its callback: handled there or queued.
    void receive_app_message(std::string const& app_id, std::string const& label, PageMessage&&);
    void handle_app_message(AppMessage&);
    // Counts a message of `bytes` into the app's queue; false (nothing counted) when the queue is
    // full. `release_app_message` takes it out again when its turn comes.
    bool admit_app_message(std::string const& app_id, std::size_t bytes);
    void release_app_message(std::string const& app_id, std::size_t bytes);
    // Runs an accepted call's handler, then audits and answers it (bridge_handler.cpp).
    void run_call(std::string const& cap, CapabilityCall&);
    // For the calls that touch the app's grants on the main thread: when the app has a file worker,
    // hands the call to it to run in its turn and returns true (app_files.cpp).
    bool run_after_file_calls(std::string const& cap, CapabilityCall&);
    void handle_navigation_blocked(NavigationBlocked const&);
    void handle_page_download_denied(PageDownloadDenied const&);
    // What the page cannot do itself (app_links.cpp): a new window's address goes to the
    // desktop's browser or is refused; a refused download is explained in the app's window.
    void handle_new_window_request(std::string const& app_id, std::string const& origin, std::string const& url);
    void show_download_notice(std::string const& app_id);
    void handle_app_window_event(AppWindowEvent const&);
    void handle_web_process_ended(AppWebProcessEnded const&);
    Result<void> create_app_window(AppRecord const& app);
    CapabilityOutcome win_chrome(CapabilityCall const&);
    CapabilityOutcome ev_publish(CapabilityCall const&);
    Result<Json> uninstall_app(std::string const& app_id);
    // The install flow (install_commands.cpp).
    void register_install_commands();
    void handle_manifest_fetched(ManifestFetched const&);
    Result<Json> commit_install(Json const& args);
    // Starts discovery on a worker that posts its outcome.
    void start_discovery(std::string url, std::function<ShellEvent(std::expected<InstallPreview, std::string>)> wrap);
    // The update check (update_commands.cpp).
    void register_update_commands();
    void handle_update_fetched(UpdateFetched const&);
    // Decides what a fresh manifest of an installed app means: nothing, an update applied at
    // once, or the update view with a pending install naming the app.
    void compare_update(std::string const& app_id, InstallPreview const& preview);
    // Brings the stored app in line with the manifest; permissions it drops end at once in a
    // running app. Fails with the reconcile's message.
    Result<void> apply_manifest_update(std::string const& app_id, InstallPreview const& preview,
        std::optional<std::vector<std::string>> const& approved);
    // The permission, grant and hotkey commands, cache usage and clearing (permission_commands.cpp).
    void register_permission_commands();
    Result<Json> permission_view(std::string const& app_id);
    // What revoking permissions does to a running app: the snapshot, overlays, hotkeys, downloads
    // and services of the permissions that are gone.
    void after_revocation(std::string const& app_id, std::vector<std::string> const& revoked);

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
    struct PendingAlert {
        std::string text;
        std::string app_id;
    };
    std::optional<PendingAlert> m_pending_alert;
    PanelTiming m_timing;

    PanelDispatcher m_commands;

    // The app runtime.
    std::map<std::string, AppWindow, std::less<>> m_apps;
    SessionTable m_sessions;
    // The origin of the last sender address the bridge saw: a page makes its calls from one.
    std::string m_sender_url;
    std::optional<std::string> m_sender_origin;
    CapabilityRegistry m_capabilities;
    PublishRates m_publish_rates;
    // Page messages of each app waiting for their turn on the loop.
    struct QueuedMessages {
        std::size_t messages { 0 };
        std::size_t bytes { 0 };
    };
    std::map<std::string, QueuedMessages, std::less<>> m_queued_messages;
    OverlayHooks m_overlays;
    std::vector<std::function<void(std::string const&)>> m_app_opened_hooks;
    std::vector<std::function<void(std::string const&)>> m_app_closing_hooks;
    std::vector<std::function<void(std::string const&)>> m_grants_refreshed_hooks;

    // Overlays and app hotkeys (overlays_and_hotkeys.cpp); declared after the app windows so that
    // overlays go first.
    void register_overlays_and_hotkeys();
    void handle_hotkey_pressed(std::int32_t id);
    std::unique_ptr<OverlayHost> m_overlay_host;
    std::unique_ptr<OverlayManager> m_overlay_manager;
    std::unique_ptr<HotkeyGrabs> m_hotkey_grabs;
    std::unique_ptr<HotkeyRegistry> m_app_hotkeys;
    std::unique_ptr<HotkeyContext> m_hotkey_context;
    // The one folder selection waiting for the user; `m_alive` tells a late dialog answer whether
    // the shell still exists.
    std::optional<FolderPickRequest> m_pending_pick;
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

    std::optional<PendingInstall> m_pending_install;
    // Set when the shell ends: running discoveries stop at their client's next tick. Their threads
    // are never waited for.
    std::shared_ptr<std::atomic<bool>> m_discovery_cancel { std::make_shared<std::atomic<bool>>(false) };
    // Per app, the worker of its disk file calls (app_files.cpp), made at the app's first such call
    // and let go when the app closes or the shell ends (a running call finishes on its own).
    struct FileWorkerSlot {
        std::unique_ptr<FileWorker> worker;
        // Tells a worker from a later one of the same app.
        std::uint64_t serial { 0 };
        // The app's grants as its queued calls see them.
        std::shared_ptr<GrantWatch> watch;
    };
    std::map<std::string, FileWorkerSlot, std::less<>> m_file_workers;
    std::uint64_t m_file_worker_serial { 0 };
    std::size_t m_file_calls_in_flight { 0 };
};

// The whole shell on a platform: builds the shell from the start-up state and runs the loop.
// `launcher_home`: see ShellOptions.
int run_shell(StartupState state, Platform& platform, std::ostream& err,
    std::optional<std::filesystem::path> launcher_home = std::nullopt);

}
