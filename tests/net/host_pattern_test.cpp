#include "net/host_pattern.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct PatternCase {
    char const* text;
    char const* name; // nullptr when refused
    bool wildcard;
    char const* message; // when refused
};

class ParseHostPattern : public testing::TestWithParam<PatternCase> { };

TEST_P(ParseHostPattern, AcceptsOnlyPublicNames)
{
    auto const& c = GetParam();
    auto pattern = parse_host_pattern(c.text);
    if (c.name) {
        ASSERT_TRUE(pattern.has_value()) << pattern.error();
        EXPECT_EQ(pattern->name, c.name);
        EXPECT_EQ(pattern->wildcard, c.wildcard);
    } else {
        ASSERT_FALSE(pattern.has_value()) << pattern->name;
        EXPECT_EQ(pattern.error(), c.message);
    }
}

constexpr char const* bad_length = "主机名长度非法";
constexpr char const* bad_star = "通配只允许出现在最前面（*.）";
constexpr char const* ip_only = "IP 地址只能通过运行时批准";
constexpr char const* bad_chars = "主机名只允许字母、数字、- 与 .";
constexpr char const* bad_form = "主机名格式非法";
constexpr char const* internal = "不允许 localhost / 内部域名";

INSTANTIATE_TEST_SUITE_P(Table, ParseHostPattern,
    testing::Values(PatternCase { "api.example.com", "api.example.com", false, nullptr },
        PatternCase { "  API.Example.COM  ", "api.example.com", false, nullptr },
        PatternCase { "\u3000api.example.com\t", "api.example.com", false, nullptr },
        PatternCase { "api.example.com...", "api.example.com", false, nullptr },
        PatternCase { "*.cdn.example.net", "cdn.example.net", true, nullptr },
        PatternCase { "*.CDN.Example.NET.", "cdn.example.net", true, nullptr },
        PatternCase { "*.local", "local", true, nullptr }, // the bare label is no internal name
        PatternCase { "xn--bcher-kva.example", "xn--bcher-kva.example", false, nullptr },
        PatternCase { "a-b.example", "a-b.example", false, nullptr }, PatternCase { "", nullptr, false, bad_length },
        PatternCase { "   ", nullptr, false, bad_length }, PatternCase { "...", nullptr, false, bad_length },
        PatternCase { "*.", nullptr, false, bad_star }, PatternCase { "**.example.com", nullptr, false, bad_star },
        PatternCase { "*.*.example.com", nullptr, false, bad_star },
        PatternCase { "api.*.example.com", nullptr, false, bad_star },
        PatternCase { "example*", nullptr, false, bad_star }, PatternCase { "1.2.3.4", nullptr, false, ip_only },
        PatternCase { "*.1.2.3.4", nullptr, false, ip_only }, PatternCase { "1.2.3.4.", nullptr, false, ip_only },
        PatternCase { "[::1]", nullptr, false, ip_only }, PatternCase { "::1", nullptr, false, ip_only },
        PatternCase { "2001:db8::1", nullptr, false, ip_only },
        // Shorthand numbers the URL parser reads as IPv4 addresses are addresses too.
        PatternCase { "2130706433", nullptr, false, ip_only }, PatternCase { "0x7f.1", nullptr, false, ip_only },
        PatternCase { "127.1", nullptr, false, ip_only },
        PatternCase { "api.example.com:443", nullptr, false, bad_chars },
        PatternCase { "user@example.com", nullptr, false, bad_chars },
        PatternCase { "example.com/path", nullptr, false, bad_chars },
        PatternCase { "exa mple.com", nullptr, false, bad_chars },
        PatternCase { "bücher.example", nullptr, false, bad_chars },
        PatternCase { "under_score.example", nullptr, false, bad_chars },
        PatternCase { ".example.com", nullptr, false, bad_form },
        PatternCase { "*..example.com", nullptr, false, bad_form },
        PatternCase { "a..example.com", nullptr, false, bad_form },
        PatternCase { "example-", nullptr, false, bad_form }, PatternCase { "localhost", nullptr, false, internal },
        PatternCase { "LOCALHOST.", nullptr, false, internal },
        PatternCase { "app.localhost", nullptr, false, internal },
        PatternCase { "printer.local", nullptr, false, internal },
        PatternCase { "*.corp.internal", nullptr, false, internal },
        PatternCase { "router.home.arpa", nullptr, false, internal }));

