#include "media/range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    RangeDecision expected;
};

std::string describe(Case const& c)
{
    return (c.header ? "\"" + *c.header + "\"" : std::string("(none)")) + " on " + std::to_string(c.size);
}

TEST(RangeRule, Table)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    std::vector<Case> cases {
        // A 1,000-byte file.
        { "bytes=0-99", 1000, { 206, 0, 99 } },
        { "bytes=900-", 1000, { 206, 900, 999 } },
        { "bytes=-100", 1000, { 206, 900, 999 } },
        { "bytes=1000-", 1000, { 416, 0, 0 } },
        { "bytes=5-2", 1000, { 416, 0, 0 } },
        { "bytes=0-1,5-6", 1000, { 200, 0, 0 } },
        { "items=0-1", 1000, { 200, 0, 0 } },
        { std::nullopt, 1000, { 200, 0, 0 } },
        // The grammar's looser corners.
        { " BYTES = 10 - 20 ", 1000, { 206, 10, 20 } },
        { "bytes=0-5000", 1000, { 206, 0, 999 } },
        { "bytes=999-999", 1000, { 206, 999, 999 } },
        { "bytes=-5000", 1000, { 206, 0, 999 } },
        { "bytes=-0", 1000, { 416, 0, 0 } },
        { "bytes=-1", 0, { 416, 0, 0 } },
        { "bytes=0-", 0, { 416, 0, 0 } },
        { "bytes=", 1000, { 200, 0, 0 } },
        { "bytes=5", 1000, { 200, 0, 0 } },
        { "bytes=-", 1000, { 200, 0, 0 } },
        { "bytes=a-5", 1000, { 200, 0, 0 } },
        { "bytes=5-b", 1000, { 200, 0, 0 } },
        { "bytes=+5-9", 1000, { 200, 0, 0 } },
        { "bytes=1 0-20", 1000, { 200, 0, 0 } },
        { "bytes 0-1", 1000, { 200, 0, 0 } },
        { "bytes=99999999999999999999-", 1000, { 200, 0, 0 } },
        // Large files too are answered whole when no usable range is asked for.
        { std::nullopt, 64 * mib + 1, { 200, 0, 0 } },
        { "items=0-1", 100 * mib, { 200, 0, 0 } },
        { "bytes=0-", 100 * mib, { 206, 0, 100 * mib - 1 } },
    };
    for (auto const& c : cases) {
        auto got = decide_range(c.header, c.size);
        EXPECT_EQ(got.status, c.expected.status) << describe(c);
        if (c.expected.status == 206) {
            EXPECT_EQ(got.first, c.expected.first) << describe(c);
            EXPECT_EQ(got.last, c.expected.last) << describe(c);
        }
    }
}

}
}
