#include "util/json.h"
#include "util/utf8.h"
#include "util/word_scan.h"

#include <cstdint>

namespace nimbrel {

using namespace word_scan;

namespace {

// `text` with the script escapes, byte by byte (the slow way, for what the bulk path leaves).
void append_script_text(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        // In JSON text a '<' can only stand inside a string, so the added backslash is always a
        // legal escape.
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
    // Where this string begins in `out`, so the fallback below can drop a half-written string
    // without touching what came before.
    std::size_t const start = out.size();
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    std::size_t run = 0;
    // Bytes from `run` up to `i` are scanned, need no escape and are not yet copied; this copies
    // them and starts a new stretch.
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
            // Eight bytes are skipped together only if none is a control character, a quote, a
            // backslash, a '<' or part of a non-ASCII character. Anything else is looked at byte
            // by byte below.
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
                // A valid character moves `i` past all its bytes and stays in the pending stretch.
                if (!next_code_point(s, i)) {
                    // Invalid UTF-8 is replaced the compact writer's way: left to it.
                    out.resize(start);
                    // The compact writer adds its own quotes, which is why the opening quote was
                    // dropped too. Its output still needs the script escapes.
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
            // The slash is part of the escape, so both source bytes are consumed.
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
                // The two hex digits are the high and low half of the byte: 0x1F gives '1' and
                // 'f'.
                unicode[4] = hex[c >> 4];
                unicode[5] = hex[c & 0xF];
                unicode[6] = '\0';
                escape = unicode;
            }
        }
        if (!escape) {
            // A '<' with no slash after it also lands here and is copied as it is.
            ++i;
            continue;
        }
        // The pending bytes must go out before the escape, and `run` must then restart after the
        // replaced bytes. For a</b this writes a, then <\/, then resumes at b.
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
    // An estimate, not a bound: escapes are not counted. The 4 per member covers the key's quotes,
    // the colon and a comma, so {"a":"bc"} counts 2 + 5 + 4 = 11 for 10 bytes of text.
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
    // Smaller texts are left to the string's own growth. `out` may already hold text, so its size
    // is added to the request.
    if (hint > 64 * 1024) {
        // Room for the text and what a caller closes it with: one buffer, no copy when it grows.
        out.reserve(out.size() + hint + 64);
    }
    append_script_value(out, value);
}

std::string script_json(Json const& value)
{
    std::string out;
    append_script_json(out, value);
    return out;
}

}
