#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel {

// Screen geometry. Unless a name says otherwise, positions and sizes are physical (device) pixels
// of the desktop's global coordinate space; "logical" values are physical values divided by the
// scale factor.
struct Point {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    bool operator==(Point const&) const = default;
};

struct Size {
    std::int32_t width { 0 };
    std::int32_t height { 0 };
    bool operator==(Size const&) const = default;
};

// The one rectangle type. Edges are computed in 64 bits: a rectangle near the end of the 32-bit
// range must not wrap round.
struct Rect {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    std::int32_t width { 0 };
    std::int32_t height { 0 };

    std::int64_t right() const { return std::int64_t(x) + width; }
    std::int64_t bottom() const { return std::int64_t(y) + height; }
    bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < right() && p.y < bottom(); }
    bool operator==(Rect const&) const = default;
};

// Which unit a size given to a window is in.
enum class Units { physical, logical };

// An image as 8-bit RGBA rows, top row first, not premultiplied; `pixels.size()` is
// width * height * 4.
struct RgbaImage {
    std::int32_t width { 0 };
    std::int32_t height { 0 };
    std::vector<std::uint8_t> pixels;

    bool valid() const
    {
        return width > 0 && height > 0
            && pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    }
};

// Rounds half away from zero into the 32-bit range; NaN gives 0.
std::int32_t round_to_i32(double value);

// Clamps a 64-bit intermediate into the 32-bit range.
std::int32_t clamp_to_i32(std::int64_t value);

// Floor division for the "integer halves rounded down" of the placement rules.
constexpr std::int64_t floor_half(std::int64_t value)
{
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

}
