/*
 * Splits the arguments of a subcommand into positional inputs and named options, and holds the
 * small output helpers that the subcommands share. Parsing is one pass from left to right, and the
 * caller supplies the option names it accepts. Mistakes come back as errors, which the subcommands
 * hand to the usage helper to get their exit status.
 */
#include "args.h"

#include "console.h"
#include "util/json.h"

#include <algorithm>
#include <cstdio>

namespace nimbrel::dev {

Result<Args> Args::parse(std::span<char const* const> argv, std::span<std::string_view const> value_options)
{
    Args args;
    bool only_positional = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        std::string_view arg = argv[i];
        // This test comes first so that after "--" even "--json" or a second "--" is taken as
        // plain text.
        if (only_positional) {
            args.m_positional.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positional = true;
            continue;
        }
        // Handled before the lookup of option names, so it works without being in the caller's
        // list.
        if (arg == "--json") {
            if (i + 1 >= argv.size()) {
                return Error::invalid("--json needs a JSON string literal");
            }
            auto parsed = parse_json(argv[++i]);
            if (!parsed || !parsed->is_string()) {
                return Error::invalid("--json needs a JSON string literal");
            }
            args.m_positional.push_back(parsed->get<std::string>());
            continue;
        }
        if (arg.starts_with("--")) {
            auto name = arg.substr(2);
            if (std::ranges::find(value_options, name) == value_options.end()) {
                return Error::invalid("unknown option " + std::string(arg));
            }
            if (i + 1 >= argv.size()) {
                return Error::invalid("option " + std::string(arg) + " needs a value");
            }
            // The next argument is taken as the value whatever it looks like, even if it begins
            // with "--". Repeated options are all kept, in order.
            args.m_options.emplace_back(std::string(name), argv[++i]);
            continue;
        }
        // Arguments with a single dash, such as "-x", also end up here.
        args.m_positional.emplace_back(arg);
    }
    return args;
}

std::optional<std::string> Args::option(std::string_view name) const
{
    // The first occurrence wins; callers that care about repeats use options().
    for (auto const& [key, value] : m_options) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Args::options(std::string_view name) const
{
    std::vector<std::string> values;
    for (auto const& [key, value] : m_options) {
        if (key == name) {
            values.push_back(value);
        }
    }
    return values;
}

void print_json(Json const& value)
{
    write_out(to_compact(value) + "\n");
}

int usage_error(std::string_view message)
{
    write_err("nimbrel-dev: " + std::string(message) + "\n");
    return Exit::usage;
}

Result<std::string> single_input(Args const& args, std::string_view command)
{
    if (args.positional().size() != 1) {
        return Error::invalid(std::string(command) + " takes exactly one input");
    }
    return args.positional().front();
}

}
