// The basic URL parser: a state machine over the bytes of the (cleaned) input. All delimiters
// are ASCII, so working on UTF-8 bytes gives the same result as working on code points; every
// byte from 0x80 up is percent-encoded wherever it is copied.

#include "util/url_internal.h"

#include <algorithm>
#include <cstddef>

namespace nimbrel {

using namespace url_detail;

namespace {

// A state that only picks the next one moves the pointer back so that its successor reads the same
// byte. The authority, host, path, query and fragment states take a whole run of bytes in one
// step.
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

// Lies outside 0 to 255, the range at() returns for real bytes, so neither a NUL nor a 0xFF byte
// in the input reads as the end.
constexpr int eof = -1;

// Accepts "C|" as well as "C:"; end_path_segment turns the bar into a colon when the letter
// becomes the first segment of a file path.
bool is_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// "Starts with a Windows drive letter": a drive letter alone or followed by / \ ? #.
bool starts_with_drive_letter(std::string_view s)
{
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) {
        return false;
    }
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Whether the first segment of a serialised path is a normalised drive letter ("/C:").
bool first_segment_is_drive(std::string_view path)
{
    // Each size test comes before the index it protects: "/C:" passes at length 3, and only a
    // longer path has its fourth byte read.
    return path.size() >= 3 && path[0] == '/' && is_ascii_alpha(static_cast<unsigned char>(path[1])) && path[2] == ':'
        && (path.size() == 3 || path[3] == '/');
}

// Drops the last segment with its slash: "/a/b" becomes "/a", "/a" becomes empty, and an empty
// path stays empty. A file path that is just "/C:" is kept, so ".." cannot climb above the drive.
void shorten_path(UrlRecord& url)
{
    if (url.scheme == "file" && url.path.size() == 3 && first_segment_is_drive(url.path)) {
        return;
    }
    std::size_t slash = url.path.rfind('/');
    if (slash != std::string::npos) {
        url.path.resize(slash);
    }
}

// Folds only the first argument, so the second must already be lower case.
bool equals_ci(std::string_view a, std::string_view lower)
{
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

// A dot may be written as "%2e" in either case, so "..", ".%2E" and "%2e%2E" all climb one level.
bool is_double_dot(std::string_view s)
{
    return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

// Keeps the difference between no query and an empty one: both leave the text empty, and only
// has_query tells them apart.
void copy_base_query(UrlRecord& url, Url const& base)
{
    auto query = UrlParser::query_of(base);
    url.has_query = query.has_value();
    url.query = query.value_or(std::string_view {});
}

// Takes credentials, host and port together, but neither scheme nor path; those are left to the
// calling state.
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
    // trimmed like controls.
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
    // Pure ASCII is valid UTF-8 already, so the common case skips the validity scan as well as the
    // copy.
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
    // Validity is judged after stripping, because removing a tab can join the two halves of a
    // character: C3 09 A9 becomes C3 A9, which is valid. The returned view points into storage,
    // which must outlive it.
    storage = is_utf8(stripped) ? std::move(stripped) : to_valid_utf8(stripped);
    return storage;
}

// One parse of one input. It keeps a view and a pointer, so the input and the base must outlive
// it, and run() moves the record out, so it can run only once. m_buffer serves in turn for the
// scheme, the port digits, the file host and the current path segment; each user must leave it
// empty for the next, except where a drive letter is handed on to the path.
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
        // Bytes are widened through unsigned char, so those from 0x80 up stay positive and cannot
        // collide with eof.
        return i >= 0 && static_cast<std::size_t>(i) < m_in.size() ? static_cast<unsigned char>(m_in[i]) : eof;
    }
    // What follows the current byte, for lookahead. At the end of input the next index is past the
    // size, and the result is empty.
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
    bool special() const { return m_special; }
    // A backslash separates only in special schemes, so m_special must be settled before any state
    // that looks for the end of a segment or authority.
    bool is_path_end(int c) const { return c == eof || c == '/' || c == '?' || c == '#' || (m_special && c == '\\'); }

    bool step(int c); // false on failure
    bool end_path_segment(int c);

