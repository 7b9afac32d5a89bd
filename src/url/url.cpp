// Url: the serialisation of a parsed URL record, its component getters and its origin.

#include "url/url.h"

#include "url/url_internal.h"

namespace nimbrel {

using namespace url_detail;

namespace {

// The view borrows from `text`, so what the getters return lasts no longer than the Url and its
// unmoved m_href. `begin` must not exceed `end`, since the unsigned difference would wrap, and a
// `begin` equal to the text's size gives an empty view.
std::string_view slice(std::string const& text, std::uint32_t begin, std::uint32_t end)
{
    return std::string_view(text).substr(begin, end - begin);
}

bool has_tuple_origin(std::string_view scheme)
{
    // The comparison is exact, so the scheme must already be lower-case. `file` is special but
    // gets no tuple origin here.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// The URL a blob: URL wraps, when that is an http or https URL.
std::optional<Url> blob_inner(Url const& url)
{
    // The wrapped text is parsed without a base, so a relative path after `blob:` gives none.
    // Because the inner scheme must be http or https, the callers' recursion into the result stops
    // after one level.
    auto inner = Url::parse(url.pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
        return inner;
    }
    return std::nullopt;
}

}

std::optional<Url> Url::parse(std::string_view input, Url const* base)
{
    // Offsets are 32-bit; anything near 4 GiB is refused rather than wrapped.
    if (input.size() > (std::size_t { 1 } << 30)) {
        return std::nullopt;
    }
    auto record = UrlParser::parse(input, base);
    if (!record) {
        return std::nullopt;
    }
    return UrlParser::assemble(*record);
}

Url UrlParser::assemble(UrlRecord const& r)
{
    Url url;
    std::string& out = url.m_href;
    // The 16 spare bytes cover the separators and the port: at most eight punctuation characters
    // and five digits when there is a host.
    out.reserve(r.scheme.size() + r.username.size() + r.password.size() + r.host.size() + r.path.size() + r.query.size()
        + r.fragment.size() + 16);
    auto here = [&] { return static_cast<std::uint32_t>(out.size()); };
    out += r.scheme;
    url.m_scheme_end = here();
    out.push_back(':');
    if (r.has_host) {
        out += "//";
        // Both ranges start out empty at the host's position, so a URL without credentials still
        // has valid offsets for the getters.
        url.m_username_begin = url.m_username_end = here();
        url.m_password_begin = url.m_password_end = here();
        // A password without a username still needs the ':' and '@', giving ":p@" with an empty
        // username range.
        if (!r.username.empty() || !r.password.empty()) {
            out += r.username;
            url.m_username_end = here();
            if (!r.password.empty()) {
                out.push_back(':');
                url.m_password_begin = here();
                out += r.password;
                url.m_password_end = here();
            } else {
                url.m_password_begin = url.m_password_end = here();
            }
            out.push_back('@');
        }
        url.m_host_begin = here();
        out += r.host;
        // The port range starts empty at the host's end, and the ':' is left outside it when a
        // port follows. That way port_text() gives "81", while host() spans from the host's start
        // over the ':' to the port's end.
        url.m_host_end = url.m_port_begin = url.m_port_end = here();
        if (r.port) {
            out.push_back(':');
            url.m_port_begin = here();
            out += std::to_string(*r.port);
            url.m_port_end = here();
        }
    } else {
        url.m_username_begin = url.m_username_end = url.m_password_begin = url.m_password_end = here();
        url.m_host_begin = url.m_host_end = url.m_port_begin = url.m_port_end = here();
        // Without a host, a path starting with an empty segment would read back as an authority.
        if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') {
            // The two characters go in before m_path_begin is taken, so they show in href() but
            // not in pathname(): scheme "x" with path "//a" gives "x:/.//a" and the pathname
            // "//a".
            out += "/.";
        }
    }
    url.m_path_begin = here();
    out += r.path;
    // The query range begins where the path ends and takes in the '?' when there is a query, so
    // its length is 0 without a query and 1 for a bare '?'.
    url.m_path_end = url.m_query_begin = url.m_query_end = here();
    if (r.has_query) {
        out.push_back('?');
        out += r.query;
        url.m_query_end = here();
    }
    url.m_fragment_begin = here();
    if (r.has_fragment) {
        out.push_back('#');
        out += r.fragment;
    }
    url.m_port = r.port;
    url.m_host_kind = r.has_host ? r.host_kind : Url::HostKind::none;
    url.m_opaque_path = r.opaque_path;
    url.m_has_query = r.has_query;
    url.m_has_fragment = r.has_fragment;
    return url;
}

std::optional<std::string_view> UrlParser::query_of(Url const& url)
{
    // The flag separates a missing query from an empty one: "?" alone gives an empty view here,
    // while search() returns empty text for both.
    if (!url.m_has_query) {
        return std::nullopt;
    }
    return slice(url.m_href, url.m_query_begin + 1, url.m_query_end);
}

std::string_view Url::scheme() const
{
    return slice(m_href, 0, m_scheme_end);
}
bool Url::is_special() const
{
    return is_special_scheme(scheme());
}
std::string_view Url::protocol() const
{
    return slice(m_href, 0, m_scheme_end + 1);
}
std::string_view Url::username() const
{
    return slice(m_href, m_username_begin, m_username_end);
}
std::string_view Url::password() const
{
    return slice(m_href, m_password_begin, m_password_end);
}
std::string_view Url::hostname() const
{
    return slice(m_href, m_host_begin, m_host_end);
}
std::string_view Url::port_text() const
{
    return slice(m_href, m_port_begin, m_port_end);
}
std::string_view Url::pathname() const
{
    return slice(m_href, m_path_begin, m_path_end);
}

std::string_view Url::host() const
{
    return slice(m_href, m_host_begin, m_port ? m_port_end : m_host_end);
}

std::string_view Url::search() const
{
    // Length 0 means no query and length 1 a lone '?'; both are reported as empty, as the URL API
    // asks.
    return m_query_end - m_query_begin <= 1 ? std::string_view {} : slice(m_href, m_query_begin, m_query_end);
}

std::string_view Url::hash() const
{
    // The fragment runs to the end of m_href, so no end offset is stored. A lone '#' has length 1
    // and is reported as empty.
    auto end = static_cast<std::uint32_t>(m_href.size());
    return end - m_fragment_begin <= 1 ? std::string_view {} : slice(m_href, m_fragment_begin, end);
}

std::optional<std::uint16_t> Url::port_or_default() const
{
    return m_port ? m_port : default_port(scheme());
}

std::string Url::origin() const
{
    if (scheme() == "blob") {
        auto inner = blob_inner(*this);
        return inner ? inner->origin() : "null";
    }
    if (!has_tuple_origin(scheme())) {
        return "null";
    }
    std::string out;
    // m_port_end is a sufficient bound: the text before it already holds the scheme, "://", the
    // host and any port, plus any credentials, which the origin leaves out.
    out.reserve(m_port_end);
    out += scheme();
    out += "://";
    out += host();
    return out;
}

std::optional<std::string> url_origin(Url const& url)
{
    if (url.scheme() == "blob") {
        auto inner = blob_inner(url);
        return inner ? url_origin(*inner) : std::nullopt;
    }
    if (!has_tuple_origin(url.scheme())) {
        return std::nullopt;
    }
    std::string out;
    out += url.scheme();
    out += "://";
    out += url.hostname();
    auto port = url.port_or_default();
    bool const default_dropped = (url.scheme() == "http" && port == 80) || (url.scheme() == "https" && port == 443);
    if (port && !default_dropped) {
        out.push_back(':');
        out += std::to_string(*port);
    }
    return out;
}

std::optional<std::string> url_origin(std::string_view text)
{
    auto url = Url::parse(text);
    if (!url) {
        return std::nullopt;
    }
    return url_origin(*url);
}

}
