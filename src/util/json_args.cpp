/*
 * Reads typed members out of a JSON object of call arguments. Every reader goes through one lookup
 * that yields a pointer or null, so a non-object, a missing name and, in the plain readers, a
 * wrong type all end as an empty optional. The stricter readers build on the plain ones and turn
 * an empty result into an error with a message.
 */
#include "util/json_args.h"

#include <limits>

namespace nimbrel {

Json const* json_member(Json const& args, std::string_view name)
{
    if (!args.is_object()) {
        return nullptr;
    }
    auto const found = args.find(name);
    // The pointer refers into `args` itself, so it holds only while `args` lives and is not
    // changed.
    return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(Json const& args, std::string_view name)
{
    Json const* value = json_member(args, name);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<bool> bool_member(Json const& args, std::string_view name)
{
    Json const* value = json_member(args, name);
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<std::int64_t> integer_member(Json const& args, std::string_view name)
{
    Json const* value = json_member(args, name);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        auto const n = value->get<std::uint64_t>();
        constexpr auto most = std::numeric_limits<std::int64_t>::max();
        // Compared as unsigned, since casting first would turn 9223372036854775808 into a negative
        // number; that value comes back as 9223372036854775807.
        return n > static_cast<std::uint64_t>(most) ? most : static_cast<std::int64_t>(n);
    }
    return value->get<std::int64_t>();
}

std::optional<std::uint64_t> unsigned_member(Json const& args, std::string_view name)
{
    Json const* value = json_member(args, name);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    // A parsed non-negative integer is unsigned; one built in code may be signed.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    auto const n = value->get<std::int64_t>();
    if (n < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(n);
}

std::optional<double> number_member(Json const& args, std::string_view name)
{
    Json const* value = json_member(args, name);
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

Result<std::string> required_string(Json const& args, std::string_view name)
{
    return required_string(args, name, "缺少参数: " + std::string(name));
}

Result<std::string> required_string(Json const& args, std::string_view name, std::string_view message)
{
    // An empty string counts as present; only a missing member or another type is refused.
    auto value = string_member(args, name);
    if (!value) {
        return Error::invalid(std::string(message));
    }
    return std::move(*value);
}

Result<std::optional<std::uint64_t>> checked_unsigned(Json const& args, std::string_view name, std::string_view message)
{
    // Absence is settled first, so that an empty result from `unsigned_member` below can only mean
    // a bad value: -1, 1.5, "3" or an explicit null.
    if (!json_member(args, name)) {
        return std::optional<std::uint64_t> {};
    }
    auto value = unsigned_member(args, name);
    if (!value) {
        return Error::invalid(std::string(message));
    }
    return value;
}

}