    std::string_view m_in;
    Url const* m_base;
    UrlRecord m_url;
    State m_state { State::scheme_start };
    // Signed, because a restart or a step back from the first byte sets it to -1 until run()
    // advances it.
    std::ptrdiff_t m_p { 0 };
    std::string m_buffer;
    bool m_special { false };
};

// Each step sees one byte, then the pointer advances. The end test uses the pointer as the step
// left it: with 5 bytes, a state that reads eof at 5 and steps back to 4 lets the loop go on, and
// the next state reads eof at 5 again. The loop ends when a step leaves the pointer at the end.
std::optional<UrlRecord> Machine::run()
{
    m_buffer.reserve(64);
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
    return std::move(m_url);
}

// Finishes the segment in m_buffer at a delimiter or at the end of input. The path is stored as
// text with a slash before each segment. After a slash the state stays on path and the next
// segment follows.
bool Machine::end_path_segment(int c)
{
    bool const slash = c == '/' || (m_special && c == '\\');
    // A final ".." still names a directory: "/a/b/.." is shortened to "/a" and then gets a slash,
    // giving "/a/". In "/a/b/../c" the slash comes with the next segment, giving "/a/c".
    if (is_double_dot(m_buffer)) {
        shorten_path(m_url);
        if (!slash) {
            m_url.path.push_back('/');
        }
    } else if (is_single_dot(m_buffer)) {
        // A dot segment in the middle adds nothing; at the end it leaves a slash, so "/a/."
        // becomes "/a/".
        if (!slash) {
            m_url.path.push_back('/');
        }
    } else {
        // Only the first segment of a file path can be a drive, which is why the path must still
        // be empty: "C|" is stored as "C:", but in "/x/C|" the bar stays.
        if (m_url.scheme == "file" && m_url.path.empty() && is_drive_letter(m_buffer)) {
            m_buffer[1] = ':';
        }
        m_url.path.push_back('/');
        m_url.path += m_buffer;
    }
    m_buffer.clear();
    if (c == '?') {
        m_url.has_query = true;
        m_state = State::query;
    } else if (c == '#') {
        m_url.has_fragment = true;
        m_state = State::fragment;
    }
    return true;
}

// Handles the byte at m_p, or eof, in the current state; false ends the whole parse. run()
// advances the pointer after every step, so "--m_p" gives the same byte to the next state and
// "++m_p" skips one more.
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
            m_url.scheme = std::move(m_buffer);
            // A moved-from string has unspecified contents, and the port and path states need an
            // empty buffer.
            m_buffer = std::string();
            m_special = is_special_scheme(m_url.scheme);
            // file is tested before the shared-scheme case, since it has its own states for drives
            // and hosts, with or without a base.
            if (m_url.scheme == "file") {
                m_state = State::file;
            } else if (m_special && m_base && m_base->scheme() == m_url.scheme) {
                // With an http base, "http:x" may be a relative reference, so the next state
                // decides by whether two slashes follow.
                m_state = State::special_relative_or_authority;
            } else if (m_special) {
                m_state = State::special_authority_slashes;
            } else if (!remaining().empty() && remaining()[0] == '/') {
                m_state = State::path_or_authority;
                // Steps onto the slash just seen ahead; run() then moves past it, so the next
                // state reads the byte after "a:/".
                ++m_p;
            } else {
                m_url.opaque_path = true;
                m_state = State::opaque_path;
            }
        } else {
            // No scheme after all, as in "foo/bar" or plain "foo": the collected letters are
            // dropped and the input is read again from its first byte.
            m_buffer.clear();
            m_state = State::no_scheme;
            // run() adds one, which brings the pointer to 0.
            m_p = -1;
        }
        return true;

    case State::no_scheme:
        // Input without a scheme needs a base, and a base with an opaque path has no segments to
        // resolve against, so it takes nothing but a fragment.
        if (!m_base || (m_base->has_opaque_path() && c != '#')) {
            return false;
        }
        // Here c is known to be '#', so everything but the fragment comes from the base and the
        // fragment state starts at the following byte.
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
        // Two slashes start a new authority. Anything else, such as "http:/x" or "http:x" with an
        // http base, is resolved against that base.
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
        // The scheme comes first because it decides whether a backslash counts as a slash below.
        m_url.scheme = m_base->scheme();
        m_special = is_special_scheme(m_url.scheme);
        if (c == '/' || (m_special && c == '\\')) {
            m_state = State::relative_slash;
        } else {
            // Starts as a full copy of the base, which is also the result for an empty reference.
            // "?q" then replaces only the query, "#f" only adds a fragment, and anything else
            // drops the query and the last segment: "c" against "/a/b" gives "/a/c".
            copy_base_authority(m_url, *m_base);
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
                shorten_path(m_url);
                m_state = State::path;
                --m_p;
            }
        }
        return true;

    case State::relative_slash:
        // A second slash means a new authority under the base's scheme; a single one, as in "/x",
        // keeps the base's authority and starts the path afresh.
        if (m_special && (c == '/' || c == '\\')) {
            m_state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            m_state = State::authority;
        } else {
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
        // The last '@' splits, so in "u:p@w@h" the user is "u", the password "p@w" and the host
        // "h".
        std::size_t at = end > begin ? m_in.substr(begin, end - begin).rfind('@') : std::string_view::npos;
        if (at != std::string_view::npos) {
            at += begin;
            if (at + 1 == end) {
                return false; // credentials without a host
            }
            std::string_view credentials = m_in.substr(begin, at - begin);
            std::size_t colon = credentials.find(':');
            append_encoded(m_url.username, credentials.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::string_view::npos) {
                append_encoded(m_url.password, credentials.substr(colon + 1), EncodeSet::userinfo);
            }
            // Leaves the pointer on the '@', so the host state starts at the byte after it.
            // Without credentials the pointer steps back instead, and the host starts where the
            // authority did.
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
        // Colons inside brackets belong to the address: in "[::1]:80" only the last one ends the
        // host.
        bool inside_brackets = false;
        for (; end < m_in.size(); ++end) {
            auto ch = static_cast<unsigned char>(m_in[end]);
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
            // Stays on the ':' so that the next step reads the first port digit; the other branch
            // stops one byte earlier, so that path_start reads the delimiter itself.
            m_p = static_cast<std::ptrdiff_t>(end);
            m_state = State::port;
        } else {
            m_p = static_cast<std::ptrdiff_t>(end) - 1;
            m_state = State::path_start;
        }
        return true;
    }

    case State::port:
        if (c != eof && is_ascii_digit(static_cast<unsigned char>(c))) {
            // Leading zeros carry no value: drop them so that a long run of them stays short.
            if (m_buffer == "0") {
                m_buffer.clear();
            }
            m_buffer.push_back(static_cast<char>(c));
            // Counts digits after leading zeros are gone: "00080" holds "80" and passes, while
            // "100000" fails at its sixth digit.
            if (m_buffer.size() > 5) {
                return false; // above 65535 whatever follows
            }
        } else if (is_path_end(c)) {
            if (!m_buffer.empty()) {
                // The buffer holds one to five digits here, so the conversion can neither throw
                // nor overflow.
                unsigned long value = std::stoul(m_buffer);
                if (value > 65535) {
                    return false;
                }
                auto port = static_cast<std::uint16_t>(value);
                // The scheme's own default is stored as no port, so URLs written with and without
                // it give the same record.
                if (default_port(m_url.scheme) == port) {
                    m_url.port.reset();
                } else {
                    m_url.port = port;
                }
                m_buffer.clear();
            }
            m_state = State::path_start;
            --m_p;
        } else {
            return false;
        }
        return true;

    case State::file:
        // Set here too, because a reference without a scheme arrives from no_scheme with only the
        // base knowing it is a file URL.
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
                // "x" against "/C:/a/b" gives "/C:/a/x", but a reference that brings its own
                // drive, such as "D:/x", replaces the whole path. Clearing it also lets
                // end_path_segment see the drive as the first segment.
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
                // A path from the root stays on the base's drive: "/x" against "/C:/a" gives
                // "/C:/x". A reference with its own drive takes nothing from the base path.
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
            // Returns the delimiter to the state chosen below, whichever that is.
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
                // Left over, the host text would become the start of the first path segment.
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
            // A leading slash is consumed, since end_path_segment writes the slash before each
            // segment itself; any other byte is read again by the path state.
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
        // Encodes the run up to the next delimiter in one call, then stops on its last byte so
        // that the next step sees the delimiter and closes the segment.
        auto const begin = static_cast<std::size_t>(m_p);
        std::size_t end = begin + 1;
        while (end < m_in.size() && !is_path_end(static_cast<unsigned char>(m_in[end]))) {
            ++end;
        }
        append_encoded(m_buffer, m_in.substr(begin, end - begin), EncodeSet::path);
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
            int next = at(m_p + 1);
            // Only the space directly before '?' or '#' is encoded: "a:x  ?q" keeps the first
            // space and turns the second into "%20". No space can end the input, because
            // clean_input trimmed it.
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
            // find gives npos when no '#' follows, and min turns that into the end of the input.
            std::size_t end = std::min(m_in.find('#', begin), m_in.size());
            append_encoded(
                m_url.query, m_in.substr(begin, end - begin), m_special ? EncodeSet::special_query : EncodeSet::query);
            m_p = static_cast<std::ptrdiff_t>(end) - 1;
        }
        return true;

    case State::fragment:
        if (c != eof) {
            // Takes all that is left, so later '#' and '?' bytes are part of the fragment.
            append_encoded(m_url.fragment, m_in.substr(static_cast<std::size_t>(m_p)), EncodeSet::fragment);
            // Leaves the pointer on the last byte, so one more step reads eof and the loop ends.
            m_p = static_cast<std::ptrdiff_t>(m_in.size()) - 1;
        }
        return true;
    }
    // Each case above returns, so this is reached only by a value outside the enumerators.
    return false;
}

}

// The base may be null, in which case only input with its own scheme can succeed. An empty result
// means failure, with no partial record.
std::optional<UrlRecord> UrlParser::parse(std::string_view input, Url const* base)
{
    // Lives until run() returns, since the cleaned view may point into it.
    std::string storage;
    std::string_view cleaned = clean_input(input, storage);
    return Machine(cleaned, base).run();
}

}
