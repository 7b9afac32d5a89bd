// Fuzz target of the panel channel: any page message is a request or dropped without a fault; a
// request's id and arguments, embedded in the reply script, can neither end an inline script nor
// break a line, and come back unchanged when the embedded JSON is parsed.

#include "fuzz_check.h"
#include "panel/channel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check_embeddable(std::string const& script)
{
    FUZZ_CHECK(script.find("</") == std::string::npos, "%s\n", script.c_str());
    FUZZ_CHECK(script.find("\xE2\x80\xA8") == std::string::npos, "%s\n", script.c_str());
    FUZZ_CHECK(script.find("\xE2\x80\xA9") == std::string::npos, "%s\n", script.c_str());
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const request = nimbrel::parse_panel_request(input);
    if (!request) {
        return 0;
    }
    std::string const args = nimbrel::script_json(request->args);
    check_embeddable(args);
    auto const parsed = nimbrel::parse_json(args);
    FUZZ_CHECK(parsed && *parsed == request->args, "%s\n", args.c_str());
    check_embeddable(nimbrel::reply_ok_script(request->id, request->args));
    check_embeddable(nimbrel::reply_error_script(request->id, nimbrel::Error::invalid(request->cmd)));
    check_embeddable(nimbrel::push_script(request->cmd, { request->args }));
    return 0;
}
