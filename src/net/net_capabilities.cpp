#include "net/net_capabilities.h"

#include "capability/grant_resolver.h"
#include "core/gate.h"
#include "net/file_type.h"
#include "net/host_request.h"
#include "net/http_client.h"
#include "net/redirects.h"
#include "net/transfer.h"
#include "net/url_check.h"
#include "url/url.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "util/utf8.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace nimbrel {

namespace {

constexpr std::int64_t rate_window_ms = 1000;
constexpr int rate_limit = 20;
constexpr std::size_t max_post_body = 65536;
constexpr std::size_t max_fetch_response = 4 * 1024 * 1024;
constexpr std::int64_t refusal_memory_ms = 300000;
// Fetch workers one app may have at once; further calls wait their turn (their time limit runs
// from the call). Enough for a page's parallel requests, as a browser's per-host connections.
constexpr std::size_t max_app_fetch_workers = 6;
constexpr std::int64_t max_approved_hosts = 10;
constexpr std::size_t max_app_downloads = 2;
constexpr std::size_t max_shell_downloads = 8;
constexpr std::int64_t progress_spacing_ms = 200;
constexpr std::int64_t kept_prefix_spacing_ms = 1000;

Error with_reason(ErrorCode code, std::string message, std::string_view reason)
{
    return Error { code, std::move(message), Json { { "reason", reason } }, {} };
}

Error missing(std::string_view name)
{
    return Error::invalid("缺少参数: " + std::string(name));
}

Json const* member(Json const& args, std::string_view name)
{
    if (!args.is_object()) {
        return nullptr;
    }
    auto found = args.find(name);
    return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> text_member(Json const& args, std::string_view name)
{
    auto const* value = member(args, name);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// A JSON unsigned integer (a parsed non-negative integer, or one built as signed in code).
std::optional<std::uint64_t> unsigned_of(Json const* value)
{
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(signed_value);
}

std::string cut(std::string_view text, std::size_t characters)
{
    return std::string(cut_characters(text, characters));
}

Json error_json(Error const& error)
{
    return { { "code", error_code_text(error.code) }, { "message", error.message },
        { "data", error.data.value_or(nullptr) } };
}

bool is_text_type(std::string_view content_type)
{
    auto semicolon = content_type.find(';');
    auto type = lower_ascii(trim_white_space(content_type.substr(0, semicolon)));
    return type.starts_with("text/") || type == "application/json" || type == "application/xml"
        || type.ends_with("+json") || type.ends_with("+xml");
}

constexpr std::string_view service_host = "svc.localhost";

// The path of a local service's address ("https://svc.localhost/<id>/..."): none for other hosts
// and for an address without a first path segment (the URL policy refuses those).
std::optional<std::string> service_path_of(std::string_view text)
{
    auto url = Url::parse(text);
    if (!url || url->hostname() != service_host) {
        return std::nullopt;
    }
    auto path = url->pathname();
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') {
        return std::nullopt;
    }
    return std::string(path);
}

Json picked_headers(HttpHeaders const& headers)
{
    Json picked = Json::object();
    for (std::string_view name :
        { "content-type", "content-length", "etag", "last-modified", "cache-control", "location" }) {
        if (auto value = headers.find(name)) {
            picked[std::string(name)] = std::string(*value);
        }
    }
    return picked;
}

}

Result<NetPolicy> build_net_policy(Store& store, std::string_view app_id)
{
    auto app = TRY(store.get_app(app_id));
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

Result<std::vector<std::pair<std::string, std::string>>> validate_request_headers(
    Json const* headers, bool content_type_allowed)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!headers) {
        return pairs;
    }
    if (!headers->is_object()) {
        return Error::invalid("headers 必须是对象");
    }
    for (auto const& [name, value] : headers->items()) {
        auto lower = lower_ascii(name);
        if (!content_type_allowed && lower == "content-type") {
            return Error::invalid("下载不支持 Content-Type 头");
        }
        if (lower != "referer" && lower != "accept" && lower != "authorization" && lower != "content-type") {
            return Error::invalid("不允许的请求头：" + name + "（仅 Referer/Accept/Authorization/Content-Type）");
        }
        if (!value.is_string()) {
            return Error::invalid("请求头 " + name + " 必须是字符串");
        }
        auto const& text = value.get_ref<std::string const&>();
        if (text.size() > 1024 || text.find_first_of("\r\n") != std::string::npos) {
            return Error::invalid("请求头 " + name + " 非法");
        }
        if (std::ranges::any_of(pairs, [&](auto const& pair) { return pair.first == lower; })) {
            return Error::invalid("请求头重复：" + name);
        }
        pairs.emplace_back(std::move(lower), text);
    }
    return pairs;
}

struct NetCapabilities::Impl : std::enable_shared_from_this<Impl> {
    NetContext ctx;

    struct RateWindow {
        std::int64_t start { 0 };
        int count { 0 };
    };
    std::map<std::string, RateWindow, std::less<>> rate_windows;

    // Per app: fetch workers running and the calls waiting for one.
    struct FetchLine;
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

