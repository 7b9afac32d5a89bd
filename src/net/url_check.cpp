/*
 * Decides whether a URL may be requested, by a chain of checks in which the first failure is the
 * answer. Form comes first (length, scheme, credentials, host, port), then the app's own origin
 * and approved hosts leave early, and the rest must pass the static whitelist and, if asked, name
 * resolution. `check_url` runs the same chain and drops the addresses.
 */
#include "net/url_check.h"

#include "net/blocked_ranges.h"
#include "url/url_failure.h"
#include "util/text.h"

#include <algorithm>

namespace nimbrel {

namespace {

constexpr std::size_t max_url_length = 2048;
constexpr std::uint16_t whitelist_port = 443;

Error refusal(ErrorCode code, std::string message, std::string_view reason)
{
    return Error { code, std::move(message), Json { { "reason", reason } }, {} };
}

// The parts are compared exactly, so the caller passes a lowercase scheme and a normalised host.
// An approval for port 3000 does not cover port 3001, and without an `origin_host` the own origin
// matches nothing.
bool is_own_or_approved(NetPolicy const& policy, std::string_view scheme, std::string_view host, std::uint16_t port)
{
    if (scheme == policy.origin_scheme && policy.origin_host && host == *policy.origin_host
        && policy.origin_port == port) {
        return true;
    }
    return std::ranges::any_of(policy.approved_hosts, [&](ApprovedHost const& approved) {
        return scheme == approved.scheme && host == approved.host && port == approved.port;
    });
}

}

HostResolver const& system_resolver()
{
    // Built on first use and kept until the program ends, so the reference stays valid for callers
    // that hold it.
    static SystemResolver const resolver;
    return resolver;
}

Result<Url> check_url(NetPolicy const& policy, std::string_view text, Resolve resolve, HostResolver const& resolver)
{
    auto checked = TRY(check_url_with_addresses(policy, text, resolve, resolver));
    return std::move(checked.url);
}

Result<CheckedUrl> check_url_with_addresses(
    NetPolicy const& policy, std::string_view input, Resolve resolve, HostResolver const& resolver)
{
    auto text = trim_white_space(input);
    if (text.empty()) {
        return Error::invalid("URL 不能为空");
    }
    // Counted in bytes after trimming; exactly 2048 still passes.
    if (text.size() > max_url_length) {
        return Error::invalid("URL 过长（>2048）");
    }
    auto url = Url::parse(text);
    if (!url) {
        return Error::invalid("URL 非法：" + std::string(url_failure_description));
    }
    auto scheme = lower_ascii(url->scheme());
    // Plain http gets past this point only for the own origin and approved hosts; the whitelist
    // check below refuses it for others.
    if (scheme != "https" && scheme != "http") {
        return refusal(ErrorCode::eperm, "只允许 https（私有主机可 http）", "scheme");
    }
    if (!url->username().empty() || !url->password().empty()) {
        return refusal(ErrorCode::eperm, "URL 不允许内嵌用户名/密码", "userinfo");
    }
    if (url->host_kind() == Url::HostKind::none || url->hostname().empty()) {
        return Error::invalid("URL 缺少主机名");
    }
    auto normalized = normalize_host(url->hostname());
    if (!normalized) {
        return Error::invalid(std::move(normalized.error()));
    }
    auto const& host = *normalized;
    auto port = url->port_or_default();
    if (!port) {
        return Error::invalid("URL 端口非法");
    }

    // The app's own origin and the hosts the user approved are trusted as they stand; the user
    // chose them knowing what they are, so no address check applies.
    if (is_own_or_approved(policy, scheme, host, *port)) {
        return CheckedUrl { std::move(*url), {} };
    }

    bool whitelisted = std::ranges::any_of(
        policy.static_whitelist, [&](HostPattern const& pattern) { return host_pattern_matches(pattern, host); });
    if (scheme != "https" || *port != whitelist_port || !whitelisted) {
        return refusal(ErrorCode::eperm, "主机不在白名单：" + host, "host");
    }
    // A whitelist match is not enough: a pattern that happens to match an address or an internal
    // name is still refused here.
    if (is_internal_name(host) || is_ip_literal(host) || url->host_kind() == Url::HostKind::ipv4
        || url->host_kind() == Url::HostKind::ipv6) {
        return refusal(ErrorCode::eperm, "静态白名单不允许 IP / 本机地址", "ssrf");
    }
    if (resolve == Resolve::no) {
        return CheckedUrl { std::move(*url), {} };
    }

    auto addresses = resolver.resolve(host, whitelist_port);
    if (!addresses) {
        return refusal(ErrorCode::eio, "解析主机失败：" + addresses.error(), "resolve");
    }
    if (addresses->empty()) {
        return refusal(ErrorCode::eio, "解析主机失败：没有地址", "resolve");
    }
    // One blocked address refuses the whole name, even when the others are public, because a
    // connection could pick any of them.
    if (std::ranges::any_of(*addresses, is_blocked_address)) {
        return refusal(ErrorCode::eperm, "目标解析到内网或保留地址，已拒绝（SSRF）", "ssrf");
    }
    return CheckedUrl { std::move(*url), std::move(*addresses) };
}

}
