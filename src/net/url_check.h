#pragma once

#include "net/host_resolver.h"
#include "net/net_policy.h"
#include "url/url.h"
#include "util/error.h"

#include <string_view>
#include <vector>

namespace nimbrel {

enum class Resolve { no, yes };

// The resolver `check_url` uses unless it is given another one.
HostResolver const& system_resolver();

// Decides whether an app may send a request to `text`. The app's own origin and the hosts the user
// approved pass as they stand; anything else must be https on port 443 to a host of the static
// whitelist that is neither an address nor an internal name, and with `Resolve::yes` every address
// the name resolves to must be outside the blocked networks. Refusals carry `{"reason": ...}` data
// ("scheme", "userinfo", "host", "ssrf", "resolve") where the rule names one.
Result<Url> check_url(NetPolicy const&, std::string_view text, Resolve, HostResolver const& = system_resolver());

// A URL that passed the check, with the addresses the check resolved and found public (empty when
// nothing was resolved: own origin, approved hosts, `Resolve::no`). A request should connect to
// exactly these addresses: looking the name up again could give a different answer.
struct CheckedUrl {
    Url url;
    std::vector<IpAddress> addresses;
};

// `check_url`, keeping the checked addresses.
Result<CheckedUrl> check_url_with_addresses(
    NetPolicy const&, std::string_view text, Resolve, HostResolver const& = system_resolver());

}
