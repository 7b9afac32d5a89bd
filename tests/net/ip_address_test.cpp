/*
 * Checks which texts count as IP addresses, how an address is written back, and which addresses
 * are blocked. The first table runs each text through parse_ip_address and is_ip_literal, which
 * must agree, and compares the canonical text of what was read. The range tables reuse the same
 * parser to build their input, so a parser fault can show up in them too. They then ask
 * is_blocked_address about the edges of each network, where a wrong prefix length or mask would
 * first be seen.
 */
#include "net/blocked_ranges.h"
#include "net/ip_address.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct ParseCase {
    char const* text;
    char const* canonical; // nullptr when the text is not an address
};

class ParseIpAddress : public testing::TestWithParam<ParseCase> { };

TEST_P(ParseIpAddress, ReadsOnlyStrictAddressTexts)
{
    auto const& c = GetParam();
    auto address = parse_ip_address(c.text);
    // A refused text must fail in both functions. If is_ip_literal accepted more than the parser
    // does, a host could be taken for an address that cannot be read.
    if (!c.canonical) {
        EXPECT_FALSE(address.has_value()) << ip_address_text(*address);
        EXPECT_FALSE(is_ip_literal(c.text));
        // Leaves before the checks below, which dereference the address and would have nothing to
        // read.
        return;
    }
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(ip_address_text(*address), c.canonical);
    EXPECT_TRUE(is_ip_literal(c.text));
}

INSTANTIATE_TEST_SUITE_P(Table, ParseIpAddress,
    testing::Values(ParseCase { "10.1.2.3", "10.1.2.3" }, ParseCase { "0.0.0.0", "0.0.0.0" },
        ParseCase { "255.255.255.255", "255.255.255.255" }, ParseCase { "256.1.1.1", nullptr },
        ParseCase { "1.2.3", nullptr }, ParseCase { "1.2.3.4.5", nullptr }, ParseCase { "1.2.3.", nullptr },
        ParseCase { ".1.2.3", nullptr },
        ParseCase { "01.2.3.4", nullptr }, // leading zeros read as octal elsewhere; not an address text here
        ParseCase { "0x7f.0.0.1", nullptr }, ParseCase { "2130706433", nullptr }, ParseCase { "1.2.3.4 ", nullptr },
        ParseCase { "1234.1.1.1", nullptr }, ParseCase { "", nullptr }, ParseCase { "::", "::" },
        ParseCase { "::1", "::1" }, ParseCase { "1::", "1::" }, ParseCase { "FE80::1", "fe80::1" },
        ParseCase { "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1" },
        ParseCase { "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1" },
        ParseCase { "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8" }, ParseCase { "::ffff:127.0.0.1", "::ffff:7f00:1" },
        ParseCase { "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304" }, ParseCase { "1:2:3:4:5:6:7:8:9", nullptr },
        ParseCase { "1:2:3:4:5:6:7", nullptr }, ParseCase { "1::2::3", nullptr }, ParseCase { ":::", nullptr },
        ParseCase { ":1:2:3:4:5:6:7", nullptr }, ParseCase { "1:2:3:4:5:6:7:", nullptr },
        ParseCase { "1:2:3:4::5:6:7:8", nullptr }, // "::" must stand for at least one group
        ParseCase { "12345::1", nullptr }, ParseCase { "::g", nullptr }, ParseCase { "1.2.3.4::", nullptr },
        ParseCase { "::1.2.3", nullptr }, ParseCase { "[::1]", nullptr }, ParseCase { "fe80::1%eth0", nullptr },
        ParseCase { "example.com", nullptr }));

struct RangeCase {
    char const* address;
    bool blocked;
};

// One fixture serves three tables. Their prefixes Ipv4, Ipv6 and EmbeddedIpv4 keep the generated
// test names apart, so a further table needs a prefix of its own.
class BlockedRanges : public testing::TestWithParam<RangeCase> { };

TEST_P(BlockedRanges, BlocksExactlyTheListedNetworks)
{
    auto const& c = GetParam();
    auto address = parse_ip_address(c.address);
    // Stops a row with a mistyped address here, before the dereference. Otherwise a typing slip in
    // the table would look like a fault in the ranges.
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(is_blocked_address(*address), c.blocked) << c.address;
}

