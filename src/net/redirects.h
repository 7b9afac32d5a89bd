#pragma once

#include "net/http_client.h"
#include "net/url_check.h"

namespace nimbrel {

inline constexpr int max_redirects = 3;

// Where the final response of a redirect chain came from.
struct RedirectTrail {
    std::optional<CheckedUrl> final_url;
    int hops { 0 };
};

// Sends `request` to `first` (already checked with resolving) and follows redirects: at most 3,
// each new location checked with `check_url` with resolving and the connection pinned to the
// addresses found; `authorization` goes out on the first hop only. `handlers` see the final
// response only. Redirect failures are EPERM/EIO errors with reason "redirect" (or the check's).
HttpOutcome send_following(HttpClient const&, NetPolicy const&, HostResolver const&, CheckedUrl first,
    HttpRequest request, HttpHandlers const& handlers, RedirectTrail* trail = nullptr);

// Whether scheme, host and port of `url` are the app's origin or one of its approved hosts.
bool is_own_or_approved_url(NetPolicy const&, Url const&);

// EPERM "Authorization 只允许发给自身 origin 或已批准的主机", reason "auth", when `headers` carry
// authorization for any other place.
Result<void> check_authorization_target(NetPolicy const&, Url const&, std::span<HttpHeader const> headers);

}
