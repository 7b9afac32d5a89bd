// Input the conformance data does not reach: invalid UTF-8, NUL bytes, very long texts, and the
// host kinds and ports that callers read beyond the URL API strings.

#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel {
namespace {

using namespace std::string_literals;

TEST(UrlInput, invalid_utf8_becomes_replacement_characters)
{
    struct Case {
        std::string input;
        std::string href;
    };
    Case const cases[] = {
        // A lone continuation byte, a truncated 3-byte sequence (one U+FFFD for the maximal
        // subpart) and an overlong encoding of '/' (one U+FFFD per byte).
        { "https://h/\x80"s, "https://h/%EF%BF%BD" },
        { "https://h/a\xE2\x82?q"s, "https://h/a%EF%BF%BD?q" },
        { "https://h/\xC0\xAF"s, "https://h/%EF%BF%BD%EF%BF%BD" },
        { "https://h/?\xFF#\xFE"s, "https://h/?%EF%BF%BD#%EF%BF%BD" },
        { "sc:\xF0\x9F\x98"s, "sc:%EF%BF%BD" },
    };
    for (auto const& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->href(), c.href);
    }
    // Invalid UTF-8 in a host is never a valid domain.
    EXPECT_FALSE(Url::parse("https://a\xFF.com/"s));
    EXPECT_FALSE(Url::parse("https://a%FF.com/"s));
}

TEST(UrlInput, nul_bytes_are_encoded_or_refused)
{
    auto path = Url::parse("https://h/a\0b?c\0#d\0e"s);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->href(), "https://h/a%00b?c%00#d%00e");
    EXPECT_FALSE(Url::parse("https://h\0st/"s));
    EXPECT_FALSE(Url::parse("sc://h\0st/"s));
    // Leading and trailing C0 controls (NUL among them) are trimmed.
    auto trimmed = Url::parse("\0\x01 https://h/ \0"s);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->href(), "https://h/");
}

TEST(UrlInput, long_inputs_complete)
{
    std::string const megabyte(1 << 20, 'a');
    struct Case {
        std::string input;
        bool parses;
    };
    Case const cases[] = {
        { "https://h/" + megabyte, true },
        { "https://" + megabyte + "/", true },
        { "https://" + std::string(1 << 20, '@') + "h/", true },
        { "https://h/" +
                [] {
                    std::string dots;
                    for (int i = 0; i < 200000; ++i) {
                        dots += "../a/";
                    }
                    return dots;
                }(),
            true },
        { "https://" + std::string(1 << 18, '.') + "/", true },
        { "https://" + std::string(1 << 18, '1') + "/", false }, // a number far beyond IPv4
        { "https://h:" + std::string(1 << 20, '0') + "8/", true },
        { "https://\xC3\xA9" + megabyte + "/", false }, // a non-ASCII label beyond any real host
        { "http://[" + std::string(1 << 20, ':') + "]/", false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Url::parse(c.input).has_value(), c.parses) << c.input.substr(0, 40);
    }
}

// Hyphens are not checked in hosts: a non-ASCII label may start or end with one or hold "--" at
// positions 3-4, but no label may look like an A-label ("xn--") once mapped.
TEST(UrlInput, idn_labels_with_hyphens)
{
    struct Case {
        char const* host;
        std::optional<std::string> ascii;
    };
    Case const cases[] = {
        { "-\u00df.com", "xn----qfa.com" }, { "\u00df-.com", "xn----pfa.com" }, { "ab--\u00df", "xn--ab---yna" },
        { "-\u00fc-", "xn-----xka" }, { "-x.\u00fc", "-x.xn--tda" },
        { "\u1e9e-", "xn----pfa" }, // capital sharp s maps to the small one
        { "xn--\u00df", std::nullopt }, { "xn--a.\u00df", std::nullopt }, // "xn--a" is no valid A-label
        { "\u00df\u3002\u00fc", "xn--zca.xn--tda" }, // ideographic full stop separates labels
    };
    for (auto const& c : cases) {
        auto url = Url::parse("https://" + std::string(c.host) + "/");
        if (!c.ascii) {
            EXPECT_FALSE(url) << c.host;
            continue;
        }
        ASSERT_TRUE(url) << c.host;
        EXPECT_EQ(url->hostname(), *c.ascii) << c.host;
    }
}

