/*
 * Decides whether an address falls in one of a fixed set of networks. The public function
 * dispatches on the address variant: IPv4 goes through a compile-time table, IPv6 through a series
 * of byte tests. An IPv4-mapped IPv6 address is unpacked and sent back through the IPv4 table, so
 * both spellings of one address get the same answer.
 */
#include "net/blocked_ranges.h"

#include <algorithm>
#include <array>

namespace nimbrel {

namespace {

struct Ipv4Range {
    std::uint32_t base;
    int prefix;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Each base must have its bits beyond the prefix clear, because in_range compares the masked
// address with the base as written; an entry with stray low bits would match nothing.
constexpr std::array ipv4_blocked {
    Ipv4Range { v4(0, 0, 0, 0), 8 },
    Ipv4Range { v4(10, 0, 0, 0), 8 },
    Ipv4Range { v4(100, 64, 0, 0), 10 },
    Ipv4Range { v4(127, 0, 0, 0), 8 },
    Ipv4Range { v4(169, 254, 0, 0), 16 },
    Ipv4Range { v4(172, 16, 0, 0), 12 },
    Ipv4Range { v4(192, 0, 2, 0), 24 },
    Ipv4Range { v4(192, 168, 0, 0), 16 },
    Ipv4Range { v4(198, 18, 0, 0), 15 },
    Ipv4Range { v4(198, 51, 100, 0), 24 },
    Ipv4Range { v4(203, 0, 113, 0), 24 },
    Ipv4Range { v4(224, 0, 0, 0), 4 },
    Ipv4Range { v4(255, 255, 255, 255), 32 },
};

bool in_range(std::uint32_t address, Ipv4Range range)
{
    std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t { 0 } << (32 - range.prefix);
    return (address & mask) == range.base;
}

bool is_blocked_ipv4(Ipv4Address address)
{
    return std::ranges::any_of(ipv4_blocked, [&](Ipv4Range range) { return in_range(address.value, range); });
}

bool is_blocked_ipv6(Ipv6Address const& address)
{
    auto const& b = address.bytes;
    bool first_fifteen_zero = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (first_fifteen_zero && (b[15] == 0 || b[15] == 1)) {
        return true; // :: and ::1
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
        return true; // fe80::/10
    }
    if (b[0] == 0xff) {
        return true; // ff00::/8
    }
    if ((b[0] & 0xfe) == 0xfc) {
        return true; // fc00::/7
    }
    bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff
        && b[11] == 0xff;
    if (mapped) {
        std::uint32_t embedded = (std::uint32_t { b[12] } << 24) | (std::uint32_t { b[13] } << 16)
            | (std::uint32_t { b[14] } << 8) | b[15];
        return is_blocked_ipv4(Ipv4Address { embedded });
    }
    return false;
}

}

bool is_blocked_address(IpAddress const& address)
{
    if (auto const* v4_address = std::get_if<Ipv4Address>(&address)) {
        return is_blocked_ipv4(*v4_address);
    }
    return is_blocked_ipv6(std::get<Ipv6Address>(address));
}

}
