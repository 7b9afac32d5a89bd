/*
 * Carries a page's message through the checks to a capability handler and sends the answer back,
 * and delivers events among one app's windows. A small call that may run in the web view's
 * callback goes straight through; others are counted against a per-app queue limit, posted to the
 * main loop and taken off the count when their turn comes. All of these paths meet in one sequence
 * of checks before a handler runs. The queue counts and the cached sender origin are shared
 * without a lock, so this work stays on the main thread.
 */
#include "capability/file_capabilities.h"
#include "core/permissions.h"
#include "panel/dispatcher.h"
#include "shell/app_runtime.h"
#include "url/url.h"
#include "util/thread_check.h"

#include <algorithm>

namespace nimbrel {

namespace {

// Page messages up to this size are parsed in the web view's callback.
constexpr std::size_t parse_on_arrival_limit = 256 * 1024;

// What the page hears when a handler failed in a way it cannot act on.
constexpr std::string_view internal_failure_message = "内部错误，调用未完成";

// Token and window failures share this code; the message and the audit's reason tell them apart.
Error auth_error(std::string message)
{
    return Error { ErrorCode::eauth, std::move(message), {}, {} };
}

}

// The bridge's order of checks: parse, token, window, origin, capability, gate, run, audit, reply.
// The parse happens as the message arrives; a malformed one ends there with no reply and no audit.
void AppRuntime::receive_app_message(std::string const& app_id, std::string const& label, PageMessage&& message)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    // Longer than any legal call: refused unread (a parse of hundreds of megabytes takes
    // gigabytes), with no reply since the request's id is in the text.
    if (message.dropped_length > 0 || message.text.size() > max_bridge_message_bytes) {
        // Either value can be the one that tripped the limit, so the larger is logged: an empty
        // text with 300000000 dropped bytes is recorded as 300000000.
        std::size_t const length = std::max(message.dropped_length, message.text.size());
        // Frees the text before the audit write; the length has to be read first.
        message = PageMessage {};
        m_audit.write(
            "bridge.reject", app_id, Json { { "bytes", length }, { "code", "ETOOLARGE" }, { "reason", "size" } });
        return;
    }
    // Read before the text is moved away, and used as the amount this message counts for in the
    // queue. At 262144 bytes a message is still parsed here; at 262145 it waits.
    std::size_t const bytes = message.text.size();
    // A message of megabytes (a file's data) is parsed in a loop pass of its own: WebKit's delivery
    // of it has held the loop for a while already, and input gets its turn in between.
    if (bytes > parse_on_arrival_limit) {
        // Admission comes before the post, so a page that sends faster than the loop drains is
        // refused instead of piling up large texts in memory.
        if (!admit_app_message(app_id, bytes)) {
            // Unread, so there is no id to answer.
            message = PageMessage {};
            m_audit.write(
                "bridge.reject", app_id, Json { { "bytes", bytes }, { "code", "EBUSY" }, { "reason", "queue" } });
            return;
        }
        m_context.post(MainThreadTask { [this, app_id, label, bytes, message = std::move(message)]() mutable {
            // Given back before the parse, so a malformed message frees its place too. The call
            // then goes to handle_call directly, not through handle_app_message, which would
            // release again.
            release_app_message(app_id, bytes);
            if (auto request = parse_bridge_request(message.text)) {
                AppMessage event { app_id, label, std::move(message.sender_url), std::move(*request) };
                handle_call(event);
            }
        } });
        return;
    }
    auto request = parse_bridge_request(message.text);
    if (!request) {
        return;
    }
    AppMessage event { app_id, label, std::move(message.sender_url), std::move(*request) };
    // The capability's name is known only after the parse, so this choice cannot be made earlier.
    if (can_run_in_callback(m_capabilities.callback_safe(event.request.cap))) {
        handle_call(event);
        return;
    }
    if (!admit_app_message(app_id, bytes)) {
        m_audit.write(
            "bridge.reject", app_id, Json { { "cap", event.request.cap }, { "code", "EBUSY" }, { "reason", "queue" } });
        // Unlike the large message above, this one has been parsed, so the refusal can name its
        // request and the page's call ends with EBUSY.
        deliver_reply(
            app_id, label, event.request.id, Error { ErrorCode::ebusy, "待处理的调用过多，请稍后重试", {}, {} });
        return;
    }
    // Carries the admitted size along, so that handle_app_message releases exactly what was added
    // here.
    event.queued_bytes = bytes;
    m_context.post(std::move(event));
}

