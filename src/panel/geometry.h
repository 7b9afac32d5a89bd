#pragma once

#include <cstdint>

namespace nimbrel {

// A rectangle in physical pixels, the unit of every placement computation.
struct PixelRect {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    std::int32_t width { 0 };
    std::int32_t height { 0 };

    std::int64_t right() const { return std::int64_t(x) + width; }
    std::int64_t bottom() const { return std::int64_t(y) + height; }

    bool operator==(PixelRect const&) const = default;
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