    explicit Impl(NetContext context)
        : ctx(std::move(context))
    {
        if (!ctx.now_ms) {
            ctx.now_ms = nimbrel::now_ms;
        }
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

    // Starts a worker thread; threads that have finished are joined here, so a long session does
    // not pile them up.
    void start_worker(std::function<void()> work)
    {
        std::lock_guard lock(workers_lock);
        std::erase_if(workers, [](Worker& worker) {
            if (!worker.finished->load()) {
                return false;
            }
            worker.thread.join();
            return true;
        });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        workers.push_back({ std::thread([work = std::move(work), finished] {
                               work();
                               finished->store(true);
                           }),
            finished });
    }

    // Posts `task` to run on the main thread against this object, if it still exists then.
    void post_here(std::function<void(Impl&)> task)
    {
        std::weak_ptr<Impl> weak = weak_from_this();
        ctx.post([weak, task = std::move(task)] {
            if (auto self = weak.lock()) {
                task(*self);
            }
        });
    }

    void audit(std::string_view event, std::string_view app_id, Json const& detail)
    {
        if (ctx.audit) {
            ctx.audit->write(event, app_id, detail);
        }
    }

    Result<bool> has_any_permission(std::string_view app_id, std::initializer_list<std::string_view> perms)
    {
        auto granted = TRY(ctx.store->list_permissions(app_id));
        return std::ranges::any_of(
            perms, [&](std::string_view perm) { return std::ranges::find(granted, perm) != granted.end(); });
    }

    std::string app_name(std::string_view app_id)
    {
        auto app = ctx.store->get_app(app_id);
        if (app && *app && !(*app)->name.empty()) {
            return (*app)->name;
        }
        return std::string(app_id);
    }

    // ---- net.fetch ----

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

    struct FetchLine {
        std::size_t running { 0 };
        std::deque<FetchJob> waiting;
    };

    CapabilityOutcome fetch(CapabilityCall const& call)
    {
        auto const& args = call.args;
        auto url = text_member(args, "url");
        if (!url) {
            return missing("url");
        }
        // A local service's address becomes its loopback address first; the audit keeps the name.
        std::optional<std::string> service_path;
        if (auto path = service_path_of(*url)) {
            auto routed = route_to_service(call.app_id, *url);
            if (!routed) {
                return routed.error();
            }
            if (*routed) {
                url = std::move(**routed);
                service_path = cut(*path, 40);
            }
        }
        std::string method = "GET";
        if (auto text = text_member(args, "method")) {
            method = text->empty() ? "GET" : std::string(*text);
            std::ranges::transform(method, method.begin(), [](unsigned char c) { return std::toupper(c); });
        }
        if (method != "GET" && method != "POST") {
            return Error::invalid("method 只支持 GET / POST");
        }
        auto headers = validate_request_headers(member(args, "headers"), method == "POST");
        if (!headers) {
            return headers.error();
        }
        auto body = text_member(args, "body");
        if (method == "GET" && body) {
            return Error::invalid("GET 不接受 body");
        }
        std::int64_t timeout = 10000;
        if (auto raw_value = unsigned_of(member(args, "timeoutMs"))) {
            auto raw = *raw_value;
            if (raw < 1000 || raw > 30000) {
                return Error::invalid("timeoutMs 须在 1000-30000 之间");
            }
            timeout = static_cast<std::int64_t>(raw);
        }
        auto policy = build_net_policy(*ctx.store, call.app_id);
        if (!policy) {
            return policy.error();
        }
        auto checked = check_url(*policy, *url, Resolve::no, *ctx.resolver);
        if (!checked) {
            return checked.error();
        }
        auto now = ctx.monotonic_ms();
        auto& window = rate_windows[call.app_id];
        if (window.count == 0 || now - window.start >= rate_window_ms) {
            window = { now, 1 };
        } else if (++window.count >= rate_limit + 1) {
            return Error { ErrorCode::ebusy, "net.fetch 超过 20 次/秒", {}, {} };
        }
        bool follow = true;
        if (auto const* value = member(args, "follow"); value && value->is_boolean()) {
            follow = value->get<bool>();
        }

        FetchJob job;
        job.app_id = call.app_id;
        job.label = call.window_label;
        job.request_id = call.request_id;
        job.method = method;
        job.url = checked->href();
        job.headers = std::move(*headers);
        job.body = std::move(body);
        job.timeout = std::chrono::milliseconds(timeout);
        job.deadline = std::chrono::steady_clock::now() + job.timeout;
        job.follow = follow;
        job.audit_host = service_path ? std::string(service_host) : std::string(checked->hostname());
        job.audit_path = service_path ? *service_path : cut(checked->pathname(), 40);
        job.policy = std::move(*policy);

        auto& line = fetch_lines[call.app_id];
        if (line.running >= max_app_fetch_workers) {
            line.waiting.push_back(std::move(job));
        } else {
            ++line.running;
            start_fetch(std::move(job));
        }
        return AnswersLater {};
    }

    void start_fetch(FetchJob job)
    {
        auto context = ctx;
        std::weak_ptr<Impl> weak = weak_from_this();
        // Detached: it owns its copies and the gate, so the main thread never waits for a fetch.
        std::thread([weak, context, gate = fetch_gate, job = std::move(job)] {
            auto answer = run_fetch(context, job, gate->ending);
            std::lock_guard lock(gate->post_lock);
            if (!gate->open) {
                return;
            }
            context.post([weak, job, answer = std::move(answer)] {
                if (auto self = weak.lock()) {
                    self->fetch_done(job, answer);
                }
            });
        }).detach();
    }

    // The service route needs what svc.status needs (svc.local) and a running service.
    Result<std::optional<std::string>> route_to_service(std::string const& app_id, std::string const& url)
    {
        if (ctx.audit) {
            TRY(permission_gate(*ctx.store, *ctx.audit, app_id, "svc.status"));
        } else if (!TRY(has_any_permission(app_id, { "svc.local" }))) {
            return Error { ErrorCode::eperm, "缺少权限: svc.local", {}, {} };
        }
        if (!ctx.route_service) {
            return Error { ErrorCode::enoent, "扩展未启动：请先调用 svc.start", {}, {} };
        }
        return ctx.route_service(app_id, url);
    }

    static Result<Json> run_fetch(NetContext const& ctx, FetchJob const& job, std::atomic<bool> const& ending)
    {
        auto first = TRY(check_url_with_addresses(job.policy, job.url, Resolve::yes, *ctx.resolver));
        TRY(check_authorization_target(job.policy, first.url, job.headers));
        HttpClientOptions options;
        options.timeout = job.timeout;
        options.before_connect = ctx.before_connect;
        HttpClient client(std::move(options));

        if (job.method == "POST" && job.body && job.body->size() > max_post_body) {
            return Error { ErrorCode::etoolarge, "POST body 超过 64KB", {}, {} };
        }
        HttpRequest request;
        request.method = job.method;
        request.headers = job.headers;
        request.deadline = job.deadline;
        if (job.method == "POST" && job.body && !job.body->empty()) {
            request.body = job.body;
        }

        HttpHead head;
        std::string body;
        bool over = false;
        HttpHandlers handlers;
        handlers.on_head = [&](HttpHead const& response) -> std::optional<Error> {
            head = response;
            if (head.status >= 400) {
                return http_status_error(head.status);
            }
            if (is_redirect_status(head.status)) {
                if (job.method == "POST") {
                    return with_reason(ErrorCode::eperm, "POST 不接受重定向", "redirect");
                }
                return Error::io("\x01unfollowed");
            }
            if (head.status == 204) {
                return std::nullopt;
            }
            if (!is_text_type(head.headers.find("content-type").value_or(""))) {
                return with_reason(ErrorCode::ebadtype, "响应不是文本/JSON（二进制请用 net.download）", "content_type");
            }
            return std::nullopt;
        };
        handlers.on_body = [&](std::span<char const> data) -> std::optional<Error> {
            auto room = max_fetch_response + 1 - body.size();
            body.append(data.data(), std::min(room, data.size()));
            if (body.size() > max_fetch_response) {
                over = true;
                return Error { ErrorCode::etoolarge, "响应体超过 4MB", {}, {} };
            }
            return std::nullopt;
        };

        handlers.on_tick = [&ending]() -> std::optional<Error> {
            if (ending.load()) {
                return Error { ErrorCode::ecanceled, "已取消", {}, {} };
            }
            return std::nullopt;
        };

        HttpOutcome outcome;
        if (job.method == "GET" && job.follow) {
            outcome = send_following(client, job.policy, *ctx.resolver, first, request, handlers);
        } else {
            request.url = first.url.href();
            request.pinned_addresses = first.addresses;
            outcome = client.run(request, handlers);
        }
        if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
            if (failure->during_body) {
                return with_reason(ErrorCode::eio, "读取响应失败：" + failure->description, "network");
            }
            return map_http_error(*failure);
        }
        if (auto* error = std::get_if<Error>(&outcome); error && error->message != "\x01unfollowed") {
            return *error;
        }
        if (is_redirect_status(head.status)) {
            return Json { { "status", head.status }, { "headers", picked_headers(head.headers) }, { "body", "" },
                { "encoding", "utf8" } };
        }
        if (head.status == 204) {
            return Json { { "status", 204 }, { "headers", Json::object() }, { "body", "" }, { "encoding", "utf8" } };
        }
        if (!is_valid_utf8(body)) {
            return with_reason(ErrorCode::eio, "响应不是 UTF-8", "encoding");
        }
        return Json { { "status", head.status }, { "headers", picked_headers(head.headers) }, { "body", body },
            { "encoding", "utf8" } };
    }

