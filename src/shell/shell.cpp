/*
 * Builds the shell's parts, feeds them events on the platform's loop and winds them down. Three
 * link classes give the install flow, the panel host and the app runtime narrow access to the
 * shell's private members. Events sent through post or worker_post reach handle on the main
 * thread, which passes each to the part concerned. The phase steers this: the first event runs
 * initialise, which leads to running, or to quitting if the panel cannot be created; once
 * quitting, events are no longer passed on. start must come before the loop, as it posts the event
 * that sets this going.
 */
#include "shell/shell.h"

#include "hotkey/accelerator.h"
#include "os/process.h"
#include "platform/quit_signals.h"
#include "shell/about.h"
#include "shell/service_wiring.h"
#include "shell/store_maintenance.h"
#include "util/thread_check.h"

#include <chrono>
#include <iostream>
#include <type_traits>

namespace nimbrel {

// The install and update flows' view of the shell.
class Shell::InstallLink final : public InstallContext {
public:
    explicit InstallLink(Shell& shell)
        : m_shell(shell)
    {
    }
    void push(std::string_view callback, std::initializer_list<Json> args) override { m_shell.push(callback, args); }
    void evaluate_in_panel(std::string const& script) override { m_shell.evaluate_in_panel(script); }
    void grants_changed(std::string const& app_id) override { m_shell.runtime().refresh_grants(app_id); }
    void permissions_changed(
        std::string const& app_id, std::vector<std::string> const& revoked, bool hotkeys_granted) override
    {
        // Comes first, so the registration below works on the app's state after the revocation.
        m_shell.after_revocation(app_id, revoked);
        // As with a grant in the permission view: kept bindings are live again at once.
        if (hotkeys_granted && m_shell.runtime().app_window(app_id)) {
            register_app_hotkeys(*m_shell.m_hotkey_context, app_id);
        }
    }
    void update_launcher(std::string const& app_id) override { m_shell.update_launcher(app_id); }
    std::function<void(ShellEvent)> worker_post() override { return m_shell.worker_post(); }

private:
    Shell& m_shell;
};

// The panel host's view of the shell.
class Shell::PanelLink final : public PanelHostContext {
public:
    // Only stores the reference: this link is made in the shell's initialiser list, when the
    // members after it do not exist yet.
    explicit PanelLink(Shell& shell)
        : m_shell(shell)
    {
    }
    bool running() const override { return m_shell.m_phase == Phase::running; }
    void post(ShellEvent event) override { m_shell.post(std::move(event)); }
    // A writable reference into m_config, so what the panel host changes here is what the next
    // save_config writes.
    PanelPref& panel_config() override { return m_shell.m_config.panel; }
    Result<void> save_config() override { return m_shell.save_config(); }
    bool autostart() const override { return m_shell.m_autostart; }
    AutostartToggleOutcome toggle_autostart(bool wanted) override { return m_shell.toggle_autostart_to(wanted); }
    Json about() const override { return m_shell.about(); }
    void open_data_root() override { m_shell.open_data_root(); }
    void log(std::string const& line) override { m_shell.log(line); }
    Result<void> quit(QuitSource source) override { return m_shell.quit(source); }

private:
    Shell& m_shell;
};

// The app runtime's view of the shell.
class Shell::RuntimeLink final : public AppRuntimeContext {
public:
    explicit RuntimeLink(Shell& shell)
        : m_shell(shell)
    {
    }
    bool running() const override { return m_shell.m_phase == Phase::running; }
    // Goes through the loop instead of calling handle, so the runtime is not entered again from
    // inside its own call.
    void post(ShellEvent event) override { m_shell.post(std::move(event)); }
    std::function<void(ShellEvent)> worker_post() override { return m_shell.worker_post(); }
    void refresh_panel() override { m_shell.push("refresh"); }
    void panel_alert(std::string const& text, std::string const& app_id) override { m_shell.panel_alert(text, app_id); }
    void app_closed(std::string const& app_id) override { m_shell.m_panel_host->forget_alert_of(app_id); }
    void remove_launcher(std::string const& app_id) override { m_shell.remove_launcher(app_id); }
    void log(std::string const& line) override { m_shell.log(line); }

private:
    Shell& m_shell;
};

// The initialisers rely on the header's order: the audit owner before the reference to its log,
// the panel link before the host that takes it, and the host before m_commands, which refers to
// the host's own dispatcher.
Shell::Shell(StartupState state, Platform& platform, ShellOptions options)
    : m_platform(platform)
    , m_options(std::move(options))
    , m_data_root(std::move(state.data_root))
    , m_config_file(std::move(state.config_file))
    , m_config(std::move(state.config))
    , m_store(std::move(state.store))
    , m_audit_owner(std::make_shared<AuditLog>(std::move(state.audit)))
    , m_audit(*m_audit_owner)
    , m_autostart_mode(state.autostart_mode)
    , m_lock(std::move(state.lock))
    , m_autostart_store(platform)
    , m_launch_socket(std::move(state.launch_socket))
    , m_launch_request(std::move(state.launch_request))
    , m_panel_link(std::make_unique<PanelLink>(*this))
    , m_panel_host(std::make_unique<PanelHost>(platform, m_options.clock, m_data_root.shell_profile(), *m_panel_link))
    , m_commands(m_panel_host->commands())
{
    // Filled in before the install flow reads the version from it; about also dereferences it
    // without a check.
    if (!m_options.build) {
        m_options.build = &build_info();
    }
    // Also set before the runtime is built, which receives it. Unlike a wall clock, the steady
    // clock does not jump when the system time is changed.
    if (!m_options.monotonic) {
        m_options.monotonic = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
    // The runtime takes the link by reference, so the link is made first; being declared first, it
    // is also destroyed last.
    m_runtime_link = std::make_unique<RuntimeLink>(*this);
    m_runtime = std::make_unique<AppRuntime>(
        m_platform, m_store, m_audit_owner, m_data_root, m_options.clock, m_options.monotonic, *m_runtime_link);
    m_runtime->register_commands(m_commands);
    register_overlays_and_hotkeys();
    m_install_link = std::make_unique<InstallLink>(*this);
    m_install = std::make_unique<InstallFlow>(
        m_store, m_audit, m_data_root, m_options.clock, std::string(m_options.build->version), *m_install_link);
    m_install->register_commands(m_commands);
    register_net();
    register_service_capabilities();
    // net.fetch has passed the gate for services already; the route only finds the running one.
    set_service_route([this](std::string const& app_id, std::string_view url) {
        return route_service_fetch(m_services->context, app_id, url);
    });
    register_permission_commands();
    // What the permission commands do to a running app's services and downloads.
    set_service_running_probe(
        [this](std::string_view app_id, std::string_view service_id) { return service_running(app_id, service_id); });
    // m_services is looked up when the stopper is called, not captured here.
    set_service_stopper([this](std::string const& app_id) { m_services->table.stop_app(app_id); });
    set_download_canceller([this](std::string const& app_id) { m_net->cancel_app_downloads(app_id); });
}

// m_alive is declared before the network, service and install members, so left to itself it would
// expire only after they are destroyed. Resetting it here turns queued closures that test it into
// no-ops before any member goes.
Shell::~Shell()
{
    // Nothing here waits for a worker. Those still running find the shell gone when they post;
    // a running file call finishes and records itself on its own thread.
    m_alive.reset();
}

std::ostream& Shell::err() const
{
    return m_options.err ? *m_options.err : std::cerr;
}

void Shell::log(std::string const& line) const
{
    err() << line << "\n";
}

int Shell::run()
{
    start();
    return m_platform.run();
}

void Shell::start()
{
    // The reserved overlay escape key; another program holding it only costs a warning.
    auto const escape = parse_accelerator(reserved_escape_accelerator);
    // Starts out as a failure, so an accelerator that does not parse ends like a refused
    // registration: a warning, and m_hotkey_registered stays false.
    Result<void> registered = Error::invalid("");
    if (escape) {
        registered = m_platform.register_hotkey(
            reserved_escape_hotkey_id, Hotkey { { escape->ctrl, escape->alt, escape->shift }, escape->key });
    }
    if (!registered) {
        err() << "警告：Ctrl+Alt+L（浮层穿透逃生键）注册失败，可能被其它程序占用\n";
    }
    // Kept so that quit gives back the hotkey only if this shell holds it.
    m_hotkey_registered = registered.has_value();
    m_platform.set_hotkey_handler([this](std::int32_t id) { post(HotkeyPressed { id }); });

    // handle has no branch for this event; it is there to trigger initialise even when nothing
    // else arrives.
    post(LoopStarted {});
}

void Shell::post(ShellEvent event)
{
    // The closure uses this without testing m_alive, so callers must not outlive the shell;
    // worker_post is for those that may. It is mutable because handle may move data out of the
    // event.
    m_platform.post([this, event = std::move(event)]() mutable { handle(event); });
}

std::function<void(ShellEvent)> Shell::worker_post()
{
    // Captures the platform's proxy by value, so calling the function does not touch the shell.
    // alive is tested on the loop's thread just before handle; the shell is main-thread only, so
    // it cannot go between the test and the call.
    return [proxy = m_platform.proxy(), alive = std::weak_ptr<char>(m_alive), this](ShellEvent event) {
        proxy.post([alive, this, event = std::move(event)]() mutable {
            if (!alive.expired()) {
                handle(event);
            }
        });
    };
}

void Shell::handle(ShellEvent& event)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    // Events still queued after a quit are dropped here, and the loop is told to end once more.
    if (m_phase == Phase::quitting) {
        m_platform.quit(0);
        return;
    }
    // The first event of whatever type completes the start-up and is then handled itself: a
    // HotkeyPressed that overtakes LoopStarted is not lost. If set-up fails, the event is dropped.
    if (m_phase == Phase::starting) {
        initialise();
        if (m_phase != Phase::running) {
            return;
        }
    }
    // Each branch is chosen at compile time by the event's exact type. A type without a branch is
    // ignored silently, so a new event added to ShellEvent compiles without one and does nothing.
    std::visit(
        [this](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, TrayIconEvent>) {
                m_panel_host->handle_tray_event(e.event);
            } else if constexpr (std::is_same_v<T, MenuCommand>) {
                m_panel_host->handle_menu_command(e.item_id);
            } else if constexpr (std::is_same_v<T, PanelMessage>) {
                m_panel_host->handle_message(e);
            } else if constexpr (std::is_same_v<T, PanelWindowEvent>) {
                m_panel_host->handle_window_event(e.event);
            } else if constexpr (std::is_same_v<T, CapabilityReply>) {
                m_runtime->deliver_reply(e.app_id, e.window_label, e.request_id, e.result);
            } else if constexpr (std::is_same_v<T, AppMessage>) {
                m_runtime->handle_app_message(e);
            } else if constexpr (std::is_same_v<T, NavigationBlocked>) {
                m_runtime->handle_navigation_blocked(e);
            } else if constexpr (std::is_same_v<T, PageDownloadDenied>) {
                m_runtime->handle_page_download_denied(e);
            } else if constexpr (std::is_same_v<T, AppWindowEvent>) {
                m_runtime->handle_app_window_event(e);
            } else if constexpr (std::is_same_v<T, AppWebProcessEnded>) {
                m_runtime->handle_web_process_ended(e);
            } else if constexpr (std::is_same_v<T, HotkeyPressed>) {
                handle_hotkey_pressed(e.id);
            } else if constexpr (std::is_same_v<T, ManifestFetched>) {
                m_install->handle_manifest_fetched(e);
            } else if constexpr (std::is_same_v<T, MainThreadTask>) {
                // Calling an empty std::function would throw, so a task without a function is
                // skipped.
                if (e.run) {
                    e.run();
                }
            } else if constexpr (std::is_same_v<T, ServiceInstallDecision>) {
                handle_service_install_decision(e);
            } else if constexpr (std::is_same_v<T, ServiceStartResult>) {
                handle_service_start_result(e);
            } else if constexpr (std::is_same_v<T, UpdateFetched>) {
                m_install->handle_update_fetched(e);
            }
        },
        event);
}

