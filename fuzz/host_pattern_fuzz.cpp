// Fuzz target of the host rules: any text is a host pattern or refused with a message, and a
// pattern's declared form parses back to itself and a wildcard never matches its own name; a
// normalised host is lower case, without brackets or trailing dots, and never empty.

#include "fuzz_check.h"
#include "net/host_pattern.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    if (auto const pattern = nimbrel::parse_host_pattern(input)) {
        std::string const text = nimbrel::host_pattern_text(*pattern);
        auto const again = nimbrel::parse_host_pattern(text);
        FUZZ_CHECK(again && *again == *pattern, "%s\n", text.c_str());
        FUZZ_CHECK(nimbrel::host_pattern_matches(*pattern, pattern->name) != pattern->wildcard, "%s\n", text.c_str());
    } else {
        FUZZ_CHECK(!pattern.error().empty());
    }
    if (auto const host = nimbrel::normalize_host(input)) {
        FUZZ_CHECK(!host->empty() && !host->ends_with('.'), "%s\n", host->c_str());
        FUZZ_CHECK(std::none_of(host->begin(), host->end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || c == '[' || c == ']'; }),
            "%s\n", host->c_str());
        (void)nimbrel::is_internal_name(*host);
    }
    return 0;
}
