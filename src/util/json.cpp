#include "util/json.h"

#include "util/text.h"
#include "util/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace nimbrel {

namespace {

// Builds the document like nlohmann's own DOM parser, but remembers each object's keys so a
// repeated key can be refused: the parser would otherwise keep the last value silently.
class StrictBuilder final : public nlohmann::json_sax<Json> {
public:
    explicit StrictBuilder(DuplicateKeys duplicates)
        : m_duplicates(duplicates)
    {
    }
    // String values taken out of the text beforehand: the n-th one stands in for the string value
    // number `ordinals[n]` (counted in text order, keys not counted).
    StrictBuilder(std::vector<std::string>& taken, std::vector<std::size_t> const& ordinals)
        : m_duplicates(DuplicateKeys::reject)
        , m_taken(&taken)
        , m_ordinals(&ordinals)
    {
    }

    Json take() { return std::move(m_root); }
    std::string const& failure() const { return m_failure; }

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, string_t const&) override { return put(Json(v)); }
    bool string(string_t& v) override
    {
        std::size_t const ordinal = m_strings++;
        if (m_taken && m_next_taken < m_ordinals->size() && (*m_ordinals)[m_next_taken] == ordinal) {
            return put(Json(std::move((*m_taken)[m_next_taken++])));
        }
        return put(Json(std::move(v)));
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override
    {
        Json* slot = place(Json::object());
        if (slot == nullptr) {
            return false;
        }
        m_stack.push_back(slot);
        return true;
    }
    bool key(string_t& k) override
    {
        Json& object = *m_stack.back();
        if (m_duplicates == DuplicateKeys::reject && object.contains(k)) {
            return fail("duplicate key \"" + k + "\"");
        }
        m_key = std::move(k);
        return true;
    }
    bool end_object() override
    {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override
    {
        Json* slot = place(Json::array());
        if (slot == nullptr) {
            return false;
        }
        m_stack.push_back(slot);
        return true;
    }
    bool end_array() override
    {
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) override
    {
        return fail(e.what());
    }

private:
    bool put(Json value) { return place(std::move(value)) != nullptr; }

    Json* place(Json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        auto [it, inserted] = parent.get_ref<Json::object_t&>().insert_or_assign(m_key, std::move(value));
        return &it->second;
    }

    bool fail(std::string message)
    {
        if (m_failure.empty()) {
            m_failure = std::move(message);
        }
        return false;
    }

    DuplicateKeys m_duplicates;
    std::vector<std::string>* m_taken { nullptr };
    std::vector<std::size_t> const* m_ordinals { nullptr };
    std::size_t m_strings { 0 };
    std::size_t m_next_taken { 0 };
    Json m_root;
    std::vector<Json*> m_stack;
    std::string m_key;
    std::string m_failure;
};

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

std::uint64_t load8(char const* p)
{
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// Non-zero when one of the eight bytes is below `n` (n <= 128).
constexpr std::uint64_t any_below(std::uint64_t word, unsigned n)
{
    return (word - ones * n) & ~word & highs;
}

constexpr std::uint64_t any_equal(std::uint64_t word, unsigned char c)
{
    std::uint64_t const x = word ^ (ones * c);
    return (x - ones) & ~x & highs;
}

std::optional<char32_t> hex4(std::string_view body, std::size_t at)
{
    if (at + 4 > body.size()) {
        return std::nullopt;
    }
    char32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        int const digit = hex_digit_value(body[at + i]);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Copies out of a long text go in blocks small enough to still be in the cache from the scan.
constexpr std::size_t copy_block = 64 * 1024;

struct DecodedString {
    // The closing quote.
    std::size_t end;
    std::string value;
};

// The string literal whose opening quote is at `open`, decoded by the parser's rules: no raw control
// characters, valid UTF-8, the JSON escapes with surrogates only in pairs. None when the parser
// would refuse it (the text ending inside it included). One pass: scanned eight bytes at a time,
// copied in blocks.
std::optional<DecodedString> decode_string(std::string_view text, std::size_t open)
{
    std::string out;
    // Never more than what is left of the text; pages not written are never touched.
    out.reserve(text.size() - open);
    std::size_t i = open + 1;
    std::size_t run = i;
    auto flush = [&] {
        out.append(text.data() + run, i - run);
        run = i;
    };
    while (i < text.size()) {
        if (i - run >= copy_block) {
            flush();
        }
        if (i + 8 <= text.size()) {
            std::uint64_t const word = load8(text.data() + i);
            if (((word & highs) | any_below(word, 0x20) | any_equal(word, '\\') | any_equal(word, '"')) == 0) {
                i += 8;
                continue;
            }
        }
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            flush();
            if (out.capacity() > 2 * out.size() + 4096) {
                // Short beside the text it came from: not to hold the room reserved for it.
                out.shrink_to_fit();
            }
            return DecodedString { i, std::move(out) };
        }
        if (c < 0x20) {
            return std::nullopt;
        }
        if (c >= 0x80) {
            if (!next_code_point(text, i)) {
                return std::nullopt;
            }
            continue;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        flush();
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        char const e = text[i + 1];
        i += 2;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out += e;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            auto cp = hex4(text, i);
            if (!cp) {
                return std::nullopt;
            }
            i += 4;
            if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
                return std::nullopt;
            }
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') {
                    return std::nullopt;
                }
                auto low = hex4(text, i + 2);
                if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                    return std::nullopt;
                }
                i += 6;
                *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            append_utf8(out, *cp);
            break;
        }
        default:
            return std::nullopt;
        }
        run = i;
    }
    return std::nullopt;
}

