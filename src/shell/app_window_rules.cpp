/*
 * Pure decisions about app windows, with no state kept: one builds a window title from the page
 * title and the app name, the other sorts a new-window address into refusing it or opening it in
 * the browser.
 */
#include "shell/app_window_rules.h"

#include "url/url.h"

namespace nimbrel {

namespace {

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}

std::string app_window_title(std::string_view page_title, std::string_view app_name)
{
    std::string_view const page = trimmed(page_title);
    if (page.empty() || page == app_name) {
        return std::string(app_name);
    }
    return std::string(page) + " — " + std::string(app_name);
}

NewWindowDecision decide_new_window(std::string_view url, std::string_view app_origin)
{
    auto const parsed = Url::parse(url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
        return { NewWindowVerdict::refuse, {}, "scheme" };
    }
    auto const origin = url_origin(*parsed);
    if (!origin) {
        return { NewWindowVerdict::refuse, {}, "scheme" };
    }
    if (*origin == app_origin) {
        return { NewWindowVerdict::refuse, {}, "same-origin" };
    }
    // The parsed form goes out, not the raw text, so the browser gets the same address that these
    // checks judged.
    return { NewWindowVerdict::open_in_browser, parsed->href(), {} };
}

}
