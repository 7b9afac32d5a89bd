/*
 * Checks how an overlay's name, page address, starting settings and later changes are read from
 * loosely typed JSON arguments. A bad name or path is refused with EINVAL and an exact message,
 * while a setting of the wrong type falls back to a lower layer. Those layers are built-in
 * defaults, then a remembered preference row, then the options given.
 */
#include "overlay/overlay_rules.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(OverlayRules, Names)
{
    struct Case {
        Json args;
        std::optional<std::string> message;
    };
    // Both ends of the length range are pinned: 1-32 pass, 0 and 33 do not. A number in place of
    // text counts as a missing name. The Chinese name is short enough, so its characters alone are
    // what gets it refused.
    Case const cases[] = {
        { { { "name", "lyrics" } }, std::nullopt },
        { { { "name", "a-b_c-09" } }, std::nullopt },
        { { { "name", std::string(32, 'x') } }, std::nullopt },
        { Json::object(), "缺少 name" },
        { { { "name", 7 } }, "缺少 name" },
        { { { "name", "" } }, "name 长度须在 1-32 之间" },
        { { { "name", std::string(33, 'x') } }, "name 长度须在 1-32 之间" },
        { { { "name", "Lyrics" } }, "name 仅允许小写字母、数字、- 和 _" },
        { { { "name", "a b" } }, "name 仅允许小写字母、数字、- 和 _" },
        { { { "name", "歌词" } }, "name 仅允许小写字母、数字、- 和 _" },
    };
    for (auto const& c : cases) {
        auto const name = overlay_name(c.args);
        if (c.message) {
            ASSERT_FALSE(name.has_value()) << c.args.dump();
            EXPECT_EQ(name.error().code, ErrorCode::einval);
            EXPECT_EQ(name.error().message, *c.message) << c.args.dump();
        } else {
            EXPECT_TRUE(name.has_value()) << c.args.dump();
        }
    }
}

TEST(OverlayRules, PathScope)
{
    // The directory here is /lyrics/. The query shows what resolution keeps: a lone hash keeps
    // ?x=1, a lone query replaces it, and a new page name drops it.
    std::string const start = "https://app.example/lyrics/index.html?x=1";
    struct Case {
        std::string path;
        std::string expected; // the resolved address, or the message
        bool ok;
    };
    // Scope is judged on the resolved address: sub/../part.html stays inside, while
    // %2e%2e/other.html is an encoded step up and lands on /other.html. /lyricsx/o.html begins
    // with the letters of /lyrics, so a comparison without the closing slash would let it in.
    // Backslashes count as slashes in an https URL, so both double-slash spellings name a new
    // host. http:o.html is absolute because its scheme differs from the start address's.
    Case const cases[] = {
        { "overlay.html", "https://app.example/lyrics/overlay.html", true },
        { "  overlay.html#big  ", "https://app.example/lyrics/overlay.html#big", true },
        { "#lyrics", "https://app.example/lyrics/index.html?x=1#lyrics", true },
        { "?mode=overlay", "https://app.example/lyrics/index.html?mode=overlay", true },
        { "sub/../part.html", "https://app.example/lyrics/part.html", true },
        { "/lyrics/deep/o.html", "https://app.example/lyrics/deep/o.html", true },
        { "../other/o.html", "path 超出应用 start_url 的目录范围", false },
        { "%2e%2e/other.html", "path 超出应用 start_url 的目录范围", false },
        { "/lyricsx/o.html", "path 超出应用 start_url 的目录范围", false },
        { "/", "path 超出应用 start_url 的目录范围", false },
        { "https://app.example/lyrics/o.html", "path 只允许相对地址（页面路径或 hash）", false },
        { "data:text/html,<b>x</b>", "path 只允许相对地址（页面路径或 hash）", false },
        { "JavaScript:alert(1)", "path 只允许相对地址（页面路径或 hash）", false },
        { "//evil.example/lyrics/o.html", "path 不得跳出注册 origin", false },
        { "\\\\evil.example/lyrics/o.html", "path 不得跳出注册 origin", false },
        { "//app.example:8443/lyrics/o.html", "path 不得跳出注册 origin", false },
        { "http:o.html", "path 不得跳出注册 origin", false },
        { "   ", "path 不能为空", false },
        { "//[::1", "path 无法解析: 无法按 URL 标准解析", false },
    };
    for (auto const& c : cases) {
        auto const resolved = resolve_overlay_path(start, c.path);
        if (c.ok) {
            ASSERT_TRUE(resolved.has_value()) << c.path << ": " << resolved.error().message;
            EXPECT_EQ(*resolved, c.expected) << c.path;
        } else {
            ASSERT_FALSE(resolved.has_value()) << c.path << " -> " << *resolved;
            EXPECT_EQ(resolved.error().code, ErrorCode::einval);
            EXPECT_EQ(resolved.error().message, c.expected) << c.path;
        }
    }
    // A start address without a directory scopes to the whole origin.
    EXPECT_EQ(resolve_overlay_path("https://app.example", "o.html").value(), "https://app.example/o.html");
    EXPECT_EQ(resolve_overlay_path("not a url", "o.html").error().message, "start_url 非法: 无法按 URL 标准解析");
}

