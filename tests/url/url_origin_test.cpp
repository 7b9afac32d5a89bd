// The shell's origin text of a URL, and the URL Standard's own origin serialisation.

#include "url/url.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Compares two texts for a URL's origin: `url_origin`, which takes a string or a parsed URL and
// may give no value, and `Url::origin`, which follows the standard. The table covers the first,
// and the later tests set it against the second and check the port accessors underneath. In a row,
// an empty `origin` means that no origin text may come back, whether the input fails to parse or
// its scheme has none.
struct OriginCase {
    char const* input;
    std::optional<std::string> origin;
};

TEST(UrlOrigin, shell_origin_text)
{
    OriginCase const cases[] = {
        { "https://Example.COM:443/a?b#c", "https://example.com" },
        { "http://example.com:8080/", "http://example.com:8080" },
        { "http://example.com:80/", "http://example.com" },
        { "https://example.com:8443/", "https://example.com:8443" },
        { "http://[2001:DB8::1]:8080/x", "http://[2001:db8::1]:8080" },
        { "https://[::1]/", "https://[::1]" },
        { "ws://example.com:80/chat", "ws://example.com:80" },
        { "ws://example.com/chat", "ws://example.com:80" },
        { "wss://example.com/", "wss://example.com:443" },
        { "ftp://example.com/", "ftp://example.com:21" },
        { "http://user:pw@0x7f.1/", "http://127.0.0.1" },
        { "blob:https://example.com:443/uuid", "https://example.com" },
        { "blob:ftp://example.com/uuid", std::nullopt },
        { "file:///C:/x", std::nullopt },
        { "file://server/share", std::nullopt },
        { "data:text/plain,hi", std::nullopt },
        { "about:blank", std::nullopt },
        { "web+app://example.com/", std::nullopt },
        { "not a url", std::nullopt },
        { "http://", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(url_origin(c.input), c.origin) << c.input;
    }
}

TEST(UrlOrigin, standard_serialisation_differs_for_default_ports)
{
    // Parsing drops 80 as the default of ws, so the standard text has no port and `url_origin` has
    // to add it back from the scheme.
    auto ws = Url::parse("ws://example.com:80/");
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->origin(), "ws://example.com");
    EXPECT_EQ(url_origin(*ws), "ws://example.com:80");
    auto file = Url::parse("file:///tmp/x");
    ASSERT_TRUE(file);
    // The standard writes an opaque origin as the text "null", where the table above expects no
    // value for file URLs.
    EXPECT_EQ(file->origin(), "null");
}

TEST(UrlPorts, default_port_is_reported_but_not_kept)
{
    // "0443" is read as the number 443, the https default, so `port` is empty and `port_text` is
    // "", yet `port_or_default` still answers 443.
    auto url = Url::parse("https://example.com:0443/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port(), std::nullopt);
    EXPECT_EQ(url->port_or_default(), 443);
    EXPECT_EQ(url->port_text(), "");
    auto custom = Url::parse("sc://host:7/");
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->port_or_default(), 7);
    // A scheme without a default port leaves nothing to fall back on.
    EXPECT_EQ(Url::parse("sc://host/")->port_or_default(), std::nullopt);
}

}
}