// The closing quote of a string literal opened at `open` when it comes within `limit` bytes: the
// first quote not escaped by an odd run of backslashes. npos otherwise.
std::size_t short_string_end(std::string_view text, std::size_t open, std::size_t limit)
{
    std::size_t from = open + 1;
    std::size_t const stop = std::min(text.size(), open + 1 + limit);
    while (from < stop) {
        void const* found = std::memchr(text.data() + from, '"', stop - from);
        if (!found) {
            return std::string_view::npos;
        }
        std::size_t const quote = static_cast<std::size_t>(static_cast<char const*>(found) - text.data());
        std::size_t slashes = 0;
        while (quote - slashes > open + 1 && text[quote - slashes - 1] == '\\') {
            ++slashes;
        }
        if (slashes % 2 == 0) {
            return quote;
        }
        from = quote + 1;
    }
    return std::string_view::npos;
}

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}

Result<Json> parse_json_bulk(std::string_view text, std::size_t max_depth, std::size_t long_string)
{
    // The text with every long string value written as "", and those values decoded apart.
    std::string skeleton;
    std::vector<std::string> taken;
    std::vector<std::size_t> ordinals;
    std::size_t copied = 0;
    std::size_t values = 0;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                return Error::invalid("nested too deeply");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == '\0') {
            // The parser takes a NUL for the end of the text; the nesting rule still counts the
            // brackets after it, strings skipped by their quotes.
            bool in_string = false;
            for (std::size_t j = i + 1; j < text.size(); ++j) {
                char const t = text[j];
                if (in_string) {
                    if (t == '\\') {
                        ++j;
                    } else if (t == '"') {
                        in_string = false;
                    }
                } else if (t == '"') {
                    in_string = true;
                } else if (t == '[' || t == '{') {
                    if (++depth > max_depth) {
                        return Error::invalid("nested too deeply");
                    }
                } else if ((t == ']' || t == '}') && depth > 0) {
                    --depth;
                }
            }
            break;
        } else if (c == '"') {
            // A short string stays in the text; a long one is decoded on the way.
            std::size_t end = short_string_end(text, i, long_string);
            std::optional<DecodedString> decoded;
            if (end == std::string_view::npos) {
                decoded = decode_string(text, i);
                if (!decoded) {
                    return Error::invalid("invalid string");
                }
                end = decoded->end;
            }
            std::size_t after = end + 1;
            while (after < text.size() && is_json_space(text[after])) {
                ++after;
            }
            bool const is_key = after < text.size() && text[after] == ':';
            if (!is_key) {
                if (decoded) {
                    if (skeleton.empty()) {
                        skeleton.reserve(4096);
                    }
                    skeleton.append(text.substr(copied, i - copied));
                    skeleton += "\"\"";
                    copied = end + 1;
                    taken.push_back(std::move(decoded->value));
                    ordinals.push_back(values);
                }
                ++values;
            }
            i = end;
        }
    }
    std::string_view rest = text;
    if (!taken.empty()) {
        skeleton.append(text.substr(copied));
        rest = skeleton;
    }
    StrictBuilder builder(taken, ordinals);
    bool ok = false;
    try {
        ok = Json::sax_parse(rest.begin(), rest.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (std::exception const& e) {
        return Error::invalid(e.what());
    }
    if (!ok) {
        return Error::invalid(builder.failure().empty() ? "malformed JSON" : builder.failure());
    }
    return builder.take();
}

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates)
{
    StrictBuilder builder(duplicates);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (std::exception const& e) {
        return Error::invalid(e.what());
    }
    if (!ok) {
        return Error::invalid(builder.failure().empty() ? "malformed JSON" : builder.failure());
    }
    return builder.take();
}

