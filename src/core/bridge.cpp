/*
 * Translates between an app page and the shell: page messages become a BridgeRequest, while
 * replies, events and the injected setup become JavaScript text for the page. Values put into
 * those scripts are encoded as JSON first, so page text such as an id stays a literal and does not
 * become code. A second group of functions builds the JSON details for audit records from a call's
 * arguments and outcome. The functions share no mutable state; token and permission checks are not
 * made here.
 */
#include "core/bridge.h"

#include "audit/audit_log.h"

#include <algorithm>

namespace nimbrel::assets {
// bridge_script appends "(" and a JSON object to this source, so the text has to end in an
// expression that can be called.
std::string_view app_bridge_js();
}

namespace nimbrel {

// Strict about the envelope, lenient about the rest: the marker and three string fields must be
// there, while unknown keys are ignored. The token is checked for its type, not for belonging to a
// session.
std::optional<BridgeRequest> parse_bridge_request(std::string_view text)
{
    // Writing a value back out (audit, events) recurses once per level: a page cannot make that
    // exhaust the main thread's stack. Long texts (the data of a file call) are taken in bulk.
    auto parsed = parse_json_bulk(text, max_bridge_nesting);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    Json& message = *parsed;
    auto const marker = message.find("__nimbrel__");
    // The type test comes before the read, so "1", true and 1.0 are refused without a conversion
    // being tried.
    if (marker == message.end() || !marker->is_number_integer() || marker->get<std::int64_t>() != 1) {
        return std::nullopt;
    }
    auto const id = message.find("id");
    auto const token = message.find("token");
    auto const cap = message.find("cap");
    if (id == message.end() || !id->is_string() || token == message.end() || !token->is_string() || cap == message.end()
        || !cap->is_string()) {
        return std::nullopt;
    }
    BridgeRequest request { id->get<std::string>(), token->get<std::string>(), cap->get<std::string>(),
        Json::object() };
    if (auto const args = message.find("args"); args != message.end()) {
        // Moved, not copied, since the arguments may hold a whole file's data. Their type is not
        // checked: null or an array arrives as sent, which is why the audit functions below test
        // is_object.
        request.args = std::move(*args);
    }
    return request;
}

namespace {

// Values that cannot be written (invalid UTF-8 is replaced, so only exotic failures land here)
// travel as null.
void append_value(std::string& out, Json const& value)
{
    // A failure may come after part of the value has been appended. Cutting back to this length
    // removes that part, so the null stands alone and the script stays valid.
    std::size_t const before = out.size();
    try {
        append_script_json(out, value);
    } catch (std::exception const&) {
        out.resize(before);
        out += "null";
    }
}

std::string value_text(Json const& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

}

std::string bridge_reply_script(std::string_view id, Result<Json> const& outcome)
{
    // One buffer: a file's data is tens of megabytes, not to be copied from string to string.
    std::string script = "window.__NIMBREL__ && window.__NIMBREL__._resolve(";
    // Both outcomes pass _resolve five arguments: id, success flag, data, error code, message. A
    // success reads ("7", true, data, '', ''), an unknown capability ("7", false, null,
    // "EUNSUPPORTED", message).
    append_script_json(script, Json(std::string(id)));
    if (outcome) {
        script += ", true, ";
        append_value(script, *outcome);
        script += ", '', '');";
        return script;
    }
    Error const& error = outcome.error();
    script += ", false, ";
    if (error.data) {
        append_value(script, *error.data);
    } else {
        script += "null";
    }
    script += ", ";
    append_script_json(script, Json(std::string(error_code_text(error.code))));
    script += ", ";
    append_script_json(script, Json(error.message));
    script += ");";
    return script;
}

Json call_audit_detail(std::string_view cap, Json const& args, Error const* failure)
{
    // Built from the two-step form, so a call run in place and one finished on a worker leave
    // records of the same shape.
    return ended_call_audit_detail(begun_call_audit_detail(cap, args), failure);
}

Json begun_call_audit_detail(std::string_view cap, Json const& args)
{
    // An allow-list: an argument not named here does not reach the record. None of the names is
    // "cap", "bytes", "ok" or "code", so a page cannot supply those fields itself.
    static constexpr std::string_view copied[] = { "dir", "rel", "encoding", "slug", "mode", "recursive", "offset",
        "len", "name", "path", "accelerator", "action", "topic", "window_id", "grant_id", "media_id" };
    Json detail = Json::object();
    if (args.is_object()) {
        for (auto const name : copied) {
            if (auto it = args.find(name); it != args.end()) {
                // Page values: a path of megabytes is not copied whole first.
                detail[std::string(name)] = AuditLog::bounded(*it);
            }
        }
        if (auto it = args.find("data"); it != args.end() && it->is_string()) {
            // Counts the text as sent: base64 "AAAA" is recorded as 4, though it decodes to 3
            // bytes.
            detail["bytes"] = it->get_ref<std::string const&>().size();
        }
    }
    detail["cap"] = std::string(cap);
    return detail;
}

Json ended_call_audit_detail(Json detail, Error const* failure)
{
    // A null `failure` means success; `code` is present just for failures.
    detail["ok"] = failure == nullptr;
    if (failure) {
        detail["code"] = std::string(error_code_text(failure->code));
    }
    return detail;
}

Json pending_audit_detail(std::string_view cap, Json const& args)
{
    static constexpr std::string_view copied[] = { "dir", "rel", "slug", "mode", "host", "port", "scheme" };
    Json detail = Json::object();
    if (args.is_object()) {
        for (auto const name : copied) {
            if (auto it = args.find(name); it != args.end()) {
                detail[std::string(name)] = AuditLog::bounded(*it);
            }
        }
    }
    detail["cap"] = std::string(cap);
    // Here `ok` says that the call was accepted, not how it ended; `pending` marks the difference.
    detail["ok"] = true;
    detail["pending"] = true;
    return detail;
}

std::string bridge_script(
    std::string_view token, std::string_view version, bool frameless, std::string_view window_label)
{
    std::string_view source = assets::app_bridge_js();
    while (!source.empty() && (source.back() == '\n' || source.back() == ' ' || source.back() == '\r')) {
        source.remove_suffix(1);
    }
    Json const config { { "frameless", frameless }, { "token", std::string(token) },
        { "version", std::string(version) }, { "window_id", std::string(window_label) } };
    return std::string(source) + "(" + script_json(config) + ");";
}

std::string event_script(std::string_view topic, Json const& payload, std::string_view from, std::int64_t ts)
{
    Json const meta { { "from", std::string(from) }, { "ts", ts } };
    // The && guard drops the event quietly when the page has set no handler. The payload goes
    // through value_text, so one that cannot be written arrives as null instead of stopping the
    // event.
    return "window.__NIMBREL_EV__ && window.__NIMBREL_EV__(" + script_json(std::string(topic)) + ", "
        + value_text(payload) + ", " + script_json(meta) + ");";
}

Error unknown_capability(std::string_view cap)
{
    // `cap` goes into the message as the page sent it; bridge_reply_script encodes the message
    // when it writes the reply.
    return Error { ErrorCode::eunsupported, "未知能力: " + std::string(cap), {}, {} };
}

}
