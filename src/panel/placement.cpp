/*
 * Works out which screen edge the taskbar occupies and, from that, where the panel and the tray
 * menu go. The side is settled first, from the gaps between monitor and work area or else from the
 * icon's position. It then selects which dimension the icon limits, on which side of the icon the
 * panel lies and which menu corner is anchored. Sums are done in 64 bits and narrowed by clamping
 * only when a rectangle or anchor is returned, so extreme coordinates do not overflow on the way.
 * Nothing is kept between calls.
 */
#include "panel/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nimbrel {

std::string_view side_name(TaskbarSide side)
{
    switch (side) {
    case TaskbarSide::top:
        return "top";
    case TaskbarSide::left:
        return "left";
    case TaskbarSide::right:
        return "right";
    case TaskbarSide::bottom:
        break;
    }
    // Also the answer for a value outside the four enumerators.
    return "bottom";
}

std::array<std::string_view, 5> const& side_grips(TaskbarSide side)
{
    // The rows follow the numeric values of TaskbarSide (bottom, top, left, right) because the
    // side is used directly as the index. Reordering the enum means reordering these rows.
    static constexpr std::array<std::array<std::string_view, 5>, 4> grips { {
        { "n", "w", "e", "nw", "ne" },
        { "s", "w", "e", "sw", "se" },
        { "e", "n", "s", "ne", "se" },
        { "w", "n", "s", "nw", "sw" },
    } };
    return grips[static_cast<std::size_t>(side)];
}

namespace {

std::int64_t centre_x(Rect const& r)
{
    return std::int64_t(r.x) + floor_half(r.width);
}
std::int64_t centre_y(Rect const& r)
{
    return std::int64_t(r.y) + floor_half(r.height);
}

// Index of the smallest (or largest) value, the earlier one winning ties.
template<typename Compare> std::size_t pick(std::array<std::int64_t, 4> const& values, Compare better)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        // `better` has to be a strict comparison: with >= or <= a later equal value would replace
        // the earlier one and change which side wins a tie.
        if (better(values[i], values[best])) {
            best = i;
        }
    }
    return best;
}

// The gaps and distances are listed bottom, top, right, left.
constexpr std::array gap_order { TaskbarSide::bottom, TaskbarSide::top, TaskbarSide::right, TaskbarSide::left };

// Stands in for the tray icon before a click has reported one: a strip 60 pixels long and without
// thickness, lying on the taskbar's edge of the work area at its right or bottom end.
Rect substitute_icon(TaskbarSide side, Rect const& work)
{
    constexpr std::int32_t span = 60;
    switch (side) {
    case TaskbarSide::bottom:
        return { clamp_to_i32(work.right() - span), clamp_to_i32(work.bottom()), span, 0 };
    case TaskbarSide::top:
        return { clamp_to_i32(work.right() - span), work.y, span, 0 };
    case TaskbarSide::left:
        return { work.x, clamp_to_i32(work.bottom() - span), 0, span };
    case TaskbarSide::right:
        return { clamp_to_i32(work.right()), clamp_to_i32(work.bottom() - span), 0, span };
    }
    return {};
}

// The available room outranks the minimum, and the minimum outranks the desired size. With 1000
// available, 200 desired and a minimum of 320 the result is 320; with only 300 available it is
// 300. The result is at least 1.
std::int64_t fit(std::int64_t available, std::int64_t desired, std::int64_t minimum)
{
    return std::max<std::int64_t>(1, std::min(available, std::max(desired, std::min(available, minimum))));
}

std::int64_t clamp_into(std::int64_t value, std::int64_t low, std::int64_t high_edge)
{
    // std::clamp requires low <= high. When the panel leaves no room for both margins, the upper
    // bound falls below `low` and is raised to it, so the value lands on `low`.
    return std::clamp(value, low, std::max(low, high_edge));
}

}

TaskbarSide taskbar_side(Rect const& monitor, Rect const& work, std::optional<Rect> const& icon)
{
    // The order must match `gap_order`, which differs from the enum's own order.
    std::array<std::int64_t, 4> const gaps {
        monitor.bottom() - work.bottom(),
        std::int64_t(work.y) - monitor.y,
        monitor.right() - work.right(),
        std::int64_t(work.x) - monitor.x,
    };
    std::size_t const largest = pick(gaps, [](auto a, auto b) { return a > b; });
    // A monitor 1080 high with a work area 1040 high gives gaps of 40, 0, 0, 0 and so bottom. A
    // gap of a single pixel does not count as a taskbar.
    if (gaps[largest] > 1) {
        return gap_order[largest];
    }
    if (!icon) {
        return TaskbarSide::bottom;
    }
    std::int64_t const cx = centre_x(*icon);
    std::int64_t const cy = centre_y(*icon);
    // An icon centre beyond a monitor edge counts as distance 0 from it instead of a negative
    // distance, so ties at 0 go to the earlier entry of `gap_order`.
    std::array<std::int64_t, 4> const distances {
        std::max<std::int64_t>(0, monitor.bottom() - cy),
        std::max<std::int64_t>(0, cy - monitor.y),
        std::max<std::int64_t>(0, monitor.right() - cx),
        std::max<std::int64_t>(0, cx - monitor.x),
    };
    return gap_order[pick(distances, [](auto a, auto b) { return a < b; })];
}

