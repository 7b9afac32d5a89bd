#pragma once

#include "util/error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::dev {

// Exit statuses of every subcommand.
enum Exit : int { accepted = 0, refused = 1, usage = 2 };

// The arguments of one subcommand: positional inputs and `--name value` options. An input may be
// given as `--json LITERAL` (a JSON string literal, so any text can be passed); arguments after
// `--` are positional even when they begin with '-'.
class Args {
public:
    static Result<Args> parse(std::span<char const* const> argv, std::span<std::string_view const> value_options);

    std::vector<std::string> const& positional() const { return m_positional; }
    std::optional<std::string> option(std::string_view name) const;
    std::vector<std::string> options(std::string_view name) const;

private:
    std::vector<std::string> m_positional;
    std::vector<std::pair<std::string, std::string>> m_options;
};

// Prints one compact JSON object (keys in byte order) and a newline on standard output.
void print_json(Json const&);

// Prints a usage error on standard error; returns Exit::usage.
int usage_error(std::string_view message);

// A single positional input, or a usage error.
Result<std::string> single_input(Args const&, std::string_view command);

}
