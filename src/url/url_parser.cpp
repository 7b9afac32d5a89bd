// The basic URL parser: a state machine over the bytes of the (cleaned) input. All delimiters
// are ASCII, so working on UTF-8 bytes gives the same result as working on code points; every
// byte from 0x80 up is percent-encoded wherever it is copied. This file holds the scheme and
// authority states; url_parser_path.cpp the rest.

#include "url/url_machine.h"

#include <algorithm>

namespace nimbrel::url_detail {

namespace {

// Callers must have checked that there is a base. Path and query are left to them, since a
// reference such as "/x" keeps the authority but neither of those.
void copy_base_authority(UrlRecord& url, Url const& base)
{
    url.username = base.username();
    url.password = base.password();
    url.has_host = base.host_kind() != Url::HostKind::none;
    url.host = base.hostname();
    url.host_kind = base.host_kind();
    url.port = base.port();
}

// Trims leading and trailing C0 controls and spaces, drops every tab and newline, and replaces
// invalid UTF-8. Returns a view of `input` itself when nothing had to change.
std::string_view clean_input(std::string_view input, std::string& storage)
{
    std::size_t begin = 0, end = input.size();
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
    // trimmed as if they were controls.
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) {
        --end;
    }
    input = input.substr(begin, end - begin);
    bool needs_copy = false;
    bool ascii = true;
    for (char c : input) {
        auto byte = static_cast<unsigned char>(c);
        needs_copy = needs_copy || c == '\t' || c == '\n' || c == '\r';
        ascii = ascii && byte < 0x80;
    }
    if (!needs_copy && (ascii || is_utf8(input))) {
        return input;
    }
    std::string stripped;
    stripped.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            stripped.push_back(c);
        }
    }
    // Validity is judged after the tabs and newlines are gone, because removing one can join the
    // two halves of a UTF-8 sequence. The returned view then points into `storage`, which the
    // caller must keep alive and unchanged.
    storage = is_utf8(stripped) ? std::move(stripped) : to_valid_utf8(stripped);
    return storage;
}

}

void copy_base_query(UrlRecord& url, Url const& base)
{
    auto query = UrlParser::query_of(base);
    // The flag keeps an empty query apart from no query at all, which the string alone could not
    // show.
    url.has_query = query.has_value();
    url.query = query.value_or(std::string_view {});
}

// Each step sees the byte at m_p, and the loop then advances by one. A state that wants the next
// state to see the same byte decrements m_p first. That also works at eof: the decrement brings
// m_p below the size, so the loop goes round once more with eof. On empty input m_p drops to -1
// for a moment, which is why it is signed.
std::optional<UrlRecord> Machine::run()
{
    m_url.path.reserve(m_in.size());
    for (;;) {
        int c = at(m_p);
        if (!step(c)) {
            return std::nullopt;
        }
        if (m_p >= static_cast<std::ptrdiff_t>(m_in.size())) {
            break;
        }
        ++m_p;
    }
    // The record is moved out of the member, so a Machine is good for a single run.
    return std::move(m_url);
}

