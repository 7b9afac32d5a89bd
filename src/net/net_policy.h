#pragma once

#include "net/host_pattern.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// A (scheme, host, port) the user approved for an app at run time (one `net_hosts` row).
struct ApprovedHost {
    std::string scheme;
    std::string host;
    std::uint16_t port { 0 };
    std::int64_t approved_at { 0 };
};

// Where an app may send requests. Built per call from the store and never cached, so a withdrawn
// approval takes effect with the next request.
struct NetPolicy {
    std::string origin_scheme { "https" };
    std::optional<std::string> origin_host;
    std::optional<std::uint16_t> origin_port { 443 };
    std::vector<HostPattern> static_whitelist;
    std::vector<ApprovedHost> approved_hosts; // oldest approval first
};

// The pure part of building a policy: the app's stored origin (scheme and host lower-cased, host
// without brackets, explicit or default port; an origin that does not parse leaves "https", no
// host and 443), its declared host patterns (entries that fail the host-pattern rule are left out
// without a word) and its approved hosts as read from the store.
NetPolicy make_net_policy(
    std::string_view origin, std::span<std::string const> declared_hosts, std::vector<ApprovedHost> approved_hosts);

}
