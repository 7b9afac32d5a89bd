#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nimbrel {

// An IPv4 address in host order (10.1.2.3 is 0x0a010203).
struct Ipv4Address {
    std::uint32_t value { 0 };
    bool operator==(Ipv4Address const&) const = default;
};

// An IPv6 address as its 16 bytes in network order.
struct Ipv6Address {
    std::array<std::uint8_t, 16> bytes {};
    bool operator==(Ipv6Address const&) const = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// Strict dotted-quad text: four decimal parts of 0-255 without leading zeros. The looser forms a
// URL parser accepts (hexadecimal, octal, fewer parts) are not address texts here.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);

// RFC 4291 text form: eight groups of 1-4 hexadecimal digits, at most one "::", optionally ending
// in a dotted quad. No brackets, no zone index.
std::optional<Ipv6Address> parse_ipv6(std::string_view text);

// Either form above.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Whether the text reads as an IPv4 or IPv6 address (strictly, as above).
bool is_ip_literal(std::string_view text);

// The conventional text: dotted quad, or RFC 5952 for IPv6 (used in messages and tests).
std::string ip_address_text(IpAddress const&);

}
