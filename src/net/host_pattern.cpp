/*
 * Parses host whitelist entries, exact names or "*." wildcards, and matches hosts against them.
 * parse_host_pattern screens the text, then normalize_host runs it through the URL parser so that
 * stored names have the spelling a parsed URL would give. Matching is plain string comparison, so
 * the host passed to host_pattern_matches must be normalised in the same way.
 */
#include "net/host_pattern.h"

#include "net/ip_address.h"
#include "url/url.h"
#include "url/url_failure.h"
#include "util/text.h"

#include <algorithm>
#include <array>

namespace nimbrel {

namespace {

constexpr std::size_t max_host_length = 253;

std::string_view strip_trailing_dots(std::string_view text)
{
    while (text.ends_with('.')) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_pattern_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}

HostRuleResult<HostPattern> parse_host_pattern(std::string_view input)
{
    auto trimmed = strip_trailing_dots(trim_white_space(input));
    if (trimmed.empty() || trimmed.size() > max_host_length) {
        return std::unexpected("主机名长度非法");
    }
    std::string text = lower_ascii(trimmed);

    HostPattern pattern;
    if (text.starts_with("*.")) {
        text.erase(0, 2);
        pattern.wildcard = true;
    }
    if (text.find('*') != std::string::npos) {
        return std::unexpected("通配只允许出现在最前面（*.）");
    }
    constexpr std::string_view ip_message = "IP 地址只能通过运行时批准";
    // Tested before the character rule so that a bracketed IPv6 address gets the message about
    // addresses instead of the one about characters.
    if (text.starts_with('[') || is_ip_literal(text)) {
        return std::unexpected(std::string(ip_message));
    }
    // Must precede normalize_host, which pastes the text into a URL, where '/', '@' or ':' would
    // end or split the host.
    if (!std::ranges::all_of(text, is_pattern_char)) {
        return std::unexpected("主机名只允许字母、数字、- 与 .");
    }
    if (text.starts_with('.') || text.find("..") != std::string::npos || text.ends_with('-')) {
        return std::unexpected("主机名格式非法");
    }
    auto normalized = normalize_host(text);
    if (!normalized) {
        return std::unexpected(std::move(normalized.error()));
    }
    // The URL parser also reads shorthand numbers ("0x7f.1", "2130706433") as IPv4 addresses; an
    // entry that becomes an address that way is an IP address all the same.
    if (is_ip_literal(*normalized)) {
        return std::unexpected(std::string(ip_message));
    }
    if (is_internal_name(*normalized)) {
        return std::unexpected("不允许 localhost / 内部域名");
    }
    pattern.name = std::move(*normalized);
    return pattern;
}

HostRuleResult<std::string> normalize_host(std::string_view host)
{
    std::string text = "https://";
    text += host;
    text += '/';
    auto url = Url::parse(text);
    if (!url) {
        return std::unexpected("主机名非法（" + std::string(host) + "）：" + std::string(url_failure_description));
    }
    auto name = url->hostname();
    if (url->host_kind() == Url::HostKind::none || url->host_kind() == Url::HostKind::empty || name.empty()) {
        return std::unexpected("缺少主机名");
    }
    if (name.starts_with('[')) {
        name.remove_prefix(1);
    }
    if (name.ends_with(']')) {
        name.remove_suffix(1);
    }
    name = strip_trailing_dots(name);
    // Stripping can leave nothing, so emptiness is tested a second time.
    if (name.empty()) {
        return std::unexpected("缺少主机名"); // "." or ".." alone
    }
    return lower_ascii(name);
}

bool is_internal_name(std::string_view host)
{
    constexpr std::array<std::string_view, 4> internal_suffixes { ".localhost", ".local", ".internal", ".home.arpa" };
    return host == "localhost"
        || std::ranges::any_of(internal_suffixes, [&](std::string_view suffix) { return host.ends_with(suffix); });
}

std::string host_pattern_text(HostPattern const& pattern)
{
    return pattern.wildcard ? "*." + pattern.name : pattern.name;
}

bool host_pattern_matches(HostPattern const& pattern, std::string_view host)
{
    if (!pattern.wildcard) {
        return host == pattern.name;
    }
    // The character before the suffix must be a dot, with something in front of it. For
    // "*.example.com", "a.example.com" and "a.b.example.com" match; "badexample.com" and the bare
    // "example.com" do not. The size test also keeps the index from wrapping below zero.
    return host.size() > pattern.name.size() + 1 && host.ends_with(pattern.name)
        && host[host.size() - pattern.name.size() - 1] == '.';
}

}