// Each range: its first and last address, and the neighbours just outside it.
INSTANTIATE_TEST_SUITE_P(Ipv4, BlockedRanges,
    testing::Values(RangeCase { "0.0.0.0", true }, RangeCase { "0.255.255.255", true }, RangeCase { "1.0.0.0", false },
        RangeCase { "9.255.255.255", false }, RangeCase { "10.0.0.0", true }, RangeCase { "10.255.255.255", true },
        RangeCase { "11.0.0.0", false }, RangeCase { "100.63.255.255", false }, RangeCase { "100.64.0.0", true },
        RangeCase { "100.127.255.255", true }, RangeCase { "100.128.0.0", false },
        RangeCase { "126.255.255.255", false }, RangeCase { "127.0.0.0", true }, RangeCase { "127.0.0.1", true },
        RangeCase { "127.255.255.255", true }, RangeCase { "128.0.0.0", false }, RangeCase { "169.253.255.255", false },
        RangeCase { "169.254.0.0", true }, RangeCase { "169.254.169.254", true }, RangeCase { "169.254.255.255", true },
        RangeCase { "169.255.0.0", false }, RangeCase { "172.15.255.255", false }, RangeCase { "172.16.0.0", true },
        RangeCase { "172.31.255.255", true }, RangeCase { "172.32.0.0", false }, RangeCase { "192.0.1.255", false },
        RangeCase { "192.0.2.0", true }, RangeCase { "192.0.2.255", true }, RangeCase { "192.0.3.0", false },
        RangeCase { "192.167.255.255", false }, RangeCase { "192.168.0.0", true },
        RangeCase { "192.168.255.255", true }, RangeCase { "192.169.0.0", false },
        RangeCase { "198.17.255.255", false }, RangeCase { "198.18.0.0", true }, RangeCase { "198.19.255.255", true },
        RangeCase { "198.20.0.0", false }, RangeCase { "198.51.99.255", false }, RangeCase { "198.51.100.0", true },
        RangeCase { "198.51.100.255", true }, RangeCase { "198.51.101.0", false }, RangeCase { "203.0.112.255", false },
        RangeCase { "203.0.113.0", true }, RangeCase { "203.0.113.255", true }, RangeCase { "203.0.114.0", false },
        RangeCase { "223.255.255.255", false }, RangeCase { "224.0.0.0", true }, RangeCase { "239.255.255.255", true },
        RangeCase { "240.0.0.0", false }, RangeCase { "255.255.255.254", false }, RangeCase { "255.255.255.255", true },
        RangeCase { "8.8.8.8", false }, RangeCase { "93.184.216.34", false }));

// The edges follow from the prefix lengths. With fe80::/10 the first ten bits are fixed, so the
// range runs from fe80:: to the end of febf, and both fe7f and fec0 lie outside. With fc00::/7 it
// runs from fc00:: to the end of fdff, leaving fbff and fe00 outside. The addresses :: and ::1 are
// blocked singly, which is why ::2 passes.
INSTANTIATE_TEST_SUITE_P(Ipv6, BlockedRanges,
    testing::Values(RangeCase { "::", true }, RangeCase { "::1", true }, RangeCase { "::2", false },
        RangeCase { "1::", false }, RangeCase { "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        RangeCase { "fe80::", true }, RangeCase { "fe80::1", true },
        RangeCase { "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true }, RangeCase { "fec0::", false },
        RangeCase { "fec0::1", false }, RangeCase { "feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        RangeCase { "ff00::", true }, RangeCase { "ff02::1", true },
        RangeCase { "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        RangeCase { "fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false }, RangeCase { "fc00::", true },
        RangeCase { "fd12:3456::1", true }, RangeCase { "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        RangeCase { "fe00::", false }, RangeCase { "2001:db8::1", false },
        RangeCase { "2606:4700:4700::1111", false }));

// A dual-stack socket reaches the IPv4 address inside an IPv4-mapped one, so those are judged by
// it. The other embeddings (compatible, NAT64) are not connected to directly and pass.
INSTANTIATE_TEST_SUITE_P(EmbeddedIpv4, BlockedRanges,
    testing::Values(RangeCase { "::ffff:127.0.0.1", true }, RangeCase { "::ffff:10.1.2.3", true },
        RangeCase { "::ffff:169.254.169.254", true }, RangeCase { "::ffff:0.0.0.0", true },
        RangeCase { "::ffff:255.255.255.255", true }, RangeCase { "::ffff:8.8.8.8", false },
        RangeCase { "::ffff:240.0.0.1", false }, RangeCase { "::fffe:127.0.0.1", false },
        RangeCase { "::1:ffff:127.0.0.1", false }, RangeCase { "::10.1.2.3", false },
        RangeCase { "::127.0.0.1", false }, RangeCase { "64:ff9b::10.1.2.3", false }));

}
}