    void fetch_done(FetchJob const& job, Result<Json> const& answer)
    {
        if (auto line = fetch_lines.find(job.app_id); line != fetch_lines.end()) {
            if (line->second.waiting.empty()) {
                if (--line->second.running == 0) {
                    fetch_lines.erase(line);
                }
            } else {
                auto next = std::move(line->second.waiting.front());
                line->second.waiting.pop_front();
                start_fetch(std::move(next));
            }
        }
        if (answer) {
            audit("net.fetch", job.app_id,
                { { "host", job.audit_host }, { "path", job.audit_path }, { "status", (*answer)["status"] },
                    { "bytes", (*answer)["body"].get_ref<std::string const&>().size() } });
        } else {
            audit("net.fetch", job.app_id,
                { { "host", job.audit_host }, { "path", job.audit_path },
                    { "code", error_code_text(answer.error().code) } });
        }
        ctx.reply(job.app_id, job.label, job.request_id, answer);
    }

    // ---- net.hosts.request ----

    CapabilityOutcome hosts_request(CapabilityCall const& call)
    {
        auto allowed = has_any_permission(call.app_id, { "net.fetch", "net.download" });
        if (!allowed) {
            return allowed.error();
        }
        if (!*allowed) {
            return Error { ErrorCode::eperm, "需要先获得 net.fetch 或 net.download 权限", {}, {} };
        }
        auto request = parse_host_request(call.args);
        if (!request) {
            return request.error();
        }
        auto answer = [&](bool reused) {
            Json value { { "approved", true }, { "host", request->host }, { "port", request->port },
                { "scheme", request->scheme } };
            if (reused) {
                value["reused"] = true;
            }
            return value;
        };
        auto hosts = ctx.store->list_hosts(call.app_id);
        if (!hosts) {
            return hosts.error();
        }
        bool approved = std::ranges::any_of(*hosts, [&](NetHost const& host) {
            return host.host == request->host && host.port == request->port && host.scheme == request->scheme;
        });
        if (approved) {
            return answer(true);
        }
        HostKey key { call.app_id, request->host, request->port, request->scheme };
        auto now = ctx.monotonic_ms();
        if (auto refused = recent_refusals.find(key);
            refused != recent_refusals.end() && now - refused->second < refusal_memory_ms) {
            return Error { ErrorCode::eperm, "该主机刚被拒绝，请 5 分钟后再试",
                Json { { "reason", "denied" }, { "host", request->host } }, {} };
        }
        if (static_cast<std::int64_t>(hosts->size()) >= max_approved_hosts) {
            return Error { ErrorCode::etoolarge, "每个应用最多批准 10 个主机", {}, {} };
        }
        if (pending_hosts.contains(call.app_id)) {
            return Error { ErrorCode::ebusy, "已有待确认的主机请求", {}, {} };
        }
        pending_hosts[call.app_id] = true;
        std::weak_ptr<Impl> weak = weak_from_this();
        auto text = host_approval_text(app_name(call.app_id), *request);
        ctx.confirm(std::string(host_approval_title), text, [weak, call, request = *request](bool yes) {
            if (auto self = weak.lock()) {
                self->host_answered(call, request, yes);
            }
        });
        return AnswersLater {};
    }

