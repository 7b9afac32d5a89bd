#pragma once

// Building blocks of the URL parser, shared by the url_*.cpp files only.

#include "url/url.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::url_detail {

// The percent-encode sets of the URL Standard, each a superset of the one before (except
// `fragment`, which branches off `c0_control`).
enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };

// True when the byte must be percent-encoded in the set. Bytes from 0x80 up are always encoded.
bool in_encode_set(unsigned char byte, EncodeSet);

// Appends `text` to `out`, percent-encoding the bytes of the set (upper-case hex).
void append_encoded(std::string& out, std::string_view text, EncodeSet);
void append_encoded_byte(std::string& out, unsigned char byte, EncodeSet);

// Percent-decodes bytes ("%41" -> 'A'); malformed escapes stay as they are.
std::string percent_decode(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

// Decodes UTF-8 as a browser does, replacing each maximal invalid subpart by U+FFFD.
std::string to_valid_utf8(std::string_view text);

inline bool is_ascii_alpha(unsigned char c)
{
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}
inline bool is_ascii_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}
inline bool is_ascii_hex(unsigned char c)
{
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Default port of a special scheme; none for others (and for "file").
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// A host as the parser stores it: its serialisation and kind.
struct ParsedHost {
    std::string text;
    Url::HostKind kind { Url::HostKind::domain };
};

enum class HostMode { special, opaque };

// The host parser: `input` is the raw text between the authority delimiters (UTF-8).
std::optional<ParsedHost> parse_host(std::string_view input, HostMode);

// IPv4 and IPv6 address parsers and serialisers.
bool ends_in_number(std::string_view domain);
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv6(std::array<std::uint16_t, 8> const& address); // without brackets

// Domain to ASCII (UTS #46, non-transitional, hyphens unchecked, bidi and joiners checked); none
// on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// Punycode for one label's code points (no "xn--" prefix); none on overflow or bad input.
std::optional<std::string> punycode_encode(std::u32string_view label);
std::optional<std::u32string> punycode_decode(std::string_view encoded);

}

namespace nimbrel {

// A URL record while it is being built; `Url` keeps only its serialisation and offsets.
struct UrlRecord {
    std::string scheme;
    std::string username;
    std::string password;
    bool has_host { false };
    std::string host;
    Url::HostKind host_kind { Url::HostKind::none };
    std::optional<std::uint16_t> port;
    std::string path; // "/seg/seg" (each segment after a '/'), or the opaque path as it is
    bool opaque_path { false };
    bool has_query { false };
    std::string query;
    bool has_fragment { false };
    std::string fragment;
};

class UrlParser {
public:
    static std::optional<UrlRecord> parse(std::string_view input, Url const* base);
    static Url assemble(UrlRecord const&);
    static std::optional<std::string_view> query_of(Url const&); // without '?'
};

}