Placement place_panel(PlacementInput const& in)
{
    TaskbarSide const side = taskbar_side(in.monitor, in.work, in.icon);
    Rect const& work = in.work;
    std::int64_t const desired_w = round_to_i32(in.width * in.scale);
    std::int64_t const desired_h = round_to_i32(in.height * in.scale);
    std::int64_t const min_w = round_to_i32(panel_min_width * in.scale);
    std::int64_t const min_h = round_to_i32(panel_min_height * in.scale);
    std::int64_t const m = round_to_i32(panel_margin * in.scale);
    Rect const icon = in.icon.value_or(substitute_icon(side, work));

    // Margins are taken off both ends, with a floor of 1 so that a tiny work area never gives a
    // zero or negative size.
    std::int64_t avail_w = std::max<std::int64_t>(1, std::int64_t(work.width) - 2 * m);
    std::int64_t avail_h = std::max<std::int64_t>(1, std::int64_t(work.height) - 2 * m);
    switch (side) {
    case TaskbarSide::bottom:
        // The panel also has to fit between the icon and the far edge of the work area, with a
        // margin at each end. This matters when the icon lies inside the work area rather than on
        // its edge.
        avail_h = std::min(avail_h, std::max<std::int64_t>(1, std::int64_t(icon.y) - 2 * m - work.y));
        break;
    case TaskbarSide::top:
        avail_h = std::min(avail_h, std::max<std::int64_t>(1, work.bottom() - 2 * m - icon.height - icon.y));
        break;
    case TaskbarSide::left:
        avail_w = std::min(avail_w, std::max<std::int64_t>(1, work.right() - 2 * m - icon.width - icon.x));
        break;
    case TaskbarSide::right:
        avail_w = std::min(avail_w, std::max<std::int64_t>(1, std::int64_t(icon.x) - 2 * m - work.x));
        break;
    }
    std::int64_t const w = fit(avail_w, desired_w, min_w);
    std::int64_t const h = fit(avail_h, desired_h, min_h);

    std::int64_t x = 0;
    std::int64_t y = 0;
    switch (side) {
    case TaskbarSide::bottom:
        x = centre_x(icon) - floor_half(w);
        y = std::int64_t(icon.y) - m - h;
        break;
    case TaskbarSide::top:
        x = centre_x(icon) - floor_half(w);
        y = icon.bottom() + m;
        break;
    case TaskbarSide::left:
        x = icon.right() + m;
        y = centre_y(icon) - floor_half(h);
        break;
    case TaskbarSide::right:
        x = std::int64_t(icon.x) - w - m;
        y = centre_y(icon) - floor_half(h);
        break;
    }
    // Centring on an icon near a corner can push the panel out, so the position is pulled back.
    // With a 1920x1040 work area at the origin, scale 1, a 400x580 panel and the substitute icon
    // at bottom, x starts as 1890 - 200 = 1690 and is clamped to 1512, while y stays 452.
    x = clamp_into(x, work.x + m, work.right() - w - m);
    y = clamp_into(y, work.y + m, work.bottom() - h - m);
    return { side, { clamp_to_i32(x), clamp_to_i32(y), clamp_to_i32(w), clamp_to_i32(h) } };
}

MenuAnchor menu_anchor(Rect const& monitor, Rect const& work, Rect const& icon, double scale)
{
    TaskbarSide const side = taskbar_side(monitor, work, icon);
    std::int64_t const offset = round_to_i32(panel_margin * scale);
    std::int64_t const cx = centre_x(icon);
    std::int64_t const cy = centre_y(icon);
    // The menu opens towards the middle of the work area. For an icon centred at x 1890 in a 1920
    // wide area, 1890 >= 960 puts the menu's right edge on the anchor, so it extends leftwards.
    bool const right_half = cx >= std::int64_t(work.x) + floor_half(work.width);
    bool const lower_half = cy >= std::int64_t(work.y) + floor_half(work.height);
    switch (side) {
    case TaskbarSide::bottom:
        return { clamp_to_i32(cx), clamp_to_i32(work.bottom() - offset), right_half, true };
    case TaskbarSide::top:
        return { clamp_to_i32(cx), clamp_to_i32(work.y + offset), right_half, false };
    case TaskbarSide::left:
        return { clamp_to_i32(work.x + offset), clamp_to_i32(cy), false, lower_half };
    case TaskbarSide::right:
        return { clamp_to_i32(work.right() - offset), clamp_to_i32(cy), true, lower_half };
    }
    return {};
}

}
