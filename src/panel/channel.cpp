/*
 * Translates between the panel page and the host: incoming text becomes a `PanelRequest`, and
 * outcomes and pushes become JavaScript to run in the page. Values enter the scripts through
 * `script_json`, and each script first tests that its page object exists, so it does nothing on a
 * page without it.
 */
#include "panel/channel.h"

namespace nimbrel {

std::optional<PanelRequest> parse_panel_request(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    Json& message = *parsed;
    auto const marker = message.find("__nimbrel_shell__");
    // The marker must be the integer 1; "1", 1.0 and true are all dropped.
    if (marker == message.end() || !marker->is_number_integer() || marker->get<std::int64_t>() != 1) {
        return std::nullopt;
    }
    auto const id = message.find("id");
    auto const cmd = message.find("cmd");
    if (id == message.end() || !id->is_string() || cmd == message.end() || !cmd->is_string()) {
        return std::nullopt;
    }
    PanelRequest request { id->get<std::string>(), cmd->get<std::string>(), Json::object() };
    // Missing `args` become an empty object; present ones are passed on whatever their JSON type,
    // so handlers must check it.
    if (auto const args = message.find("args"); args != message.end()) {
        request.args = std::move(*args);
    }
    return request;
}

// The id is encoded as a JavaScript string, so quotes in it cannot end the literal early.
std::string reply_ok_script(std::string_view id, Json const& result)
{
    return "window.nimbrelHost && window.nimbrelHost._resolve(" + script_json(std::string(id)) + ", true, "
        + script_json(result) + ", '', '');";
}

std::string reply_error_script(std::string_view id, Error const& error)
{
    return "window.nimbrelHost && window.nimbrelHost._resolve(" + script_json(std::string(id)) + ", false, null, "
        + script_json(std::string(error_code_text(error.code))) + ", " + script_json(error.message) + ");";
}

std::string reply_script(std::string_view id, Result<Json> const& outcome)
{
    return outcome ? reply_ok_script(id, *outcome) : reply_error_script(id, outcome.error());
}

// `name` goes in unquoted and must be a plain member name. Arguments 1 and "a" end the script with
// `(1, "a");`.
std::string push_script(std::string_view name, std::initializer_list<Json> args)
{
    std::string script = "window.nimbrelPanel && window.nimbrelPanel." + std::string(name) + "(";
    bool first = true;
    for (Json const& arg : args) {
        if (!first) {
            script += ", ";
        }
        first = false;
        script += script_json(arg);
    }
    return script + ");";
}

std::string push_downloads_script()
{
    return "window.nimbrelPanel && window.nimbrelPanel.onDownloads && window.nimbrelPanel.onDownloads();";
}

}
