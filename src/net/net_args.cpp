/*
 * Checks the JSON arguments of network calls and turns them into typed values before any transfer
 * begins. parse_download_args reads one member after another and returns the first error it meets,
 * passing the headers through validate_request_headers and the expected digest through
 * sha256_digest. Header names and digests leave here in lower case, so later comparisons need not
 * care how the app spelled them.
 */
#include "net/net_args.h"

#include "net/file_type.h"
#include "util/json_args.h"
#include "util/text.h"

#include <algorithm>
#include <cctype>

namespace nimbrel {

namespace {

// One minute to six hours; the error message in parse_download_args repeats both limits.
constexpr std::uint64_t min_download_time_ms = 60000;
constexpr std::uint64_t max_download_time_ms = 21600000;
constexpr std::uint64_t max_download_threads = 8;

// "sha256:<hex>" or "<hex>", blanks around either part allowed; none unless 64 hex digits.
std::optional<std::string> sha256_digest(std::string_view text)
{
    std::string value(trim_white_space(text));
    if (value.starts_with("sha256:")) {
        value = std::string(trim_white_space(std::string_view(value).substr(7)));
    }
    // The length is checked after the prefix is gone. The prefix itself must be lower case:
    // "SHA256:" stays in place and fails here. Taking unsigned char matters, as std::isxdigit is
    // undefined for negative values.
    if (value.size() != 64 || !std::ranges::all_of(value, [](unsigned char c) { return std::isxdigit(c); })) {
        return std::nullopt;
    }
    return lower_ascii(value);
}

}

Result<std::vector<std::pair<std::string, std::string>>> validate_request_headers(
    Json const* headers, bool content_type_allowed)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    // No headers member at all is fine and gives an empty list; a member of another type than
    // object is an error.
    if (!headers) {
        return pairs;
    }
    if (!headers->is_object()) {
        return Error::invalid("headers 必须是对象");
    }
    for (auto const& [name, value] : headers->items()) {
        auto lower = lower_ascii(name);
        // Tested ahead of the general list, which does contain content-type, so that downloads
        // refuse it with a message of their own.
        if (!content_type_allowed && lower == "content-type") {
            return Error::invalid("下载不支持 Content-Type 头");
        }
        if (lower != "referer" && lower != "accept" && lower != "authorization" && lower != "content-type") {
            return Error::invalid("不允许的请求头：" + name + "（仅 Referer/Accept/Authorization/Content-Type）");
        }
        if (!value.is_string()) {
            return Error::invalid("请求头 " + name + " 必须是字符串");
        }
        auto const& text = value.get_ref<std::string const&>();
        // A line break in a value would end the header and let the rest of the text pass as
        // further headers.
        if (text.size() > 1024 || text.find_first_of("\r\n") != std::string::npos) {
            return Error::invalid("请求头 " + name + " 非法");
        }
        // JSON keys differ by case, so "Accept" and "accept" can both be present; they meet here
        // once lower-cased.
        if (std::ranges::any_of(pairs, [&](auto const& pair) { return pair.first == lower; })) {
            return Error::invalid("请求头重复：" + name);
        }
        // The value is copied, as text refers into the caller's JSON; lower is not used again
        // after the move.
        pairs.emplace_back(std::move(lower), text);
    }
    return pairs;
}

Result<DownloadArgs> parse_download_args(Json const& args)
{
    DownloadArgs parsed;
    parsed.url = TRY(required_string(args, "url"));
    parsed.dir = TRY(required_string(args, "dir"));
    auto const rel = TRY(required_string(args, "rel"));
    parsed.rel = TRY(check_download_rel(rel));
    parsed.headers = TRY(validate_request_headers(json_member(args, "headers"), false));
    if (auto overwrite = string_member(args, "overwrite")) {
        if (*overwrite != "never" && *overwrite != "replace") {
            return Error::invalid("overwrite 只能是 never / replace：" + *overwrite);
        }
        parsed.replace = *overwrite == "replace";
    }
    parsed.max_bytes = TRY(checked_unsigned(args, "maxBytes", "maxBytes 必须是非负整数"));
    // Zero passes the unsigned check above, so it needs its own refusal.
    if (parsed.max_bytes == 0u) {
        return Error::invalid("maxBytes 不能为 0");
    }
    if (auto timeout = unsigned_member(args, "timeoutMs")) {
        // A time limit out of range is refused, while a thread count out of range is quietly
        // adjusted below.
        if (*timeout < min_download_time_ms || *timeout > max_download_time_ms) {
            return Error::invalid("timeoutMs 须在 60000-21600000 之间");
        }
        parsed.time_limit = std::chrono::milliseconds(*timeout);
    }
    if (auto const* expected = json_member(args, "expected")) {
        if (!expected->is_object()) {
            return Error::invalid("expected 必须是对象");
        }
        parsed.expected_size = TRY(checked_unsigned(*expected, "size", "expected.size 非法"));
        if (auto sha = string_member(*expected, "sha256")) {
            parsed.expected_sha256 = sha256_digest(*sha);
            // An empty result here means a malformed digest, not a missing one; going on would
            // drop the check the app asked for.
            if (!parsed.expected_sha256) {
                return Error::invalid("expected.sha256 必须是 64 位十六进制");
            }
        }
        parsed.expected_mime = string_member(*expected, "mime");
    }
    parsed.resume = bool_member(args, "resume").value_or(false);
    if (auto threads = unsigned_member(args, "threads")) {
        // Clamped at 64 bits before narrowing to int, so huge numbers end at 8 too: 0 becomes 1,
        // 20 becomes 8.
        parsed.threads = static_cast<int>(std::clamp<std::uint64_t>(*threads, 1, max_download_threads));
    }
    return parsed;
}

}
