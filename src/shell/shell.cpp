#include "shell/shell.h"

#include "hotkey/accelerator.h"
#include "os/process.h"
#include "platform/quit_signals.h"
#include "shell/service_wiring.h"
#include "shell/store_maintenance.h"
#include "util/thread_check.h"

#include <chrono>
#include <iostream>
#include <type_traits>

namespace nimbrel {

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
{
    if (!m_options.build) {
        m_options.build = &build_info();
    }
    if (!m_options.monotonic) {
        m_options.monotonic = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
    register_panel_commands();
    register_app_commands();
    register_runtime_capabilities();
    register_overlays_and_hotkeys();
    register_install_commands();
    register_net();
    register_service_capabilities();
    // net.fetch has passed the gate for services already; the route only finds the running one.
    set_service_route([this](std::string const& app_id, std::string_view url) {
        return route_service_fetch(m_services->context, app_id, url);
    });
    register_update_commands();
    register_permission_commands();
    // What the permission commands do to a running app's services and downloads.
    set_service_running_probe(
        [this](std::string_view app_id, std::string_view service_id) { return service_running(app_id, service_id); });
    set_service_stopper([this](std::string const& app_id) { m_services->table.stop_app(app_id); });
    set_download_canceller([this](std::string const& app_id) { m_net->cancel_app_downloads(app_id); });
}

Shell::~Shell()
{
    // Nothing here waits for a worker. Those still running find the shell gone when they post;
    // a running file call finishes and records itself on its own thread.
    m_alive.reset();
    m_discovery_cancel->store(true);
    for (auto& [app_id, slot] : m_file_workers) {
        slot.worker->let_go();
    }
    m_file_workers.clear();
}

std::ostream& Shell::err() const
{
    return m_options.err ? *m_options.err : std::cerr;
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
    Result<void> registered = Error::invalid("");
    if (escape) {
        registered = m_platform.register_hotkey(
            reserved_escape_hotkey_id, Hotkey { { escape->ctrl, escape->alt, escape->shift }, escape->key });
    }
    if (!registered) {
        err() << "警告：Ctrl+Alt+L（浮层穿透逃生键）注册失败，可能被其它程序占用\n";
    }
    m_hotkey_registered = registered.has_value();
    m_platform.set_hotkey_handler([this](std::int32_t id) { post(HotkeyPressed { id }); });

    post(LoopStarted {});
}

void Shell::post(ShellEvent event)
{
    m_platform.post([this, event = std::move(event)]() mutable { handle(event); });
}

std::function<void(ShellEvent)> Shell::worker_post()
{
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
    if (m_phase == Phase::quitting) {
        m_platform.quit(0);
        return;
    }
    if (m_phase == Phase::starting) {
        initialise();
        if (m_phase != Phase::running) {
            return;
        }
    }
    std::visit(
        [this](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, TrayIconEvent>) {
                handle_tray_event(e.event);
            } else if constexpr (std::is_same_v<T, MenuCommand>) {
                handle_menu_command(e.item_id);
            } else if constexpr (std::is_same_v<T, PanelMessage>) {
                handle_panel_message(e);
            } else if constexpr (std::is_same_v<T, PanelWindowEvent>) {
                handle_panel_window_event(e.event);
            } else if constexpr (std::is_same_v<T, CapabilityReply>) {
                deliver_reply(e.app_id, e.window_label, e.request_id, e.result);
            } else if constexpr (std::is_same_v<T, AppMessage>) {
                release_app_message(e.app_id, e.queued_bytes);
                handle_app_message(e);
            } else if constexpr (std::is_same_v<T, NavigationBlocked>) {
                handle_navigation_blocked(e);
            } else if constexpr (std::is_same_v<T, PageDownloadDenied>) {
                handle_page_download_denied(e);
            } else if constexpr (std::is_same_v<T, AppWindowEvent>) {
                handle_app_window_event(e);
            } else if constexpr (std::is_same_v<T, AppWebProcessEnded>) {
                handle_web_process_ended(e);
            } else if constexpr (std::is_same_v<T, HotkeyPressed>) {
                handle_hotkey_pressed(e.id);
            } else if constexpr (std::is_same_v<T, ManifestFetched>) {
                handle_manifest_fetched(e);
            } else if constexpr (std::is_same_v<T, MainThreadTask>) {
                if (e.run) {
                    e.run();
                }
            } else if constexpr (std::is_same_v<T, ServiceInstallDecision>) {
                handle_service_install_decision(e);
            } else if constexpr (std::is_same_v<T, ServiceStartResult>) {
                handle_service_start_result(e);
            } else if constexpr (std::is_same_v<T, UpdateFetched>) {
                handle_update_fetched(e);
            }
        },
        event);
}

void Shell::initialise()
{
    run_store_maintenance(m_store, m_audit, m_data_root.path(), now());
    m_autostart = startup_autostart_sync(m_autostart_store, m_options.executable, m_config.autostart, err());

    if (auto created = create_panel_and_tray(); !created) {
        err() << "创建壳失败: " << created.error().chain_text() << "\n";
        // Nothing of a half-built shell stays on the screen.
        m_tray.reset();
        m_panel_view = nullptr;
        m_panel.reset();
        m_phase = Phase::quitting;
        m_platform.quit(0);
        return;
    }
    m_phase = Phase::running;
    sync_launchers();
    start_launch_channel();
}

void Shell::receive_panel_message(PageMessage&& message)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    // Only the panel's own document speaks for the panel; anything else gets no answer at all.
    if (message.sender_url != panel_document_url) {
        return;
    }
    auto request = parse_panel_request(message.text);
    if (!request) {
        return;
    }
    PanelMessage event { std::move(*request) };
    if (can_run_in_callback(m_commands.callback_safe(event.request.cmd))) {
        handle_panel_message(event);
        return;
    }
    post(std::move(event));
}

void Shell::handle_panel_message(PanelMessage const& message)
{
    evaluate_in_panel(m_commands.handle_request(message.request));
}

bool Shell::can_run_in_callback(CallbackSafe safe) const
{
    return safe == CallbackSafe::yes && m_phase == Phase::running && m_platform.nothing_queued();
}

Result<void> Shell::save_config()
{
    if (auto saved = nimbrel::save_config(m_config_file, m_config); !saved) {
        return Error::io("保存配置失败: " + saved.error().message);
    }
    return {};
}

Result<void> Shell::quit(QuitSource source)
{
    read_back_panel_size();
    // The loop ends even when the save fails: the user asked to quit (or is logging out).
    auto saved = save_config();
    if (!saved) {
        err() << saved.error().message << "\n";
    }
    if (source == QuitSource::tray_menu && m_hotkey_registered) {
        m_platform.unregister_hotkey(reserved_escape_hotkey_id);
        m_hotkey_registered = false;
    }
    // A new start may take over from here: nothing below is worth a refused start ("already
    // running" while this one is winding down).
    m_lock.release();
    // No service outlives the shell, and none is left writing to the store as it closes.
    stop_services();
    m_phase = Phase::quitting;
    m_platform.quit(0);
    return saved;
}

void Shell::request_quit()
{
    m_platform.post([this] {
        if (m_phase != Phase::quitting) {
            (void)quit(QuitSource::tray_menu);
        }
    });
}

AutostartToggleOutcome Shell::toggle_autostart_to(bool wanted)
{
    AutostartToggleContext context { m_autostart_store, m_options.executable, m_config, m_config_file, m_audit };
    auto outcome = toggle_autostart(context, wanted);
    m_autostart = outcome.enabled;
    if (m_tray) {
        m_tray->set_checked("autostart", m_autostart);
    }
    return outcome;
}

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
