#pragma once

#include "audit/audit_log.h"
#include "core/capability.h"
#include "db/store.h"
#include "net/host_resolver.h"
#include "net/net_args.h"
#include "net/net_policy.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel {

// What the network capabilities need from the running shell. Everything here is called on the
// main thread except `post`, which any thread may call.
struct NetContext {
    Store* store { nullptr };
    AuditLog* audit { nullptr };
    std::filesystem::path data_root;
    // Runs `task` on the main thread (the event loop's post); workers report only through it.
    std::function<void(std::function<void()> task)> post;
    // The late answer of a capability call; dropped by the shell when the window has gone.
    std::function<void(
        std::string const& app_id, std::string const& label, std::string const& request_id, Result<Json> const& answer)>
        reply;
    // A "download" page event for the window `label` (which is also its `from`).
    std::function<void(std::string const& app_id, std::string const& label, Json const& payload)> download_event;
    // An asynchronous Yes/No question; `done` runs on the main thread.
    std::function<void(std::string const& title, std::string const& body, std::function<void(bool yes)> done)> confirm;
    // The panel's download list, and the panel as a whole, should refresh.
    std::function<void()> panel_downloads_changed;
    std::function<void()> panel_changed;
    // Wall clock (records, audit) and a monotonic clock (rate window, refusal memory, progress).
    std::function<std::int64_t()> now_ms;
    std::function<std::int64_t()> monotonic_ms;
    HostResolver const* resolver { nullptr }; // the system resolver when null
    // Passed to every HTTP client (tests observe where connections go).
    std::function<bool(IpAddress const&)> before_connect;
    // The svc.localhost route of net.fetch: for an address of a local service, the loopback URL to
    // fetch instead (the route has made that address an approved host of the app); none when the
    // URL is no service address. Its error is the call's answer. Unset: no service runs.
    using ServiceRoute
        = std::function<Result<std::optional<std::string>>(std::string const& app_id, std::string_view url)>;
    ServiceRoute route_service;
    // A problem no call's answer can carry (a finished download whose record was not saved), as
    // one line for the shell's error stream. Unset: standard error.
    std::function<void(std::string const& line)> report;
};

// The app's policy from the store: ENOENT "应用不存在" when the app is not there.
Result<NetPolicy> build_net_policy(Store&, std::string_view app_id);

// One running download as the panel lists it.
struct ActiveDownloadView {
    std::string download_id;
    std::string app_id;
    std::string rel;
    std::uint64_t received { 0 };
    std::uint64_t total { 0 };
    std::uint64_t speed_bps { 0 };
};

// An app's fetch calls in flight: those with a worker and those waiting for one.
struct FetchLoad {
    std::size_t running { 0 };
    std::size_t waiting { 0 };
};

// net.fetch, net.hosts.request, net.download (+ cancel, pause, status, list) and
// net.types.request, with their in-memory state: rate windows, pending requests, recent refusals
// and the active-download table. Owned by the main thread.
class NetCapabilities {
public:
    explicit NetCapabilities(NetContext);
    // Pauses running downloads (partial files stay) and waits for their workers, which stop at their
    // next tick; running fetches are told to stop and not waited for.
    ~NetCapabilities();
    NetCapabilities(NetCapabilities const&) = delete;
    NetCapabilities& operator=(NetCapabilities const&) = delete;

    CapabilityOutcome fetch(CapabilityCall const&);
    CapabilityOutcome hosts_request(CapabilityCall const&);
    CapabilityOutcome types_request(CapabilityCall const&);
    CapabilityOutcome download(CapabilityCall const&);
    CapabilityOutcome download_cancel(CapabilityCall const&);
    CapabilityOutcome download_pause(CapabilityCall const&);
    CapabilityOutcome download_status(CapabilityCall const&);
    CapabilityOutcome download_list(CapabilityCall const&);

    // Sets the cancel flag of one active download (the panel's delete); false when not active.
    bool cancel_download(std::string_view download_id);
    // Cancels every active download of the app (window closed, permission or grant withdrawn).
    void cancel_app_downloads(std::string_view app_id);
    // After the app's grants changed: cancels each of its active downloads whose directory grant
    // cannot be read, is gone or belongs to another app.
    void recheck_download_grants(std::string_view app_id);
    // Forgets the app's per-app network state: fetch-rate window, fetch calls waiting for a
    // worker, pending host request, recent host refusals.
    void forget_app(std::string_view app_id);
    std::vector<ActiveDownloadView> active_downloads() const;
    FetchLoad fetch_load(std::string_view app_id) const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

// Adds the network capabilities to a registry through `add` (name, handler).
void register_net_capabilities(
    std::function<void(std::string, CapabilityHandler)> const& add, NetCapabilities& capabilities);

}
