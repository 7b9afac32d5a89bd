/*
 * Checks decide_range as a pure function of a header and a file size, with a table that covers
 * valid, unsatisfiable and ignored headers and the 64 MiB limit on whole-file answers.
 */
#include "media/range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// The expected value lists status, first, last and the use-Range hint. Rows that do not expect 206
// carry zeros for first and last as filler.
struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    RangeDecision expected;
};

// Labels a failure with its row, for example "bytes=5-2" on 1000, since every row is checked from
// the same lines.
std::string describe(Case const& c)
{
    return (c.header ? "\"" + *c.header + "\"" : std::string("(none)")) + " on " + std::to_string(c.size);
}

TEST(RangeRule, Table)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    // Malformed headers are ignored, giving 200, while well-formed ones that select nothing give
    // 416. So "bytes=-0" is a 416, but a start of twenty nines, too large for 64 bits, counts as
    // malformed. An end past the file is clipped: 0-5000 of 1000 bytes becomes 0-999.
    std::vector<Case> cases {
        // A 1,000-byte file.
        { "bytes=0-99", 1000, { 206, 0, 99, false } },
        { "bytes=900-", 1000, { 206, 900, 999, false } },
        { "bytes=-100", 1000, { 206, 900, 999, false } },
        { "bytes=1000-", 1000, { 416, 0, 0, false } },
        { "bytes=5-2", 1000, { 416, 0, 0, false } },
        { "bytes=0-1,5-6", 1000, { 200, 0, 0, false } },
        { "items=0-1", 1000, { 200, 0, 0, false } },
        { std::nullopt, 1000, { 200, 0, 0, false } },
        // The grammar's looser corners.
        { " BYTES = 10 - 20 ", 1000, { 206, 10, 20, false } },
        { "bytes=0-5000", 1000, { 206, 0, 999, false } },
        { "bytes=999-999", 1000, { 206, 999, 999, false } },
        { "bytes=-5000", 1000, { 206, 0, 999, false } },
        { "bytes=-0", 1000, { 416, 0, 0, false } },
        { "bytes=-1", 0, { 416, 0, 0, false } },
        { "bytes=0-", 0, { 416, 0, 0, false } },
        { "bytes=", 1000, { 200, 0, 0, false } },
        { "bytes=5", 1000, { 200, 0, 0, false } },
        { "bytes=-", 1000, { 200, 0, 0, false } },
        { "bytes=a-5", 1000, { 200, 0, 0, false } },
        { "bytes=5-b", 1000, { 200, 0, 0, false } },
        { "bytes=+5-9", 1000, { 200, 0, 0, false } },
        { "bytes=1 0-20", 1000, { 200, 0, 0, false } },
        { "bytes 0-1", 1000, { 200, 0, 0, false } },
        { "bytes=99999999999999999999-", 1000, { 200, 0, 0, false } },
        // Whole-file answers stop at 64 MiB.
        { std::nullopt, 64 * mib, { 200, 0, 0, false } },
        { std::nullopt, 64 * mib + 1, { 416, 0, 0, true } },
        { "items=0-1", 100 * mib, { 416, 0, 0, true } },
        { std::nullopt, 10 * mib, { 200, 0, 0, false } },
        { "bytes=0-", 100 * mib, { 206, 0, 100 * mib - 1, false } },
    };
    for (auto const& c : cases) {
        auto got = decide_range(c.header, c.size);
        EXPECT_EQ(got.status, c.expected.status) << describe(c);
        EXPECT_EQ(got.use_range_hint, c.expected.use_range_hint) << describe(c);
        // The positions have a meaning only for a partial answer, so they are not compared for 200
        // or 416.
        if (c.expected.status == 206) {
            EXPECT_EQ(got.first, c.expected.first) << describe(c);
            EXPECT_EQ(got.last, c.expected.last) << describe(c);
        }
    }
}

}
}