    void host_answered(CapabilityCall const& call, HostRequest const& request, bool yes)
    {
        pending_hosts.erase(call.app_id);
        Json detail { { "host", request.host }, { "port", request.port }, { "scheme", request.scheme } };
        if (!yes) {
            audit("net.host.deny", call.app_id, detail);
            recent_refusals[{ call.app_id, request.host, request.port, request.scheme }] = ctx.monotonic_ms();
            ctx.reply(call.app_id, call.window_label, call.request_id,
                Json { { "approved", false }, { "host", request.host }, { "port", request.port },
                    { "scheme", request.scheme } });
            return;
        }
        auto stored = ctx.store->approve_host(
            NetHost { call.app_id, request.host, request.port, request.scheme, ctx.now_ms() });
        if (!stored) {
            ctx.reply(call.app_id, call.window_label, call.request_id, Error::io(stored.error().message));
            return;
        }
        audit("net.host.approve", call.app_id, detail);
        ctx.reply(call.app_id, call.window_label, call.request_id,
            Json { { "approved", true }, { "host", request.host }, { "port", request.port },
                { "scheme", request.scheme } });
    }

    // ---- net.types.request ----

    CapabilityOutcome types_request(CapabilityCall const& call)
    {
        auto allowed = has_any_permission(call.app_id, { "net.download" });
        if (!allowed) {
            return allowed.error();
        }
        if (!*allowed) {
            return Error { ErrorCode::eperm, "需要先获得 net.download 权限", {}, {} };
        }
        auto raw = text_member(call.args, "type");
        if (!raw) {
            return missing("type");
        }
        auto kind = lower_ascii(*raw);
        if (kind != "archive" && kind != "other" && kind != "*") {
            return Error::invalid("type 只能是 archive / other / *（音频/视频/图片/PDF/文本默认可用）");
        }
        auto types = ctx.store->list_types(call.app_id);
        if (!types) {
            return types.error();
        }
        if (std::ranges::any_of(*types, [&](NetType const& type) { return type.kind == kind; })) {
            return Json { { "approved", true }, { "kind", kind }, { "reused", true } };
        }
        if (pending_types.contains(call.app_id)) {
            return Error { ErrorCode::ebusy, "已有待确认的类型申请", {}, {} };
        }
        pending_types[call.app_id] = true;
        std::string description = kind == "*" ? "任意非可执行文件（压缩包、文档、其它二进制）"
            : kind == "archive"               ? "压缩包（zip / rar / 7z / tar / gz…）"
                                              : "其它非可执行文件（未知二进制 / 文档 / 数据库等）";
        auto text = "应用「" + app_name(call.app_id) + "」申请下载：\n\n    " + description
            + "\n\n可执行文件、脚本、HTML/SVG 等活动内容始终被拒绝，即使批准了该类型。\n批准后可在 Nimbrel "
              "面板中随时撤销。";
        std::weak_ptr<Impl> weak = weak_from_this();
        ctx.confirm("Nimbrel 下载类型确认", text, [weak, call, kind](bool yes) {
            if (auto self = weak.lock()) {
                self->type_answered(call, kind, yes);
            }
        });
        return AnswersLater {};
    }

