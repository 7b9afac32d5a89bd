/*
 * Checks the arithmetic of dragging the panel's edges and the two time windows that decide whether
 * a lost focus hides it and whether a click opens it again. A direction text becomes a set of
 * edges, which is stored with the start rectangle, scale and work area; each move is computed from
 * that start. Times are passed in as plain numbers, so no test has to wait.
 */
#include "panel/resize.h"
#include "panel/visibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbrel {
namespace {

TEST(PanelResize, DirTexts)
{
    EXPECT_EQ(parse_resize_dir("n"), (ResizeEdges { true, false, false, false }));
    // Letters form a set, so order and repeats do not matter, but one unknown character, a capital
    // or a space rejects the whole text.
    EXPECT_EQ(parse_resize_dir("nnw"), (ResizeEdges { true, false, false, true }));
    EXPECT_EQ(parse_resize_dir("sewn"), (ResizeEdges { true, true, true, true }));
    EXPECT_EQ(parse_resize_dir(""), std::nullopt);
    EXPECT_EQ(parse_resize_dir("x"), std::nullopt);
    EXPECT_EQ(parse_resize_dir("nx"), std::nullopt);
    EXPECT_EQ(parse_resize_dir("N"), std::nullopt);
    EXPECT_EQ(parse_resize_dir("n "), std::nullopt);
}

struct MoveCase {
    char const* name;
    char const* dir;
    Rect start;
    double scale;
    double dx;
    double dy;
    Rect expected;
};

TEST(PanelResize, MovesAreComputedFromTheStartRectangle)
{
    Rect const work { 0, 0, 1920, 1040 };
    Rect const panel { 1000, 400, 400, 580 };
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // The edge opposite the dragged one stays fixed: dragging west far right keeps 1400 and the
    // minimum width 320, so x is 1080. South-east wants 640 high but stops at 1032 - 400 = 632. At
    // scale 2 an offset of 10.25 is 20.5 and rounds to 21. In the last row the bottom is first
    // pulled in to 1040 - 12 = 1028, and the minimum height 540 then puts y at 488.
    MoveCase const cases[] = {
        { "north grows upwards", "n", panel, 1, 0, -100, { 1000, 300, 400, 680 } },
        { "north shrinks to the minimum", "n", panel, 1, 0, 1000, { 1000, 620, 400, 360 } },
        { "north stops at the top margin", "n", panel, 1, 0, -5000, { 1000, 8, 400, 972 } },
        { "west dragged far right keeps the minimum width", "w", panel, 1, 1000, 0, { 1080, 400, 320, 580 } },
        { "west grows to the left margin", "w", { 20, 400, 400, 580 }, 1, -1000, 0, { 8, 400, 412, 580 } },
        { "west space smaller than the minimum wins", "w", { 8, 400, 300, 580 }, 1, 100, 0, { 8, 400, 300, 580 } },
        { "south-east", "se", panel, 1, 50, 60, { 1000, 400, 450, 632 } },
        { "west wins over east", "ew", panel, 1, 10, 0, { 1010, 400, 390, 580 } },
        { "north wins over south", "ns", panel, 1, 0, 10, { 1000, 410, 400, 570 } },
        { "offsets are scaled and rounded half away from zero", "e", { 1000, 200, 800, 800 }, 2, 10.25, 0,
            { 1000, 200, 821, 800 } },
        { "negative half rounds away from zero", "e", panel, 1, -0.5, 0, { 1000, 400, 399, 580 } },
        { "scale below 0.1 counts as 0.1", "e", panel, 0, 10, 0, { 1000, 400, 401, 580 } },
        { "NaN offset is no offset", "e", panel, 1, nan, nan, panel },
        { "huge offset is clamped", "e", panel, 1, 1e20, 0, { 1000, 400, 912, 580 } },
        { "a panel past the work area is pulled back in", "n", { 1700, 400, 400, 580 }, 1, 0, 0,
            { 1700, 400, 212, 580 } },
        { "scale 1.5 minimum and margin", "nw", { 600, 600, 600, 870 }, 1.5, 400, 400, { 720, 488, 480, 540 } },
    };
    for (auto const& c : cases) {
        ResizeStart const start { *parse_resize_dir(c.dir), c.start, c.scale, work };
        EXPECT_EQ(resize_move(start, c.dx, c.dy), c.expected) << c.name;
    }
}

TEST(PanelTiming, FocusGraceAndReopenGuard)
{
    PanelTiming timing;
    EXPECT_TRUE(timing.focus_loss_hides(0)) << "never shown: a focus loss hides";
    timing.shown(1000);
    // The grace period is 180 long and its end is exclusive: 1179 is still inside, 1180 is not.
    EXPECT_FALSE(timing.focus_loss_hides(1000));
    EXPECT_FALSE(timing.focus_loss_hides(1179));
    EXPECT_TRUE(timing.focus_loss_hides(1180));

    EXPECT_TRUE(timing.left_click_toggles(1500)) << "no focus-loss hide yet";
    timing.hidden_by_focus_loss(2000);
    // Asking changes the state: the swallowed click uses up the guard, so the same question at the
    // same time is answered differently next. The guard lasts 250 from the hide, which is why 3250
    // toggles at once.
    EXPECT_FALSE(timing.left_click_toggles(2249)) << "the click that took the focus away";
    EXPECT_FALSE(timing.hidden_at().has_value());
    EXPECT_TRUE(timing.left_click_toggles(2249)) << "a second click opens again";
    timing.hidden_by_focus_loss(3000);
    EXPECT_TRUE(timing.left_click_toggles(3250));
}

}
}
