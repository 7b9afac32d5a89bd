/*
 * Checks find_manifest_href, which picks the manifest address out of page text. Each row feeds one
 * page to the single test body and expects either the raw href or an empty optional. The rows pin
 * down which tag wins: the first one whose rel is exactly "manifest", in any letter case, and
 * which also has a readable href.
 */
#include "manifest/link_finder.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

struct LinkCase {
    char const* page;
    // The text as written in the page. Relative values such as m.json come back unresolved.
    char const* href; // nullptr: no manifest link
};

class FindManifestHref : public testing::TestWithParam<LinkCase> { };

TEST_P(FindManifestHref, ScansTheLinkTags)
{
    auto const& c = GetParam();
    auto href = find_manifest_href(c.page);
    if (c.href) {
        ASSERT_TRUE(href.has_value());
        EXPECT_EQ(*href, c.href);
    } else {
        // The streamed *href is evaluated only on failure, when a value is present to print.
        EXPECT_FALSE(href.has_value()) << *href;
    }
}

// A rel of "manifest icon" is not split into tokens, so it doesn't match. A manifest link without
// href is passed over, which is why /b.json is found. A tab ends an unquoted value, and so does
// the end of the text, as /tail.json shows; a quoted value needs its closing quote. "<linked"
// matches because only the "<link" prefix is compared.
INSTANTIATE_TEST_SUITE_P(Table, FindManifestHref,
    testing::Values(LinkCase { R"(<link rel="manifest" href="/app.webmanifest">)", "/app.webmanifest" },
        LinkCase { R"(<LINK REL="MANIFEST" HREF="/Up.json">)", "/Up.json" },
        LinkCase { R"(<link rel='manifest' href='m.json'>)", "m.json" },
        LinkCase { "<link href=/m.json rel=manifest>", "/m.json" },
        LinkCase { "<link rel=manifest href=  \"spaced.json\">", "spaced.json" },
        LinkCase { "<link rel=manifest href=a.json\tnext=1>", "a.json" },
        LinkCase { R"(<link rel="manifest icon" href="/m.json">)", nullptr },
        LinkCase {
            R"(<link rel="stylesheet" href="/s.css"><link rel="manifest" href="/second.json">)", "/second.json" },
        LinkCase { R"(<link rel="manifest"><link rel="manifest" href="/b.json">)", "/b.json" },
        LinkCase {
            R"(<link rel="manifest" href="/first.json"><link rel="manifest" href="/second.json">)", "/first.json" },
        // An unclosed quote skips the tag; the search goes on after its ">".
        LinkCase { R"(<link rel="manifest" href="/broken><link rel=manifest href=/ok.json>)", "/ok.json" },
        LinkCase { R"(<link rel="manifest" href="/broken>)", nullptr },
        LinkCase { "<link rel=manifest href=/tail.json", "/tail.json" },
        LinkCase { "<link rel=manifest href='/unclosed", nullptr },
        // A text scan: a link inside a comment or a script counts like any other.
        LinkCase { "<!-- <link rel=manifest href=/commented.json> -->", "/commented.json" },
        LinkCase { "<script>var s = '<link rel=manifest href=/js.json>'</script>", "/js.json" },
        LinkCase { "<meta name=manifest content=/m.json>", nullptr },
        LinkCase { "<linked rel=manifest href=/m.json>", "/m.json" }, LinkCase { "", nullptr },
        LinkCase { "<link", nullptr }, LinkCase { "<html><head><title>t</title></head></html>", nullptr }));

}
}
