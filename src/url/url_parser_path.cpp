// The file, path, query and fragment states of the URL parser, and path normalisation: dot
// segments (also written %2e) and Windows drive letters of file URLs.

#include "url/url_machine.h"

#include <algorithm>

namespace nimbrel::url_detail {

namespace {

bool is_drive_letter(std::string_view s)
{
    // '|' is accepted as an old spelling of ':'; end_path_segment turns it into ':' when it stores
    // the segment.
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// "Starts with a Windows drive letter": a drive letter alone or followed by / \ ? #.
bool starts_with_drive_letter(std::string_view s)
{
    // The byte after the letter pair decides: "C|/x" starts with a drive letter, "C|x" does not.
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) {
        return false;
    }
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Whether the first segment of a serialised path is a normalised drive letter ("/C:").
bool first_segment_is_drive(std::string_view path)
{
    return path.size() >= 3 && path[0] == '/' && is_ascii_alpha(static_cast<unsigned char>(path[1])) && path[2] == ':'
        && (path.size() == 3 || path[3] == '/');
}

bool equals_ci(std::string_view a, std::string_view lower)
{
    // Only `a` is folded, so `lower` must be given in lower case.
    if (a.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

bool is_single_dot(std::string_view s)
{
    return s == "." || equals_ci(s, "%2e");
}

bool is_double_dot(std::string_view s)
{
    return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

}

// Resizing to the last slash removes that slash too: "/a/b" becomes "/a" and "/a" becomes "". An
// empty path stays empty, so surplus ".." segments do no more.
void shorten_path(UrlRecord& url)
{
    // A size of 3 means that the path is just the drive, such as "/C:", which ".." must not
    // remove. "/C:/a" is longer and still shortens to "/C:".
    if (url.scheme == "file" && url.path.size() == 3 && first_segment_is_drive(url.path)) {
        return;
    }
    std::size_t slash = url.path.rfind('/');
    if (slash != std::string::npos) {
        url.path.resize(slash);
    }
}

// Called at the delimiter that ends a segment, with the encoded segment in m_buffer. Each stored
// segment brings its own leading '/'. For "/a/../b" the path goes from "/a" to "" to "/b".
bool Machine::end_path_segment(int c)
{
    bool const slash = c == '/' || (m_special && c == '\\');
    if (is_double_dot(m_buffer)) {
        shorten_path(m_url);
        // A final ".." or "." leaves a trailing slash: "/a/b/.." gives "/a/". When a slash
        // follows, the next segment writes it, and adding one here would double it.
        if (!slash) {
            m_url.path.push_back('/');
        }
    } else if (is_single_dot(m_buffer)) {
        if (!slash) {
            m_url.path.push_back('/');
        }
    } else {
        // The empty path limits this to the first segment, so "C|" becomes "C:" there but stays as
        // it is further down.
        if (m_url.scheme == "file" && m_url.path.empty() && is_drive_letter(m_buffer)) {
            m_buffer[1] = ':';
        }
        m_url.path.push_back('/');
        m_url.path += m_buffer;
    }
    m_buffer.clear();
    // After a slash the state stays `path` and the next segment begins. At eof it stays too, and
    // run ends.
    if (c == '?') {
        m_url.has_query = true;
        m_state = State::query;
    } else if (c == '#') {
        m_url.has_fragment = true;
        m_state = State::fragment;
    }
    return true;
}

bool Machine::step_path_states(int c)
{
    switch (m_state) {
    case State::file:
        // This state is also entered from no_scheme when the base is a file URL; scheme and
        // m_special are not set yet on that way.
        m_url.scheme = "file";
        m_special = true;
        m_url.has_host = true;
        m_url.host.clear();
        m_url.host_kind = Url::HostKind::empty;
        if (c == '/' || c == '\\') {
            m_state = State::file_slash;
        } else if (m_base && m_base->scheme() == "file") {
            m_url.has_host = m_base->host_kind() != Url::HostKind::none;
            m_url.host = m_base->hostname();
            m_url.host_kind = m_base->host_kind();
            m_url.path = m_base->pathname();
            copy_base_query(m_url, *m_base);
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
                // A reference with its own drive replaces the base path entirely: "C|/x" against
                // "/D:/a" gives "/C:/x". Otherwise only the last segment gives way.
                if (!starts_with_drive_letter(from_pointer())) {
                    shorten_path(m_url);
                } else {
                    m_url.path.clear();
                }
                m_state = State::path;
                --m_p;
            }
        } else {
            m_state = State::path;
            --m_p;
        }
        return true;

    case State::file_slash:
        if (c == '/' || c == '\\') {
            m_state = State::file_host;
        } else {
            if (m_base && m_base->scheme() == "file") {
                m_url.has_host = m_base->host_kind() != Url::HostKind::none;
                m_url.host = m_base->hostname();
                m_url.host_kind = m_base->host_kind();
                std::string_view base_path = m_base->pathname();
                // A rooted reference stays on the base's drive: "/x" against "/C:/a" takes over
                // "/C:" and ends as "/C:/x". One that names a drive itself does not inherit.
                if (!starts_with_drive_letter(from_pointer()) && first_segment_is_drive(base_path)) {
                    m_url.path.append(base_path.substr(0, 3));
                }
            }
            m_state = State::path;
            --m_p;
        }
        return true;

    case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
            // Decremented before the branches, so whichever state follows sees the delimiter
            // again.
            --m_p;
            if (is_drive_letter(m_buffer)) {
                m_state = State::path; // the buffer becomes the first path segment
            } else if (m_buffer.empty()) {
                m_url.has_host = true;
                m_url.host.clear();
                m_url.host_kind = Url::HostKind::empty;
                m_state = State::path_start;
            } else {
                auto host = parse_host(m_buffer, HostMode::special);
                if (!host) {
                    return false;
                }
                if (host->text == "localhost") {
                    host->text.clear();
                    host->kind = Url::HostKind::empty;
                }
                m_url.has_host = true;
                m_url.host = std::move(host->text);
                m_url.host_kind = host->kind;
                // Without this the host text would be glued to the front of the first path
                // segment.
                m_buffer.clear();
                m_state = State::path_start;
            }
        } else {
            m_buffer.push_back(static_cast<char>(c));
        }
        return true;

    case State::path_start:
        if (m_special) {
            m_state = State::path;
            if (c != '/' && c != '\\') {
                --m_p;
            }
        } else if (c == '?') {
            m_url.has_query = true;
            m_state = State::query;
        } else if (c == '#') {
            m_url.has_fragment = true;
            m_state = State::fragment;
        } else if (c != eof) {
            m_state = State::path;
            if (c != '/') {
                --m_p;
            }
        }
        return true;

    case State::path: {
        if (is_path_end(c)) {
            return end_path_segment(c);
        }
        auto const begin = static_cast<std::size_t>(m_p);
        // The byte at `begin` is already known not to end the segment, so the scan starts after
        // it.
        std::size_t end = begin + 1;
        while (end < m_in.size() && !is_path_end(static_cast<unsigned char>(m_in[end]))) {
            ++end;
        }
        append_encoded(m_buffer, m_in.substr(begin, end - begin), EncodeSet::path);
        // Left on the last byte copied, so that the next step sees the delimiter or eof and closes
        // the segment.
        m_p = static_cast<std::ptrdiff_t>(end) - 1;
        return true;
    }

    case State::opaque_path:
        if (c == '?') {
            m_url.has_query = true;
            m_state = State::query;
        } else if (c == '#') {
            m_url.has_fragment = true;
            m_state = State::fragment;
        } else if (c == ' ') {
            // Only the space directly before '?' or '#' is encoded: "a  ?q" keeps the first space
            // and writes the second as %20. A space cannot be the last byte, since clean_input
            // trims the end.
            int next = at(m_p + 1);
            m_url.path += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != eof) {
            append_encoded_byte(m_url.path, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        return true;

    case State::query:
        if (c == '#') {
            m_url.has_fragment = true;
            m_state = State::fragment;
        } else if (c != eof) {
            auto const begin = static_cast<std::size_t>(m_p);
            // find returns npos when there is no '#', and min turns that into the end of the
            // input. A further '?' is part of the query.
            std::size_t end = std::min(m_in.find('#', begin), m_in.size());
            append_encoded(
                m_url.query, m_in.substr(begin, end - begin), m_special ? EncodeSet::special_query : EncodeSet::query);
            m_p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        return true;

    case State::fragment:
        if (c != eof) {
            // The rest of the input belongs to the fragment, later '#' bytes included. With
            // nothing left, has_fragment is already set and the fragment stays empty.
            append_encoded(m_url.fragment, m_in.substr(static_cast<std::size_t>(m_p)), EncodeSet::fragment);
            m_p = static_cast<std::ptrdiff_t>(m_in.size()) - 1;
        }
        return true;
    default:
        return false;
    }
}

}
