#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel {

// Screen geometry. Unless a name says otherwise, positions and sizes are physical (device) pixels
// of the desktop's global coordinate space; "logical" values are physical values divided by the
// scale factor.
struct Point {
    int32_t x { 0 };
    int32_t y { 0 };
    bool operator==(Point const&) const = default;
};

struct Size {
    int32_t width { 0 };
    int32_t height { 0 };
    bool operator==(Size const&) const = default;
};

struct Rect {
    int32_t x { 0 };
    int32_t y { 0 };
    int32_t width { 0 };
    int32_t height { 0 };

    int32_t right() const { return x + width; }
    int32_t bottom() const { return y + height; }
    bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < right() && p.y < bottom(); }
    bool operator==(Rect const&) const = default;
};

// Which unit a size given to a window is in.
enum class Units { physical, logical };

// An image as 8-bit RGBA rows, top row first, not premultiplied; `pixels.size()` is
// width * height * 4.
struct RgbaImage {
    int32_t width { 0 };
    int32_t height { 0 };
    std::vector<uint8_t> pixels;

    bool valid() const
    {
        return width > 0 && height > 0 && pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    }
};

}