void Shell::initialise()
{
    // Runs before the panel exists and before the phase turns to running.
    run_store_maintenance(m_store, m_audit, m_data_root.path(), now());
    m_autostart = startup_autostart_sync(m_autostart_store, m_options.executable, m_config.autostart, err());

    m_autostart = autostart_enabled(m_autostart_store);
    if (auto created = m_panel_host->create(); !created) {
        err() << "创建壳失败: " << created.error().chain_text() << "\n";
        m_panel_host->destroy();
        // Set before returning, so handle does not pass on the event that brought it here and
        // later ones only repeat the quit.
        m_phase = Phase::quitting;
        m_platform.quit(0);
        return;
    }
    // From here the links report running as true. The launchers and the launch channel follow, so
    // a request from a later start meets a shell that is already up.
    m_phase = Phase::running;
    sync_launchers();
    start_launch_channel();
}

Result<void> Shell::save_config()
{
    // The qualifier is needed: a plain save_config would find this member function instead of the
    // free one.
    if (auto saved = nimbrel::save_config(m_config_file, m_config); !saved) {
        return Error::io("保存配置失败: " + saved.error().message);
    }
    return {};
}

Result<void> Shell::quit(QuitSource source)
{
    // Has to come before save_config, which writes m_config as it stands at that moment.
    m_panel_host->read_back_size();
    // The loop ends even when the save fails: the user asked to quit (or is logging out).
    auto saved = save_config();
    // Only logged here; the error is kept through the remaining steps and returned at the end.
    if (!saved) {
        err() << saved.error().message << "\n";
    }
    // Clearing the flag keeps a second call from unregistering the same id again. request_quit
    // passes tray_menu too, so a signal also takes this branch.
    if (source == QuitSource::tray_menu && m_hotkey_registered) {
        m_platform.unregister_hotkey(reserved_escape_hotkey_id);
        m_hotkey_registered = false;
    }
    // A new start may take over from here: nothing below is worth a refused start ("already
    // running" while this one is winding down).
    m_lock.release();
    // No service outlives the shell, and none is left writing to the store as it closes.
    stop_services();
    // From this point handle passes nothing more on, so events that were queued behind the quit do
    // not reach parts that are winding down.
    m_phase = Phase::quitting;
    m_platform.quit(0);
    return saved;
}

