/*
 * Converts IPv4 and IPv6 addresses between text and binary values. IPv6 parsing splits the text at
 * "::", reads each side into 16-bit groups, and fills the space between them with zeros; a dotted
 * quad at the end goes through the IPv4 parser. Malformed input yields nullopt rather than a
 * partial address. Writing goes the other way and shortens the longest run of zero groups.
 */
#include "net/ip_address.h"

#include "util/text.h"

#include <cstdio>

namespace nimbrel {

namespace {

// Parses the groups of one side of "::" into `groups`; a dotted quad is allowed as the last item
// when `allow_ipv4_tail` is set and counts as two groups. Returns false on any malformed item.
bool parse_groups(std::string_view text, bool allow_ipv4_tail, std::array<std::uint16_t, 8>& groups, std::size_t& count)
{
    count = 0;
    // An empty side is valid and adds no groups, which is what lets "::1" and "::" parse.
    if (text.empty()) {
        return true;
    }
    while (true) {
        auto colon = text.find(':');
        auto item = text.substr(0, colon);
        bool last = colon == std::string_view::npos;
        if (last && allow_ipv4_tail && item.find('.') != std::string_view::npos) {
            auto v4 = parse_ipv4(item);
            if (!v4 || count + 2 > groups.size()) {
                return false;
            }
            groups[count++] = static_cast<std::uint16_t>(v4->value >> 16);
            groups[count++] = static_cast<std::uint16_t>(v4->value & 0xffff);
            return true;
        }
        // An empty item means a stray colon, as in "1:" or ":1". The count check keeps a ninth
        // group from being written past the array.
        if (item.empty() || item.size() > 4 || count >= groups.size()) {
            return false;
        }
        std::uint16_t value = 0;
        for (char c : item) {
            int digit = hex_digit_value(c);
            if (digit < 0) {
                return false;
            }
            // Four hexadecimal digits at most fit 16 bits exactly, so nothing overflows; "1f"
            // gives 1 * 16 + 15 = 31.
            value = static_cast<std::uint16_t>(value * 16 + digit);
        }
        groups[count++] = value;
        if (last) {
            return true;
        }
        text.remove_prefix(colon + 1);
    }
}

}

std::optional<Ipv4Address> parse_ipv4(std::string_view text)
{
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        std::uint32_t octet = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            octet = octet * 10 + static_cast<std::uint32_t>(text[digits] - '0');
            // Stopping at the fourth digit keeps octet at 999 or less, so a long run of digits
            // cannot overflow it.
            if (++digits > 3) {
                return std::nullopt;
            }
        }
        // The text has not been advanced yet, so front() is the part's first digit: "0" passes,
        // "01" does not.
        if (digits == 0 || octet > 255 || (digits > 1 && text.front() == '0')) {
            return std::nullopt;
        }
        value = (value << 8) | octet;
        text.remove_prefix(digits);
    }
    // Anything after the fourth part, such as a fifth part or a port, makes the whole text
    // invalid.
    if (!text.empty()) {
        return std::nullopt;
    }
    return Ipv4Address { value };
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text)
{
    std::array<std::uint16_t, 8> head {}, tail {};
    std::size_t head_count = 0, tail_count = 0;
    auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        // Without "::" all eight groups must be written; a dotted quad counts as two of them, so
        // six others go before it.
        if (!parse_groups(text, true, head, head_count) || head_count != 8) {
            return std::nullopt;
        }
    } else {
        auto left = text.substr(0, gap);
        auto right = text.substr(gap + 2);
        // A second "::" would leave the length of each gap undecided. Three colons in a row get
        // past this test but fail in parse_groups as an empty item.
        if (right.find("::") != std::string_view::npos) {
            return std::nullopt;
        }
        // "::" stands for at least one zero group, so at most seven are written.
        if (!parse_groups(left, false, head, head_count) || !parse_groups(right, true, tail, tail_count)
            || head_count + tail_count > 7) {
            return std::nullopt;
        }
    }
    std::array<std::uint16_t, 8> groups {};
    for (std::size_t i = 0; i < head_count; ++i) {
        groups[i] = head[i];
    }
    // The tail is aligned to the end and the groups between stay zero: "2001:db8::1" fills groups
    // 0, 1 and 7.
    for (std::size_t i = 0; i < tail_count; ++i) {
        groups[8 - tail_count + i] = tail[i];
    }
    Ipv6Address address;
    for (std::size_t i = 0; i < 8; ++i) {
        address.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
    }
    return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text)
{
    if (auto v4 = parse_ipv4(text)) {
        return IpAddress { *v4 };
    }
    if (auto v6 = parse_ipv6(text)) {
        return IpAddress { *v6 };
    }
    return std::nullopt;
}

bool is_ip_literal(std::string_view text)
{
    return parse_ip_address(text).has_value();
}

std::string ip_address_text(IpAddress const& address)
{
    char buffer[64];
    if (auto const* v4 = std::get_if<Ipv4Address>(&address)) {
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", v4->value >> 24, (v4->value >> 16) & 0xff,
            (v4->value >> 8) & 0xff, v4->value & 0xff);
        return buffer;
    }
    auto const& bytes = std::get<Ipv6Address>(address).bytes;
    std::array<unsigned, 8> groups {};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = (unsigned { bytes[2 * i] } << 8) | bytes[2 * i + 1];
    }
    // The longest run of two or more zero groups (the first on a tie) becomes "::".
    std::size_t best_start = 8, best_length = 1;
    // Finds the run to shorten. Starting from a best length of 1 with a strict comparison skips
    // single zero groups and keeps the first of equal runs; best_start stays 8, which no index
    // reaches, when there is none.
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            // Skips the rest of the run; the loop's own increment steps over its last group. For
            // 2001:0:0:1:0:0:0:1 the run starts at 4 with length 3, so i goes to 6, then 7, giving
            // "2001:0:0:1::1".
            i += best_length - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!text.empty() && !text.ends_with(':')) {
            text += ':';
        }
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        text += buffer;
    }
    return text;
}

}
