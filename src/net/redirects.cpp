/*
 * Follows redirects one request at a time and decides where an Authorization header may go. Each
 * round sends to an address that has been checked and pinned, catches a redirect at its head, and
 * checks the new location before it becomes the current one. The caller's handlers are wrapped so
 * that redirect heads stay hidden from them. The first target's right to Authorization is not
 * tested in the loop: callers run check_authorization_target beforehand.
 */
#include "net/redirects.h"

#include "url/url_failure.h"
#include "util/text.h"

#include <algorithm>

namespace nimbrel {

namespace {

Error redirect_error(ErrorCode code, std::string message)
{
    return Error { code, std::move(message), Json { { "reason", "redirect" } }, {} };
}

// The marker a redirect head stops its exchange with; never leaves this file.
constexpr std::string_view redirect_marker = "\x01redirect";

}

bool is_own_or_approved_url(NetPolicy const& policy, Url const& url)
{
    auto scheme = lower_ascii(url.scheme());
    auto host = normalize_host(url.hostname());
    auto port = url.port_or_default();
    // A host that cannot be normalised or a port that is unknown counts as foreign.
    if (!host || !port) {
        return false;
    }
    if (scheme == policy.origin_scheme && policy.origin_host && *host == *policy.origin_host
        && policy.origin_port == *port) {
        return true;
    }
    return std::ranges::any_of(policy.approved_hosts, [&](ApprovedHost const& approved) {
        return scheme == approved.scheme && *host == approved.host && *port == approved.port;
    });
}

Result<void> check_authorization_target(NetPolicy const& policy, Url const& url, std::span<HttpHeader const> headers)
{
    // Compares the exact lower-case name, so header names must be in lower case by now.
    bool has_authorization
        = std::ranges::any_of(headers, [](HttpHeader const& header) { return header.first == "authorization"; });
    if (has_authorization && !is_own_or_approved_url(policy, url)) {
        return Error { ErrorCode::eperm, "Authorization 只允许发给自身 origin 或已批准的主机",
            Json { { "reason", "auth" } }, {} };
    }
    return {};
}

HttpOutcome send_following(HttpClient const& client, NetPolicy const& policy, HostResolver const& resolver,
    CheckedUrl first, HttpRequest request, HttpHandlers const& handlers, RedirectTrail* trail)
{
    CheckedUrl current = std::move(first);
    // Hops 0 to 3 make up to four requests; a redirect in answer to the fourth is an error.
    for (int hop = 0;; ++hop) {
        request.url = current.url.href();
        request.pinned_addresses = current.addresses;
        // Erasing once is enough, as the same request object serves the later hops.
        if (hop == 1) {
            std::erase_if(request.headers, [](HttpHeader const& header) { return header.first == "authorization"; });
        }
        std::optional<HttpHead> redirect;
        HttpHandlers hop_handlers = handlers;
        hop_handlers.on_head = [&](HttpHead const& head) -> std::optional<Error> {
            if (is_redirect_status(head.status)) {
                redirect = head;
                return Error::io(std::string(redirect_marker));
            }
            return handlers.on_head ? handlers.on_head(head) : std::nullopt;
        };
        auto outcome = client.run(request, hop_handlers);
        // Tests the captured head, not the error, so other outcomes, failures included, pass
        // through unchanged and fill the trail.
        if (!redirect) {
            if (trail) {
                trail->final_url = std::move(current);
                trail->hops = hop;
            }
            return outcome;
        }
        if (hop == max_redirects) {
            return redirect_error(ErrorCode::eperm, "重定向次数过多");
        }
        auto location = redirect->headers.find("location");
        if (!location) {
            return redirect_error(ErrorCode::eio, "重定向缺少 Location");
        }
        // Resolved against the current URL, so a relative "/b" stays on the host that sent it.
        auto next = Url::parse(*location, &current.url);
        if (!next) {
            return redirect_error(ErrorCode::eperm, "重定向地址非法：" + std::string(url_failure_description));
        }
        auto checked = check_url_with_addresses(policy, next->href(), Resolve::yes, resolver);
        if (!checked) {
            return checked.error();
        }
        current = std::move(*checked);
    }
}

}
