// Fuzz target of the JSON parser: any bytes parse or fail without a fault; a parsed value
// re-serialises to compact text that parses back to the same value and the same text; a text that
// parses with duplicate keys refused also parses with them allowed.

#include "fuzz_check.h"
#include "util/json.h"

#include <cstddef>
#include <cstdint>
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
    if (!lenient) {
        FUZZ_CHECK(!lenient.error().message.empty());
        return 0;
    }
    std::string const text = nimbrel::to_compact(*lenient);
    auto const again = nimbrel::parse_json(text);
    FUZZ_CHECK(again, "%s\n", text.c_str());
    FUZZ_CHECK(*again == *lenient, "%s\n", text.c_str());
    FUZZ_CHECK(nimbrel::to_compact(*again) == text, "%s\n", text.c_str());
    return 0;
}
