// Fuzz target of PNG icon reading: any bytes decode or fail without a fault and within the size
// limits; a decoded image has its exact pixel count and survives an encode/decode round trip.

#include "fuzz_check.h"
#include "icon/png.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    nimbrel::PngLimits const limits { 256, 256 };
    auto const image = nimbrel::decode_png(input, limits);
    if (!image) {
        return 0;
    }
    FUZZ_CHECK(image->valid());
    FUZZ_CHECK(static_cast<std::uint32_t>(image->width) <= limits.max_width
        && static_cast<std::uint32_t>(image->height) <= limits.max_height);
    auto const encoded = nimbrel::encode_png(*image);
    FUZZ_CHECK(encoded);
    auto const again = nimbrel::decode_png(*encoded, limits);
    FUZZ_CHECK(
        again && again->width == image->width && again->height == image->height && again->pixels == image->pixels);
    return 0;
}
