/*
 * Sends a page's new-window request through the rules to the system's opener, auditing each
 * outcome, and runs the download notice script in an app's window.
 */
#include "shell/app_runtime.h"
#include "shell/app_window_rules.h"
#include "util/text.h"

namespace nimbrel::assets {
std::string_view app_download_notice_js();
}

namespace nimbrel {

namespace {

// Audit details keep a page's address short: a data: address can be megabytes.
constexpr std::size_t audited_url_chars = 200;

}

void AppRuntime::handle_new_window_request(std::string const& app_id, std::string const& origin, std::string const& url)
{
    auto const decision = decide_new_window(url, origin);
    if (decision.verdict == NewWindowVerdict::refuse) {
        // A refusal records the address as the page gave it, cut to 200 characters; nothing is
        // opened.
        m_audit.write("nav.popup.denied", app_id,
            Json { { "reason", decision.reason }, { "url", std::string(cut_characters(url, audited_url_chars)) } });
        return;
    }
    // Opens the address the decision returned, not the raw request. Failure and success share the
    // "nav.external" event; only a failure carries `error`.
    if (auto opened = m_platform.open_url(decision.url); !opened) {
        m_audit.write("nav.external", app_id,
            Json { { "error", opened.error().message },
                { "url", std::string(cut_characters(decision.url, audited_url_chars)) } });
        return;
    }
    m_audit.write(
        "nav.external", app_id, Json { { "url", std::string(cut_characters(decision.url, audited_url_chars)) } });
}

void AppRuntime::show_download_notice(std::string const& app_id)
{
    AppWindow* app = app_window(app_id);
    // With no window or no view, the notice is dropped silently, not queued.
    if (!app || !app->view) {
        return;
    }
    app->view->evaluate_script(std::string(assets::app_download_notice_js()));
}

}
