/*
 * Runs tables of inputs through the relative path normaliser, the directory name validator and the
 * reserved name check. The two parameterised suites pass each row to one shared helper, which
 * picks the success or the refusal branch by whether the row has an expected value. Refusal texts
 * are compared whole, so rewording a message in the rules means changing its rows here too. Many
 * rows exist to pin down which rule answers when an input breaks several.
 */
#include "util/path_rules.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// In each row exactly one of value and message is set. A refusal row needs its message, because
// the helper compares it with the error text.
struct RuleCase {
    char const* input;
    char const* value; // expected normalised text, or null
    char const* message; // expected refusal, or null
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failing row would be shown as the raw bytes of three pointers.
void PrintTo(RuleCase const& c, std::ostream* os)
{
    *os << '"' << c.input << '"';
}

void expect_rule(RuleResult const& result, RuleCase const& c)
{
    // The ASSERT macros return from this function only, which is why it returns void. They also
    // keep the next line from reading a value or an error that the result does not hold.
    if (c.value != nullptr) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.value);
    } else {
        ASSERT_FALSE(result.has_value()) << *result;
        EXPECT_EQ(result.error(), c.message);
    }
}

class RelPath : public testing::TestWithParam<RuleCase> { };

TEST_P(RelPath, Rule)
{
    expect_rule(normalize_rel_path(GetParam().input), GetParam());
}

// Empty and "." segments vanish, so "a//b/./c/" becomes "a/b/c", but "a/../b" is refused and not
// resolved to "b". "..." is no parent reference and falls to the trailing dot rule. "C:\x" counts
// as a drive, while ":a" and "file.txt:stream" count as streams. The literal with \x85 is split in
// two because a following b would be read as one more hex digit of the escape.
INSTANTIATE_TEST_SUITE_P(Table, RelPath,
    testing::Values(RuleCase { "a\\b\\c.txt", "a/b/c.txt", nullptr }, RuleCase { "a//b/./c/", "a/b/c", nullptr },
        RuleCase { "./x", "x", nullptr }, RuleCase { "音乐/歌.mp3", "音乐/歌.mp3", nullptr },
        RuleCase { "com10/console/lpt0", "com10/console/lpt0", nullptr },
        RuleCase { "/etc/passwd", nullptr, "不允许绝对路径" }, RuleCase { "\\x", nullptr, "不允许绝对路径" },
        RuleCase { "\\\\server\\share", nullptr, "不允许绝对路径" }, RuleCase { "C:\\x", nullptr, "不允许盘符路径" },
        RuleCase { "c:", nullptr, "不允许盘符路径" }, RuleCase { ":a", nullptr, "不允许备用数据流(ADS)" },
        RuleCase { "file.txt:stream", nullptr, "不允许备用数据流(ADS)" },
        RuleCase { "a/../b", nullptr, "不允许 .. 越界" }, RuleCase { "a/b/..", nullptr, "不允许 .. 越界" },
        RuleCase { "...", nullptr, "路径段不允许以点或空格结尾" },
        RuleCase { "a/name.", nullptr, "路径段不允许以点或空格结尾" },
        RuleCase { "a/name ", nullptr, "路径段不允许以点或空格结尾" },
        RuleCase { "dir/AUX.txt", nullptr, "不允许 Windows 保留名: AUX.txt" },
        RuleCase { "lpt1", nullptr, "不允许 Windows 保留名: lpt1" },
        RuleCase { "Com3.log", nullptr, "不允许 Windows 保留名: Com3.log" },
        RuleCase { "a\tb", nullptr, "路径含控制字符" },
        RuleCase { "a\xc2\x85"
                   "b",
            nullptr, "路径含控制字符" },
        RuleCase { "del\x7f", nullptr, "路径含控制字符" },
        // The C1 range ends at U+009F; U+00A0 (no-break space) is an ordinary character.
        RuleCase { "a\xc2\x80", nullptr, "路径含控制字符" }, RuleCase { "a\xc2\x9f", nullptr, "路径含控制字符" },
        RuleCase { "a\xc2\xa0z", "a\xc2\xa0z", nullptr },
        // Only a blank at the end of a segment is refused, not one inside it.
        RuleCase { "my file.txt", "my file.txt", nullptr }, RuleCase { "my docs/a b", "my docs/a b", nullptr },
        RuleCase { "", nullptr, "路径不能为空" }, RuleCase { ".", nullptr, "路径不能为空" },
        RuleCase { "./", nullptr, "路径不能为空" }, RuleCase { "./.", nullptr, "路径不能为空" }));

TEST(RelPath, EarlierRuleWinsOverLaterSegments)
{
    // The walk stops at the first bad segment: ".." before a reserved name.
    EXPECT_EQ(normalize_rel_path("../nul").error(), "不允许 .. 越界");
    // With the segments swapped the other message wins, so neither rule has a fixed priority over
    // the other.
    EXPECT_EQ(normalize_rel_path("nul/..").error(), "不允许 Windows 保留名: nul");
}

class DirName : public testing::TestWithParam<RuleCase> { };

TEST_P(DirName, Rule)
{
    expect_rule(validate_dir_name(GetParam().input), GetParam());
}

// Blanks are trimmed before the length is taken, so three spaces count as an empty name. The two
// long runs of a differ by one letter and sit on either side of the 48 limit. "NUL" passes both
// length and characters and is caught only by the reserved name rule.
INSTANTIATE_TEST_SUITE_P(Table, DirName,
    testing::Values(RuleCase { "  Music_01 ", "Music_01", nullptr },
        RuleCase { "\xe3\x80\x80photos\t", "photos", nullptr }, // ideographic space, tab
        RuleCase { "a-b_C9", "a-b_C9", nullptr },
        RuleCase { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr },
        RuleCase { "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr, "目录名长度须在 1-48 之间" },
        RuleCase { "", nullptr, "目录名长度须在 1-48 之间" }, RuleCase { "   ", nullptr, "目录名长度须在 1-48 之间" },
        RuleCase { "my music", nullptr, "目录名仅允许字母、数字、- 和 _" },
        RuleCase { "a.b", nullptr, "目录名仅允许字母、数字、- 和 _" },
        // Length is counted in bytes before characters: 16 CJK letters = 48 bytes, 17 = 51.
        RuleCase { "音音音音音音音音音音音音音音音音", nullptr, "目录名仅允许字母、数字、- 和 _" },
        RuleCase { "音音音音音音音音音音音音音音音音音", nullptr, "目录名长度须在 1-48 之间" },
        RuleCase { "NUL", nullptr, "目录名为系统保留名" }, RuleCase { "com1", nullptr, "目录名为系统保留名" }));

TEST(ReservedName, Table)
{
    struct Case {
        char const* name;
        bool reserved;
    };
    // Only the part before the first dot decides: "Lpt9.tar.gz" is reserved through "Lpt9", while
    // ".con" has nothing before its dot and passes. Case is ignored. The digit must be 1 to 9 in
    // ASCII, so "lpt0" and "lpt" with a superscript one are ordinary names.
    for (auto [name, reserved] :
        { Case { "CON", true }, Case { "con.txt", true }, Case { "Lpt9.tar.gz", true }, Case { "nul. ", true },
            Case { "aux", true }, Case { "PRN", true }, Case { "com1", true }, Case { "COM9.", true },
            Case { "com10", false }, Case { "console", false }, Case { "lpt0", false }, Case { "com0", false },
            Case { "", false }, Case { ".con", false }, Case { "co", false }, Case { "lpt\xc2\xb9", false } }) {
        EXPECT_EQ(is_reserved_name(name), reserved) << name;
    }
}

}
}
