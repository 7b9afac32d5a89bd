/*
 * Turns an app's stored origin, declared patterns and approvals into one value for the URL checks,
 * without reading the store itself.
 */
#include "net/net_policy.h"

#include "url/url.h"
#include "util/text.h"

namespace nimbrel {

NetPolicy make_net_policy(
    std::string_view origin, std::span<std::string const> declared_hosts, std::vector<ApprovedHost> approved_hosts)
{
    NetPolicy policy;
    if (auto url = Url::parse(origin)) {
        policy.origin_scheme = lower_ascii(url->scheme());
        auto host = url->hostname();
        // An IPv6 host such as "[::1]" is kept as "::1".
        if (host.starts_with('[') && host.ends_with(']') && host.size() >= 2) {
            host = host.substr(1, host.size() - 2);
        }
        // With no host set, is_own_or_approved_url matches nothing as the app's own origin.
        if (!host.empty()) {
            policy.origin_host = lower_ascii(host);
        }
        policy.origin_port = url->port_or_default();
    }
    for (auto const& text : declared_hosts) {
        if (auto pattern = parse_host_pattern(text)) {
            policy.static_whitelist.push_back(std::move(*pattern));
        }
    }
    policy.approved_hosts = std::move(approved_hosts);
    return policy;
}

}
