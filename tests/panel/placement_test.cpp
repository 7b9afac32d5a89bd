/*
 * Checks the geometry that puts the panel and the tray menu next to the taskbar icon. The side of
 * the taskbar is derived from the gaps between monitor and work area, or from the icon's nearest
 * edge when no gap is wide enough. The panel is then centred on the icon, kept off the edges by a
 * scaled margin and cut to the space left. All of it is pure calculation, so each table row stands
 * alone.
 */
#include "panel/placement.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Inputs are the monitor, the work area, the icon if known, the scale, and the panel's width and
// height before scaling. Rectangles are x, y, width, height, and the expected one is already
// scaled.
struct PlacementCase {
    char const* name;
    PlacementInput input;
    Placement expected;
};

TEST(PanelPlacement, TableOfSidesScalesAndClamps)
{
    // In the first row the icon's centre is 1012, so x is 1012 - 200 = 812; the bottom edge sits 8
    // above the work area at 1032, so y is 1032 - 580 = 452. With a 2-pixel strip the icon's top
    // at 600 is the nearer limit, giving 592 - 580 = 12. At scale 2 the margin is 16, and a wanted
    // height of 2400 is cut to 2064 - 16 = 2048. In the tiny area two margins of 8 leave less than
    // nothing, so width and height are raised to 1.
    PlacementCase const cases[] = {
        { "bottom taskbar, panel above the icon",
            { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, Rect { 1000, 1048, 24, 24 }, 1, 400, 580 },
            { TaskbarSide::bottom, { 812, 452, 400, 580 } } },
        { "top taskbar, panel below the icon",
            { { 0, 0, 1920, 1080 }, { 0, 40, 1920, 1040 }, Rect { 1000, 8, 24, 24 }, 1, 400, 580 },
            { TaskbarSide::top, { 812, 48, 400, 580 } } },
        { "left taskbar, panel right of the icon, clamped to the margin",
            { { 0, 0, 1920, 1080 }, { 48, 0, 1872, 1080 }, Rect { 12, 500, 24, 24 }, 1, 400, 580 },
            { TaskbarSide::left, { 56, 222, 400, 580 } } },
        { "right taskbar, panel left of the icon",
            { { 0, 0, 1920, 1080 }, { 0, 0, 1872, 1080 }, Rect { 1884, 500, 24, 24 }, 1, 400, 580 },
            { TaskbarSide::right, { 1464, 222, 400, 580 } } },
        { "auto-hidden taskbar follows the edge nearest the icon",
            { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1080 }, Rect { 1900, 600, 16, 16 }, 1, 400, 580 },
            { TaskbarSide::right, { 1492, 318, 400, 580 } } },
        { "auto-hidden taskbar near the top edge",
            { { 0, 0, 1920, 1080 }, { 0, 1, 1920, 1079 }, Rect { 700, 2, 16, 16 }, 1, 400, 580 },
            { TaskbarSide::top, { 508, 26, 400, 580 } } },
        { "a 1-pixel strip is an auto-hidden taskbar: the nearest edge wins",
            { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1079 }, Rect { 1900, 600, 16, 16 }, 1, 400, 580 },
            { TaskbarSide::right, { 1492, 318, 400, 580 } } },
        { "a 2-pixel strip is a taskbar",
            { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1078 }, Rect { 1900, 600, 16, 16 }, 1, 400, 580 },
            { TaskbarSide::bottom, { 1512, 12, 400, 580 } } },
        { "auto-hidden taskbar and no icon yet: bottom with the substitute icon",
            { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1080 }, std::nullopt, 1, 400, 580 },
            { TaskbarSide::bottom, { 1512, 492, 400, 580 } } },
        { "no icon yet on a bottom taskbar", { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, std::nullopt, 1, 400, 580 },
            { TaskbarSide::bottom, { 1512, 452, 400, 580 } } },
        { "scale 1.25", { { 0, 0, 2400, 1350 }, { 0, 0, 2400, 1300 }, Rect { 1500, 1310, 30, 30 }, 1.25, 400, 580 },
            { TaskbarSide::bottom, { 1265, 565, 500, 725 } } },
        { "scale 1.5", { { 0, 0, 2880, 1620 }, { 0, 0, 2880, 1560 }, Rect { 2000, 1572, 36, 36 }, 1.5, 400, 580 },
            { TaskbarSide::bottom, { 1718, 678, 600, 870 } } },
        { "scale 2, a tall panel is cut to the space above the icon",
            { { 0, 0, 3840, 2160 }, { 0, 0, 3840, 2080 }, Rect { 3000, 2090, 48, 48 }, 2, 400, 1200 },
            { TaskbarSide::bottom, { 2624, 16, 800, 2048 } } },
        { "space below the minimum height wins over the minimum",
            { { 0, 0, 800, 400 }, { 0, 0, 800, 360 }, Rect { 400, 370, 20, 20 }, 1, 400, 580 },
            { TaskbarSide::bottom, { 210, 8, 400, 344 } } },
        { "icon at the left screen edge clamps the panel to the margin",
            { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, Rect { 0, 1048, 24, 24 }, 1, 400, 580 },
            { TaskbarSide::bottom, { 8, 452, 400, 580 } } },
        { "icon at the right screen edge",
            { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, Rect { 1896, 1048, 24, 24 }, 1, 400, 580 },
            { TaskbarSide::bottom, { 1512, 452, 400, 580 } } },
        { "second monitor to the right",
            { { 1920, 0, 1920, 1080 }, { 1920, 0, 1920, 1040 }, Rect { 2900, 1048, 24, 24 }, 1, 400, 580 },
            { TaskbarSide::bottom, { 2712, 452, 400, 580 } } },
        { "equal bottom and top gaps choose bottom",
            { { 0, 0, 1920, 1080 }, { 0, 40, 1920, 1000 }, Rect { 1000, 1048, 24, 24 }, 1, 400, 580 },
            { TaskbarSide::bottom, { 812, 452, 400, 580 } } },
        { "tiny work area keeps the panel at least one pixel",
            { { 0, 0, 10, 10 }, { 0, 0, 10, 10 }, std::nullopt, 1, 400, 580 },
            { TaskbarSide::bottom, { 8, 8, 1, 1 } } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(place_panel(c.input), c.expected) << c.name;
    }
}

