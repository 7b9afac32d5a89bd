// url, origin: the URL parser and the shell's origin text.

#include "args.h"
#include "commands.h"
#include "url/url.h"
#include "util/json.h"

namespace nimbrel::dev {

namespace {

constexpr std::string_view url_options[] = { "base" };

// Collects the parsed URL's parts through its accessors. The port is taken as text, so it is
// printed as a JSON string and not a number.
Json url_json(Url const& url)
{
    return {
        { "href", url.href() },
        { "origin", url.origin() },
        { "protocol", url.protocol() },
        { "username", url.username() },
        { "password", url.password() },
        { "host", url.host() },
        { "hostname", url.hostname() },
        { "port", url.port_text() },
        { "pathname", url.pathname() },
        { "search", url.search() },
        { "hash", url.hash() },
    };
}

}

// Parses one URL, against a base if the option is given. Unlike the path rules, a failure prints
// just a failure flag, with no code or message.
int cmd_url(std::span<char const* const> argv)
{
    auto args = Args::parse(argv, url_options);
    if (!args) {
        return usage_error(args.error().message);
    }
    auto input = single_input(*args, "url");
    if (!input) {
        return usage_error(input.error().message);
    }
    std::optional<Url> base;
    if (auto base_text = args->option("base")) {
        base = Url::parse(*base_text);
        // A bad base fails the whole call, even if the input is absolute and would parse without
        // it. The output is the same as for a bad input.
        if (!base) {
            print_json({ { "failure", true } });
            return Exit::refused;
        }
    }
    // The pointer refers to the local optional, which lives until the function returns; nullptr
    // means there is no base to resolve against.
    auto url = Url::parse(*input, base ? &*base : nullptr);
    if (!url) {
        print_json({ { "failure", true } });
        return Exit::refused;
    }
    print_json(url_json(*url));
    return Exit::accepted;
}

int cmd_origin(std::span<char const* const> argv)
{
    auto args = Args::parse(argv, {});
    if (!args) {
        return usage_error(args.error().message);
    }
    auto input = single_input(*args, "origin");
    if (!input) {
        return usage_error(input.error().message);
    }
    auto origin = url_origin(*input);
    // The key is printed in both cases, with null when there is no origin; the exit status says
    // the same.
    print_json({ { "origin", origin ? Json(*origin) : Json(nullptr) } });
    return origin ? Exit::accepted : Exit::refused;
}

}
