#pragma once

#include "core/capability.h"
#include "panel/channel.h"
#include "util/error.h"
#include "util/json.h"
#include "util/json_args.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The panel's command table: exact, case-sensitive names to handlers. Every accepted request gets
// exactly one reply; a name without a handler answers EUNSUPPORTED "未知命令: " + name.
class PanelDispatcher {
public:
    using Handler = std::function<Result<Json>(Json const& args)>;

    // Adds or replaces a command.
    void add(std::string name, Handler handler, CallbackSafe callback_safe = CallbackSafe::no);
    bool has(std::string_view name) const;
    // `no` for a name without a handler.
    CallbackSafe callback_safe(std::string_view name) const;

    Result<Json> dispatch(std::string_view cmd, Json const& args) const;

    // Parses a posted message, runs its command and gives the reply script; none for a message
    // that is dropped.
    std::optional<std::string> handle_message(std::string_view text) const;
    // The reply script of a parsed request.
    std::string handle_request(PanelRequest const& request) const;

private:
    struct Entry {
        Handler handler;
        CallbackSafe callback_safe { CallbackSafe::no };
    };
    std::map<std::string, Entry, std::less<>> m_handlers;
};

// Argument readers with the channel's conventions (`required_string` is util/json_args.h's).
// True only for the JSON value true.
bool flag_argument(Json const& args, std::string_view name);
// A JSON number, else 0.
double number_argument(Json const& args, std::string_view name);

// The ok answer {"ok": true}.
Json ok_result();

}
