#pragma once

#include "util/geometry.h"

#include <array>
#include <optional>
#include <string_view>

namespace nimbrel {

// The taskbar side next to which the panel opens, in the order the side numbers use.
enum class TaskbarSide { bottom = 0, top = 1, left = 2, right = 3 };

std::string_view side_name(TaskbarSide);
// The resize grips the page offers on each side: the edges facing away from the taskbar.
std::array<std::string_view, 5> const& side_grips(TaskbarSide);

// Physical-pixel minimum and margin of the panel, in logical pixels.
inline constexpr double panel_min_width = 320;
inline constexpr double panel_min_height = 360;
inline constexpr double panel_margin = 8;

// Which edge the taskbar sits on: the largest gap between monitor and work area; with an
// auto-hidden taskbar (no gap above one pixel) the monitor edge nearest to the icon.
TaskbarSide taskbar_side(Rect const& monitor, Rect const& work, std::optional<Rect> const& icon);

struct PlacementInput {
    Rect monitor;
    Rect work;
    // The tray icon as last reported by a click; none before the first click.
    std::optional<Rect> icon;
    double scale { 1 };
    // Configured panel size in logical pixels.
    double width { 400 };
    double height { 580 };
};

struct Placement {
    TaskbarSide side { TaskbarSide::bottom };
    Rect rect;

    bool operator==(Placement const&) const = default;
};

// Where the panel goes on show: next to the icon, away from the taskbar, inside the work area.
Placement place_panel(PlacementInput const&);

// Where the tray context menu pops up and which of its corners sits on the anchor point.
struct MenuAnchor {
    std::int32_t x { 0 };
    std::int32_t y { 0 };
    bool align_right { false };
    bool align_bottom { false };

    bool operator==(MenuAnchor const&) const = default;
};

MenuAnchor menu_anchor(Rect const& monitor, Rect const& work, Rect const& icon, double scale);

}
