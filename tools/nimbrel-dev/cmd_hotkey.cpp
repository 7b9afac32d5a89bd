// accelerator: the global hotkey parser, printing the canonical text.

#include "args.h"
#include "commands.h"
#include "hotkey/accelerator.h"

namespace nimbrel::dev {

// Bad arguments give only a message on standard error and status 2. An accelerator that the parser
// refuses is a proper answer: it is printed as JSON with its reason, and the status is 1.
int cmd_accelerator(std::span<char const* const> argv)
{
    auto args = Args::parse(argv, {});
    if (!args) {
        return usage_error(args.error().message);
    }
    auto input = single_input(*args, "accelerator");
    if (!input) {
        return usage_error(input.error().message);
    }
    auto parsed = parse_accelerator(*input);
    if (!parsed) {
        print_json({ { "ok", false }, { "code", "EINVAL" }, { "message", parsed.error() } });
        return Exit::refused;
    }
    print_json({ { "ok", true }, { "value", canonical_text(*parsed) } });
    return Exit::accepted;
}

}
