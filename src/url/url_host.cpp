// The host parser: bracketed IPv6, opaque hosts of non-special schemes, and domains (IDNA, then
// IPv4 when the last label is a number).

#include "url/url_internal.h"

namespace nimbrel::url_detail {

namespace {

bool is_forbidden_host_byte(unsigned char c)
{
    // '%' is not listed, which lets an opaque host keep its escapes; the domain check below adds
    // it.
    switch (c) {
    case 0x00:
    case 0x09:
    case 0x0a:
    case 0x0d:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_byte(unsigned char c)
{
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f;
}

std::optional<ParsedHost> parse_opaque_host(std::string_view input)
{
    for (char c : input) {
        // The raw text is checked without decoding, so "%2F" is accepted and kept while a plain
        // '/' is refused. Other controls, such as 0x01, pass here and are escaped below.
        if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    ParsedHost host;
    // An empty opaque host is a valid result with its own kind, whereas an empty domain is a
    // failure.
    host.kind = input.empty() ? Url::HostKind::empty : Url::HostKind::opaque;
    host.text.reserve(input.size());
    append_encoded(host.text, input, EncodeSet::c0_control);
    return host;
}

}

std::optional<ParsedHost> parse_host(std::string_view input, HostMode mode)
{
    // Brackets are handled before the mode is looked at, so IPv6 works for special and other
    // schemes alike. "[::1]" passes the three characters "::1" on to parse_ipv6.
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return std::nullopt;
        }
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        ParsedHost host;
        host.kind = Url::HostKind::ipv6;
        // Eight groups of four digits and seven colons make 39 characters, plus the two brackets.
        host.text.reserve(41);
        host.text.push_back('[');
        host.text += serialize_ipv6(*address);
        host.text.push_back(']');
        return host;
    }
    if (mode == HostMode::opaque) {
        return parse_opaque_host(input);
    }
    // Plain lower-case ASCII without escapes is by far the most common host: skip the copies.
    bool simple = true;
    for (char c : input) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || c == '%' || (c >= 'A' && c <= 'Z')) {
            simple = false;
            break;
        }
    }
    std::string ascii;
    if (simple) {
        ascii.assign(input);
        // The other branch needs no such test, because domain_to_ascii gives none for an empty
        // result.
        if (ascii.empty()) {
            return std::nullopt;
        }
    } else {
        // Escapes are decoded before mapping, so the checks below see the real characters.
        std::string domain = percent_decode(input);
        if (!is_utf8(domain)) {
            return std::nullopt; // U+FFFD is never valid in a domain
        }
        auto mapped = domain_to_ascii(domain);
        if (!mapped) {
            return std::nullopt;
        }
        ascii = std::move(*mapped);
    }
    // This has to follow decoding and mapping, as both can produce forbidden characters: "%2F"
    // turns into '/' and is refused here. A '%' still present at this point is refused too.
    for (char c : ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    // Tested on the final ASCII form, so digits that came from escapes or mapping count as well.
    // Once the host ends in a number, a failed IPv4 parse refuses it; there is no falling back to
    // a domain.
    if (ends_in_number(ascii)) {
        auto address = parse_ipv4(ascii);
        if (!address) {
            return std::nullopt;
        }
        return ParsedHost { serialize_ipv4(*address), Url::HostKind::ipv4 };
    }
    return ParsedHost { std::move(ascii), Url::HostKind::domain };
}

}
