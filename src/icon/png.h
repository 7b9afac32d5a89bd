#pragma once

#include "util/error.h"
#include "util/geometry.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

// Bounds on what a PNG may expand to, so a small hostile file cannot ask for gigabytes.
struct PngLimits {
    std::uint32_t max_width { 4096 };
    std::uint32_t max_height { 4096 };
};

// Decodes any PNG colour type and bit depth into 8-bit RGBA. Failures are EINVAL with the
// decoder's text (or ETOOLARGE past the limits).
Result<RgbaImage> decode_png(std::string_view bytes, PngLimits limits = {});

// Encodes an RGBA image as PNG bytes.
Result<std::string> encode_png(RgbaImage const& image);

}