TEST(ParseHostPattern, LengthCountsBytesAfterTrailingDotsGoAway)
{
    std::string longest(253, 'a');
    for (std::size_t i = 63; i < longest.size(); i += 64) {
        longest[i] = '.';
    }
    auto accepted = parse_host_pattern(longest + "..");
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(accepted->name, longest);

    auto refused = parse_host_pattern(longest + "a");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), bad_length);
}

struct NormalizeCase {
    char const* text;
    char const* value; // nullptr when refused
    char const* message;
};

class NormalizeHost : public testing::TestWithParam<NormalizeCase> { };

TEST_P(NormalizeHost, GivesTheSerialisedLowerCaseHost)
{
    auto const& c = GetParam();
    auto host = normalize_host(c.text);
    if (c.value) {
        ASSERT_TRUE(host.has_value()) << host.error();
        EXPECT_EQ(*host, c.value);
    } else {
        ASSERT_FALSE(host.has_value()) << *host;
        EXPECT_EQ(host.error(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NormalizeHost,
    testing::Values(NormalizeCase { "Example.COM", "example.com", nullptr },
        NormalizeCase { "example.com..", "example.com", nullptr },
        NormalizeCase { "bücher.example", "xn--bcher-kva.example", nullptr },
        NormalizeCase { "BÜCHER.example", "xn--bcher-kva.example", nullptr }, NormalizeCase { "[::1]", "::1", nullptr },
        NormalizeCase { "[2001:DB8:0:0::1]", "2001:db8::1", nullptr },
        NormalizeCase { "127.0.0.1", "127.0.0.1", nullptr }, NormalizeCase { "0x7f.1", "127.0.0.1", nullptr },
        NormalizeCase { "192.168.0.10", "192.168.0.10", nullptr }, NormalizeCase { "localhost", "localhost", nullptr },
        NormalizeCase { "", nullptr, "主机名非法（）：无法按 URL 标准解析" },
        NormalizeCase { "..", nullptr, "缺少主机名" },
        NormalizeCase { "exa mple.com", nullptr, "主机名非法（exa mple.com）：无法按 URL 标准解析" },
        NormalizeCase { "[::1", nullptr, "主机名非法（[::1）：无法按 URL 标准解析" },
        NormalizeCase { "::1", nullptr, "主机名非法（::1）：无法按 URL 标准解析" },
        NormalizeCase { "256.1.1.1", nullptr, "主机名非法（256.1.1.1）：无法按 URL 标准解析" }));

struct InternalCase {
    char const* host;
    bool internal;
};

class InternalName : public testing::TestWithParam<InternalCase> { };

TEST_P(InternalName, CoversLocalhostAndPrivateSuffixes)
{
    EXPECT_EQ(is_internal_name(GetParam().host), GetParam().internal) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(Table, InternalName,
    testing::Values(InternalCase { "localhost", true }, InternalCase { "a.localhost", true },
        InternalCase { "svc.localhost", true }, InternalCase { "printer.local", true },
        InternalCase { "db.internal", true }, InternalCase { "nas.home.arpa", true }, InternalCase { "local", false },
        InternalCase { "internal", false }, InternalCase { "home.arpa", false }, InternalCase { "notlocalhost", false },
        InternalCase { "localhost.example.com", false }, InternalCase { "example.locals", false },
        InternalCase { "myhome.arpa", false }, InternalCase { "example.com", false }));

struct MatchCase {
    char const* pattern;
    char const* host;
    bool matches;
};

class PatternMatch : public testing::TestWithParam<MatchCase> { };

TEST_P(PatternMatch, WildcardNeedsAnotherLabel)
{
    auto const& c = GetParam();
    auto pattern = parse_host_pattern(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    EXPECT_EQ(host_pattern_matches(*pattern, c.host), c.matches) << c.pattern << " vs " << c.host;
    EXPECT_EQ(host_pattern_text(*pattern), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(Table, PatternMatch,
    testing::Values(MatchCase { "example.com", "example.com", true },
        MatchCase { "example.com", "api.example.com", false }, MatchCase { "example.com", "notexample.com", false },
        MatchCase { "*.example.com", "api.example.com", true }, MatchCase { "*.example.com", "a.b.example.com", true },
        MatchCase { "*.example.com", "example.com", false }, MatchCase { "*.example.com", "notexample.com", false },
        MatchCase { "*.example.com", "example.com.evil.net", false }));

}
}
