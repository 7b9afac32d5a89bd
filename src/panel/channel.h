#pragma once

#include "util/error.h"
#include "util/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// One call of the panel page: {"__nimbrel_shell__": 1, "id", "cmd", "args"}.
struct PanelRequest {
    std::string id;
    std::string cmd;
    Json args;
};

// None for anything that is not a well-formed request (not JSON, no marker, a non-string id or
// command): such messages are dropped without a reply.
std::optional<PanelRequest> parse_panel_request(std::string_view text);

// The scripts that settle the page's promise for request `id`.
std::string reply_ok_script(std::string_view id, Json const& result);
std::string reply_error_script(std::string_view id, Error const&);
std::string reply_script(std::string_view id, Result<Json> const& outcome);

// "window.nimbrelPanel && window.nimbrelPanel.<name>(<args>);" with the arguments as JSON.
std::string push_script(std::string_view name, std::initializer_list<Json> args = {});
// The downloads push, guarded because pages may not implement it.
std::string push_downloads_script();

}