TEST(PanelPlacement, SideNamesAndGrips)
{
    EXPECT_EQ(side_name(TaskbarSide::bottom), "bottom");
    EXPECT_EQ(side_name(TaskbarSide::right), "right");
    // The order within each list is part of the contract, as entries are read by index. For a
    // bottom taskbar the first grip is the edge facing away from it.
    EXPECT_EQ(side_grips(TaskbarSide::bottom)[0], "n");
    EXPECT_EQ(side_grips(TaskbarSide::left)[4], "se");
    EXPECT_EQ(side_grips(TaskbarSide::right)[3], "nw");
    EXPECT_EQ(side_grips(TaskbarSide::top)[2], "e");
}

// The expected anchor is a point followed by two flags: the first is set where the menu lies to
// the left of the point, the second where it lies above.
struct AnchorCase {
    char const* name;
    Rect monitor;
    Rect work;
    Rect icon;
    double scale;
    MenuAnchor expected;
};

TEST(PanelPlacement, MenuAnchorPerSide)
{
    // One axis follows the icon's centre and the other the work area's edge plus the scaled
    // margin. In the first row x is 1800 + 12 = 1812 and y is 1040 - 8 = 1032; at scale 1.5 the
    // margin is 12, so y is 40 + 12 = 52. The flag along the taskbar depends on which half of the
    // monitor holds the icon's centre: 1012 is past the middle at 960, so the third row counts as
    // right.
    AnchorCase const cases[] = {
        { "bottom, right half", { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, { 1800, 1044, 24, 32 }, 1,
            { 1812, 1032, true, true } },
        { "bottom, left half", { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1040 }, { 100, 1044, 24, 32 }, 1,
            { 112, 1032, false, true } },
        { "top, right half, scale 1.5", { 0, 0, 1920, 1080 }, { 0, 40, 1920, 1040 }, { 1000, 8, 24, 24 }, 1.5,
            { 1012, 52, true, false } },
        { "left, lower half", { 0, 0, 1920, 1080 }, { 48, 0, 1872, 1080 }, { 12, 900, 24, 24 }, 1,
            { 56, 912, false, true } },
        { "right, upper half", { 0, 0, 1920, 1080 }, { 0, 0, 1872, 1080 }, { 1884, 100, 24, 24 }, 1,
            { 1864, 112, true, false } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(menu_anchor(c.monitor, c.work, c.icon, c.scale), c.expected) << c.name;
    }
}

}
}