bool Machine::step(int c)
{
    switch (m_state) {
    case State::scheme_start:
        if (c != eof && is_ascii_alpha(static_cast<unsigned char>(c))) {
            m_buffer.push_back(ascii_lower(static_cast<char>(c)));
            m_state = State::scheme;
        } else {
            m_state = State::no_scheme;
            --m_p;
        }
        return true;

    case State::scheme:
        if (c != eof
            && (is_ascii_alpha(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c))
                || c == '+' || c == '-' || c == '.')) {
            m_buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
            // The port, file host and path states append to m_buffer and expect it to start empty.
            // A moved-from string has no guaranteed content, hence the fresh one.
            m_url.scheme = std::move(m_buffer);
            m_buffer = std::string();
            m_special = is_special_scheme(m_url.scheme);
            if (m_url.scheme == "file") {
                m_state = State::file;
            } else if (m_special && m_base && m_base->scheme() == m_url.scheme) {
                m_state = State::special_relative_or_authority;
            } else if (m_special) {
                m_state = State::special_authority_slashes;
            } else if (!remaining().empty() && remaining()[0] == '/') {
                m_state = State::path_or_authority;
                // Steps over the '/' that was only peeked at, so path_or_authority looks at the
                // byte after it.
                ++m_p;
            } else {
                m_url.opaque_path = true;
                m_state = State::opaque_path;
            }
        } else {
            m_buffer.clear();
            m_state = State::no_scheme;
            // The text was no scheme after all, as in "foo/bar". The loop's increment turns -1
            // into 0, so no_scheme starts again from the first byte.
            m_p = -1;
        }
        return true;

    case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so only a reference that
        // starts with '#' works with it.
        if (!m_base || (m_base->has_opaque_path() && c != '#')) {
            return false;
        }
        if (m_base->has_opaque_path()) {
            m_url.scheme = m_base->scheme();
            m_special = is_special_scheme(m_url.scheme);
            m_url.path = m_base->pathname();
            m_url.opaque_path = true;
            copy_base_query(m_url, *m_base);
            m_url.has_fragment = true;
            m_state = State::fragment;
        } else {
            m_state = m_base->scheme() != "file" ? State::relative : State::file;
            --m_p;
        }
        return true;

    case State::special_relative_or_authority:
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
            m_state = State::special_authority_ignore_slashes;
            ++m_p;
        } else {
            m_state = State::relative;
            --m_p;
        }
        return true;

    case State::path_or_authority:
        if (c == '/') {
            m_state = State::authority;
        } else {
            m_state = State::path;
            --m_p;
        }
        return true;

    case State::relative:
        m_url.scheme = m_base->scheme();
        m_special = is_special_scheme(m_url.scheme);
        // After a slash nothing but the scheme is settled yet: relative_slash decides whether the
        // base's authority is kept.
        if (c == '/' || (m_special && c == '\\')) {
            m_state = State::relative_slash;
        } else {
            copy_base_authority(m_url, *m_base);
            m_url.path = m_base->pathname();
            copy_base_query(m_url, *m_base);
            // What survives of the base depends on this byte: '?' replaces its query, '#' keeps
            // it, and at eof the path and query stay as they are. Anything else starts a new path
            // tail.
            if (c == '?') {
                m_url.query.clear();
                m_url.has_query = true;
                m_state = State::query;
            } else if (c == '#') {
                m_url.has_fragment = true;
                m_state = State::fragment;
            } else if (c != eof) {
                m_url.query.clear();
                m_url.has_query = false;
                // Drops the base's last segment so that the new one takes its place: "/a/b"
                // becomes "/a", and the reference "c" then gives "/a/c".
                shorten_path(m_url);
                m_state = State::path;
                --m_p;
            }
        }
        return true;

    case State::relative_slash:
        if (m_special && (c == '/' || c == '\\')) {
            m_state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            m_state = State::authority;
        } else {
            // A single slash keeps the base's host but not its path; m_url.path is still empty, so
            // the new path starts at the root.
            copy_base_authority(m_url, *m_base);
            m_state = State::path;
            --m_p;
        }
        return true;

    case State::special_authority_slashes:
        m_state = State::special_authority_ignore_slashes;
        if (c == '/' && !remaining().empty() && remaining()[0] == '/') {
            ++m_p;
        } else {
            --m_p;
        }
        return true;

    case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
            m_state = State::authority;
            --m_p;
        }
        return true;

    case State::authority: {
        // The whole authority at once: the credentials end at its last '@' (earlier ones are
        // part of them and come out as %40) and split at their first ':'.
        auto const begin = static_cast<std::size_t>(m_p);
        std::size_t end = begin;
        while (end < m_in.size() && !is_path_end(static_cast<unsigned char>(m_in[end]))) {
            ++end;
        }
        // For "a@b@h" the last '@' is the one before "h", so the user name is built from "a@b".
        std::size_t at = end > begin ? m_in.substr(begin, end - begin).rfind('@') : std::string_view::npos;
        if (at != std::string_view::npos) {
            at += begin;
            if (at + 1 == end) {
                return false; // credentials without a host
            }
            std::string_view credentials = m_in.substr(begin, at - begin);
            std::size_t colon = credentials.find(':');
            // Without a colon the count is npos, and substr takes the credentials whole as the
            // user name.
            append_encoded(m_url.username, credentials.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::string_view::npos) {
                append_encoded(m_url.password, credentials.substr(colon + 1), EncodeSet::userinfo);
            }
            // m_p stays on the '@', so the increment in run lands on the first byte of the host.
            m_p = static_cast<std::ptrdiff_t>(at);
        } else {
            --m_p;
        }
        m_state = State::host;
        return true;
    }

    case State::host: {
        // Up to a ':' outside brackets (a port follows) or the end of the authority.
        auto const begin = static_cast<std::size_t>(m_p);
        std::size_t end = begin;
        bool inside_brackets = false;
        for (; end < m_in.size(); ++end) {
            auto ch = static_cast<unsigned char>(m_in[end]);
            // The bracket flag keeps the colons of "[::1]:8080" inside the host; the colon after
            // ']' ends it.
            if ((ch == ':' && !inside_brackets) || is_path_end(ch)) {
                break;
            }
            if (ch == '[') {
                inside_brackets = true;
            } else if (ch == ']') {
                inside_brackets = false;
            }
        }
        std::string_view text = m_in.substr(std::min(begin, m_in.size()), end - std::min(begin, m_in.size()));
        bool const port_follows = end < m_in.size() && m_in[end] == ':';
        if (text.empty() && (port_follows || m_special)) {
            return false;
        }
        auto host = parse_host(text, m_special ? HostMode::special : HostMode::opaque);
        if (!host) {
            return false;
        }
        m_url.has_host = true;
        m_url.host = std::move(host->text);
        m_url.host_kind = host->kind;
        if (port_follows) {
            m_p = static_cast<std::ptrdiff_t>(end);
            m_state = State::port;
        } else {
            // One before the end, so that path_start sees the delimiter itself, or eof.
            m_p = static_cast<std::ptrdiff_t>(end) - 1;
            m_state = State::path_start;
        }
        return true;
    }

    case State::port:
        if (c != eof && is_ascii_digit(static_cast<unsigned char>(c))) {
            // Leading zeros carry no value: drop them so that a long run of them stays short.
            if (m_buffer == "0") {
                // "00080" goes through "0", "0", "0", "8" and "80". A port of 0 survives, since a
                // zero is dropped only when another digit follows.
                m_buffer.clear();
            }
            m_buffer.push_back(static_cast<char>(c));
            if (m_buffer.size() > 5) {
                return false; // above 65535 whatever follows
            }
        } else if (is_path_end(c)) {
            if (!m_buffer.empty()) {
                unsigned long value = std::stoul(m_buffer);
                if (value > 65535) {
                    return false;
                }
                auto port = static_cast<std::uint16_t>(value);
                // An empty optional is unequal to any number, so a scheme without a default keeps
                // its port as written.
                if (default_port(m_url.scheme) == port) {
                    m_url.port.reset();
                } else {
                    m_url.port = port;
                }
                // The path state uses the same buffer; digits left in it would become the start of
                // the first segment.
                m_buffer.clear();
            }
            m_state = State::path_start;
            --m_p;
        } else {
            return false;
        }
        return true;

    default:
        return step_path_states(c);
    }
}

}

namespace nimbrel {

std::optional<UrlRecord> UrlParser::parse(std::string_view input, Url const* base)
{
    // Declared before the machine runs because the machine's input may be a view into it. The
    // record has strings of its own and does not depend on it afterwards.
    std::string storage;
    std::string_view cleaned = url_detail::clean_input(input, storage);
    return url_detail::Machine(cleaned, base).run();
}

}
