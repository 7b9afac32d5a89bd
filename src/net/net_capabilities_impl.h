#pragma once

// The state the net.* capabilities share, and their handlers, split by job over
// net_capabilities.cpp (the object, its workers and the registry), net_fetch.cpp,
// net_approvals.cpp (hosts and download types) and net_downloads.cpp. Internal to src/net/.

#include "net/host_request.h"
#include "net/http_client.h"
#include "net/net_args.h"
#include "net/net_capabilities.h"
#include "net/transfer.h"
#include "util/text.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace nimbrel {

struct NetCapabilities::Impl : std::enable_shared_from_this<Impl> {
    NetContext ctx;

    struct RateWindow {
        std::int64_t start { 0 };
        int count { 0 };
    };
    std::map<std::string, RateWindow, std::less<>> rate_windows;

    // A fetch call accepted and waiting for, or running on, a worker.
    struct FetchJob {
        std::string app_id;
        std::string label;
        std::string request_id;
        std::string method;
        std::string url;
        std::vector<HttpHeader> headers;
        std::optional<std::string> body;
        std::chrono::milliseconds timeout { 10000 };
        // The call's one time limit, over every redirect hop and the wait for a worker.
        std::chrono::steady_clock::time_point deadline;
        bool follow { true };
        std::string audit_host;
        std::string audit_path;
        NetPolicy policy;
    };

    // Per app: fetch workers running and the calls waiting for one.
    struct FetchLine {
        std::size_t running { 0 };
        std::deque<FetchJob> waiting;
    };
    std::map<std::string, FetchLine, std::less<>> fetch_lines;

    struct HostKey {
        std::string app_id;
        std::string host;
        std::uint16_t port { 0 };
        std::string scheme;
        auto operator<=>(HostKey const&) const = default;
    };
    std::map<HostKey, std::int64_t> recent_refusals;
    std::map<std::string, bool, std::less<>> pending_hosts;
    std::map<std::string, bool, std::less<>> pending_types;

    struct Active {
        std::string app_id;
        std::string label;
        std::string request_id;
        std::string grant_id;
        std::string rel;
        std::string host;
        std::string path;
        std::shared_ptr<ControlFlag> control;
        std::int64_t registered_ms { 0 };
        std::uint64_t received { 0 };
        std::uint64_t total { 0 };
        std::uint64_t speed { 0 };
        std::optional<std::int64_t> last_event_ms;
        std::optional<std::int64_t> last_kept_ms;
    };
    std::map<std::string, Active, std::less<>> active;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex workers_lock;
    std::vector<Worker> workers;

    // What a fetch worker shares with this object. Fetch workers are never waited for: at the end
    // they are told to stop (the client checks between its ticks) and may post nothing afterwards.
    struct FetchGate {
        std::atomic<bool> ending { false };
        std::mutex post_lock;
        bool open { true };
    };
    std::shared_ptr<FetchGate> fetch_gate { std::make_shared<FetchGate>() };

    explicit Impl(NetContext context);

    // ---- shared (net_capabilities.cpp) ----

    // Starts a download worker; the destructor joins them.
    void start_worker(std::function<void()> work);
    void audit(std::string_view event, std::string_view app_id, Json const& detail);
    // A line for the shell's error stream (NetContext::report).
    void report(std::string const& line);
    Result<bool> has_any_permission(std::string_view app_id, std::initializer_list<std::string_view> perms);
    std::string app_name(std::string_view app_id);

    // ---- net.fetch (net_fetch.cpp) ----

    CapabilityOutcome fetch(CapabilityCall const& call);
    void start_fetch(FetchJob job);
    Result<std::optional<std::string>> route_to_service(std::string const& app_id, std::string const& url);
    static Result<Json> run_fetch(NetContext const& ctx, FetchJob const& job, std::atomic<bool> const& ending);
    void fetch_done(FetchJob const& job, Result<Json> const& answer);

    // ---- net.hosts.request, net.types.request (net_approvals.cpp) ----

    CapabilityOutcome hosts_request(CapabilityCall const& call);
    void host_answered(CapabilityCall const& call, HostRequest const& request, bool yes);
    CapabilityOutcome types_request(CapabilityCall const& call);
    void type_answered(CapabilityCall const& call, std::string const& kind, bool yes);

    // ---- net.download and its companions (net_downloads.cpp) ----

    CapabilityOutcome download(CapabilityCall const& call);
    // The writable grant of the app the download goes into, and the busy rules.
    Result<DirGrant> download_grant(std::string_view app_id, DownloadArgs const& args);
    // The partial file of an earlier download of the same target and address, when a resume can
    // take it over.
    struct ResumePoint {
        std::string tmp_rel;
        std::uint64_t from { 0 };
        std::optional<std::uint64_t> total;
    };
    Result<std::optional<ResumePoint>> resume_point(std::string_view app_id, DownloadArgs const& args,
        DirGrant const& grant, std::string_view host, std::string_view path);
    void start_transfer(DownloadJob job);
    void send_event(Active const& entry, Json payload);
    void download_progress(std::string const& id, std::uint64_t received, std::uint64_t total);
    void download_kept(std::string const& id, std::uint64_t kept);
    bool partial_exists(DownloadRecord const& record);
    void download_finished(std::string const& id, Result<TransferResult> const& result);
    CapabilityOutcome set_control(CapabilityCall const& call, std::uint8_t value, std::string_view key);
    CapabilityOutcome download_status(CapabilityCall const& call);
    CapabilityOutcome download_list(CapabilityCall const& call);
};

// `text` cut to at most `characters` characters, for records and audit details.
inline std::string cut_text(std::string_view text, std::size_t characters)
{
    return std::string(cut_characters(text, characters));
}

}