// The steps of domain to ASCII beyond what the conformance data shows: mapping, NFC across a
// mapped code point, the joiner and bidi rules, and the checks on decoded A-labels.
TEST(UrlInput, idn_processing_steps)
{
    struct Case {
        char const* host;
        std::optional<std::string> ascii;
    };
    Case const cases[] = {
        { "A\u0301.com", "xn--1ca.com" }, // mapped 'a', then composed with the accent
        { "\u1100\u1161.kr", "xn--o39a.kr" }, // conjoining jamo compose to a syllable
        { "\uff25\uff38\uff21\uff2d\uff30\uff2c\uff25\uff61com", "example.com" }, // full width
        { "xn--a-xbb.com", "xn--a-xbb.com" }, // ASCII hosts are not checked
        { "xn--a-xbb.\u00fc", std::nullopt }, // a decoded label must already be in NFC
        { "xn--ls8h.\u00fc", "xn--ls8h.xn--tda" }, // a valid decoded label is kept
        { "\u0301a.com", std::nullopt }, // a label must not start with a mark
        { "\u0915\u094d\u200c\u0937.in", "xn--11b2ezcs70k.in" }, // non-joiner after a virama
        { "\u0628\u200c\u0628.com", "xn--ngba799q.com" }, // non-joiner between joining letters
        { "a\u200cb.\u00fc", std::nullopt }, // non-joiner between letters that do not join
        { "a\u200db.\u00fc", std::nullopt }, // joiner without a virama
        { "\u05d0.com", "xn--4db.com" }, // a bidi domain whose other labels keep the bidi rule
        { "\u05d0.0com", std::nullopt }, // a label of a bidi domain may not start with a digit
        { "\u05d0a.com", std::nullopt }, // left-to-right letter in a right-to-left label
        { "\u2665.com", "xn--g6h.com" }, // valid in UTS #46 though IDNA2008 disallows it
        { "\u00ad\u00fc.com", "xn--tda.com" }, // soft hyphen ignored
        { "\ufffd.com", std::nullopt },
    };
    for (auto const& c : cases) {
        auto url = Url::parse("https://" + std::string(c.host) + "/");
        if (!c.ascii) {
            EXPECT_FALSE(url) << c.host;
            continue;
        }
        ASSERT_TRUE(url) << c.host;
        EXPECT_EQ(url->hostname(), *c.ascii) << c.host;
    }
}

// DNS length limits do not apply: an A-label may exceed 63 bytes.
TEST(UrlInput, idn_labels_beyond_dns_length)
{
    std::string const x63(63, 'x');
    std::string ab40;
    for (int i = 0; i < 40; ++i) {
        ab40 += "ab";
    }
    struct Case {
        std::string host;
        std::string ascii;
    };
    Case const cases[] = {
        { x63 + "\u00df", "xn--" + x63 + "-s9e" },
        { ab40 + "\u00fccdcdcdcdcdcdcdcdcdcd", "xn--" + ab40 + "cdcdcdcdcdcdcdcdcdcd-ekk" },
        { "-" + std::string(70, 'x') + "\u00fc", "xn---" + std::string(70, 'x') + "-emh" },
        { "A" + x63 + "\u00df.com", "xn--a" + x63 + "-jdf.com" },
    };
    for (auto const& c : cases) {
        auto url = Url::parse("https://" + c.host + "/");
        ASSERT_TRUE(url) << c.host;
        EXPECT_EQ(url->hostname(), c.ascii) << c.host;
    }
}

TEST(UrlInput, host_kinds_and_ports)
{
    struct Case {
        char const* input;
        Url::HostKind kind;
        std::optional<std::uint16_t> port;
    };
    Case const cases[] = {
        { "https://example.com/", Url::HostKind::domain, std::nullopt },
        { "http://0x7f.1:8080/", Url::HostKind::ipv4, 8080 },
        { "http://[::1]:80/", Url::HostKind::ipv6, std::nullopt },
        { "sc://op%41que:0/", Url::HostKind::opaque, 0 },
        { "sc:///path", Url::HostKind::empty, std::nullopt },
        { "file://localhost/x", Url::HostKind::empty, std::nullopt },
        { "sc:opaque", Url::HostKind::none, std::nullopt },
    };
    for (auto const& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->host_kind(), c.kind) << c.input;
        EXPECT_EQ(url->port(), c.port) << c.input;
    }
    EXPECT_TRUE(Url::parse("sc:opaque")->has_opaque_path());
}

}
}
