// The file, folder and media capabilities in the running shell: the handlers are the core's, with
// the shell's store, audit log and Data Root as their context.

#include "capability/dir_capabilities.h"
#include "capability/file_capabilities.h"
#include "capability/grant_watch.h"
#include "core/permissions.h"
#include "media/media_capabilities.h"
#include "media/media_protocol.h"
#include "shell/app_runtime.h"

#include <algorithm>
#include <future>
#include <set>

namespace nimbrel {

void AppRuntime::register_file_capabilities()
{
    // sys.info, fs.* and media.* read the store, hand disk work to the worker or answer from
    // memory: they may run in the page's message callback. The folder capabilities ask the user.
    auto add = [this](std::string const& name, CapabilityHandler handler) {
        m_capabilities.add(name, std::move(handler), CallbackSafe::yes);
    };
    auto context_for = [this](CapabilityCall const& call) {
        return FileContext { m_store, m_audit, m_data_root.path(), call.app_id };
    };
    auto caps = [] {
        std::vector<CapabilitySince> list;
        for (auto const& cap : capability_table()) {
            list.push_back({ std::string(cap.name), std::string(cap.since) });
        }
        return list;
    };
    // The calls that touch the disk run on the app's file worker: 32 MiB read or written and
    // encoded would hold the main thread for a second.
    nimbrel::register_file_capabilities(
        add, context_for, caps, [this](std::string_view name, CapabilityCall& call, PrepareFileWork const& prepare) {
            return hand_off_file_work(name, call, prepare);
        });
    on_app_closing([this](std::string const& app_id) { stop_file_worker(app_id); });
    on_grants_refreshed([this](std::string const& app_id) { watch_file_grants(app_id); });
    register_media_capabilities(
        add, context_for,
        [this](std::string const& app_id) {
            AppWindow* app = app_window(app_id);
            return app && app->media ? app->media->base_url() : std::string();
        },
        m_clock);
    m_capabilities.add("fs.dir.request", [this, context_for](CapabilityCall const& call) -> CapabilityOutcome {
        auto ctx = context_for(call);
        auto result = fs_dir_request(ctx, call.args);
        if (result) {
            refresh_grants(call.app_id);
        }
        return outcome_of(std::move(result));
    });
    m_capabilities.add("fs.dir.pick", [this](CapabilityCall const& call) { return fs_dir_pick(call); });
}

// What a file worker hands back to the main thread.
struct AppRuntime::FileCallEnd {
    std::string app_id;
    std::string window_label;
    std::string request_id;
    // The "bridge.call" detail as the arguments gave it; the outcome is added at the end.
    Json audit;
    std::uint64_t worker_serial { 0 };
    // The outcome: the reply script, written on the worker (the JSON text of tens of megabytes is
    // encoding work too), and the failure for the audit.
    std::string reply_script;
    std::optional<Error> failure;
};

CapabilityOutcome AppRuntime::hand_off_file_work(
    std::string_view cap, CapabilityCall& call, PrepareFileWork const& prepare)
{
    auto end = std::make_shared<FileCallEnd>();
    end->app_id = call.app_id;
    end->window_label = call.window_label;
    end->request_id = call.request_id;
    end->audit = begun_call_audit_detail(cap, call.args);
    FileWorkerSlot& slot = m_file_workers[call.app_id];
    if (!slot.worker) {
        slot.worker = std::make_unique<FileWorker>();
        slot.serial = ++m_file_worker_serial;
        slot.watch = std::make_shared<GrantWatch>();
        watch_file_grants(call.app_id);
    } else if (slot.watch->unknown()) {
        // Looked at again after a failed look: this call's own lookup reads the store anyway.
        watch_file_grants(call.app_id);
    }
    auto still_granted = [watch = slot.watch](std::string_view grant_id) { return watch->holds(grant_id); };
    // The grant lookup reads the store: here, on the main thread. The arguments move to the job.
    FileWork work = prepare(std::move(call.args), still_granted);
    end->worker_serial = slot.serial;
    ++m_file_calls_in_flight;
    // The job owns all it touches: a window closing or the shell ending lets it finish alone.
    slot.worker->post([this, post = m_context.worker_post(), audit = m_audit_owner, work = std::move(work),
                          end = std::move(end)]() mutable {
        {
            Result<Json> result = work();
            work = nullptr;
            end->reply_script = bridge_reply_script(end->request_id, result);
            if (!result) {
                end->failure = std::move(result.error());
            }
        }
        // Recorded here, not on the main thread: a call that ends while the shell quits is recorded
        // all the same.
        audit->write(
            "bridge.call", end->app_id, ended_call_audit_detail(end->audit, end->failure ? &*end->failure : nullptr));
        post(MainThreadTask { [this, end = std::move(end)] { finish_file_work(*end); } });
    });
    // Audited when it ends, with the very record the call would have written had it run here.
    return AnswersLater { .audits_itself = true };
}

bool AppRuntime::run_after_file_calls(std::string const& cap, CapabilityCall& call)
{
    // These touch the grants the worker's calls work in but run on the main thread: each waits for
    // the app's file calls that came before it, and those after it wait for it, so every call takes
    // effect in arrival order (an fs.remove(x) then media.open(x) never hands out x).
    static constexpr std::string_view ordered[] = { "media.open", "fs.dirs", "fs.dir.request", "net.download" };
    if (std::ranges::find(ordered, cap) == std::end(ordered)) {
        return false;
    }
    auto it = m_file_workers.find(call.app_id);
    if (it == m_file_workers.end()) {
        return false;
    }
    // Set when the main thread is done with the call, or has dropped it (window or shell gone):
    // whichever way its task goes, the worker is let on.
    struct Turn {
        std::promise<void> over;
        ~Turn() { over.set_value(); }
    };
    auto turn = std::make_shared<Turn>();
    std::future<void> over = turn->over.get_future();
    // Counted with the file calls until its turn comes (or it is dropped with the queue).
    ++m_file_calls_in_flight;
    it->second.worker->post([this, post = m_context.worker_post(), cap, call = std::move(call), turn = std::move(turn),
                                over = std::move(over)]() mutable {
        post(MainThreadTask { [this, cap, call = std::move(call), turn = std::move(turn)]() mutable {
            if (m_file_calls_in_flight > 0) {
                --m_file_calls_in_flight;
            }
            // A window that closed meanwhile has no call left to make.
            if (app_view(call.app_id, call.window_label)) {
                run_call(cap, call);
            }
        } });
        over.wait();
    });
    return true;
}

void AppRuntime::finish_file_work(FileCallEnd const& end)
{
    if (m_file_calls_in_flight > 0) {
        --m_file_calls_in_flight;
    }
    // A window closed (and perhaps opened again) since the call came gets no answer.
    auto it = m_file_workers.find(end.app_id);
    if (it == m_file_workers.end() || it->second.serial != end.worker_serial) {
        return;
    }
    // The script `deliver_reply` would evaluate, written already.
    if (WebView* view = app_view(end.app_id, end.window_label)) {
        view->evaluate_script(end.reply_script);
    }
}

void AppRuntime::watch_file_grants(std::string const& app_id)
{
    auto it = m_file_workers.find(app_id);
    if (it == m_file_workers.end()) {
        return;
    }
    auto grants = m_store.list_grants(app_id);
    if (!grants) {
        it->second.watch->update(std::nullopt);
        return;
    }
    std::set<std::string, std::less<>> current;
    for (auto const& grant : *grants) {
        current.insert(grant.grant_id);
    }
    it->second.watch->update(std::move(current));
}

void AppRuntime::stop_file_worker(std::string const& app_id)
{
    auto it = m_file_workers.find(app_id);
    if (it == m_file_workers.end()) {
        return;
    }
    // A call already running completes on its own (a write in progress is not cut short), without
    // the main thread waiting for it; the queued ones are dropped unanswered, as their window is gone.
    std::size_t const dropped = it->second.worker->let_go();
    m_file_calls_in_flight -= std::min(dropped, m_file_calls_in_flight);
    m_file_workers.erase(it);
}

CapabilityOutcome AppRuntime::fs_dir_pick(CapabilityCall const& call)
{
    auto request = begin_folder_pick(m_pending_pick, call);
    if (!request) {
        return request.error();
    }
    m_pending_pick = *request;
    // The window that asked, by identity: a main window closed and opened again in the meantime is
    // another window.
    std::optional<WindowId> main_window;
    if (AppWindow* app = app_window(call.app_id); app && call.window_label == "main") {
        main_window = app->window->id();
    }
    std::weak_ptr<char> alive = m_alive;
    m_platform.pick_folder(std::string(folder_pick_title), {},
        [this, alive, request = *request, main_window](std::optional<std::filesystem::path> folder) {
            if (alive.expired()) {
                return;
            }
            if (m_pending_pick && m_pending_pick->app_id == request.app_id
                && m_pending_pick->request_id == request.request_id) {
                m_pending_pick.reset();
            }
            bool window_open = false;
            if (main_window) {
                AppWindow* app = app_window(request.app_id);
                window_open = app && app->window->id() == *main_window;
            } else {
                window_open = app_view(request.app_id, request.window_label) != nullptr;
            }
            FileContext ctx { m_store, m_audit, m_data_root.path(), request.app_id };
            auto result = finish_folder_pick(ctx, request, folder, window_open);
            if (result && !(*result)["cancelled"].get<bool>()) {
                refresh_grants(request.app_id);
            }
            deliver_reply(request.app_id, request.window_label, request.request_id, result);
        });
    return AnswersLater {};
}

std::unique_ptr<MediaTransport> AppRuntime::open_media_transport(std::string const& app_id, std::string const& origin)
{
    MediaContext context { app_id, origin, m_data_root.database(), m_data_root.path(), &m_audit, m_clock,
        m_platform.unranged_large_media() };
    auto transport = m_platform.create_media_transport(
        [context](MediaRequest const& request) { return handle_media_request(context, request); });
    if (!transport) {
        m_context.log("媒体服务启动失败: " + transport.error().message);
        return nullptr;
    }
    return std::move(*transport);
}

}
