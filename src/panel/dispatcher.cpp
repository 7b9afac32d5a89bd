#include "panel/dispatcher.h"

namespace nimbrel {

void PanelDispatcher::add(std::string name, Handler handler, CallbackSafe callback_safe)
{
    m_handlers[std::move(name)] = { std::move(handler), callback_safe };
}

CallbackSafe PanelDispatcher::callback_safe(std::string_view name) const
{
    auto const it = m_handlers.find(name);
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
        return std::nullopt;
    }
    return handle_request(*request);
}

std::string PanelDispatcher::handle_request(PanelRequest const& request) const
{
    return reply_script(request.id, dispatch(request.cmd, request.args));
}

namespace {

Json const* member(Json const& args, std::string_view name)
{
    if (!args.is_object()) {
        return nullptr;
    }
    auto const it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

}

Result<std::string> required_string(Json const& args, std::string_view name)
{
    Json const* value = member(args, name);
    if (!value || !value->is_string()) {
        return Error::invalid("缺少参数: " + std::string(name));
    }
    return value->get<std::string>();
}

bool flag_argument(Json const& args, std::string_view name)
{
    Json const* value = member(args, name);
    return value && value->is_boolean() && value->get<bool>();
}

double number_argument(Json const& args, std::string_view name)
{
    Json const* value = member(args, name);
    return value && value->is_number() ? value->get<double>() : 0.0;
}

Json ok_result()
{
    return Json { { "ok", true } };
}

}