std::string to_compact(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// `text` with the script escapes, byte by byte (the slow way, for what the bulk path leaves).
void append_script_text(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += "<\\/";
            ++i;
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80'
            && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
}

// A string as the compact writer quotes it, with the script escapes. One pass: scanned eight bytes
// at a time, copied in blocks.
void append_script_string(std::string& out, std::string const& value)
{
    std::string_view const s = value;
    std::size_t const start = out.size();
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    std::size_t run = 0;
    auto flush = [&] {
        out.append(s.data() + run, i - run);
        run = i;
    };
    while (i < s.size()) {
        if (i - run >= copy_block) {
            flush();
        }
        if (i + 8 <= s.size()) {
            std::uint64_t const word = load8(s.data() + i);
            if (((word & highs) | any_below(word, 0x20) | any_equal(word, '"') | any_equal(word, '\\')
                    | any_equal(word, '<'))
                == 0) {
                i += 8;
                continue;
            }
        }
        auto const c = static_cast<unsigned char>(s[i]);
        char const* escape = nullptr;
        std::size_t width = 1;
        char unicode[7];
        if (c >= 0x80) {
            if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
                escape = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                width = 3;
            } else {
                if (!next_code_point(s, i)) {
                    // Invalid UTF-8 is replaced the compact writer's way: left to it.
                    out.resize(start);
                    append_script_text(out, Json(value).dump(-1, ' ', false, Json::error_handler_t::replace));
                    return;
                }
                continue;
            }
        } else if (c == '"') {
            escape = "\\\"";
        } else if (c == '\\') {
            escape = "\\\\";
        } else if (c == '<' && i + 1 < s.size() && s[i + 1] == '/') {
            escape = "<\\/";
            width = 2;
        } else if (c < 0x20) {
            switch (c) {
            case '\b':
                escape = "\\b";
                break;
            case '\t':
                escape = "\\t";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\r':
                escape = "\\r";
                break;
            default:
                unicode[0] = '\\';
                unicode[1] = 'u';
                unicode[2] = '0';
                unicode[3] = '0';
                unicode[4] = hex[c >> 4];
                unicode[5] = hex[c & 0xF];
                unicode[6] = '\0';
                escape = unicode;
            }
        }
        if (!escape) {
            ++i;
            continue;
        }
        flush();
        out += escape;
        i += width;
        run = i;
    }
    flush();
    out += '"';
}

// What the text of `value` will about take: enough that a long string is written without the
// buffer growing again.
std::size_t script_size_hint(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t size = 2;
        for (auto const& [key, member] : value.get_ref<Json::object_t const&>()) {
            size += key.size() + 4 + script_size_hint(member);
        }
        return size;
    }
    case Json::value_t::array: {
        std::size_t size = 2;
        for (auto const& element : value.get_ref<Json::array_t const&>()) {
            size += 1 + script_size_hint(element);
        }
        return size;
    }
    case Json::value_t::string:
        return value.get_ref<std::string const&>().size() + 2;
    default:
        return 24;
    }
}

void append_script_value(std::string& out, Json const& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto const& [key, member] : value.get_ref<Json::object_t const&>()) {
            if (!first) {
                out += ',';
            }
            first = false;
            append_script_string(out, key);
            out += ':';
            append_script_value(out, member);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (auto const& element : value.get_ref<Json::array_t const&>()) {
            if (!first) {
                out += ',';
            }
            first = false;
            append_script_value(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::string:
        append_script_string(out, value.get_ref<std::string const&>());
        return;
    default:
        // Numbers, booleans, null: short, and written exactly as the compact writer does.
        append_script_text(out, to_compact(value));
    }
}

}

void append_script_json(std::string& out, Json const& value)
{
    std::size_t const hint = script_size_hint(value);
    if (hint > 64 * 1024) {
        // Room for the text and what a caller closes it with: one buffer, no copy when it grows.
        out.reserve(out.size() + hint + 64);
    }
    append_script_value(out, value);
}

}
