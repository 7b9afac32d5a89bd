// Percent-encoding and UTF-8 clean-up for the URL parser.

#include "url/url_internal.h"
#include "util/text.h"

namespace nimbrel::url_detail {

namespace {

// One bit per set for each ASCII byte; bit n set means "encode in set n".
constexpr std::array<std::uint8_t, 128> make_table()
{
    std::array<std::uint8_t, 128> table {};
    // There is no base to resolve against, so relative text gives none.
    auto bit = [](EncodeSet set) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(set)); };
    std::uint8_t const all = bit(EncodeSet::c0_control) | bit(EncodeSet::fragment) | bit(EncodeSet::query)
        | bit(EncodeSet::special_query) | bit(EncodeSet::path) | bit(EncodeSet::userinfo);
    // The sets mostly nest, so these masks name a set together with the stricter ones. The
    // fragment set stands apart: '#' is encoded from the query set onwards but not in a fragment,
    // and '`' is encoded in a fragment but not in a query.
    std::uint8_t const from_query
        = bit(EncodeSet::query) | bit(EncodeSet::special_query) | bit(EncodeSet::path) | bit(EncodeSet::userinfo);
    std::uint8_t const from_path = bit(EncodeSet::path) | bit(EncodeSet::userinfo);
    for (unsigned c = 0; c < 0x20; ++c) {
        table[c] = all;
    }
    table[0x7f] = all;
    // Bits are OR-ed in, so a character may be added more than once without losing earlier sets.
    auto add = [&](char c, std::uint8_t bits) { table[static_cast<unsigned char>(c)] |= bits; };
    for (char c : { ' ', '"', '<', '>' }) {
        add(c, bit(EncodeSet::fragment) | from_query);
    }
    add('`', bit(EncodeSet::fragment) | from_path);
    add('#', from_query);
    // The quote is encoded in the query of special schemes and in no other set here, userinfo
    // included.
    add('\'', bit(EncodeSet::special_query));
    for (char c : { '?', '^', '{', '}' }) {
        add(c, from_path);
    }
    // '%' is absent from all the lists, so escapes already in the input pass through unchanged
    // instead of becoming "%25".
    for (char c : { '/', ':', ';', '=', '@', '[', '\\', ']', '|' }) {
        add(c, bit(EncodeSet::userinfo));
    }
    return table;
}

constexpr auto encode_table = make_table();
constexpr char hex_digits[] = "0123456789ABCDEF";

// Length of the valid UTF-8 sequence at `pos`, or 0 followed by the length of the maximal
// invalid subpart in `bad`.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, std::size_t& bad)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    // One byte is the right length for a lead that cannot start a sequence: a stray continuation
    // byte, 0xC0, 0xC1, or 0xF5 and above.
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // The bounds apply to the second byte. 0xE0 and 0xF0 raise the lower one to reject overlong
    // forms, 0xED lowers the upper one to reject surrogates, and 0xF4 lowers it to stop at
    // U+10FFFF.
    unsigned char lower = 0x80, upper = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) {
            lower = 0xa0;
        } else if (lead == 0xed) {
            upper = 0x9f;
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) {
            lower = 0x90;
        } else if (lead == 0xf4) {
            upper = 0x8f;
        }
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) {
            bad = i;
            return 0;
        }
        unsigned char b = byte(pos + i);
        if (b < lower || b > upper) {
            // The offending byte is not counted, since it may start a sequence of its own: for E2
            // 82 41, `bad` is 2 and the 'A' is read next.
            bad = i;
            return 0;
        }
        // Past the second byte the full continuation range applies again.
        lower = 0x80, upper = 0xbf;
    }
    return length;
}

}

bool in_encode_set(unsigned char byte, EncodeSet set)
{
    // The first test also guards the lookup, as the table has 128 entries. Non-ASCII bytes are
    // therefore encoded in each set.
    return byte >= 0x80 || (encode_table[byte] >> static_cast<unsigned>(set)) & 1u;
}

void append_encoded_byte(std::string& out, unsigned char byte, EncodeSet set)
{
    if (in_encode_set(byte, set)) {
        char escape[3] = { '%', hex_digits[byte >> 4], hex_digits[byte & 15] };
        out.append(escape, 3);
    } else {
        out.push_back(static_cast<char>(byte));
    }
}

// Copies unescaped stretches in one go. For "a b" in the path set, "a" is appended at the space,
// then "%20", `run` moves to 2, and the last append adds "b".
void append_encoded(std::string& out, std::string_view text, EncodeSet set)
{
    std::size_t run = 0; // start of the current run of bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (in_encode_set(byte, set)) {
            out.append(text.data() + run, i - run);
            char escape[3] = { '%', hex_digits[byte >> 4], hex_digits[byte & 15] };
            out.append(escape, 3);
            run = i + 1;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

// Makes a single pass, so "%2541" becomes "%41" and is not decoded further. Malformed or cut-off
// escapes stay as text: "%41%zz%4" gives "A%zz%4". The result may hold arbitrary bytes, so
// parse_host checks it with is_utf8.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_digit_value(text[i + 1]);
            int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Skips the two digits; the loop's own step passes the '%'.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool is_utf8(std::string_view text)
{
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence(text, i, bad);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// Puts one U+FFFD in place of each maximal invalid part, so E2 82 41 becomes U+FFFD and 'A'. `bad`
// is at least 1 on failure, which keeps the loop moving.
std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence(text, i, bad);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            out.append(text.data() + i, length);
            i += length;
        }
    }
    return out;
}

// Expects a lower-case scheme. `file` is special yet has no default port, so it gives none like an
// unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

}