// Counts a message against its app's limits, or refuses it and leaves the counts as they were.
// Each true must be matched by one release_app_message with the same byte count, or the app's
// queue slowly fills for good.
bool AppRuntime::admit_app_message(std::string const& app_id, std::size_t bytes)
{
    auto& queued = m_queued_messages[app_id];
    // The count refuses once the maximum is already waiting, while the bytes may reach their
    // maximum exactly: the new message is included in the byte test but not in the count test.
    if (queued.messages >= max_queued_app_messages || queued.bytes + bytes > max_queued_app_bytes) {
        return false;
    }
    ++queued.messages;
    queued.bytes += bytes;
    return true;
}

void AppRuntime::release_app_message(std::string const& app_id, std::size_t bytes)
{
    auto it = m_queued_messages.find(app_id);
    // Zero bytes marks an event that was never admitted, so nothing is subtracted for it.
    if (bytes == 0 || it == m_queued_messages.end()) {
        return;
    }
    --it->second.messages;
    it->second.bytes -= bytes;
    // An app with nothing waiting keeps no entry, so the map holds no leftovers of apps that have
    // closed.
    if (it->second.messages == 0) {
        m_queued_messages.erase(it);
    }
}

// Three conditions must hold together: the capability allows it, the loop is running and the
// platform has nothing queued. With work waiting, the call is posted instead of running ahead of
// it.
bool AppRuntime::can_run_in_callback(CallbackSafe safe) const
{
    return safe == CallbackSafe::yes && m_context.running() && m_platform.nothing_queued();
}

void AppRuntime::handle_app_message(AppMessage& message)
{
    // Released before the call runs, so a slow handler does not hold its own message's place in
    // the queue.
    release_app_message(message.app_id, message.queued_bytes);
    handle_call(message);
}

// Stops at the first check that fails, and that check sends the reply. The session must be found
// first, since the window and origin checks compare against it.
void AppRuntime::handle_call(AppMessage& message)
{
    BridgeRequest& request = message.request;
    auto const reply = [&](Result<Json> const& outcome) {
        deliver_reply(message.app_id, message.window_label, request.id, outcome);
    };

    BridgeSession const* session = m_sessions.find(request.token);
    if (!session) {
        // No app is named in this entry, because without a session the token proves none.
        m_audit.write(
            "bridge.reject", std::nullopt, Json { { "cap", request.cap }, { "code", "EAUTH" }, { "reason", "token" } });
        reply(auth_error("会话无效或已过期"));
        return;
    }
    // A valid token counts only in the window it was issued for; the same token sent from another
    // window of the same app is refused.
    if (session->app_id != message.app_id || session->window_label != message.window_label) {
        m_audit.write("bridge.reject", session->app_id,
            Json { { "cap", request.cap }, { "code", "EAUTH" }, { "reason", "window" } });
        reply(auth_error("窗口实例不匹配"));
        return;
    }
    // The origin is worked out again only when the sender's address changes, which spares a URL
    // parse per call. The empty test forces the first computation, even if the first sender
    // address is itself empty.
    if (m_sender_url.empty() || m_sender_url != message.sender_url) {
        m_sender_origin = url_origin(message.sender_url);
        m_sender_url = message.sender_url;
    }
    auto const& page_origin = m_sender_origin;
    // An address without an origin is refused as well, and is logged with a null "from".
    if (!page_origin || *page_origin != session->origin) {
        m_audit.write("bridge.reject", message.app_id,
            Json { { "cap", request.cap }, { "code", "EPERM" }, { "expected", session->origin },
                { "from", page_origin ? Json(*page_origin) : Json(nullptr) }, { "reason", "origin" } });
        reply(Error { ErrorCode::eperm, "来源 origin 不匹配：" + page_origin.value_or("?"), {}, {} });
        return;
    }
    if (!find_capability(request.cap)) {
        m_audit.write("bridge.deny", message.app_id, Json { { "cap", request.cap }, { "code", "EUNSUPPORTED" } });
        reply(unknown_capability(request.cap));
        return;
    }
    // The gate receives the audit log itself, so a refusal is only passed on to the page here.
    if (auto passed = permission_gate(m_store, m_audit, message.app_id, request.cap); !passed) {
        reply(passed.error());
        return;
    }

    // The arguments move: a file call's may be tens of megabytes.
    CapabilityCall call { message.app_id, message.window_label, request.id, std::move(request.args) };
    // True means the call has been taken over to run later, so it must not also run below.
    if (run_after_file_calls(request.cap, call)) {
        return;
    }
    run_call(request.cap, call);
}

