#pragma once

#include "util/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

// The (scheme, host, port) an app asks the user to approve at run time.
struct HostRequest {
    std::string host; // normalised; IPv6 without brackets, as the URL check compares it
    std::uint16_t port { 443 };
    std::string scheme { "https" };
    bool operator==(HostRequest const&) const = default;
};

// Reads the arguments of a host request (`host` required; `scheme` and `port` optional, with the
// scheme's default port). Unlike declared hosts, IP addresses and internal names are allowed: the
// user sees exactly what is approved. Failures are EINVAL with the message for the page.
Result<HostRequest> parse_host_request(Json const& args);

inline constexpr std::string_view host_approval_title = "Nimbrel 网络访问确认";

// The question put to the user, with warnings for plain-text http and for bare IP addresses.
std::string host_approval_text(std::string_view app_name, HostRequest const&);

}
