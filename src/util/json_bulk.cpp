#include "util/json.h"
#include "util/json_builder.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/word_scan.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace nimbrel {

using json_detail::StrictBuilder;
using namespace word_scan;

namespace {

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

}