void Shell::request_quit()
{
    // The phase is tested on the main thread when the closure runs. With two Ctrl+C in a row both
    // closures are queued, but the second finds quitting and does not save or stop anything again.
    m_platform.post([this] {
        if (m_phase != Phase::quitting) {
            (void)quit(QuitSource::tray_menu);
        }
    });
}

Json Shell::about() const
{
    // The build pointer is never null here, because the constructor fills it in. Without a panel
    // host the tray is reported as none.
    return about_record(*m_options.build,
        { m_data_root.path(), m_config_file, m_audit.directory(), m_autostart,
            m_panel_host ? m_panel_host->tray_host() : TrayHost::none });
}

void Shell::open_data_root()
{
    (void)m_platform.open_folder(m_data_root.path());
}

AutostartToggleOutcome Shell::toggle_autostart_to(bool wanted)
{
    AutostartToggleContext context { m_autostart_store, m_options.executable, m_config, m_config_file, m_audit };
    auto outcome = toggle_autostart(context, wanted);
    // Takes the state the toggle ended in, not the one wanted: if switching on leaves it disabled,
    // m_autostart and the tray's check mark both show off.
    m_autostart = outcome.enabled;
    m_panel_host->set_autostart_checked(m_autostart);
    return outcome;
}

// Only the error stream, launcher directory and executable are set here; the other options keep
// their defaults, and the shell's constructor supplies the build record and the monotonic clock.
int run_shell(
    StartupState state, Platform& platform, std::ostream& err, std::optional<std::filesystem::path> launcher_home)
{
    ShellOptions options;
    options.err = &err;
    options.launcher_home = std::move(launcher_home);
    options.executable = os::current_executable();
    Shell shell(std::move(state), platform, std::move(options));
    // A logout (SIGTERM) or Ctrl+C (SIGINT) ends the shell the way the tray menu's quit does.
    QuitSignals signals([&shell] { shell.request_quit(); });
    shell.run();
    // Every way out of the loop ends the process with status 0.
    return 0;
}

}
