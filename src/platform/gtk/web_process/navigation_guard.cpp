// Loaded by WebKit into every web process of an app's profile. The UI process is asked about
// every frame's navigation without being told which frame, so there it can only judge the main
// frame at its response, after the request has gone out. Here the main frame's document request
// is known before it is sent: one for another origin never leaves (nothing reaches that server,
// even a host that does not resolve, and the page stays where it was) and the UI process is told,
// which audits it through the shell's own navigation rule. Frames and subresources load as before.
//
// The rule applied here is the shell's: about:blank and the app's own origin pass, everything else
// stops. The origin comes from the profile's initialisation data.

#include "platform/gtk/web_process/navigation_guard_protocol.h"

#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace {

using namespace nimbrel::gtk::navigation_guard;

std::string& home_origin()
{
    static std::string origin;
    return origin;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// "scheme://host[:port]" as the shell writes an origin; none for a URL without one.
std::optional<std::string> origin_of(char const* uri)
{
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed)
        return std::nullopt;
    std::string const scheme = lower(g_uri_get_scheme(parsed));
    if (scheme == "blob")
        return origin_of(g_uri_get_path(parsed));
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    char const* host = g_uri_get_host(parsed);
    if (!host || !*host)
        return std::nullopt;
    std::string origin = scheme + "://";
    std::string const name = lower(host);
    origin += name.find(':') != std::string::npos ? "[" + name + "]" : name;
    int const port = g_uri_get_port(parsed);
    if (port >= 0 && !(scheme == "http" && port == 80) && !(scheme == "https" && port == 443))
        origin += ":" + std::to_string(port);
    return origin;
}

bool allowed(char const* uri)
{
    if (g_strcmp0(uri, "about:blank") == 0)
        return true;
    auto const origin = origin_of(uri);
    return origin && *origin == home_origin();
}

// The page's address is the main frame's provisional one from the moment its load starts, so the
// request for exactly that address (or the redirect away from it) is the main frame's document.
bool main_document_request(WebKitWebPage* page, char const* uri, WebKitURIResponse* redirected)
{
    char const* page_uri = webkit_web_page_get_uri(page);
    if (!page_uri)
        return false;
    return g_strcmp0(redirected ? webkit_uri_response_get_uri(redirected) : uri, page_uri) == 0;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer)
{
    char const* uri = webkit_uri_request_get_uri(request);
    if (!uri || !main_document_request(page, uri, redirected) || allowed(uri))
        return FALSE;
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(blocked_message, g_variant_new_string(uri)), nullptr, nullptr, nullptr);
    // Dropping the request instead would make WebKit show an empty page in place of this one.
    webkit_uri_request_set_uri(request, stopped_uri);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant const* data)
{
    auto* value = const_cast<GVariant*>(data);
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return;
    home_origin() = g_variant_get_string(value, nullptr);
    if (home_origin().empty())
        return;
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
