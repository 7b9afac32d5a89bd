// net.hosts.request and net.types.request: the app asks for one more host or download type, the
// user answers in a dialog, and the approval goes on record.

#include "net/net_capabilities_impl.h"
#include "util/json_args.h"
#include "util/text.h"

#include <algorithm>

namespace nimbrel {

namespace {

// Five minutes, the wait named in the refusal message below; change both together.
constexpr std::int64_t refusal_memory_ms = 300000;
// The error message for a full list repeats this number.
constexpr std::int64_t max_approved_hosts = 10;

}

// Checks in a fixed order and opens the dialog only when no stored state settles the request. An
// existing approval comes first, so an app with a full list still gets a yes for a host it already
// has. In the end either an answer or error is returned at once, or AnswersLater, with the reply
// sent from host_answered.
CapabilityOutcome NetCapabilities::Impl::hosts_request(CapabilityCall const& call)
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
    // Host, port and scheme must all agree: approval of https on 443 says nothing about http on 80
    // for the same host.
    bool approved = std::ranges::any_of(*hosts, [&](NetHost const& host) {
        return host.host == request->host && host.port == request->port && host.scheme == request->scheme;
    });
    if (approved) {
        return answer(true);
    }
    HostKey key { call.app_id, request->host, request->port, request->scheme };
    auto now = ctx.monotonic_ms();
    // Measured on the monotonic clock, so changing the system time neither shortens nor extends
    // the wait. The refusal counts up to 299999 ms; at 300000 the user may be asked again.
    if (auto refused = recent_refusals.find(key);
        refused != recent_refusals.end() && now - refused->second < refusal_memory_ms) {
        return Error { ErrorCode::eperm, "该主机刚被拒绝，请 5 分钟后再试",
            Json { { "reason", "denied" }, { "host", request->host } }, {} };
    }
    // The list is counted before the new host joins it: with 9 approved the tenth may be asked
    // for, with 10 the request ends here.
    if (static_cast<std::int64_t>(hosts->size()) >= max_approved_hosts) {
        return Error { ErrorCode::etoolarge, "每个应用最多批准 10 个主机", {}, {} };
    }
    if (pending_hosts.contains(call.app_id)) {
        return Error { ErrorCode::ebusy, "已有待确认的主机请求", {}, {} };
    }
    // Set before the dialog opens and cleared in host_answered, so one app has at most one host
    // question open. Setting it after confirm could leave it behind if the answer arrived during
    // that call.
    pending_hosts[call.app_id] = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    auto text = host_approval_text(app_name(call.app_id), *request);
    // The call and request are captured by value because the user may answer long after this
    // method has returned. The weak pointer keeps an open dialog from prolonging the life of this
    // object; if it is gone, the answer is dropped.
    ctx.confirm(std::string(host_approval_title), text, [weak, call, request = *request](bool yes) {
        if (auto self = weak.lock()) {
            self->host_answered(call, request, yes);
        }
    });
    return AnswersLater {};
}

// Finishes what hosts_request began: releases the app's pending mark, records the decision and
// sends the one reply to the waiting request.
void NetCapabilities::Impl::host_answered(CapabilityCall const& call, HostRequest const& request, bool yes)
{
    // Done before any branch, so that a refusal or a failed store write does not block the app's
    // later requests.
    pending_hosts.erase(call.app_id);
    Json detail { { "host", request.host }, { "port", request.port }, { "scheme", request.scheme } };
    if (!yes) {
        audit("net.host.deny", call.app_id, detail);
        // Starts the waiting time that hosts_request checks. The reply to this refusal is an
        // ordinary value with approved false; repeats within that time get an eperm error instead.
        recent_refusals[{ call.app_id, request.host, request.port, request.scheme }] = ctx.monotonic_ms();
        ctx.reply(call.app_id, call.window_label, call.request_id,
            Json { { "approved", false }, { "host", request.host }, { "port", request.port },
                { "scheme", request.scheme } });
        return;
    }
    auto stored
        = ctx.store->approve_host(NetHost { call.app_id, request.host, request.port, request.scheme, ctx.now_ms() });
    // When the store fails, the user's yes has no effect: the app gets an I/O error and no
    // approval is audited.
    if (!stored) {
        ctx.reply(call.app_id, call.window_label, call.request_id, Error::io(stored.error().message));
        return;
    }
    audit("net.host.approve", call.app_id, detail);
    ctx.reply(call.app_id, call.window_label, call.request_id,
        Json {
            { "approved", true }, { "host", request.host }, { "port", request.port }, { "scheme", request.scheme } });
}

// ---- net.types.request ----

CapabilityOutcome NetCapabilities::Impl::types_request(CapabilityCall const& call)
{
    // Same course as hosts_request, but only the download permission counts, since types matter to
    // downloads alone.
    auto allowed = has_any_permission(call.app_id, { "net.download" });
    if (!allowed) {
        return allowed.error();
    }
    if (!*allowed) {
        return Error { ErrorCode::eperm, "需要先获得 net.download 权限", {}, {} };
    }
    auto raw = required_string(call.args, "type");
    if (!raw) {
        return raw.error();
    }
    // Lower-cased before the checks, so "Archive" and "archive" share one record.
    auto kind = lower_ascii(*raw);
    if (kind != "archive" && kind != "other" && kind != "*") {
        return Error::invalid("type 只能是 archive / other / *（音频/视频/图片/PDF/文本默认可用）");
    }
    auto types = ctx.store->list_types(call.app_id);
    if (!types) {
        return types.error();
    }
    // Kinds are compared as they stand, so a stored "*" does not answer a request for "archive".
    if (std::ranges::any_of(*types, [&](NetType const& type) { return type.kind == kind; })) {
        return Json { { "approved", true }, { "kind", kind }, { "reused", true } };
    }
    // Kept apart from the pending hosts: an app may have one question of each sort open at a time.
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

// The counterpart of host_answered for types. A refusal is audited and answered but not
// remembered, so the next request opens the dialog again.
void NetCapabilities::Impl::type_answered(CapabilityCall const& call, std::string const& kind, bool yes)
{
    pending_types.erase(call.app_id);
    if (!yes) {
        audit("net.type.deny", call.app_id, { { "kind", kind } });
        ctx.reply(call.app_id, call.window_label, call.request_id, Json { { "approved", false }, { "kind", kind } });
        return;
    }
    auto stored = ctx.store->approve_type(NetType { call.app_id, kind, ctx.now_ms() });
    if (!stored) {
        ctx.reply(call.app_id, call.window_label, call.request_id, Error::io(stored.error().message));
        return;
    }
    audit("net.type.approve", call.app_id, { { "kind", kind } });
    // Runs after the approval is stored, so a panel that reloads finds the new type; the callback
    // is optional.
    if (ctx.panel_changed) {
        ctx.panel_changed();
    }
    ctx.reply(call.app_id, call.window_label, call.request_id, Json { { "approved", true }, { "kind", kind } });
}

}
