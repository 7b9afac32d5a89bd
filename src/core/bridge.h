#pragma once

#include "core/capability.h"
#include "util/error.h"
#include "util/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// One request of an app page: {"__nimbrel__": 1, "id", "token", "cap", "args"}.
struct BridgeRequest {
    std::string id;
    std::string token;
    std::string cap;
    // An empty object when the page sent none.
    Json args;
};

// The longest request a page can legally send: fs.write's 32 MiB as base64 text, with a MiB for
// the envelope and the other arguments. Anything longer is refused before it is parsed.
inline constexpr std::size_t max_bridge_message_bytes = (32u * 1024 * 1024 + 2) / 3 * 4 + 1024 * 1024;

// Page messages of one app waiting for the main loop at most (a burst is handled a slice per pass
// of the loop): past either bound a call is refused with EBUSY, so a burst cannot take the shell's
// memory.
inline constexpr std::size_t max_queued_app_messages = 2048;
inline constexpr std::size_t max_queued_app_bytes = 2 * max_bridge_message_bytes;

// Requests nested deeper than this (arrays and objects) are treated as malformed.
inline constexpr std::size_t max_bridge_nesting = 256;

// None for anything that is not a well-formed request (including one nested deeper than
// `max_bridge_nesting`): such messages get no reply and no audit.
std::optional<BridgeRequest> parse_bridge_request(std::string_view text);

// The script that settles the page's promise for `id` (answer or error; data that cannot be
// written becomes null).
std::string bridge_reply_script(std::string_view id, Result<Json> const& outcome);

// The detail of the "bridge.call" record of a call that ended (never the data itself: only the
// byte length of a text `data`).
Json call_audit_detail(std::string_view cap, Json const& args, Error const* failure);
// The same in two steps, for a call that runs elsewhere after its arguments are gone: what the
// arguments give, then the outcome added.
Json begun_call_audit_detail(std::string_view cap, Json const& args);
Json ended_call_audit_detail(Json detail, Error const* failure);
// The detail of the "bridge.call" record of a call that answers later.
Json pending_audit_detail(std::string_view cap, Json const& args);

// The script injected into every app window's top frame: defines the frozen `window.__NIMBREL__`
// with the window's token, and leaves `window.__NIMBREL_EV__` writable for the page.
std::string bridge_script(
    std::string_view token, std::string_view version, bool frameless, std::string_view window_label);

// The script that hands one event to the page's `window.__NIMBREL_EV__`.
std::string event_script(std::string_view topic, Json const& payload, std::string_view from, std::int64_t ts);

// One bridge session per app window, keyed by its token; main thread only.
struct BridgeSession {
    std::string app_id;
    std::string window_label;
    std::string origin;
    std::uint64_t window_id { 0 };
};

class SessionTable {
public:
    void add(std::string token, BridgeSession session) { m_sessions[std::move(token)] = std::move(session); }
    void remove(std::string_view token)
    {
        if (auto it = m_sessions.find(token); it != m_sessions.end()) {
            m_sessions.erase(it);
        }
    }
    BridgeSession const* find(std::string_view token) const
    {
        auto it = m_sessions.find(token);
        return it == m_sessions.end() ? nullptr : &it->second;
    }
    std::size_t size() const { return m_sessions.size(); }

private:
    std::map<std::string, BridgeSession, std::less<>> m_sessions;
};

// The capabilities the runtime dispatches, by name. A capability of the table without a handler
// answers EUNSUPPORTED "未知能力: " + name, never a pretend success.
class CapabilityRegistry {
public:
    // Adds or replaces the handler of `name`.
    void add(std::string name, CapabilityHandler handler, CallbackSafe callback_safe = CallbackSafe::no)
    {
        m_handlers[std::move(name)] = { std::move(handler), callback_safe };
    }
    void remove(std::string_view name)
    {
        if (auto it = m_handlers.find(name); it != m_handlers.end()) {
            m_handlers.erase(it);
        }
    }
    bool has(std::string_view name) const { return m_handlers.find(name) != m_handlers.end(); }
    CapabilityHandler const* find(std::string_view name) const
    {
        auto it = m_handlers.find(name);
        return it == m_handlers.end() ? nullptr : &it->second.handler;
    }
    // `no` for a name without a handler.
    CallbackSafe callback_safe(std::string_view name) const
    {
        auto it = m_handlers.find(name);
        return it == m_handlers.end() ? CallbackSafe::no : it->second.callback_safe;
    }

private:
    struct Entry {
        CapabilityHandler handler;
        CallbackSafe callback_safe { CallbackSafe::no };
    };
    std::map<std::string, Entry, std::less<>> m_handlers;
};

Error unknown_capability(std::string_view cap);

}