// Runs the handler, writes the audit entry and replies, in that order. The outcome is one of three
// kinds: an answer, an error or a promise to answer later.
void AppRuntime::run_call(std::string const& cap, CapabilityCall& call)
{
    auto const reply
        = [&](Result<Json> const& outcome) { deliver_reply(call.app_id, call.window_label, call.request_id, outcome); };
    // Stays in place when a capability is known by name but has no handler registered, so the page
    // still gets an answer.
    CapabilityOutcome outcome = unknown_capability(cap);
    if (CapabilityHandler const* handler = m_capabilities.find(cap)) {
        try {
            outcome = (*handler)(call);
        } catch (std::exception const& e) {
            // A handler that lets a library exception escape still answers, as an internal failure.
            // The library's text is for the log: it means nothing to the page and may name paths.
            m_context.log("能力 " + cap + " 内部错误: " + e.what());
            outcome = Error::io(std::string(internal_failure_message));
        }
    }
    // No reply is sent here, since the handler answers on its own later. The entry is written now
    // as pending, unless the handler keeps its own audit.
    if (auto const* later = std::get_if<AnswersLater>(&outcome)) {
        if (!later->audits_itself) {
            m_audit.write("bridge.call", call.app_id, pending_audit_detail(cap, call.args));
        }
        return;
    }
    if (auto const* error = std::get_if<Error>(&outcome)) {
        m_audit.write("bridge.call", call.app_id, call_audit_detail(cap, call.args, error));
        reply(*error);
        return;
    }
    m_audit.write("bridge.call", call.app_id, call_audit_detail(cap, call.args, nullptr));
    reply(std::get<Json>(outcome));
}

void AppRuntime::deliver_reply(
    std::string_view app_id, std::string_view label, std::string_view request_id, Result<Json> const& outcome)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    // The window may have closed while the call waited or ran; its reply is then dropped.
    if (WebView* view = app_view(app_id, label)) {
        view->evaluate_script(bridge_reply_script(request_id, outcome));
    }
}

// Returns whether a window was there to receive the script, which ev_publish uses for its count.
bool AppRuntime::deliver_event(
    std::string_view app_id, std::string_view label, std::string_view topic, Json const& payload, std::string_view from)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    WebView* view = app_view(app_id, label);
    if (!view) {
        return false;
    }
    view->evaluate_script(event_script(topic, payload, from, m_clock()));
    return true;
}

// Checks the topic, the payload's size and the rate, then sends to the windows of the calling app
// that the target reaches.
CapabilityOutcome AppRuntime::ev_publish(CapabilityCall const& call)
{
    Json const* topic = call.args.is_object() && call.args.contains("topic") ? &call.args["topic"] : nullptr;
    if (!topic || !topic->is_string()) {
        return Error::invalid("缺少 topic");
    }
    std::string const name = topic->get<std::string>();
    if (auto checked = check_event_topic(name); !checked) {
        return checked.error();
    }
    Json data = nullptr;
    if (call.args.contains("data")) {
        data = call.args["data"];
    }
    std::string text;
    try {
        // The payload is serialized here to measure it and to catch data that cannot be written as
        // JSON before any window receives it.
        text = to_compact(data);
    } catch (std::exception const& e) {
        return Error::io(std::string("序列化失败: ") + e.what());
    }
    if (text.size() > event_payload_cap) {
        return Error { ErrorCode::etoolarge, "事件 payload 超过 64KB", {}, {} };
    }
    std::int64_t const mono = m_monotonic ? m_monotonic() : 0;
    // Asked only after the topic and size have passed, so a refused publish does not use up the
    // rate. A held-back event is a success with "coalesced" set, not an error.
    if (!m_publish_rates.admit(call.app_id, name, mono)) {
        return Json { { "coalesced", true }, { "delivered", 0 } };
    }
    std::string target = "all";
    // A missing target, or one that is not a string, leaves "all".
    if (call.args.contains("target") && call.args["target"].is_string()) {
        target = call.args["target"].get<std::string>();
    }
    std::int64_t delivered = 0;
    // Labels are gathered before the first delivery: "main" if the app's window exists, then its
    // overlays if a source of labels is set.
    std::vector<std::string> receivers;
    if (app_window(call.app_id)) {
        receivers.emplace_back("main");
    }
    if (m_overlays.labels) {
        for (auto& label : m_overlays.labels(call.app_id)) {
            receivers.push_back(std::move(label));
        }
    }
    for (auto const& receiver : receivers) {
        // The target is tested first, and only windows that were really found are counted: with
        // three receivers, two matched and one of those closed, "delivered" is 1.
        if (event_reaches(target, call.window_label, receiver)
            && deliver_event(call.app_id, receiver, name, data, call.window_label)) {
            ++delivered;
        }
    }
    return Json { { "delivered", delivered } };
}

}
