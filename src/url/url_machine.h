#pragma once

// The state machine of the URL parser, shared by url_parser.cpp (scheme and authority states) and
// url_parser_path.cpp (file, path, query and fragment states).

#include "url/url_internal.h"

#include <cstddef>

namespace nimbrel::url_detail {

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

constexpr int eof = -1;

// Removes the last path segment, except a file URL's lone drive letter.
void shorten_path(UrlRecord&);

// Takes over the base URL's query (none when it has none).
void copy_base_query(UrlRecord&, Url const& base);

class Machine {
public:
    Machine(std::string_view input, Url const* base)
        : m_in(input)
        , m_base(base)
    {
    }

    std::optional<UrlRecord> run();

private:
    int at(std::ptrdiff_t i) const
    {
        return i >= 0 && static_cast<std::size_t>(i) < m_in.size() ? static_cast<unsigned char>(m_in[i]) : eof;
    }
    std::string_view remaining() const
    {
        auto next = static_cast<std::size_t>(m_p + 1);
        return next <= m_in.size() ? m_in.substr(next) : std::string_view {};
    }
    std::string_view from_pointer() const
    {
        auto here = static_cast<std::size_t>(m_p);
        return here <= m_in.size() ? m_in.substr(here) : std::string_view {};
    }
    bool is_path_end(int c) const { return c == eof || c == '/' || c == '?' || c == '#' || (m_special && c == '\\'); }

    // One step of the machine on the byte (or eof) at m_p; false on failure.
    bool step(int c);
    bool step_path_states(int c); // file, path, query and fragment states
    bool end_path_segment(int c);

    std::string_view m_in;
    Url const* m_base;
    UrlRecord m_url;
    State m_state { State::scheme_start };
    std::ptrdiff_t m_p { 0 };
    std::string m_buffer;
    bool m_special { false };
};

}
