// Fuzz target of accelerator parsing: any text parses or fails with a message; a parsed
// accelerator's canonical text parses to the same accelerator and is its own canonical text.

#include "fuzz_check.h"
#include "hotkey/accelerator.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const accelerator = nimbrel::parse_accelerator(input);
    if (!accelerator) {
        FUZZ_CHECK(!accelerator.error().empty());
        return 0;
    }
    FUZZ_CHECK(!nimbrel::key_name(accelerator->key).empty());
    std::string const canonical = nimbrel::canonical_text(*accelerator);
    auto const again = nimbrel::parse_accelerator(canonical);
    FUZZ_CHECK(again && *again == *accelerator, "%s\n", canonical.c_str());
    FUZZ_CHECK(nimbrel::canonical_text(*again) == canonical, "%s\n", canonical.c_str());
    return 0;
}
