// host-pattern, normalize-host, check-url: the URL and host policy.

#include "args.h"
#include "commands.h"
#include "net/host_pattern.h"
#include "net/url_check.h"
#include "util/json.h"

#include <algorithm>
#include <array>
#include <map>

namespace nimbrel::dev {

namespace {

// Answers from the context's `resolver` object instead of the network, so a policy decision can
// be tried (and tested) for any set of DNS answers.
class StubResolver final : public HostResolver {
public:
    // Each host has either its addresses or the error text of a failed lookup. The transparent
    // comparison lets find take a string_view without building a string first.
    std::map<std::string, std::expected<std::vector<IpAddress>, std::string>, std::less<>> answers;

    std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host, std::uint16_t) const override
    {
        auto found = answers.find(host);
        // A host that is not listed counts as a failed lookup and never falls back to the network.
        if (found == answers.end()) {
            return std::unexpected("没有该主机的解析记录");
        }
        return found->second;
    }
};

// An empty resolver means that the system's own is used. Names are not resolved unless the context
// asks for it.
struct CheckContext {
    NetPolicy policy;
    Resolve resolve { Resolve::no };
    std::optional<StubResolver> resolver;
};

Result<std::vector<IpAddress>> parse_address_list(std::string const& host, Json const& list)
{
    std::vector<IpAddress> addresses;
    for (auto const& item : list) {
        // A value that is not a string is treated like a string that does not parse, so both give
        // the same error. An empty list is accepted and stands for an answer without addresses.
        auto address = item.is_string() ? parse_ip_address(item.get<std::string>()) : std::nullopt;
        if (!address) {
            return Error::invalid("resolver entry for " + host + " holds a value that is not an address text");
        }
        addresses.push_back(*address);
    }
    return addresses;
}

Result<StubResolver> parse_resolver(Json const& object)
{
    if (!object.is_object()) {
        return Error::invalid("context resolver must be an object");
    }
    StubResolver resolver;
    for (auto const& [host, answer] : object.items()) {
        if (answer.is_array()) {
            resolver.answers.emplace(host, TRY(parse_address_list(host, answer)));
        } else if (answer.is_object() && answer.size() == 1 && answer.contains("error")
            && answer["error"].is_string()) {
            resolver.answers.emplace(host, std::unexpected(answer["error"].get<std::string>()));
        } else {
            return Error::invalid("resolver entry for " + host + " must be an array of addresses or {\"error\": text}");
        }
    }
    return resolver;
}

Result<std::vector<ApprovedHost>> parse_approved_hosts(Json const& list)
{
    if (!list.is_array()) {
        return Error::invalid("context approved_hosts must be an array");
    }
    std::vector<ApprovedHost> hosts;
    for (auto const& item : list) {
        // Each member is tested for presence before it is read, since reading a missing key of a
        // const object is undefined. A port of -1 or 443.0 is not an unsigned number and is
        // refused. The range is checked before the cast below, where 65536 would otherwise wrap to
        // 0.
        if (!item.is_object() || !item.contains("scheme") || !item["scheme"].is_string() || !item.contains("host")
            || !item["host"].is_string() || !item.contains("port") || !item["port"].is_number_unsigned()
            || item["port"].get<std::uint64_t>() > 65535) {
            return Error::invalid("approved_hosts entries are {scheme: text, host: text, port: 0-65535}");
        }
        hosts.push_back({ item["scheme"].get<std::string>(), item["host"].get<std::string>(),
            static_cast<std::uint16_t>(item["port"].get<std::uint64_t>()), 0 });
    }
    return hosts;
}

Result<CheckContext> parse_context(std::string_view text)
{
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) {
        return Error::invalid("--context must be a JSON object");
    }
    // The const reference matters: on a non-const object the subscript operator would insert a
    // missing key as null.
    Json const& object = *parsed;
    constexpr std::array<std::string_view, 5> known { "app_origin", "approved_hosts", "declared_hosts", "resolve",
        "resolver" };
    // Unknown members are refused so that a misspelt name is reported and does not leave the
    // policy silently different from the one intended.
    for (auto const& [key, value] : object.items()) {
        if (std::ranges::find(known, key) == known.end()) {
            return Error::invalid("unknown context member " + key);
        }
    }

