// Local services in the running shell: the svc.* capabilities over the shell's store and audit log,
// the install dialogs through the platform, start results as shell events, and the services' end
// with their app and with the shell.

#include "shell/service_wiring.h"

#include "core/gate.h"
#include "shell/shell.h"

#include <filesystem>
#include <thread>

namespace nimbrel {

namespace {

// Programs as the desktop knows them by type: native executables and the usual scripts.
FileFilter service_program_filter()
{
    // Position-independent executables are often typed as application/x-sharedlib, so that type
    // stands beside the two executable ones; without it the dialog could hide ordinary native
    // programs.
    return { "可执行文件",
        { "application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
            "application/x-shellscript", "text/x-python", "text/x-python3", "text/x-script.python",
            "application/x-perl" } };
}

}

// Members are set up in the header's order, so context comes before post. That is why the
// start-result lambda copies post_event: the move into post happens only afterwards. The lambdas
// in context and table point back at this object or its store, so it has to stay at one address.
ShellServices::ShellServices(
    Store& store, AuditLog& audit, ServiceTimings timings, Clock now, std::function<void(ShellEvent)> post_event)
    : table(timings)
    , context { .store = store,
        .audit = audit,
        .services = table,
        .run_on_worker = [this](std::function<void()> job) { run_on_worker(std::move(job)); },
        .post_start_result =
            [post_event](CapabilityCall call, Result<std::uint16_t> port) {
                post_event(ServiceStartResult { std::move(call), std::move(port) });
            },
        .now = std::move(now) }
    , post(std::move(post_event))
{
    // The route's loopback approval ends with the service. The store belongs to the main thread:
    // an end seen elsewhere (the table's watcher, a start worker) is carried there.
    table.set_on_end([&store, post = post, main = std::this_thread::get_id()](ServiceEnd const& end) {
        // main is the thread that built this object, so construction has to happen on the main
        // thread. An end reported there is handled at once, without a trip through the loop.
        if (std::this_thread::get_id() == main) {
            forget_service_route(store, end);
            return;
        }
        // The end is copied into the task because the reference is only sure to hold during this
        // callback.
        post(MainThreadTask { [&store, end] { forget_service_route(store, end); } });
    });
}

ShellServices::~ShellServices()
{
    // Shutting the table down first lets starts that are still waiting give up; clearing the
    // vector joins each jthread, and in the other order the main thread would sit through those
    // waits.
    table.shutdown();
    m_workers.clear();
}

// Gives each job a thread of its own. m_workers has no lock, so calls must come from one thread,
// the main one. A job must not let an exception escape, as that would end the process.
void ShellServices::run_on_worker(std::function<void()> job)
{
    // Erasing an entry joins its thread. The flag is set after the job returns, so this join waits
    // only for the thread's last few steps; workers that finish later stay listed until the next
    // call or the destructor.
    std::erase_if(m_workers, [](Worker const& worker) { return worker.done->load(); });
    // Shared by the thread and its entry, so the flag keeps its place when the vector moves or
    // erases entries.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_workers.push_back({ std::jthread([job = std::move(job), done] {
                             job();
                             done->store(true);
                         }),
        done });
}

void Shell::register_service_capabilities()
{
    std::weak_ptr<char> alive = m_alive;
    m_services = std::make_unique<ShellServices>(
        m_store, m_audit, m_options.service_timings, m_options.clock, [this, alive](ShellEvent event) {
            // alive is tested when the closure runs on the loop, not when it is posted, since the
            // shell may go in between.
            m_platform.post([this, alive, event = std::move(event)]() mutable {
                if (!alive.expired()) {
                    handle(event);
                }
            });
        });
    // The handlers keep this reference; it holds because ShellServices lives on the heap behind
    // m_services. Only svc.install goes through Shell, as it needs the dialogs and the window
    // check.
    ServiceCapabilityContext& context = m_services->context;
    m_runtime->capabilities().add("svc.install", [this](CapabilityCall const& call) { return svc_install(call); });
    m_runtime->capabilities().add(
        "svc.start", [&context](CapabilityCall const& call) { return svc_start(context, call); });
    m_runtime->capabilities().add(
        "svc.stop", [&context](CapabilityCall const& call) { return svc_stop(context, call); });
    m_runtime->capabilities().add(
        "svc.status", [&context](CapabilityCall const& call) { return svc_status(context, call); });
    m_runtime->capabilities().add(
        "svc.forget", [&context](CapabilityCall const& call) { return svc_forget(context, call); });
    m_runtime->on_app_closing([this](std::string const& app_id) { m_services->table.stop_app(app_id); });

    m_commands.add("svc.panel_stop", [this](Json const& args) -> Result<Json> {
        auto app_id = TRY(required_string(args, "app_id"));
        auto id = TRY(required_string(args, "id"));
        bool stopped = m_services->table.stop(app_id, id);
        // Written whatever table.stop returned, so a request that stopped nothing is recorded too,
        // with stopped false.
        m_audit.write("svc.stop", app_id, { { "by", "panel" }, { "id", id }, { "stopped", stopped } });
        return Json { { "stopped", stopped } };
    });
    m_commands.add("svc.panel_forget", [this](Json const& args) -> Result<Json> {
        auto app_id = TRY(required_string(args, "app_id"));
        auto id = TRY(required_string(args, "id"));
        // Stopped before its record goes, so the service does not run on without one. If the store
        // then fails, the panel gets an I/O error and the stop is not undone.
        bool stopped = m_services->table.stop(app_id, id);
        if (auto forgotten = m_store.forget_service(app_id, id); !forgotten) {
            return Error::io(forgotten.error().message);
        }
        m_audit.write("svc.forget", app_id, { { "by", "panel" }, { "id", id }, { "stopped", stopped } });
        return Json { { "forgotten", true }, { "stopped", stopped } };
    });
}

