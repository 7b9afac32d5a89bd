#pragma once

#include "util/geometry.h"

namespace nimbrel {

// The largest mark drawn; larger requests are drawn at this size.
inline constexpr int max_mark_size = 256;

// The shell's own mark (a rounded blue square with a white prompt glyph) drawn at `size` × `size`
// pixels from its geometry, with 4 × 4 supersampling. Sizes below 1 draw 1 pixel.
RgbaImage render_mark(int size);

}
