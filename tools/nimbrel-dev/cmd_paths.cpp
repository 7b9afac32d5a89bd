// rel-path, dir-name, reserved-name: the path rules.

#include "args.h"
#include "commands.h"
#include "util/path_rules.h"

namespace nimbrel::dev {

namespace {

// Shared body for the rules that turn one text into a RuleResult: a bad command line ends as a
// usage error, while a broken rule ends as JSON on output with the refused status, so scripts can
// tell the two apart.
int run_rule(std::span<char const* const> argv, std::string_view command, RuleResult (*rule)(std::string_view))
{
    auto args = Args::parse(argv, {});
    if (!args) {
        return usage_error(args.error().message);
    }
    auto input = single_input(*args, command);
    if (!input) {
        return usage_error(input.error().message);
    }
    auto result = rule(*input);
    if (!result) {
        // The rule supplies just a message, so the code is the same EINVAL for each refusal.
        print_json({ { "ok", false }, { "code", "EINVAL" }, { "message", result.error() } });
        return Exit::refused;
    }
    print_json({ { "ok", true }, { "value", *result } });
    return Exit::accepted;
}

}

int cmd_rel_path(std::span<char const* const> argv)
{
    return run_rule(argv, "rel-path", normalize_rel_path);
}

int cmd_dir_name(std::span<char const* const> argv)
{
    return run_rule(argv, "dir-name", validate_dir_name);
}

int cmd_reserved_name(std::span<char const* const> argv)
{
    auto args = Args::parse(argv, {});
    if (!args) {
        return usage_error(args.error().message);
    }
    auto input = single_input(*args, "reserved-name");
    if (!input) {
        return usage_error(input.error().message);
    }
    // Both answers are valid results, so a reserved name also exits as accepted; callers must read
    // the JSON, not the status.
    print_json({ { "reserved", is_reserved_name(*input) } });
    return Exit::accepted;
}

}
