// The argument readers every call's handler uses: which JSON values each one takes, and the
// messages of the readers that refuse.

#include "util/json_args.h"

#include <gtest/gtest.h>

#include <limits>

namespace nimbrel {
namespace {

// Runs the lenient readers over one table, then the strict ones over their own. A lenient reader
// gives an empty optional for a value it does not take, so absent and wrongly typed look the same;
// a strict one returns an error with a code and a message. In this struct `args` is what the
// readers get, and the five optionals are what the text, bool, signed, unsigned and floating-point
// readers must return for the key "v".
struct ReaderCase {
    char const* name;
    Json args;
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::optional<std::int64_t> integer;
    std::optional<std::uint64_t> natural;
    std::optional<double> number;
};

TEST(JsonArgs, EachReaderTakesOnlyItsOwnType)
{
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i64_max = std::numeric_limits<std::int64_t>::max();
    auto const none = std::nullopt;
    // Types are not converted into one another: false is not 0, and 0 is not a flag. An integer
    // literal such as 5 is stored as signed, and the unsigned reader must still take it. Above the
    // signed range `integer_member` clamps instead of refusing: 9223372036854775808 reads as
    // 9223372036854775807, while `unsigned_member` returns it exactly. The double for the largest
    // unsigned value is rounded, to 18446744073709551616.
    ReaderCase const cases[] {
        { "absent", { { "other", 1 } }, none, none, none, none, none },
        { "no_object", Json::array({ 1 }), none, none, none, none, none },
        { "null", { { "v", nullptr } }, none, none, none, none, none },
        { "text", { { "v", "x" } }, "x", none, none, none, none },
        { "empty_text", { { "v", "" } }, "", none, none, none, none },
        { "flag", { { "v", false } }, none, false, none, none, none },
        { "zero", { { "v", 0 } }, none, none, 0, 0u, 0.0 },
        { "positive", { { "v", 5 } }, none, none, 5, 5u, 5.0 },
        { "signed_positive", { { "v", std::int64_t { 7 } } }, none, none, 7, 7u, 7.0 },
        { "negative", { { "v", -1 } }, none, none, -1, none, -1.0 },
        { "fraction", { { "v", 1.5 } }, none, none, none, none, 1.5 },
        { "int64_max", { { "v", i64_max } }, none, none, i64_max, std::uint64_t(i64_max), double(i64_max) },
        { "past_int64", { { "v", std::uint64_t(i64_max) + 1 } }, none, none, i64_max, std::uint64_t(i64_max) + 1,
            double(std::uint64_t(i64_max) + 1) },
        { "uint64_max", { { "v", u64_max } }, none, none, i64_max, u64_max, double(u64_max) },
        { "array", { { "v", Json::array() } }, none, none, none, none, none },
    };
    for (auto const& c : cases) {
        // Names the table row in a failure, since the expectations below are the same for all
        // rows.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(string_member(c.args, "v"), c.text);
        EXPECT_EQ(bool_member(c.args, "v"), c.flag);
        EXPECT_EQ(integer_member(c.args, "v"), c.integer);
        EXPECT_EQ(unsigned_member(c.args, "v"), c.natural);
        EXPECT_EQ(number_member(c.args, "v"), c.number);
        // This reader tells present from absent: for { "v": null } it returns a pointer, although
        // the typed readers all return nothing.
        EXPECT_EQ(json_member(c.args, "v") != nullptr, c.args.is_object() && c.args.contains("v"));
    }
}

TEST(JsonArgs, RequiredAndCheckedReadersRefuseWithTheMessage)
{
    struct Case {
        char const* name;
        Json args;
        std::optional<std::string> text; // none: refused
    };
    // A number is refused rather than turned into text. In the last row the arguments are
    // themselves the string "url", which must not be mistaken for the member of that name.
    for (auto const& c :
        std::vector<Case> { { "present", { { "url", "u" } }, "u" }, { "absent", Json::object(), std::nullopt },
            { "number", { { "url", 1 } }, std::nullopt }, { "no_object", "url", std::nullopt } }) {
        SCOPED_TRACE(c.name);
        // Without a third argument the message is built from the key; with one, the given text
        // replaces it entirely.
        auto plain = required_string(c.args, "url");
        auto custom = required_string(c.args, "url", "缺少 url");
        // These assertions stop the test before a value is read from an error, or an error from a
        // value.
        ASSERT_EQ(plain.has_value(), c.text.has_value());
        ASSERT_EQ(custom.has_value(), c.text.has_value());
        if (c.text) {
            EXPECT_EQ(*plain, *c.text);
            EXPECT_EQ(*custom, *c.text);
        } else {
            EXPECT_EQ(plain.error().code, ErrorCode::einval);
            EXPECT_EQ(plain.error().message, "缺少参数: url");
            EXPECT_EQ(custom.error().code, ErrorCode::einval);
            EXPECT_EQ(custom.error().message, "缺少 url");
        }
    }

    struct Checked {
        char const* name;
        Json args;
        // Two levels because absence is allowed here: the outer one says whether the call
        // succeeds, the inner one whether a number was there.
        std::optional<std::optional<std::uint64_t>> value; // outer none: refused
    };
    // The "absent" row spells out an empty inner optional, since a plain nullopt would mean
    // refused. An explicit null is refused, unlike a missing key, and so is the text "3". The
    // large row, 1099511627776, shows that values beyond 32 bits pass.
    for (auto const& c : std::vector<Checked> { { "absent", Json::object(), std::optional<std::uint64_t> {} },
             { "zero", { { "n", 0 } }, std::optional<std::uint64_t> { 0 } },
             { "large", { { "n", 1ull << 40 } }, std::optional<std::uint64_t> { 1ull << 40 } },
             { "null", { { "n", nullptr } }, std::nullopt }, { "negative", { { "n", -1 } }, std::nullopt },
             { "fraction", { { "n", 2.5 } }, std::nullopt }, { "text", { { "n", "3" } }, std::nullopt } }) {
        SCOPED_TRACE(c.name);
        auto read = checked_unsigned(c.args, "n", "n 必须是非负整数");
        ASSERT_EQ(read.has_value(), c.value.has_value());
        if (c.value) {
            // Compares optionals, so for the "absent" row both sides must be empty.
            EXPECT_EQ(*read, *c.value);
        } else {
            EXPECT_EQ(read.error().code, ErrorCode::einval);
            // The caller's message comes back unchanged, whichever kind of wrong value caused the
            // refusal.
            EXPECT_EQ(read.error().message, "n 必须是非负整数");
        }
    }
}

}
}
