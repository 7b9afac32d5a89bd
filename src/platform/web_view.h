#pragma once

#include "media/media_message.h"
#include "util/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nimbrel {

// A text the page posted with `window.ipc.postMessage`, with the address of the document that
// posted it. Only the top document of a web view can post.
struct PageMessage {
    std::string text;
    std::string sender_url;
    // Set instead of `text` for a message longer than the view's `max_message_bytes`: its length
    // (at least that many bytes), the text itself never copied out of the page.
    std::size_t dropped_length { 0 };
};

enum class NavigationDecision { allow, block };
enum class DownloadDecision { allow, cancel };
enum class PermissionDecision { allow, deny };

// The kinds of browser permission a page can ask for; everything the shell has no rule for is
// `other` (and is denied unless the hook says otherwise).
enum class PermissionKind { notification, clipboard_read, geolocation, media_capture, other };

enum class ColorScheme { automatic, light, dark };

// How a web view draws. `software` paints on the CPU; `accelerated` composites through the GPU,
// which costs about twice the memory of a view (a GPU context in its web process); `on_demand`
// starts in software and moves to the GPU for good once a page plays a video or asks for a WebGL
// context, the pages that need it to stay smooth.
enum class Compositing { on_demand, software, accelerated };

// Everything a web view is built with. Hooks run on the main thread, inside the web view's own
// callback: they must answer at once (post anything slow to the loop). A view fails closed: a
// hook that is not set blocks every top-level navigation but the view's own loads (load_url,
// load_html), cancels downloads and denies permissions.
struct WebViewOptions {
    // The profile: cookies, storage and caches of every web view created on the same directory
    // are one, and persist across runs. The directory must exist.
    std::filesystem::path profile_dir;

    // Scripts that run in the top document at every load, before the page's own scripts, in the
    // order given.
    std::vector<std::string> init_scripts;

    ColorScheme color_scheme { ColorScheme::automatic };
    // A transparent page background (needs a transparent window to show through).
    bool transparent { false };

    Compositing compositing { Compositing::on_demand };

    // Handed over by value: a page's message can be tens of megabytes.
    std::function<void(PageMessage&&)> on_message;
    // Messages longer than this many bytes (0: no limit) reach `on_message` as their length only.
    std::size_t max_message_bytes { 0 };
    // Every top-level navigation other than the view's own loads, with the target address.
    std::function<NavigationDecision(std::string const& url)> on_navigation;
    // The origin `on_navigation` lets through (with about:blank). A backend that cannot ask the
    // hook before a navigation's request is sent applies this same rule there, stops every other
    // top-level navigation before it sends anything, and then hands it to `on_navigation`, which
    // must block it. Empty: the hook alone decides. Views sharing a profile share the origin.
    std::string home_origin;
    // Every request of a page for a new window (a link with a target, `window.open`), with the
    // target address. The view never opens a second window itself.
    std::function<void(std::string const& url)> on_new_window;
    // The top document's title changed ("" when it has none).
    std::function<void(std::string const& title)> on_title_changed;
    // Every download a page starts, with its address.
    std::function<DownloadDecision(std::string const& url)> on_download;
    // Every browser permission request, with the requesting page's address.
    std::function<PermissionDecision(PermissionKind, std::string const& page_url)> on_permission;
    // The view's web process crashed or was killed: the page is gone until the next load. Called
    // on the main thread from the loop, never from inside the web view's own callback.
    std::function<void()> on_process_terminated;
};

// One web view, filling its window. Owned by the window (see Window::attach_web_view); the
// operations never report page errors: a script that throws or a failed load stays inside the web
// view; a crashed web process is only reported through `on_process_terminated`.
class WebView {
public:
    virtual ~WebView() = default;

    virtual void load_url(std::string const& url) = 0;
    // Loads `html` as the document at `base_url` (its origin is the page's origin).
    virtual void load_html(std::string const& html, std::string const& base_url) = 0;
    // Loads the current address again (after a crashed web process: in a fresh one).
    virtual void reload() = 0;
    // The address of the current top document ("" before the first load).
    virtual std::string url() const = 0;

    // Runs `script` in the top document; the result and any error are dropped.
    virtual void evaluate_script(std::string const& script) = 0;
    // Adds an initialisation script for the documents loaded from now on.
    virtual void add_init_script(std::string const& script) = 0;
    // Replaces every initialisation script, for the documents loaded from now on.
    virtual void set_init_scripts(std::vector<std::string> scripts) = 0;

    virtual void set_color_scheme(ColorScheme) = 0;
    // How the view draws now: `software` or `accelerated` (an `on_demand` view is the one or the
    // other).
    virtual Compositing compositing() const = 0;
    // Gives the keyboard focus to the page.
    virtual void focus() = 0;
};

// The transport that serves an app's media to its pages. The request handling is the core's
// (`handle_media_request`); the backend only carries requests and answers. On Linux it is a
// loopback HTTP listener per app main window, because WebKitGTK media elements refuse custom URL
// schemes. Destroying the transport closes the listener.
class MediaTransport {
public:
    virtual ~MediaTransport() = default;
    // The address prefix pages use for media ("http://127.0.0.1:PORT/<random>/m/" on Linux).
    virtual std::string base_url() const = 0;
};

}
