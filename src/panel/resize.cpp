/*
 * Turns a grip name into dragged edges and computes the panel rectangle during a drag. Each move
 * starts again from the rectangle saved at the press, so rounding does not build up. The size is
 * settled first and the position derived from it.
 */
#include "panel/resize.h"

#include "panel/placement.h"

#include <algorithm>

namespace nimbrel {

std::optional<ResizeEdges> parse_resize_dir(std::string_view dir)
{
    // An empty text would otherwise pass the loop and give a resize without edges.
    if (dir.empty()) {
        return std::nullopt;
    }
    ResizeEdges edges;
    for (char c : dir) {
        switch (c) {
        case 'n':
            edges.n = true;
            break;
        case 's':
            edges.s = true;
            break;
        case 'e':
            edges.e = true;
            break;
        case 'w':
            edges.w = true;
            break;
        default:
            return std::nullopt;
        }
    }
    return edges;
}

Rect resize_move(ResizeStart const& start, double dx, double dy)
{
    // Keeps the factor positive for a zero or negative scale, which would cancel or reverse the
    // drag.
    double const k = std::max(start.scale, 0.1);
    std::int64_t const ddx = round_to_i32(dx * k);
    std::int64_t const ddy = round_to_i32(dy * k);
    std::int64_t const min_w = round_to_i32(panel_min_width * k);
    std::int64_t const min_h = round_to_i32(panel_min_height * k);
    std::int64_t const m = round_to_i32(panel_margin * k);

    Rect const& r = start.rect;
    Rect const& wa = start.work;
    std::int64_t const x = r.x, y = r.y, w = r.width, h = r.height;
    std::int64_t const right = r.right(), bottom = r.bottom();
    ResizeEdges const& e = start.edges;

    // West wins over east, and north over south, if both are set.
    std::int64_t const wanted_w = e.w ? w - ddx : e.e ? w + ddx : w;
    std::int64_t const wanted_h = e.n ? h - ddy : e.s ? h + ddy : h;
    // The limit runs from the fixed edge to the opposite margin of the work area.
    std::int64_t const max_w = std::max<std::int64_t>(1, e.w ? right - m - wa.x : wa.right() - m - x);
    std::int64_t const max_h = std::max<std::int64_t>(1, e.n ? bottom - m - wa.y : wa.bottom() - m - y);
    std::int64_t const new_w = std::min(max_w, std::max({ wanted_w, std::min(min_w, max_w), std::int64_t(1) }));
    std::int64_t const new_h = std::min(max_h, std::max({ wanted_h, std::min(min_h, max_h), std::int64_t(1) }));

    // Keeps the right edge still when the minimum stops the drag: x 100 and width 400 dragged west
    // by 150 want width 250, get 320, and x becomes 500 - 320 = 180.
    std::int64_t new_x = e.w ? right - new_w : x;
    std::int64_t new_y = e.n ? bottom - new_h : y;
    std::int64_t const low_x = wa.x + m;
    std::int64_t const low_y = wa.y + m;
    // A panel that began outside the margins is shifted inside here, even along an axis that is
    // not dragged.
    new_x = std::clamp(new_x, low_x, std::max(low_x, wa.right() - m - new_w));
    new_y = std::clamp(new_y, low_y, std::max(low_y, wa.bottom() - m - new_h));
    return { clamp_to_i32(new_x), clamp_to_i32(new_y), clamp_to_i32(new_w), clamp_to_i32(new_h) };
}

}
