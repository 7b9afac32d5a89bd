// The net.* capabilities' object: its state's life (workers started and joined, the gate fetch
// workers post through), what its handlers share, and the registry entries. The handlers are in
// net_fetch.cpp, net_approvals.cpp and net_downloads.cpp.

#include "net/net_capabilities_impl.h"
#include "net/url_check.h"
#include "util/time.h"

#include <algorithm>
#include <iostream>

namespace nimbrel {

// Turns the stored app and host rows into the policy calls are checked against, and runs the
// object behind the net.* names. Its public methods work on one shared Impl whose maps carry no
// lock of their own, so they must stay on the main thread. Pausing or cancelling a download only
// stores a value in its control flag; the entry leaves `active` later, when the transfer's end is
// posted back. Tearing down follows a fixed order: control flags, fetch gate, worker list, Impl,
// joins.
Result<NetPolicy> build_net_policy(Store& store, std::string_view app_id)
{
    auto app = TRY(store.get_app(app_id));
    // TRY has already passed on a failed read, so an empty value here means the id is unknown, and
    // no policy is built for it.
    if (!app) {
        return Error { ErrorCode::enoent, "应用不存在", {}, {} };
    }
    auto hosts = TRY(store.list_hosts(app_id));
    std::vector<ApprovedHost> approved;
    for (auto const& host : hosts) {
        approved.push_back({ host.scheme, host.host, static_cast<std::uint16_t>(host.port), host.approved_at });
    }
    return make_net_policy(app->origin, app->declared_hosts, std::move(approved));
}

// Fills in both clocks and the resolver so that handlers can use them without a check. `store`,
// `post` and `reply` get no fallback and are used unchecked, so the caller must set them.
NetCapabilities::Impl::Impl(NetContext context)
    : ctx(std::move(context))
{
    if (!ctx.now_ms) {
        ctx.now_ms = nimbrel::now_ms;
    }
    // A steady clock does not jump when the system time is changed, which the spacing and speed
    // calculations depend on.
    if (!ctx.monotonic_ms) {
        ctx.monotonic_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    }
    if (!ctx.resolver) {
        ctx.resolver = &system_resolver();
    }
}

// Threads that have finished are joined here, so a long session does not pile them up.
void NetCapabilities::Impl::start_worker(std::function<void()> work)
{
    // Guards `workers` against the destructor's swap and stays held through the joins below.
    std::lock_guard lock(workers_lock);
    // Only threads that have raised their flag are joined, so starting a download does not wait
    // for a running transfer.
    std::erase_if(workers, [](Worker& worker) {
        if (!worker.finished->load()) {
            return false;
        }
        // The join must come before the erase: destroying a std::thread that is still joinable
        // ends the process.
        worker.thread.join();
        return true;
    });
    // Shared between the thread and its Worker, because the vector may move the Worker while the
    // thread is running.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers.push_back({ std::thread([work = std::move(work), finished] {
                           work();
                           // Set after the work has returned, so a true flag means the join has
                           // only the thread's exit to wait for.
                           finished->store(true);
                       }),
        finished });
}

void NetCapabilities::Impl::audit(std::string_view event, std::string_view app_id, Json const& detail)
{
    if (ctx.audit) {
        ctx.audit->write(event, app_id, detail);
    }
}

void NetCapabilities::Impl::report(std::string const& line)
{
    if (ctx.report) {
        ctx.report(line);
    } else {
        std::cerr << line << '\n';
    }
}

// One match is enough, and an empty `perms` gives false. A failed read comes back as the error,
// not as "no permission".
Result<bool> NetCapabilities::Impl::has_any_permission(
    std::string_view app_id, std::initializer_list<std::string_view> perms)
{
    auto granted = TRY(ctx.store->list_permissions(app_id));
    return std::ranges::any_of(
        perms, [&](std::string_view perm) { return std::ranges::find(granted, perm) != granted.end(); });
}

// Falls back to the id when the read fails, the app is gone or its name is empty, so callers need
// no error path.
std::string NetCapabilities::Impl::app_name(std::string_view app_id)
{
    auto app = ctx.store->get_app(app_id);
    if (app && *app && !(*app)->name.empty()) {
        return (*app)->name;
    }
    return std::string(app_id);
}

NetCapabilities::NetCapabilities(NetContext context)
    : m_impl(std::make_shared<Impl>(std::move(context)))
{
}

// Blocks until the last download worker has returned, so the time it takes depends on how soon
// they notice the pause flag.
NetCapabilities::~NetCapabilities()
{
    // Paused, not cancelled: a download that the shell's end interrupts keeps its partial file, and
    // its record (still "running", no one is left to write it) becomes a resumable "interrupted" one
    // at the next start, as after a crash.
    for (auto& [id, entry] : m_impl->active) {
        entry.control->store(control_pause);
    }
    // Running fetches end at their next tick; their answers would go nowhere.
    m_impl->fetch_gate->ending.store(true);
    {
        // Closing waits for whoever holds the lock, so a post made under it is either finished
        // before this or finds the gate closed.
        std::lock_guard lock(m_impl->fetch_gate->post_lock);
        m_impl->fetch_gate->open = false;
    }
    // The threads are moved out before the Impl is released, since destroying it with joinable
    // threads inside would end the process.
    std::vector<Impl::Worker> workers;
    {
        std::lock_guard lock(m_impl->workers_lock);
        workers.swap(m_impl->workers);
    }
    // The posts these workers make afterwards find no object and do nothing.
    m_impl.reset();
    // Each worker runs on its own copy of the context and needs no Impl, but the resolver which
    // that copy points to must outlive these joins.
    for (auto& worker : workers) {
        worker.thread.join();
    }
}

