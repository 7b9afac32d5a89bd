#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The title of an app's main window: "page title — app name", or only the app name when the page
// has no title (or only blanks) or its title is the app name. Blanks around the page title go.
std::string app_window_title(std::string_view page_title, std::string_view app_name);

// What happens to a page's request for a new window.
enum class NewWindowVerdict {
    // An http(s) address of another origin: the user's default browser opens it.
    open_in_browser,
    // Anything else: refused (the reason says why).
    refuse,
};

struct NewWindowDecision {
    NewWindowVerdict verdict { NewWindowVerdict::refuse };
    // The address to hand on (the parsed serialisation), for open_in_browser.
    std::string url;
    // For refuse: "scheme" (not http or https, or no valid address) or "same-origin" (the app's
    // own pages stay in its window; a second window of the app is not offered).
    std::string reason;
};

NewWindowDecision decide_new_window(std::string_view url, std::string_view app_origin);

}
