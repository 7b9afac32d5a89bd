// net.fetch: the call's rules on the main thread, the exchange on a detached worker, each app's
// line of calls waiting for a worker.

#include "core/gate.h"
#include "net/net_capabilities_impl.h"
#include "net/redirects.h"
#include "net/url_check.h"
#include "url/url.h"
#include "util/json_args.h"
#include "util/text.h"
#include "util/utf8.h"

#include <algorithm>

namespace nimbrel {

namespace {

// The window opens with an app's first call, not on clock seconds, and its start stays put until a
// call comes 1000 ms or more later.
constexpr std::int64_t rate_window_ms = 1000;
constexpr int rate_limit = 20;
// Bytes, checked on the worker before anything is sent: a body of exactly 65536 bytes passes.
constexpr std::size_t max_post_body = 65536;
constexpr std::size_t max_fetch_response = 4 * 1024 * 1024;
// Fetch workers one app may have at once; further calls wait their turn (their time limit runs
// from the call). Enough for a page's parallel requests, as a browser's per-host connections.
constexpr std::size_t max_app_fetch_workers = 6;

// Puts a short fixed word beside the message, so that errors sharing one code can be told apart:
// EIO carries "network" or "encoding" in this file.
Error with_reason(ErrorCode code, std::string message, std::string_view reason)
{
    return Error { code, std::move(message), Json { { "reason", reason } }, {} };
}

// Ends an exchange whose head is the whole answer (a redirect the call does not follow). The
// fetch tells this stop by its own flag; the error itself never reaches the page.
Error redirect_not_followed()
{
    return Error { ErrorCode::ecanceled, "重定向未跟随", {}, {} };
}

// Compares the bare type, without parameters or letter case: "Application/JSON; charset=utf-8" is
// judged as "application/json". An empty type matches nothing, so a response without Content-Type
// is refused by the caller.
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
    // A bare "/" is too short to hold a segment, and "//x" starts with an empty one; both give
    // none, so the caller leaves the address unrouted.
    if (path.size() < 2 || path[0] != '/' || path[1] == '/') {
        return std::nullopt;
    }
    return std::string(path);
}

// Copies over just the headers named here, and a header the response lacks gets no key at all
// rather than an empty value.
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

// Refusals found here are returned at once; a call that passes returns AnswersLater and gets its
// reply from fetch_done. The rate is counted after the argument and policy checks, so a call they
// refuse uses up none of the app's 20.
CapabilityOutcome NetCapabilities::Impl::fetch(CapabilityCall const& call)
{
    auto const& args = call.args;
    auto url = required_string(args, "url");
    if (!url) {
        return url.error();
    }
    // A local service's address becomes its loopback address first; the audit keeps the name.
    std::optional<std::string> service_path;
    // The path comes back as its own string, so it stays valid for the audit after the address is
    // overwritten below.
    if (auto path = service_path_of(*url)) {
        auto routed = route_to_service(call.app_id, *url);
        if (!routed) {
            return routed.error();
        }
        // Without a routed address the URL stays as it is and goes through the ordinary policy
        // check. A routed one is put in place before that check, so check_url judges the loopback
        // address that will be contacted.
        if (*routed) {
            *url = std::move(**routed);
            service_path = cut_text(*path, 40);
        }
    }
    std::string method = "GET";
    if (auto text = string_member(args, "method")) {
        method = text->empty() ? "GET" : std::string(*text);
        // The lambda takes unsigned char because toupper is undefined for negative char values,
        // which bytes above 127 can be.
        std::ranges::transform(method, method.begin(), [](unsigned char c) { return std::toupper(c); });
    }
    if (method != "GET" && method != "POST") {
        return Error::invalid("method 只支持 GET / POST");
    }
    auto headers = validate_request_headers(json_member(args, "headers"), method == "POST");
    if (!headers) {
        return headers.error();
    }
    auto body = string_member(args, "body");
    // Presence is tested, not length: even an empty string is refused with GET.
    if (method == "GET" && body) {
        return Error::invalid("GET 不接受 body");
    }
    std::int64_t timeout = 10000;
    if (auto raw_value = unsigned_member(args, "timeoutMs")) {
        auto raw = *raw_value;
        // Both ends are allowed. The range is tested on the unsigned value, so the cast below
        // cannot overflow.
        if (raw < 1000 || raw > 30000) {
            return Error::invalid("timeoutMs 须在 1000-30000 之间");
        }
        timeout = static_cast<std::int64_t>(raw);
    }
    auto policy = build_net_policy(*ctx.store, call.app_id);
    if (!policy) {
        return policy.error();
    }
    // Name resolution can block, so the main thread checks without it; run_fetch repeats the check
    // with resolving on the worker.
    auto checked = check_url(*policy, *url, Resolve::no, *ctx.resolver);
    if (!checked) {
        return checked.error();
    }
    auto now = ctx.monotonic_ms();
    auto& window = rate_windows[call.app_id];
    // A count of 0 marks an entry that operator[] has just made. Calls 1 to 20 of a window pass;
    // the 21st raises the count to 21 and is refused. Refused calls go on counting but do not move
    // the start, so they do not lengthen the wait.
    if (window.count == 0 || now - window.start >= rate_window_ms) {
        window = { now, 1 };
    } else if (++window.count >= rate_limit + 1) {
        return Error { ErrorCode::ebusy, "net.fetch 超过 20 次/秒", {}, {} };
    }
    bool follow = bool_member(args, "follow").value_or(true);

    FetchJob job;
    job.app_id = call.app_id;
    job.label = call.window_label;
    job.request_id = call.request_id;
    job.method = method;
    job.url = checked->href();
    job.headers = std::move(*headers);
    job.body = std::move(body);
    job.timeout = std::chrono::milliseconds(timeout);
    // Fixed before the call joins the line: with a timeout of 10 s, a call that waits 4 s for a
    // worker has 6 s left for its exchange.
    job.deadline = std::chrono::steady_clock::now() + job.timeout;
    job.follow = follow;
    job.audit_host = service_path ? std::string(service_host) : std::string(checked->hostname());
    job.audit_path = service_path ? *service_path : cut_text(checked->pathname(), 40);
    // The worker checks the address and every redirect against this copy, so it needs no access to
    // the store.
    job.policy = std::move(*policy);

    // This map has no lock and is to be touched on the main thread only. `running` counts the
    // slots taken: the seventh call at once finds 6 and waits, and fetch_done starts it when a
    // slot comes free.
    auto& line = fetch_lines[call.app_id];
    if (line.running >= max_app_fetch_workers) {
        line.waiting.push_back(std::move(job));
    } else {
        ++line.running;
        start_fetch(std::move(job));
    }
    return AnswersLater {};
}

// Leaves the slot count alone: the caller must already hold a slot for this job, either newly
// counted in fetch or passed on by fetch_done.
void NetCapabilities::Impl::start_fetch(FetchJob job)
{
    auto context = ctx;
    // The worker may outlive this object. The weak pointer is locked only inside the posted
    // callback, so the worker does not extend the object's life, and an answer that comes too late
    // is dropped.
    std::weak_ptr<Impl> weak = weak_from_this();
    // Detached: it owns its copies and the gate, so the main thread never waits for a fetch.
    std::thread([weak, context, gate = fetch_gate, job = std::move(job)] {
        // The flag is passed by reference; the gate captured by the thread keeps it alive for the
        // whole run.
        auto answer = run_fetch(context, job, gate->ending);
        // Held over both the check and the post, so that the gate cannot close between them. Code
        // that closes the gate has to take the same lock for this to hold.
        std::lock_guard lock(gate->post_lock);
        if (!gate->open) {
            return;
        }
        // fetch_done changes fetch_lines, so it is posted rather than called from this thread.
        context.post([weak, job, answer = std::move(answer)] {
            if (auto self = weak.lock()) {
                self->fetch_done(job, answer);
            }
        });
    }).detach();
}

// The service route needs what svc.status needs (svc.local) and a running service.
Result<std::optional<std::string>> NetCapabilities::Impl::route_to_service(
    std::string const& app_id, std::string const& url)
{
    // Permission comes before the look at the route, so an app without it is refused whether or
    // not a service is running.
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

// Runs on the worker without an Impl object, from the copied context, the job and the ending flag.
// The handlers write to the locals `head`, `body` and `unfollowed`, which are read once the
// exchange is over. The order of the tests after it matters: transport failure, unfollowed
// redirect, handler error, 204, then the body's encoding.
Result<Json> NetCapabilities::Impl::run_fetch(
    NetContext const& ctx, FetchJob const& job, std::atomic<bool> const& ending)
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
    // An empty POST body leaves request.body unset, the same as when the call gave none.
    if (job.method == "POST" && job.body && !job.body->empty()) {
        request.body = job.body;
    }

    HttpHead head;
    std::string body;
    // Set when the head handler ended the exchange at a redirect it does not follow; the stop is
    // told by this flag, never by the error that carried it.
    bool unfollowed = false;
    HttpHandlers handlers;
    handlers.on_head = [&](HttpHead const& response) -> std::optional<Error> {
        // Stored before any refusal, because an unfollowed redirect ends with an error here and
        // its answer is still built from this head.
        head = response;
        if (head.status >= 400) {
            return http_status_error(head.status);
        }
        if (is_redirect_status(head.status)) {
            // send_following keeps redirects from this handler, so they arrive here only for POST
            // and for GET with `follow` false.
            if (job.method == "POST") {
                return with_reason(ErrorCode::eperm, "POST 不接受重定向", "redirect");
            }
            // Not followed: the head is the answer, the body is not read.
            unfollowed = true;
            return redirect_not_followed();
        }
        // Has to come before the type test: a 204 has no content and usually no Content-Type, so
        // it would be refused as not being text.
        if (head.status == 204) {
            return std::nullopt;
        }
        if (!is_text_type(head.headers.find("content-type").value_or(""))) {
            return with_reason(ErrorCode::ebadtype, "响应不是文本/JSON（二进制请用 net.download）", "content_type");
        }
        return std::nullopt;
    };
    handlers.on_body = [&](std::span<char const> data) -> std::optional<Error> {
        // Keeps at most one byte beyond the limit, enough to tell "full" from "too large". A body
        // of 4194304 bytes passes; one more makes 4194305 and ends the exchange. The size cannot
        // exceed the limit plus one, so the subtraction does not wrap.
        auto room = max_fetch_response + 1 - body.size();
        body.append(data.data(), std::min(room, data.size()));
        if (body.size() > max_fetch_response) {
            return Error { ErrorCode::etoolarge, "响应体超过 4MB", {}, {} };
        }
        return std::nullopt;
    };

    // Lets a detached worker give up in the middle of an exchange once the flag is set; the main
    // thread does not wait for it.
    handlers.on_tick = [&ending]() -> std::optional<Error> {
        if (ending.load()) {
            return Error { ErrorCode::ecanceled, "已取消", {}, {} };
        }
        return std::nullopt;
    };

    HttpOutcome outcome;
    // A POST goes straight to the client even though `follow` defaults to true, since on_head
    // refuses its redirects.
    if (job.method == "GET" && job.follow) {
        outcome = send_following(client, job.policy, *ctx.resolver, first, request, handlers);
    } else {
        request.url = first.url.href();
        // Connects to the addresses that passed the check, since a second lookup of the name could
        // give different ones.
        request.pinned_addresses = first.addresses;
        outcome = client.run(request, handlers);
    }
    if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
        if (failure->during_body) {
            return with_reason(ErrorCode::eio, "读取响应失败：" + failure->description, "network");
        }
        return map_http_error(*failure);
    }
    // Must be tested before the outcome's Error, because that error is the stop which on_head
    // returned; in the other order the page would get ECANCELED instead of the redirect's status
    // and headers.
    if (unfollowed) {
        return Json { { "status", head.status }, { "headers", picked_headers(head.headers) }, { "body", "" },
            { "encoding", "utf8" } };
    }
    if (auto* error = std::get_if<Error>(&outcome)) {
        return *error;
    }
    if (head.status == 204) {
        return Json { { "status", 204 }, { "headers", Json::object() }, { "body", "" }, { "encoding", "utf8" } };
    }
    // A JSON string has to be UTF-8. The test waits for the whole body because a chunk may end in
    // the middle of a character.
    if (!is_valid_utf8(body)) {
        return with_reason(ErrorCode::eio, "响应不是 UTF-8", "encoding");
    }
    return Json { { "status", head.status }, { "headers", picked_headers(head.headers) }, { "body", body },
        { "encoding", "utf8" } };
}

// Passes the finished call's slot on before auditing and replying. With 6 running and 2 waiting,
// the oldest waiting call starts, leaving 6 running and 1 waiting; the count is not touched. With
// none waiting the count drops, and at 0 the entry goes, so the map holds only apps with calls
// under way.
void NetCapabilities::Impl::fetch_done(FetchJob const& job, Result<Json> const& answer)
{
    if (auto line = fetch_lines.find(job.app_id); line != fetch_lines.end()) {
        if (line->second.waiting.empty()) {
            if (--line->second.running == 0) {
                fetch_lines.erase(line);
            }
        } else {
            // Moved out first, since pop_front destroys the element.
            auto next = std::move(line->second.waiting.front());
            line->second.waiting.pop_front();
            start_fetch(std::move(next));
        }
    }
    if (answer) {
        // The size is read through a reference, which avoids copying a body of up to 4 MB. An
        // unfollowed redirect is logged with 0 bytes.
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

}
