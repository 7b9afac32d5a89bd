/*
 * Checks three rules for app windows: the title made from the page's title and the app name, the
 * verdict on a page's request for a new window, and the window class made from an app id. The
 * first two walk a table of inputs and expected results, so another case is another row. A failing
 * row prints its input.
 */
#include "shell/app_window_rules.h"
#include "util/ids.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(AppWindowRules, TitleFollowsThePageUnlessItAddsNothing)
{
    struct Case {
        char const* page;
        char const* expected;
    };
    // Whitespace around the page title is trimmed before it is compared with the app name. The
    // comparison covers the whole title and respects case, so "  Mail  " gives "Mail" while "mail"
    // gets the suffix.
    Case const cases[] = {
        { "Inbox (3)", "Inbox (3) — Mail" },
        { "", "Mail" },
        { "   \t\n", "Mail" },
        { "Mail", "Mail" },
        { "  Mail  ", "Mail" },
        { "mail", "mail — Mail" },
        { "Mail ", "Mail" },
        { " Draft ", "Draft — Mail" },
        { "Mail — Mail", "Mail — Mail — Mail" },
        { "收件箱", "收件箱 — Mail" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(app_window_title(c.page, "Mail"), c.expected) << '"' << c.page << '"';
    }
}

TEST(AppWindowRules, OnlyHttpAddressesOfAnotherOriginGoToTheBrowser)
{
    constexpr char const* origin = "https://app.example";
    struct Case {
        char const* url;
        NewWindowVerdict verdict;
        char const* url_or_reason;
    };
    Case const cases[] = {
        { "https://docs.example/guide?x=1#top", NewWindowVerdict::open_in_browser,
            "https://docs.example/guide?x=1#top" },
        { "http://app.example/", NewWindowVerdict::open_in_browser, "http://app.example/" },
        { "https://app.example:8443/", NewWindowVerdict::open_in_browser, "https://app.example:8443/" },
        { "https://sub.app.example/", NewWindowVerdict::open_in_browser, "https://sub.app.example/" },
        { "HTTPS://Docs.Example", NewWindowVerdict::open_in_browser, "https://docs.example/" },
        { "https://docs.example/a b", NewWindowVerdict::open_in_browser, "https://docs.example/a%20b" },
        { "https://app.example/other", NewWindowVerdict::refuse, "same-origin" },
        { "https://app.example:443/", NewWindowVerdict::refuse, "same-origin" },
        { "", NewWindowVerdict::refuse, "scheme" },
        { "about:blank", NewWindowVerdict::refuse, "scheme" },
        { "javascript:alert(1)", NewWindowVerdict::refuse, "scheme" },
        { "data:text/html,hi", NewWindowVerdict::refuse, "scheme" },
        { "file:///etc/passwd", NewWindowVerdict::refuse, "scheme" },
        { "mailto:someone@example.com", NewWindowVerdict::refuse, "scheme" },
        { "ftp://files.example/", NewWindowVerdict::refuse, "scheme" },
        { "https://", NewWindowVerdict::refuse, "scheme" },
        { "-https://docs.example/", NewWindowVerdict::refuse, "scheme" },
    };
    for (auto const& c : cases) {
        auto const decision = decide_new_window(c.url, origin);
        EXPECT_EQ(decision.verdict, c.verdict) << c.url;
        // A decision fills one string, the url or the reason, and leaves the other empty.
        if (c.verdict == NewWindowVerdict::open_in_browser) {
            EXPECT_EQ(decision.url, c.url_or_reason) << c.url;
            EXPECT_EQ(decision.reason, "") << c.url;
        } else {
            EXPECT_EQ(decision.reason, c.url_or_reason) << c.url;
            EXPECT_EQ(decision.url, "") << c.url;
        }
    }
}

TEST(AppWindowRules, EachAppHasItsOwnWindowClass)
{
    EXPECT_EQ(app_window_class("0123456789abcdef"), "nimbrel-0123456789abcdef");
}

}
}