CapabilityOutcome NetCapabilities::fetch(CapabilityCall const& call)
{
    return m_impl->fetch(call);
}

CapabilityOutcome NetCapabilities::hosts_request(CapabilityCall const& call)
{
    return m_impl->hosts_request(call);
}

CapabilityOutcome NetCapabilities::types_request(CapabilityCall const& call)
{
    return m_impl->types_request(call);
}

CapabilityOutcome NetCapabilities::download(CapabilityCall const& call)
{
    return m_impl->download(call);
}

// Pause and cancel share set_control; the last argument is the answer's key, so a hit here gives
// ok true and cancelled true.
CapabilityOutcome NetCapabilities::download_cancel(CapabilityCall const& call)
{
    return m_impl->set_control(call, control_cancel, "cancelled");
}

CapabilityOutcome NetCapabilities::download_pause(CapabilityCall const& call)
{
    return m_impl->set_control(call, control_pause, "paused");
}

CapabilityOutcome NetCapabilities::download_status(CapabilityCall const& call)
{
    return m_impl->download_status(call);
}

CapabilityOutcome NetCapabilities::download_list(CapabilityCall const& call)
{
    return m_impl->download_list(call);
}

// True means the flag was set on an active download, not that it has stopped. The record and the
// entry are settled afterwards in download_finished.
bool NetCapabilities::cancel_download(std::string_view download_id)
{
    auto found = m_impl->active.find(download_id);
    if (found == m_impl->active.end()) {
        return false;
    }
    found->second.control->store(control_cancel);
    return true;
}

void NetCapabilities::cancel_app_downloads(std::string_view app_id)
{
    // Entries are only flagged, not erased, so the loop stays valid and each worker still reports
    // its end.
    for (auto& [id, entry] : m_impl->active) {
        if (entry.app_id == app_id) {
            entry.control->store(control_cancel);
        }
    }
}

void NetCapabilities::recheck_download_grants(std::string_view app_id)
{
    for (auto& [id, entry] : m_impl->active) {
        if (entry.app_id != app_id) {
            continue;
        }
        auto grant = m_impl->ctx.store->get_grant(entry.grant_id);
        // The order counts: the first test covers a failed read, the second an absent grant, and
        // only then may the owner be read.
        if (!grant || !*grant || (*grant)->app_id != entry.app_id) {
            entry.control->store(control_cancel);
        }
    }
}

void NetCapabilities::forget_app(std::string_view app_id)
{
    // The erase by key takes a std::string, while `find` accepts the view directly because the map
    // compares with std::less<>.
    m_impl->rate_windows.erase(std::string(app_id));
    // Calls still waiting for a worker have nobody left to answer; the running ones end by themselves.
    if (auto line = m_impl->fetch_lines.find(app_id); line != m_impl->fetch_lines.end()) {
        // Only the queue is emptied. The line itself stays, because `running` still counts the
        // workers that have yet to finish.
        line->second.waiting.clear();
    }
    m_impl->pending_hosts.erase(std::string(app_id));
    std::erase_if(m_impl->recent_refusals, [&](auto const& refusal) { return refusal.first.app_id == app_id; });
}

FetchLoad NetCapabilities::fetch_load(std::string_view app_id) const
{
    auto line = m_impl->fetch_lines.find(app_id);
    if (line == m_impl->fetch_lines.end()) {
        return {};
    }
    return { line->second.running, line->second.waiting.size() };
}

// Returns copies, so the caller may keep the list while downloads end. The fields are filled by
// position, and swapping two of the numbers would still compile.
std::vector<ActiveDownloadView> NetCapabilities::active_downloads() const
{
    std::vector<ActiveDownloadView> views;
    for (auto const& [id, entry] : m_impl->active) {
        views.push_back({ id, entry.app_id, entry.rel, entry.received, entry.total, entry.speed });
    }
    return views;
}

void register_net_capabilities(
    std::function<void(std::string, CapabilityHandler)> const& add, NetCapabilities& capabilities)
{
    // The handlers keep this raw pointer, so `capabilities` must outlive every handler the
    // registry holds.
    auto* self = &capabilities;
    add("net.fetch", [self](CapabilityCall const& call) { return self->fetch(call); });
    add("net.hosts.request", [self](CapabilityCall const& call) { return self->hosts_request(call); });
    add("net.types.request", [self](CapabilityCall const& call) { return self->types_request(call); });
    add("net.download", [self](CapabilityCall const& call) { return self->download(call); });
    add("net.download.cancel", [self](CapabilityCall const& call) { return self->download_cancel(call); });
    add("net.download.pause", [self](CapabilityCall const& call) { return self->download_pause(call); });
    add("net.download.status", [self](CapabilityCall const& call) { return self->download_status(call); });
    add("net.download.list", [self](CapabilityCall const& call) { return self->download_list(call); });
}

}
