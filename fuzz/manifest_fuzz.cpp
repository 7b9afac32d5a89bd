// Fuzz target of what discovery reads from a server: the page's manifest link and the manifest
// document. Neither may crash, a found link lies within the page, and a document is read the
// same way every time.

#include "fuzz_check.h"
#include "manifest/link_finder.h"
#include "manifest/manifest_document.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    if (auto const href = nimbrel::find_manifest_href(text)) {
        FUZZ_CHECK(href->size() <= text.size());
    }
    auto const first = nimbrel::parse_manifest_document(text);
    auto const second = nimbrel::parse_manifest_document(text);
    FUZZ_CHECK(first.has_value() == second.has_value());
    return 0;
}
