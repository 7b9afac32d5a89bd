#pragma once

#include "platform/web_view.h"
#include "util/error.h"
#include "util/geometry.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nimbrel {

// What the desktop makes of a window. An overlay floats above everything outside the window
// manager's care (on X11 an override-redirect window: no frame, no taskbar entry, no focus from
// the manager), so that click-through passes every click to the window below.
enum class WindowKind { normal, overlay };

struct WindowOptions {
    std::string title;
    // The installed app this window shows; empty for the shell's own windows. Desktops group,
    // pin and launch windows by it (on X11 it names the window class).
    std::string app_id;
    WindowKind kind { WindowKind::normal };
    // Inner (client-area) size in logical pixels.
    Size inner_size { 800, 600 };
    // Minimum inner size in logical pixels; none for no minimum.
    std::optional<Size> min_inner_size;
    // Outer position in physical pixels; none lets the desktop choose.
    std::optional<Point> position;

    bool decorated { true };
    bool resizable { true };
    bool visible { true };
    bool always_on_top { false };
    bool skip_taskbar { false };
    // A window whose transparent pixels show what lies below. Without a compositing desktop the
    // window stays opaque instead (see Window::transparent).
    bool transparent { false };
    bool focusable { true };
    // Mouse input passes through the window to whatever lies below.
    bool click_through { false };
};

// The edge or corner a system resize starts from.
enum class WindowEdge { north, south, east, west, north_east, north_west, south_east, south_west };

enum class WindowEventKind { moved, resized, close_requested, focus_in, focus_out, scale_changed };

// A window event; `position` is set for `moved` (outer, physical), `size` for `resized` (inner,
// physical), `scale` for `scale_changed`.
struct WindowEvent {
    WindowEventKind kind { WindowEventKind::moved };
    Point position;
    Size size;
    double scale { 1.0 };
};

using WindowId = uint64_t;

// A top-level window. A close request from the desktop only reports `close_requested`; the window
// goes away when its owner destroys it. Best-effort operations (move, show, ...) swallow their
// failures as the desktop does.
class Window {
public:
    virtual ~Window() = default;

    // Unique for the life of the process; never reused.
    virtual WindowId id() const = 0;

    // Builds the window's web view, which fills the window and lives as long as it. At most one.
    virtual Result<WebView*> attach_web_view(WebViewOptions options) = 0;
    virtual WebView* web_view() = 0;

    // The outer position (physical); none when the desktop cannot tell.
    virtual std::optional<Point> outer_position() const = 0;
    virtual void set_outer_position(Point) = 0;
    // Physical sizes. Outer includes any frame the desktop draws around the window.
    virtual Size inner_size() const = 0;
    virtual Size outer_size() const = 0;
    virtual void set_inner_size(Size, Units) = 0;
    virtual void set_min_inner_size(Size logical) = 0;
    // Physical pixels per logical pixel.
    virtual double scale_factor() const = 0;

    virtual bool visible() const = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Raises the window and gives it the keyboard focus.
    virtual void focus() = 0;
    virtual bool minimized() const = 0;
    virtual bool maximized() const = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    // Un-minimises and un-maximises.
    virtual void restore() = 0;

    // Starts the desktop's interactive move or resize under the mouse (the primary button is held).
    virtual void begin_move() = 0;
    virtual void begin_resize(WindowEdge) = 0;

    virtual void set_title(std::string const&) = 0;
    // The desktop may show the icon at several sizes; the backend scales it down from this one.
    virtual Result<void> set_icon(RgbaImage const&) = 0;
    virtual void set_always_on_top(bool) = 0;
    virtual void set_skip_taskbar(bool) = 0;
    virtual void set_focusable(bool) = 0;
    virtual Result<void> set_click_through(bool) = 0;
    // Whether transparent pixels truly show what lies below: false when the window was made
    // opaque or the desktop has no compositing manager (the window then has an opaque background).
    virtual bool transparent() const = 0;

    // Receives this window's events on the main thread.
    virtual void set_event_handler(std::function<void(WindowEvent const&)> handler) = 0;
};

}