    void type_answered(CapabilityCall const& call, std::string const& kind, bool yes)
    {
        pending_types.erase(call.app_id);
        if (!yes) {
            audit("net.type.deny", call.app_id, { { "kind", kind } });
            ctx.reply(
                call.app_id, call.window_label, call.request_id, Json { { "approved", false }, { "kind", kind } });
            return;
        }
        auto stored = ctx.store->approve_type(NetType { call.app_id, kind, ctx.now_ms() });
        if (!stored) {
            ctx.reply(call.app_id, call.window_label, call.request_id, Error::io(stored.error().message));
            return;
        }
        audit("net.type.approve", call.app_id, { { "kind", kind } });
        if (ctx.panel_changed) {
            ctx.panel_changed();
        }
        ctx.reply(call.app_id, call.window_label, call.request_id, Json { { "approved", true }, { "kind", kind } });
    }

    // ---- net.download ----

    CapabilityOutcome download(CapabilityCall const& call)
    {
        auto const& args = call.args;
        auto url = text_member(args, "url");
        if (!url) {
            return missing("url");
        }
        auto dir = text_member(args, "dir");
        if (!dir) {
            return missing("dir");
        }
        auto raw_rel = text_member(args, "rel");
        if (!raw_rel) {
            return missing("rel");
        }
        auto rel = check_download_rel(*raw_rel);
        if (!rel) {
            return rel.error();
        }
        auto headers = validate_request_headers(member(args, "headers"), false);
        if (!headers) {
            return headers.error();
        }
        bool replace = false;
        if (auto overwrite = text_member(args, "overwrite")) {
            if (*overwrite != "never" && *overwrite != "replace") {
                return Error::invalid("overwrite 只能是 never / replace：" + *overwrite);
            }
            replace = *overwrite == "replace";
        }
        std::optional<std::uint64_t> max_bytes;
        if (auto const* value = member(args, "maxBytes")) {
            max_bytes = unsigned_of(value);
            if (!max_bytes) {
                return Error::invalid("maxBytes 必须是非负整数");
            }
            if (*max_bytes == 0) {
                return Error::invalid("maxBytes 不能为 0");
            }
        }
        std::uint64_t timeout = 3600000;
        if (auto raw = unsigned_of(member(args, "timeoutMs"))) {
            timeout = *raw;
            if (timeout < 60000 || timeout > 21600000) {
                return Error::invalid("timeoutMs 须在 60000-21600000 之间");
            }
        }
        std::optional<std::uint64_t> expected_size;
        std::optional<std::string> expected_sha256;
        std::optional<std::string> expected_mime;
        if (auto const* expected = member(args, "expected")) {
            if (!expected->is_object()) {
                return Error::invalid("expected 必须是对象");
            }
            if (auto const* size = member(*expected, "size")) {
                expected_size = unsigned_of(size);
                if (!expected_size) {
                    return Error::invalid("expected.size 非法");
                }
            }
            if (auto sha = text_member(*expected, "sha256")) {
                std::string value(trim_white_space(*sha));
                if (value.starts_with("sha256:")) {
                    value = std::string(trim_white_space(std::string_view(value).substr(7)));
                }
                if (value.size() != 64
                    || !std::ranges::all_of(value, [](unsigned char c) { return std::isxdigit(c); })) {
                    return Error::invalid("expected.sha256 必须是 64 位十六进制");
                }
                expected_sha256 = lower_ascii(value);
            }
            expected_mime = text_member(*expected, "mime");
        }
        auto grant = ctx.store->get_grant(*dir);
        if (!grant) {
            return grant.error();
        }
        if (!*grant) {
            return Error { ErrorCode::eperm, "未授权目录", {}, {} };
        }
        if ((*grant)->app_id != call.app_id) {
            return Error { ErrorCode::eperm, "目录授权不属于该应用", {}, {} };
        }
        if ((*grant)->mode != "rw") {
            return Error { ErrorCode::erofs, "目标目录是只读授权", {}, {} };
        }
        std::size_t of_app = 0;
        for (auto const& [id, entry] : active) {
            if (entry.app_id == call.app_id && entry.grant_id == *dir && entry.rel == *rel) {
                return Error { ErrorCode::ebusy, "同一目标已有进行中的下载", {}, {} };
            }
            of_app += entry.app_id == call.app_id ? 1 : 0;
        }
        if (of_app >= max_app_downloads) {
            return Error { ErrorCode::ebusy, "每个应用最多 2 个并发下载", {}, {} };
        }
        if (active.size() >= max_shell_downloads) {
            return Error { ErrorCode::ebusy, "全局最多 8 个并发下载", {}, {} };
        }
        bool resume = false;
        if (auto const* value = member(args, "resume"); value && value->is_boolean()) {
            resume = value->get<bool>();
        }
        int threads = 4;
        if (auto raw_threads = unsigned_of(member(args, "threads"))) {
            auto raw = *raw_threads;
            threads = raw == 0 ? 1 : static_cast<int>(std::min<std::uint64_t>(raw, 8));
        }
        auto policy = build_net_policy(*ctx.store, call.app_id);
        if (!policy) {
            return policy.error();
        }
        auto checked = check_url(*policy, *url, Resolve::no, *ctx.resolver);
        if (!checked) {
            return checked.error();
        }
        std::string host(checked->hostname());
        std::string path = cut(checked->pathname(), 120);

        auto download_id = new_identifier();
        auto tmp_rel = *rel + ".part-" + download_id.substr(0, 16);
        std::uint64_t resume_from = 0;
        std::optional<std::uint64_t> resume_total;
        if (resume) {
            auto earlier = ctx.store->find_resumable(call.app_id, *dir, *rel);
            if (!earlier) {
                return earlier.error();
            }
            if (*earlier && (*earlier)->url_host == host && (*earlier)->url_path == path && (*earlier)->tmp_rel) {
                DirGrant const grants[] { **grant };
                auto resolved = resolve_grant(grants, ctx.data_root, *dir, std::string_view(*(*earlier)->tmp_rel));
                if (resolved) {
                    auto st = resolved->dir.lstat(resolved->rel);
                    if (st && st->is_regular() && st->size > 0) {
                        tmp_rel = *(*earlier)->tmp_rel;
                        resume_from = st->size;
                        if ((*earlier)->total_size) {
                            resume_total = static_cast<std::uint64_t>(*(*earlier)->total_size);
                        }
                        threads = 1;
                    }
                }
            }
        }
        bool resuming = resume_from > 0;

        DownloadRecord record;
        record.download_id = download_id;
        record.app_id = call.app_id;
        record.grant_id = *dir;
        record.rel_path = *rel;
        record.tmp_rel = tmp_rel;
        record.url_host = host;
        record.url_path = path;
        record.status = "running";
        record.resume_from = static_cast<std::int64_t>(resume_from);
        if (resume_total) {
            record.total_size = static_cast<std::int64_t>(*resume_total);
        }
        record.created_at = ctx.now_ms();
        if (auto inserted = ctx.store->insert_download(record); !inserted) {
            return inserted.error();
        }
        audit("dl.start", call.app_id,
            { { "download_id", download_id.substr(0, 8) }, { "host", host }, { "path", path }, { "grant_id", *dir },
                { "rel", cut(*rel, 120) }, { "declared_size", max_bytes ? Json(*max_bytes) : Json(nullptr) },
                { "resume_from", resume_from }, { "threads", threads } });

        auto control = std::make_shared<ControlFlag>(control_running);
        Active entry;
        entry.app_id = call.app_id;
        entry.label = call.window_label;
        entry.request_id = call.request_id;
        entry.grant_id = *dir;
        entry.rel = *rel;
        entry.host = host;
        entry.path = path;
        entry.control = control;
        entry.registered_ms = ctx.monotonic_ms();
        active[download_id] = entry;
        send_event(entry,
            { { "id", download_id }, { "phase", "start" }, { "received", resume_from },
                { "total", resume_total.value_or(0) }, { "speed_bps", 0 } });

        DownloadJob job;
        job.app_id = call.app_id;
        job.window_label = call.window_label;
        job.download_id = download_id;
        job.url = *url;
        job.policy = std::move(*policy);
        job.headers = std::move(*headers);
        job.grant = **grant;
        job.rel = *rel;
        job.tmp_rel = tmp_rel;
        job.overwrite_replace = replace;
        job.max_bytes = max_bytes;
        job.time_limit = std::chrono::milliseconds(timeout);
        job.expected_size = expected_size;
        job.expected_sha256 = expected_sha256;
        job.expected_mime = expected_mime;
        if (auto types = ctx.store->list_types(call.app_id)) {
            for (auto const& type : *types) {
                job.approved_kinds.push_back(type.kind);
            }
        }
        job.resume = resuming;
        job.resume_total = resume_total;
        job.threads = threads;
        job.data_root = ctx.data_root;
        job.control = control;

        auto context = ctx;
        std::weak_ptr<Impl> weak = weak_from_this();
        start_worker([weak, context, job = std::move(job)] {
            TransferEnvironment env;
            env.resolver = context.resolver;
            env.before_connect = context.before_connect;
            env.progress = [&](std::uint64_t received, std::uint64_t total) {
                context.post([weak, id = job.download_id, received, total] {
                    if (auto self = weak.lock()) {
                        self->download_progress(id, received, total);
                    }
                });
            };
            env.kept_prefix = [&](std::uint64_t kept) {
                context.post([weak, id = job.download_id, kept] {
                    if (auto self = weak.lock()) {
                        self->download_kept(id, kept);
                    }
                });
            };
            auto result = run_transfer(job, env);
            context.post([weak, id = job.download_id, result = std::move(result)] {
                if (auto self = weak.lock()) {
                    self->download_finished(id, result);
                }
            });
        });
        return AnswersLater {};
    }