// Runs in stages: read the arguments, claim the slot, pick a program, confirm it, hash it on a
// worker, then post a ServiceInstallDecision. handle_service_install_decision takes the slot and
// sends the page its reply.
CapabilityOutcome Shell::svc_install(CapabilityCall const& call)
{
    auto launch = read_service_launch(call.args);
    if (!launch) {
        return launch.error();
    }
    // Claimed before any dialog opens, so a refused request gets its error at once and shows the
    // user nothing.
    if (auto begun = m_services->installs.begin({ call.app_id, call.window_label, call.request_id, *launch }); !begun) {
        return begun.error();
    }
    // Cleared first, because an id left from an earlier install would make an overlay's request be
    // checked against the main window.
    m_services->install_window.reset();
    if (AppWindow* app = m_runtime->app_window(call.app_id); app && call.window_label == "main") {
        m_services->install_window = app->window->id();
    }

    std::weak_ptr<char> alive = m_alive;
    // Carries every outcome: nullopt for a cancelled dialog, a path with its digest for a
    // confirmed program, an error when hashing fails. It holds copies of post and call, so a
    // worker can use it without touching the shell.
    auto decide = [post = m_services->post, call](Result<std::optional<std::pair<std::string, std::string>>> decision) {
        post(ServiceInstallDecision { call.app_id, call.window_label, call.request_id, std::move(decision) });
    };
    m_platform.pick_file(std::string(service_picker_title), {}, { service_program_filter() },
        [this, alive, decide, args = launch->args](std::optional<std::filesystem::path> picked) {
            if (alive.expired()) {
                return;
            }
            if (!picked) {
                decide(std::nullopt);
                return;
            }
            // The user confirms the program itself, not a link that may point elsewhere later.
            std::error_code ec;
            auto real = std::filesystem::canonical(*picked, ec);
            // One string is shown, hashed and recorded. If /usr/bin/tool links to /opt/tool/run,
            // the user confirms /opt/tool/run. When the path cannot be resolved, the picked one is
            // used as it is.
            std::string exe = ec ? picked->string() : real.string();
            m_platform.confirm(std::string(service_confirm_title), service_confirmation_text(exe, args),
                [this, alive, decide, exe](bool yes) {
                    if (alive.expired()) {
                        return;
                    }
                    if (!yes) {
                        decide(std::nullopt);
                        return;
                    }
                    // Reading the whole program may take a moment: not on the main thread.
                    m_services->run_on_worker([decide, exe] {
                        auto digest = executable_digest(exe);
                        if (!digest) {
                            decide(digest.error());
                            return;
                        }
                        decide(std::optional(std::pair(exe, *digest)));
                    });
                });
        });
    return AnswersLater {};
}

void Shell::handle_service_install_decision(ServiceInstallDecision const& decision)
{
    // The app and request ids must match the pending install; a decision that finds none is
    // dropped without a reply.
    auto pending = m_services->installs.take_for(decision.app_id, decision.request_id);
    if (!pending) {
        return;
    }
    bool window_open = false;
    if (m_services->install_window) {
        AppWindow* app = m_runtime->app_window(pending->app_id);
        // Say window 7 asked, and the app was closed and opened again as window 9: the ids differ,
        // so nothing is recorded although the user agreed.
        window_open = app && app->window->id() == *m_services->install_window;
    } else {
        window_open = m_runtime->app_view(pending->app_id, pending->window_label) != nullptr;
    }
    if (!window_open) {
        return;
    }
    // Stands when the decision holds no program, that is when either dialog was cancelled.
    Result<Json> answer = Json { { "cancelled", true } };
    if (!decision.exe_and_digest) {
        answer = decision.exe_and_digest.error();
    } else if (auto const& chosen = *decision.exe_and_digest) {
        answer = record_service_install(
            m_services->context, pending->app_id, pending->launch, chosen->first, chosen->second);
    }
    m_runtime->deliver_reply(pending->app_id, pending->window_label, pending->request_id, answer);
}

void Shell::handle_service_start_result(ServiceStartResult const& result)
{
    // Comes before the window check, so the outcome is processed for a closed app as well.
    auto answer = finish_service_start(m_services->context, result.call, result.port);
    // The app closed while its service was starting: the service ends with it.
    if (result.port && !m_runtime->app_window(result.call.app_id)) {
        m_services->table.stop(result.call.app_id, result.call.args.value("id", std::string()));
    }
    m_runtime->deliver_reply(result.call.app_id, result.call.window_label, result.call.request_id, answer);
}

void Shell::stop_services()
{
    if (m_services) {
        // ~ShellServices calls shutdown again later, so it has to bear a second call.
        m_services->table.shutdown();
    }
}

bool Shell::service_running(std::string_view app_id, std::string_view service_id)
{
    return m_services->table.lookup(std::string(app_id), std::string(service_id)).has_value();
}

Result<std::optional<std::string>> Shell::route_service(std::string const& app_id, std::string_view url)
{
    // Other addresses leave before the gate, so fetching them does not depend on svc.status; the
    // empty optional tells the caller there is no service route.
    if (!service_route_of(url)) {
        return std::optional<std::string>();
    }
    // Reaching a service is reading its state: the app must hold what svc.status needs.
    TRY(permission_gate(m_store, m_audit, app_id, "svc.status"));
    // Reached only past the gate, so an app without the permission cannot learn from the answer
    // whether a service runs.
    return route_service_fetch(m_services->context, app_id, url);
}

}
