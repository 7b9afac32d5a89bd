#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// A URL parsed by the WHATWG URL Standard's basic URL parser. Immutable once parsed; the
// accessors give the fields as the standard's URL API (`URL` in a browser) reports them.
class Url {
public:
    enum class HostKind { none, empty, domain, ipv4, ipv6, opaque };

    // Parses `input` against an optional base URL; none when the standard says "failure".
    // Any byte sequence is accepted as input (invalid UTF-8 is failure or replaced exactly as a
    // browser would after decoding). Safe to call from several threads at once. Domains go
    // through UTS #46 with the URL rules' options over generated Unicode tables (unicode_data.h).
    static std::optional<Url> parse(std::string_view input, Url const* base = nullptr);

    // The serialisation (`href`).
    std::string const& href() const { return m_href; }

    // The scheme without its ':' ("https").
    std::string_view scheme() const;
    bool is_special() const;

    // URL API getters: `protocol` ends with ':', `search` starts with '?' and `hash` with '#'
    // unless empty, `port` is empty for no port (and for the scheme's default port).
    std::string_view protocol() const;
    std::string_view username() const;
    std::string_view password() const;
    std::string_view host() const; // hostname plus ":port" when a port is set
    std::string_view hostname() const; // IPv6 in brackets
    std::string_view port_text() const;
    std::string_view pathname() const;
    std::string_view search() const;
    std::string_view hash() const;

    HostKind host_kind() const { return m_host_kind; }
    std::optional<std::uint16_t> port() const { return m_port; }
    // The port, or the scheme's default when none is set (none for schemes without a default).
    std::optional<std::uint16_t> port_or_default() const;
    bool has_opaque_path() const { return m_opaque_path; }

    // The origin as the URL Standard serialises it: "scheme://host[:port]" for a tuple origin,
    // "null" for an opaque one (blob: URLs take the origin of the URL they wrap).
    std::string origin() const;

private:
    // Offsets into m_href, in the style of a browser's URL record: every component is a slice.
    std::string m_href;
    std::uint32_t m_scheme_end { 0 }; // index of ':'
    std::uint32_t m_username_begin { 0 }, m_username_end { 0 };
    std::uint32_t m_password_begin { 0 }, m_password_end { 0 };
    std::uint32_t m_host_begin { 0 }, m_host_end { 0 };
    std::uint32_t m_port_begin { 0 }, m_port_end { 0 };
    std::uint32_t m_path_begin { 0 }, m_path_end { 0 };
    std::uint32_t m_query_begin { 0 }, m_query_end { 0 }; // including '?'
    std::uint32_t m_fragment_begin { 0 }; // including '#', to the end
    std::optional<std::uint16_t> m_port;
    HostKind m_host_kind { HostKind::none };
    bool m_opaque_path { false };
    bool m_has_query { false };
    bool m_has_fragment { false };

    friend class UrlParser;
};

// The shell's origin text of a URL: scheme "://" host, plus ":" port unless (http, 80) or
// (https, 443). Only http, https, ws, wss and ftp (and blob: wrapping one of them) have one;
// other URLs and texts that do not parse give none.
std::optional<std::string> url_origin(std::string_view text);
std::optional<std::string> url_origin(Url const&);

}
