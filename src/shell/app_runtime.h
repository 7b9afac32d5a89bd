#pragma once

#include "audit/audit_log.h"
#include "capability/dir_capabilities.h"
#include "capability/file_capabilities.h"
#include "capability/file_worker.h"
#include "capability/grant_watch.h"
#include "config/data_root.h"
#include "core/bridge.h"
#include "core/event_channel.h"
#include "core/gate.h"
#include "db/store.h"
#include "panel/dispatcher.h"
#include "platform/platform.h"
#include "shell/shell_event.h"
#include "util/time.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// What the overlay feature plugs into the app runtime. Every member may be left unset (no
// overlays then exist).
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

// One open app main window, owned by the app runtime.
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

// What the app runtime needs of the rest of the shell.
class AppRuntimeContext {
public:
    virtual ~AppRuntimeContext() = default;
    // Whether the shell has started and is not quitting: only then may a call run inside the web
    // view's callback.
    virtual bool running() const = 0;
    // Any thread: hands an event to the loop.
    virtual void post(ShellEvent) = 0;
    // What a worker posts through: still safe to call once the shell has gone.
    virtual std::function<void(ShellEvent)> worker_post() = 0;
    // Asks the panel page to refresh its lists.
    virtual void refresh_panel() = 0;
    // Shows `text` in the panel; a hidden panel keeps it until the app closes.
    virtual void panel_alert(std::string const& text, std::string const& app_id) = 0;
    // The app's main window closed: an alert kept for it goes.
    virtual void app_closed(std::string const& app_id) = 0;
    // The app was uninstalled: its desktop launcher goes.
    virtual void remove_launcher(std::string const& app_id) = 0;
    // One line of the shell's log: a failure the user does not see at once.
    virtual void log(std::string const& line) = 0;
};

// The running apps (main thread): their main windows and web views, the bridge sessions, the
// capability registry and the bridge's handling of page calls, the apps' file workers, and the
// `apps.list/open/stop/uninstall` and `win.list/control` commands. Features (overlays, hotkeys,
// network, services) plug in through the capability registry and the open, close and grant hooks
// (app_runtime.cpp, app_windows.cpp, app_links.cpp, bridge_handler.cpp, app_files.cpp,
// app_commands.cpp).
class AppRuntime {
public:
    // `audit` is shared with the file jobs, which record their calls on their own thread (and may
    // end after the runtime).
    AppRuntime(Platform&, Store&, std::shared_ptr<AuditLog> audit, DataRoot const&, Clock clock, Clock monotonic,
        AppRuntimeContext&);
    // Lets the file workers go: a running file call finishes and records itself on its own thread.
    ~AppRuntime();
    AppRuntime(AppRuntime const&) = delete;
    AppRuntime& operator=(AppRuntime const&) = delete;

    void register_commands(PanelDispatcher&);

    // Capability handlers by name; capabilities of the table without one answer EUNSUPPORTED.
    CapabilityRegistry& capabilities() { return m_capabilities; }
    SessionTable& sessions() { return m_sessions; }
    void set_overlay_hooks(OverlayHooks hooks) { m_overlays = std::move(hooks); }
    OverlayHooks const& overlay_hooks() const { return m_overlays; }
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
    // Closes the app, deletes its rows, its files and its launcher (`apps.uninstall`).
    Result<Json> uninstall_app(std::string const& app_id);

    // File calls handed to the apps' file workers whose answer has not been handled yet (tests wait
    // for none).
    std::size_t file_calls_in_flight() const { return m_file_calls_in_flight; }

    // The loop's events of the running apps.
    void handle_app_message(AppMessage&);
    void handle_navigation_blocked(NavigationBlocked const&);
    void handle_page_download_denied(PageDownloadDenied const&);
    void handle_app_window_event(AppWindowEvent const&);
    void handle_web_process_ended(AppWebProcessEnded const&);

private:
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
    // Whether a handler marked so may run now, inside the web view's callback (nothing queued).
    bool can_run_in_callback(CallbackSafe) const;
    // Counts a message of `bytes` into the app's queue; false (nothing counted) when the queue is
    // full. `release_app_message` takes it out again when its turn comes.
    bool admit_app_message(std::string const& app_id, std::size_t bytes);
    void release_app_message(std::string const& app_id, std::size_t bytes);
    // Checks and runs one page call (bridge_handler.cpp).
    void handle_call(AppMessage&);
    // Runs an accepted call's handler, then audits and answers it.
    void run_call(std::string const& cap, CapabilityCall&);
    // For the calls that touch the app's grants on the main thread: when the app has a file worker,
    // hands the call to it to run in its turn and returns true (app_files.cpp).
    bool run_after_file_calls(std::string const& cap, CapabilityCall&);
    // What the page cannot do itself (app_links.cpp): a new window's address goes to the
    // desktop's browser or is refused; a refused download is explained in the app's window.
    void handle_new_window_request(std::string const& app_id, std::string const& origin, std::string const& url);
    void show_download_notice(std::string const& app_id);
    Result<void> create_app_window(AppRecord const& app);
    CapabilityOutcome win_chrome(CapabilityCall const&);
    CapabilityOutcome ev_publish(CapabilityCall const&);

    Platform& m_platform;
    Store& m_store;
    std::shared_ptr<AuditLog> m_audit_owner;
    AuditLog& m_audit;
    DataRoot const& m_data_root;
    Clock m_clock;
    Clock m_monotonic;
    AppRuntimeContext& m_context;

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

    // The one folder selection waiting for the user; `m_alive` tells a late dialog answer whether
    // the runtime still exists.
    std::optional<FolderPickRequest> m_pending_pick;
    std::shared_ptr<char> m_alive { std::make_shared<char>() };
    // Per app, the worker of its disk file calls (app_files.cpp), made at the app's first such call
    // and let go when the app closes or the runtime ends (a running call finishes on its own).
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

}