    void send_event(Active const& entry, Json payload)
    {
        if (ctx.download_event) {
            ctx.download_event(entry.app_id, entry.label, payload);
        }
    }

    void download_progress(std::string const& id, std::uint64_t received, std::uint64_t total)
    {
        auto found = active.find(id);
        if (found == active.end()) {
            return;
        }
        auto& entry = found->second;
        auto now = ctx.monotonic_ms();
        entry.received = received;
        auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(1, now - entry.registered_ms));
        entry.speed = received > std::numeric_limits<std::uint64_t>::max() / 1000
            ? std::numeric_limits<std::uint64_t>::max()
            : received * 1000 / elapsed;
        if (total != 0 && total != entry.total) {
            if (auto record = ctx.store->get_download(id); record && *record) {
                (*record)->total_size = static_cast<std::int64_t>(total);
                (void)ctx.store->update_download(**record);
            }
        }
        entry.total = total;
        if (!entry.last_event_ms || now - *entry.last_event_ms >= progress_spacing_ms) {
            entry.last_event_ms = now;
            send_event(entry,
                { { "id", id }, { "phase", "progress" }, { "received", received }, { "total", total },
                    { "speed_bps", entry.speed } });
        }
    }

    // The kept prefix of a preallocated file goes on record as the offset a crash may resume
    // from; about once a second is enough, the rest is fetched again.
    void download_kept(std::string const& id, std::uint64_t kept)
    {
        auto found = active.find(id);
        if (found == active.end()) {
            return;
        }
        auto& entry = found->second;
        auto now = ctx.monotonic_ms();
        if (entry.last_kept_ms && now - *entry.last_kept_ms < kept_prefix_spacing_ms) {
            return;
        }
        entry.last_kept_ms = now;
        if (auto record = ctx.store->get_download(id); record && *record) {
            (*record)->resume_from = static_cast<std::int64_t>(kept);
            (void)ctx.store->update_download(**record);
        }
    }

    // Whether the record's partial file is still in its grant: a transfer that fails or is
    // cancelled deletes it, one that fails before touching it leaves a taken-over one in place.
    bool partial_exists(DownloadRecord const& record)
    {
        if (!record.tmp_rel) {
            return false;
        }
        auto grant = ctx.store->get_grant(record.grant_id);
        if (!grant || !*grant) {
            return false;
        }
        DirGrant const grants[] { **grant };
        auto resolved = resolve_grant(grants, ctx.data_root, record.grant_id, std::string_view(*record.tmp_rel));
        return resolved && resolved->dir.lstat(resolved->rel).has_value();
    }

    void download_finished(std::string const& id, Result<TransferResult> const& result)
    {
        auto found = active.find(id);
        if (found == active.end()) {
            return;
        }
        Active entry = std::move(found->second);
        active.erase(found);
        auto record = ctx.store->get_download(id);
        std::optional<DownloadRecord> stored;
        if (record && *record) {
            stored = std::move(**record);
        }
        auto now = ctx.now_ms();
        auto short_id = id.substr(0, 8);
        Json payload { { "id", id }, { "received", entry.received }, { "total", 0 }, { "speed_bps", 0 } };
        Result<Json> answer = Json::object();

        if (result) {
            auto const& done = *result;
            if (stored) {
                stored->status = "done";
                stored->rel_path = done.rel;
                stored->tmp_rel.reset();
                stored->kind = std::string(file_kind_name(done.kind));
                stored->mime = done.mime;
                stored->size = static_cast<std::int64_t>(done.size);
                stored->sha256 = done.sha256;
                stored->total_size = static_cast<std::int64_t>(done.size);
                stored->etag = done.etag;
                stored->last_modified = done.last_modified;
                stored->finished_at = now;
            }
            audit("dl.done", entry.app_id,
                { { "download_id", short_id }, { "host", entry.host }, { "path", entry.path },
                    { "rel", cut(done.rel, 120) }, { "size", done.size }, { "kind", file_kind_name(done.kind) },
                    { "mime", done.mime }, { "sha256", done.sha256.substr(0, 16) },
                    { "mime_mismatch", done.mime_mismatch }, { "resumed", done.resumed },
                    { "threads", done.connections }, { "elapsed_ms", done.elapsed_ms } });
            answer
                = Json { { "download_id", id }, { "dir", entry.grant_id }, { "rel", done.rel }, { "size", done.size },
                      { "total_size", done.size }, { "mime", done.mime }, { "kind", file_kind_name(done.kind) },
                      { "sha256", done.sha256 }, { "etag", done.etag ? Json(*done.etag) : Json(nullptr) },
                      { "last_modified", done.last_modified ? Json(*done.last_modified) : Json(nullptr) },
                      { "resumed", done.resumed }, { "threads", done.connections }, { "elapsed_ms", done.elapsed_ms } };
            payload["phase"] = "done";
            payload["total"] = done.size;
        } else {
            auto const& error = result.error();
            if (is_pause_error(error)) {
                std::uint64_t from = entry.received;
                if (error.data && error.data->contains("resume_from")
                    && (*error.data)["resume_from"].is_number_unsigned()) {
                    from = (*error.data)["resume_from"].get<std::uint64_t>();
                }
                if (stored) {
                    stored->status = "paused";
                    stored->resume_from = static_cast<std::int64_t>(from);
                    stored->finished_at = now;
                }
                audit("dl.pause", entry.app_id, { { "download_id", short_id }, { "resume_from", from } });
                payload["phase"] = "pause";
                payload["received"] = from;
            } else if (error.code == ErrorCode::ecanceled) {
                if (stored) {
                    stored->status = "cancelled";
                    stored->finished_at = now;
                    if (!partial_exists(*stored)) {
                        stored->tmp_rel.reset();
                    }
                }
                audit("dl.cancel", entry.app_id,
                    { { "download_id", short_id }, { "reason", "app" }, { "bytes", entry.received } });
                payload["phase"] = "cancel";
            } else {
                if (stored) {
                    stored->status = "failed";
                    stored->error = std::string(error_code_text(error.code)) + ": " + error.message;
                    stored->finished_at = now;
                    if (!partial_exists(*stored)) {
                        stored->tmp_rel.reset();
                    }
                }
                Json reason = error.data && error.data->is_object() && error.data->contains("reason")
                    ? (*error.data)["reason"]
                    : Json(nullptr);
                audit("dl.deny", entry.app_id,
                    { { "download_id", short_id }, { "host", entry.host }, { "path", entry.path },
                        { "rel", cut(entry.rel, 120) }, { "code", error_code_text(error.code) },
                        { "reason", reason } });
                payload["phase"] = "error";
            }
            payload["error"] = error_json(error);
            answer = error;
        }
        if (stored) {
            (void)ctx.store->update_download(*stored);
        }
        if (ctx.panel_downloads_changed) {
            ctx.panel_downloads_changed();
        }
        ctx.reply(entry.app_id, entry.label, entry.request_id, answer);
        send_event(entry, payload);
    }

    CapabilityOutcome set_control(CapabilityCall const& call, std::uint8_t value, std::string_view key)
    {
        auto id = text_member(call.args, "download_id");
        if (!id) {
            return missing("download_id");
        }
        auto found = active.find(*id);
        bool hit = found != active.end() && found->second.app_id == call.app_id;
        if (hit) {
            found->second.control->store(value);
        }
        return Json { { "ok", true }, { std::string(key), hit } };
    }

    CapabilityOutcome download_status(CapabilityCall const& call)
    {
        auto id = text_member(call.args, "download_id");
        if (!id) {
            return missing("download_id");
        }
        auto record = ctx.store->get_download(*id);
        if (!record) {
            return Error::io(record.error().message);
        }
        if (!*record) {
            return Error { ErrorCode::enoent, "下载不存在", {}, {} };
        }
        auto const& r = **record;
        if (r.app_id != call.app_id) {
            return Error { ErrorCode::eperm, "下载不属于该应用", {}, {} };
        }
        bool resumable = (r.status == "paused" || r.status == "interrupted") && r.tmp_rel.has_value();
        Json status { { "download_id", r.download_id }, { "rel", r.rel_path }, { "host", r.url_host },
            { "kind", r.kind ? Json(*r.kind) : Json(nullptr) }, { "mime", r.mime ? Json(*r.mime) : Json(nullptr) },
            { "error", r.error ? Json(*r.error) : Json(nullptr) }, { "resume_from", r.resume_from },
            { "created_at", r.created_at }, { "resumable", resumable } };
        if (auto found = active.find(*id); found != active.end()) {
            auto const& entry = found->second;
            status["state"] = "running";
            status["received"] = entry.received;
            status["total"] = entry.total
                ? entry.total
                : static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.total_size.value_or(0)));
            status["speed_bps"] = entry.speed;
        } else {
            status["state"] = r.status;
            status["received"] = std::max<std::int64_t>(0, r.size.value_or(r.resume_from));
            status["total"] = r.total_size.value_or(0);
            status["speed_bps"] = 0;
        }
        return status;
    }

    CapabilityOutcome download_list(CapabilityCall const& call)
    {
        Json list = Json::array();
        for (auto const& [id, entry] : active) {
            if (entry.app_id == call.app_id) {
                list.push_back({ { "download_id", id }, { "state", "running" }, { "rel", entry.rel },
                    { "received", entry.received }, { "total", entry.total }, { "speed_bps", entry.speed },
                    { "resumable", false } });
            }
        }
        auto records = ctx.store->list_downloads(call.app_id, 20);
        if (!records) {
            return Error::io(records.error().message);
        }
        for (auto const& r : *records) {
            if (active.contains(r.download_id) || (r.status != "paused" && r.status != "interrupted")) {
                continue;
            }
            list.push_back({ { "download_id", r.download_id }, { "state", r.status }, { "rel", r.rel_path },
                { "received", std::max<std::int64_t>(0, r.resume_from) },
                { "total", r.total_size && *r.total_size >= 1 ? *r.total_size : 0 }, { "speed_bps", 0 },
                { "resumable", r.tmp_rel.has_value() } });
        }
        return Json { { "downloads", list } };
    }
};

NetCapabilities::NetCapabilities(NetContext context)
    : m_impl(std::make_shared<Impl>(std::move(context)))
{
}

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
        std::lock_guard lock(m_impl->fetch_gate->post_lock);
        m_impl->fetch_gate->open = false;
    }
    std::vector<Impl::Worker> workers;
    {
        std::lock_guard lock(m_impl->workers_lock);
        workers.swap(m_impl->workers);
    }
    // The posts these workers make afterwards find no object and do nothing.
    m_impl.reset();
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
        if (!grant || !*grant || (*grant)->app_id != entry.app_id) {
            entry.control->store(control_cancel);
        }
    }
}

void NetCapabilities::forget_app(std::string_view app_id)
{
    m_impl->rate_windows.erase(std::string(app_id));
    // Calls still waiting for a worker have nobody left to answer; the running ones end by themselves.
    if (auto line = m_impl->fetch_lines.find(app_id); line != m_impl->fetch_lines.end()) {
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
