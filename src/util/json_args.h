#pragma once

#include "util/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// Reading the members of a call's arguments (a JSON object). The plain readers treat a member of
// another type as absent, which is what the calls have always done with one; the `required_` and
// `checked_` readers answer EINVAL instead, with the caller's message where the page has one.

// The member `name`; null when `args` is no object or has no such member.
Json const* json_member(Json const& args, std::string_view name);

std::optional<std::string> string_member(Json const& args, std::string_view name);
std::optional<bool> bool_member(Json const& args, std::string_view name);
// Integers only (a number with a fraction is none); values past 64 signed bits saturate.
std::optional<std::int64_t> integer_member(Json const& args, std::string_view name);
// Non-negative integers only.
std::optional<std::uint64_t> unsigned_member(Json const& args, std::string_view name);
// Any number, integer or not.
std::optional<double> number_member(Json const& args, std::string_view name);

// The string member `name`; EINVAL "缺少参数: <name>" when it is absent or no string.
Result<std::string> required_string(Json const& args, std::string_view name);
// The same with the caller's message.
Result<std::string> required_string(Json const& args, std::string_view name, std::string_view message);
// A non-negative integer member, or none when absent; EINVAL `message` when it is there with
// another type or a sign.
Result<std::optional<std::uint64_t>> checked_unsigned(
    Json const& args, std::string_view name, std::string_view message);

}
