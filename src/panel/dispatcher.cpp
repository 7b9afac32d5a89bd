/*
 * Routes panel commands to registered handlers by name and turns what they return into a reply
 * script. A message passes from `handle_message` through parsing to `handle_request`, which calls
 * `dispatch`.
 */
#include "panel/dispatcher.h"

namespace nimbrel {

void PanelDispatcher::add(std::string name, Handler handler, CallbackSafe callback_safe)
{
    // Adding a name again replaces its earlier handler and flag.
    m_handlers[std::move(name)] = { std::move(handler), callback_safe };
}

CallbackSafe PanelDispatcher::callback_safe(std::string_view name) const
{
    auto const it = m_handlers.find(name);
    // Unknown commands count as not callback-safe, the cautious answer.
    return it == m_handlers.end() ? CallbackSafe::no : it->second.callback_safe;
}

bool PanelDispatcher::has(std::string_view name) const
{
    return m_handlers.find(name) != m_handlers.end();
}

Result<Json> PanelDispatcher::dispatch(std::string_view cmd, Json const& args) const
{
    auto const it = m_handlers.find(cmd);
    if (it == m_handlers.end()) {
        return Error { ErrorCode::eunsupported, "未知命令: " + std::string(cmd), {}, {} };
    }
    try {
        return it->second.handler(args);
    } catch (std::exception const& e) {
        // A handler that lets a library exception escape still answers, as an internal failure.
        return Error::io(e.what());
    }
}

std::optional<std::string> PanelDispatcher::handle_message(std::string_view text) const
{
    auto const request = parse_panel_request(text);
    if (!request) {
        // Only a malformed message goes unanswered; an unknown command still gets an error reply
        // under its id.
        return std::nullopt;
    }
    return handle_request(*request);
}

std::string PanelDispatcher::handle_request(PanelRequest const& request) const
{
    return reply_script(request.id, dispatch(request.cmd, request.args));
}

// A false result does not tell an absent flag from an explicit false.
bool flag_argument(Json const& args, std::string_view name)
{
    return bool_member(args, name).value_or(false);
}

double number_argument(Json const& args, std::string_view name)
{
    return number_member(args, name).value_or(0.0);
}

Json ok_result()
{
    return Json { { "ok", true } };
}

}
