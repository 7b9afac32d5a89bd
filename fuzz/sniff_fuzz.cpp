// Fuzz target of the download sniffer: any sample and declared type give a verdict; a recognised
// type always has a MIME type and an extension without a dot, and the same bytes always give the
// same verdict.

#include "fuzz_check.h"
#include "net/file_type.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The first byte's value splits the input into a declared Content-Type and the sample.
    std::size_t split = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
    std::string_view const content_type(reinterpret_cast<char const*>(data) + (size ? 1 : 0), size ? split : 0);
    std::size_t const offset = size ? 1 + split : 0;
    std::span<char const> const sample(
        reinterpret_cast<char const*>(data) + offset, std::min(size - offset, nimbrel::sniff_sample_size));

    auto const verdict = nimbrel::sniff(sample, content_type);
    if (auto const* type = std::get_if<nimbrel::RecognisedType>(&verdict)) {
        FUZZ_CHECK(!type->mime.empty());
        FUZZ_CHECK(type->ext.find('.') == std::string::npos, "%s\n", type->ext.c_str());
    } else {
        FUZZ_CHECK(!nimbrel::type_refusal_name(std::get<nimbrel::TypeRefusal>(verdict)).empty());
    }
    FUZZ_CHECK(nimbrel::sniff(sample, content_type) == verdict, "the same bytes gave another verdict\n");
    return 0;
}