    std::string origin;
    // A null origin means the same as none and leaves the text empty. The other members make no
    // such exception: a null list, for instance, is refused.
    if (object.contains("app_origin") && !object["app_origin"].is_null()) {
        if (!object["app_origin"].is_string()) {
            return Error::invalid("context app_origin must be a text");
        }
        origin = object["app_origin"].get<std::string>();
    }
    std::vector<std::string> declared;
    if (object.contains("declared_hosts")) {
        auto const& list = object["declared_hosts"];
        if (!list.is_array() || !std::ranges::all_of(list, [](Json const& item) { return item.is_string(); })) {
            return Error::invalid("context declared_hosts must be an array of texts");
        }
        for (auto const& item : list) {
            declared.push_back(item.get<std::string>());
        }
    }
    std::vector<ApprovedHost> approved;
    if (object.contains("approved_hosts")) {
        approved = TRY(parse_approved_hosts(object["approved_hosts"]));
    }

    CheckContext context;
    // The policy is built only after all three of its parts have passed their checks. The approved
    // list is moved into the call and is not used again.
    context.policy = make_net_policy(origin, declared, std::move(approved));
    if (object.contains("resolve")) {
        if (!object["resolve"].is_boolean()) {
            return Error::invalid("context resolve must be true or false");
        }
        context.resolve = object["resolve"].get<bool>() ? Resolve::yes : Resolve::no;
    }
    if (object.contains("resolver")) {
        context.resolver = TRY(parse_resolver(object["resolver"]));
    }
    return context;
}

// On success args also holds the options, which the caller can read afterwards. If parsing fails
// it is left as it was.
Result<std::string> input_of(std::span<char const* const> argv, std::string_view command, Args& args,
    std::span<std::string_view const> value_options = {})
{
    auto parsed = Args::parse(argv, value_options);
    if (!parsed) {
        return parsed.error();
    }
    args = std::move(*parsed);
    return single_input(args, command);
}

// Gives refusals of the three subcommands the same members; check-url adds a reason to them.
Json failure(std::string_view code, std::string const& message)
{
    return { { "ok", false }, { "code", code }, { "message", message } };
}

}

// As in the two subcommands below, wrong arguments end with status 2 and no JSON, while a refused
// input is printed as JSON with status 1.
int cmd_host_pattern(std::span<char const* const> argv)
{
    Args args;
    auto input = input_of(argv, "host-pattern", args);
    if (!input) {
        return usage_error(input.error().message);
    }
    auto pattern = parse_host_pattern(*input);
    if (!pattern) {
        print_json(failure("EINVAL", pattern.error()));
        return Exit::refused;
    }
    // The wildcard flag is printed apart from the name, so a reader of the output need not parse
    // the pattern again.
    print_json({ { "ok", true }, { "name", pattern->name }, { "wildcard", pattern->wildcard } });
    return Exit::accepted;
}

int cmd_normalize_host(std::span<char const* const> argv)
{
    Args args;
    auto input = input_of(argv, "normalize-host", args);
    if (!input) {
        return usage_error(input.error().message);
    }
    auto host = normalize_host(*input);
    if (!host) {
        print_json(failure("EINVAL", host.error()));
        return Exit::refused;
    }
    print_json({ { "ok", true }, { "value", *host } });
    return Exit::accepted;
}

int cmd_check_url(std::span<char const* const> argv)
{
    constexpr std::array<std::string_view, 1> value_options { "context" };
    Args args;
    auto input = input_of(argv, "check-url", args, value_options);
    if (!input) {
        return usage_error(input.error().message);
    }
    // Without --context the check runs with an empty origin, no declared or approved hosts and no
    // name resolution. A malformed context is a usage error and not a refusal, because no URL has
    // been judged yet.
    auto context = parse_context(args.option("context").value_or("{}"));
    if (!context) {
        return usage_error(context.error().message);
    }
    // This binds to the resolver inside context without copying it, so context has to stay alive
    // until the check has returned.
    HostResolver const& resolver = context->resolver ? *context->resolver : system_resolver();
    auto url = check_url(context->policy, *input, context->resolve, resolver);
    if (!url) {
        auto const& error = url.error();
        Json answer = failure(error_code_text(error.code), error.message);
        // The member is printed for each refused URL, as null when the error carries no reason, so
        // readers of the output can rely on it being there.
        answer["reason"] = error.data && error.data->contains("reason") ? (*error.data)["reason"] : Json(nullptr);
        print_json(answer);
        return Exit::refused;
    }
    print_json({ { "ok", true }, { "href", url->href() } });
    return Exit::accepted;
}

}
