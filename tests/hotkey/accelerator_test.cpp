#include "hotkey/accelerator.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct AcceptCase {
    char const* input;
    char const* canonical;
};

TEST(Accelerator, AcceptedInputsGiveTheirCanonicalText)
{
    AcceptCase const cases[] = {
        { "ctrl+shift+f5", "Ctrl+Shift+F5" },
        { "Shift+Ctrl+F5", "Ctrl+Shift+F5" },
        { "  shift +  ctrl\t+ f5 ", "Ctrl+Shift+F5" },
        { "Ctrl+Alt+L", "Ctrl+Alt+L" },
        { "control+alt+l", "Ctrl+Alt+L" },
        { "Ctrl+Ctrl+A", "Ctrl+A" },
        { "Shift+A", "Shift+A" },
        { "Alt+Shift+Space", "Alt+Shift+Space" },
        { "Ctrl+Alt+Shift+Del", "Ctrl+Alt+Shift+Delete" },
        { "Alt+1", "Alt+1" },
        { "Ctrl+F1", "Ctrl+F1" },
        { "Ctrl+F24", "Ctrl+F24" },
        { "Ctrl+,", "Ctrl+Comma" },
        { "Ctrl+-", "Ctrl+Minus" },
        { "Ctrl+.", "Ctrl+Period" },
        { "Ctrl+/", "Ctrl+Slash" },
        { "Ctrl+;", "Ctrl+Semicolon" },
        { "Ctrl+=", "Ctrl+Equal" },
        { "Alt+PgUp", "Alt+PageUp" },
        { "Alt+pgdn", "Alt+PageDown" },
        { "Alt+ins", "Alt+Insert" },
        { "Alt+Home", "Alt+Home" },
        { "Alt+End", "Alt+End" },
        { "Alt+Left", "Alt+Left" },
        { "Alt+Right", "Alt+Right" },
        { "Alt+Up", "Alt+Up" },
        { "Alt+Down", "Alt+Down" },
        { "Ctrl+Tab", "Ctrl+Tab" },
        { "Alt+Escape", "Alt+Escape" },
        { "Ctrl+Alt+Space", "Ctrl+Alt+Space" },
        // Reserved combinations match their modifier set exactly.
        { "Ctrl+Alt+Esc", "Ctrl+Alt+Escape" },
        { "Ctrl+Alt+Shift+Esc", "Ctrl+Alt+Shift+Escape" },
        { "Alt+Shift+Tab", "Alt+Shift+Tab" },
        { "Ctrl+Alt+Tab", "Ctrl+Alt+Tab" },
        { "Ctrl+Alt+F4", "Ctrl+Alt+F4" },
        { "Ctrl+Shift+Space", "Ctrl+Shift+Space" },
        { "Shift+F5", "Shift+F5" },
        { "Shift+Esc", "Shift+Escape" },
        { "Ctrl+f", "Ctrl+F" },
    };
    for (auto const& c : cases) {
        auto const parsed = parse_accelerator(c.input);
        ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
        EXPECT_EQ(canonical_text(*parsed), c.canonical) << c.input;
    }
}

struct RejectCase {
    char const* input;
    char const* message;
};

TEST(Accelerator, RejectedInputsGiveTheirMessage)
{
    RejectCase const cases[] = {
        { "", "accelerator 不能为空" },
        { "   ", "accelerator 不能为空" },
        { "Ctrl++", "accelerator 含空段" },
        { "+A", "accelerator 含空段" },
        { "Ctrl+ +A", "accelerator 含空段" },
        { "Win+A", "不支持 Win 键（系统保留，RegisterHotKey 不收）" },
        { "Ctrl+super+A", "不支持 Win 键（系统保留，RegisterHotKey 不收）" },
        { "Ctrl+A+B", "一个组合只能有一个非修饰键" },
        { "Ctrl+Alt", "缺少按键（Ctrl+Alt 不能单独作为快捷键）" },
        { "Ctrl+F25", "不支持的按键: F25" },
        { "Ctrl+F0", "不支持的按键: F0" },
        { "Ctrl+f01x", "不支持的按键: f01x" },
        { "Ctrl+ Enter ", "不支持的按键: Enter" },
        { "A", "必须至少带一个修饰键（裸键会吞掉全局输入）" },
        { "F5", "必须至少带一个修饰键（裸键会吞掉全局输入）" },
        { "Alt+Tab", "系统保留组合，不能注册: Alt+Tab" },
        { "Alt+Space", "系统保留组合，不能注册: Alt+Space" },
        { "Alt+F4", "系统保留组合，不能注册: Alt+F4" },
        { "Ctrl+Esc", "系统保留组合，不能注册: Ctrl+Escape" },
        { "Ctrl+Shift+Esc", "系统保留组合，不能注册: Ctrl+Shift+Escape" },
        { "Ctrl+Space", "系统保留组合，不能注册: Ctrl+Space" },
        { "Shift+Space", "系统保留组合，不能注册: Shift+Space" },
        { "Ctrl+Alt+Del", "系统保留组合，不能注册: Ctrl+Alt+Delete" },
        { "alt+f4", "系统保留组合，不能注册: Alt+F4" },
        { "Meta+A", "不支持 Win 键（系统保留，RegisterHotKey 不收）" },
        // Segments are judged in order: a Win segment after the key is still a Win segment, a
        // second key before it is a second key.
        { "Ctrl+A+Win", "不支持 Win 键（系统保留，RegisterHotKey 不收）" },
        { "Ctrl+A+B+Win", "一个组合只能有一个非修饰键" },
        // The key is checked before the modifiers, and reported in the caller's case.
        { "ENTER", "不支持的按键: ENTER" },
        { "Ctrl+é", "不支持的按键: é" },
    };
    for (auto const& c : cases) {
        auto const parsed = parse_accelerator(c.input);
        ASSERT_FALSE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed.error(), c.message) << c.input;
    }
}

TEST(Accelerator, TheReservedEscapeKeyParsesToItsCanonicalText)
{
    auto const parsed = parse_accelerator(reserved_escape_accelerator);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, (Accelerator { 'L', true, true, false }));
    EXPECT_EQ(canonical_text(*parsed), reserved_escape_accelerator);
}

TEST(Accelerator, EveryNamedKeyRoundTripsThroughItsCanonicalName)
{
    for (unsigned key = 0; key <= 0xFF; ++key) {
        auto const name = key_name(static_cast<std::uint16_t>(key));
        if (name.empty()) {
            continue;
        }
        auto const parsed = parse_accelerator("Ctrl+Alt+Shift+" + std::string(name));
        ASSERT_TRUE(parsed.has_value()) << name;
        EXPECT_EQ(parsed->key, key) << name;
    }
}

}
}
