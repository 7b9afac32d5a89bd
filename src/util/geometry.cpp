/*
 * Narrows 64-bit integers and doubles to 32 bits, saturating at the limits instead of wrapping.
 */
#include "util/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nimbrel {

std::int32_t clamp_to_i32(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t round_to_i32(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    double const rounded = std::round(value);
    // Both limits are checked before the cast, because converting an out-of-range double is
    // undefined. Infinities end at the limits too.
    if (rounded <= std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (rounded >= std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(rounded);
}

}
