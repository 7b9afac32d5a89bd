/*
 * Chooses a monitor from a caller's list by position or primary flag. Results are copies, so they
 * stay valid when the list changes.
 */
#include "platform/desktop.h"

#include <cstdint>
#include <limits>

namespace nimbrel {

namespace {

// Squared distance from `p` to the nearest point of `r` (0 inside).
int64_t distance_squared(Rect const& r, Point p)
{
    auto axis = [](int64_t v, int64_t low, int64_t high) -> int64_t {
        if (v < low)
            return low - v;
        // The far edge is exclusive: for a span from 0 to 1920, 1919 is inside and 1920 is at
        // distance 1.
        if (v >= high)
            return v - high + 1;
        return 0;
    };
    int64_t const dx = axis(p.x, r.x, static_cast<int64_t>(r.x) + r.width);
    int64_t const dy = axis(p.y, r.y, static_cast<int64_t>(r.y) + r.height);
    return dx * dx + dy * dy;
}

}

std::optional<Monitor> monitor_containing(std::vector<Monitor> const& monitors, Point point)
{
    for (auto const& monitor : monitors) {
        if (monitor.bounds.contains(point))
            return monitor;
    }
    return std::nullopt;
}

std::optional<Monitor> monitor_nearest(std::vector<Monitor> const& monitors, Point point)
{
    std::optional<Monitor> best;
    int64_t best_distance = std::numeric_limits<int64_t>::max();
    for (auto const& monitor : monitors) {
        int64_t const d = distance_squared(monitor.bounds, point);
        // Strictly less, so the first of equally near monitors stays. A monitor containing the
        // point has distance 0, which needs no separate check.
        if (d < best_distance) {
            best_distance = d;
            best = monitor;
        }
    }
    return best;
}

std::optional<Monitor> primary_monitor(std::vector<Monitor> const& monitors)
{
    for (auto const& monitor : monitors) {
        if (monitor.primary)
            return monitor;
    }
    // Reached when no monitor is flagged; front() on an empty list would be undefined.
    if (monitors.empty())
        return std::nullopt;
    return monitors.front();
}

}