TEST(OverlayRules, SettingsFromPreferencesAndOptions)
{
    OverlaySettings const defaults = overlay_settings(std::nullopt, Json::object());
    EXPECT_EQ(defaults, (OverlaySettings {}));
    EXPECT_EQ(defaults.width, 480);
    EXPECT_EQ(defaults.height, 160);
    EXPECT_TRUE(
        defaults.topmost && defaults.transparent && defaults.frameless && defaults.skip_taskbar && defaults.focusable);
    EXPECT_FALSE(defaults.click_through || defaults.resizable || defaults.x || defaults.y);

    OverlayPrefs const row { "aaaaaaaaaaaaaaaa", "lyrics", 300, -20, 600, 200, false, true, false };
    OverlaySettings const remembered = overlay_settings(row, Json::object());
    EXPECT_EQ(remembered.x, 300);
    EXPECT_EQ(remembered.y, -20);
    EXPECT_EQ(remembered.width, 600);
    EXPECT_FALSE(remembered.topmost);
    EXPECT_TRUE(remembered.click_through);
    EXPECT_TRUE(remembered.transparent && remembered.frameless);

    // Each option is judged on its own. Numbers out of range are clamped (10 becomes 80, 99999
    // becomes 4000), but values of the wrong type are ignored, so x and y keep the row's 300 and
    // -20 instead of becoming zero or unset.
    OverlaySettings const given = overlay_settings(row,
        { { "width", 10 }, { "height", 99999 }, { "x", 5.5 }, { "y", "7" }, { "topmost", true }, { "resizable", 1 },
            { "transparent", false }, { "focusable", false } });
    EXPECT_EQ(given.width, 80);
    EXPECT_EQ(given.height, 4000);
    EXPECT_EQ(given.x, 300) << "a fractional x is not an integer";
    EXPECT_EQ(given.y, -20) << "a text y is not an integer";
    EXPECT_TRUE(given.topmost);
    EXPECT_FALSE(given.resizable) << "1 is not a boolean";
    EXPECT_FALSE(given.transparent);
    EXPECT_FALSE(given.focusable);
}

TEST(OverlayRules, ChangesCountPositionAndSizeOnlyAsPairs)
{
    // x without y and width without height are both dropped, so a change cannot move or size the
    // overlay along one axis only.
    OverlayChange const lone = overlay_change({ { "x", 10 }, { "width", 300 } });
    EXPECT_FALSE(lone.x || lone.y || lone.width || lone.height);
    // The minimum differs by axis: 10 by 10 becomes 80 by 40. A negative y is kept, as positions
    // may lie above the origin.
    OverlayChange const both = overlay_change(
        { { "x", 10 }, { "y", -5 }, { "width", 10 }, { "height", 10 }, { "anchor", "east" }, { "focus", true } });
    EXPECT_EQ(both.x, 10);
    EXPECT_EQ(both.y, -5);
    EXPECT_EQ(both.width, 80);
    EXPECT_EQ(both.height, 40);
    EXPECT_TRUE(both.anchor_east);
    EXPECT_TRUE(both.focus);
    // A text value for a flag is dropped without failing the call, so click_through beside it
    // still takes effect.
    OverlayChange const flags
        = overlay_change({ { "click_through", true }, { "visible", "no" }, { "anchor", "west" } });
    EXPECT_EQ(flags.click_through, true);
    EXPECT_FALSE(flags.visible);
    EXPECT_FALSE(flags.anchor_east);
}

}
}
