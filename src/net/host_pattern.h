#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nimbrel {

// One entry of an app's static host whitelist, as declared in its manifest: "*.example.com" is
// stored as the name "example.com" with `wildcard` set.
struct HostPattern {
    std::string name;
    bool wildcard { false };
    bool operator==(HostPattern const&) const = default;
};

// A value, or the user-facing message of the rule that refused it.
template<typename T> using HostRuleResult = std::expected<T, std::string>;

// Checks one declared host text; the message is reported by the caller as it stands.
HostRuleResult<HostPattern> parse_host_pattern(std::string_view text);

// The host as the URL parser serialises it (ASCII, international names converted), lower case,
// without brackets around IPv6 and without trailing dots.
HostRuleResult<std::string> normalize_host(std::string_view host);

// "localhost" and names below localhost, local, internal and home.arpa. Takes a normalised host.
bool is_internal_name(std::string_view host);

// The declared form again: "*." + name for a wildcard, the name otherwise.
std::string host_pattern_text(HostPattern const&);

// A plain entry matches only its own name; a wildcard entry matches names with at least one more
// label in front of its name, never the name itself. Takes a normalised host.
bool host_pattern_matches(HostPattern const&, std::string_view host);

}
