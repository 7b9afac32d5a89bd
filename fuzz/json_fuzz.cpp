// Fuzz target of the JSON parser: any bytes parse or fail without a fault; a parsed value
// re-serialises to compact text that parses back to the same value and the same text; a text that
// parses with duplicate keys refused also parses with them allowed; the bulk parser (every string
// value taken in bulk) accepts exactly what the parser accepts, with the same value; the script
// writer's text is the compact text with the script escapes.

#include "fuzz_check.h"
#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const strict = nimbrel::parse_json(input);
    auto const lenient = nimbrel::parse_json(input, nimbrel::DuplicateKeys::allow);
    FUZZ_CHECK(!strict || lenient);
    if (strict) {
        FUZZ_CHECK(*strict == *lenient);
    }
    for (std::size_t long_string : { 0, 2 }) {
        auto const bulk = nimbrel::parse_json_bulk(input, 1'000'000, long_string);
        FUZZ_CHECK(bulk.has_value() == strict.has_value());
        if (bulk) {
            FUZZ_CHECK(*bulk == *strict);
        }
    }
    if (!lenient) {
        FUZZ_CHECK(!lenient.error().message.empty());
        return 0;
    }
    std::string const text = nimbrel::to_compact(*lenient);
    auto const again = nimbrel::parse_json(text);
    FUZZ_CHECK(again, "%s\n", text.c_str());
    FUZZ_CHECK(*again == *lenient, "%s\n", text.c_str());
    FUZZ_CHECK(nimbrel::to_compact(*again) == text, "%s\n", text.c_str());
    std::string script;
    nimbrel::append_script_json(script, *lenient);
    std::string expected;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            expected += "<\\/";
            ++i;
        } else if (text.compare(i, 3, "\u2028") == 0 || text.compare(i, 3, "\u2029") == 0) {
            expected += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            expected += text[i];
        }
    }
    FUZZ_CHECK(script == expected, "%s\n", text.c_str());
    return 0;
}
