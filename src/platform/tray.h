#pragma once

#include "util/error.h"
#include "util/geometry.h"

#include <functional>
#include <string>
#include <vector>

namespace nimbrel {

struct MenuItem {
    enum class Kind { command, check, separator };

    Kind kind { Kind::command };
    std::string id;
    std::string label;
    bool checked { false };
    bool enabled { true };

    static MenuItem command(std::string id, std::string label)
    {
        return { Kind::command, std::move(id), std::move(label), false, true };
    }
    static MenuItem check(std::string id, std::string label, bool checked)
    {
        return { Kind::check, std::move(id), std::move(label), checked, true };
    }
    static MenuItem separator() { return { Kind::separator, {}, {}, false, true }; }
};

enum class MouseButton { left, right, middle };
enum class ButtonState { pressed, released };
enum class TrayClick { single, double_click };

// A click on the tray icon with the icon's rectangle at that moment (physical pixels; a one-pixel
// rectangle at the click point when the host tells only a point; empty when the tray cannot tell).
struct TrayEvent {
    MouseButton button { MouseButton::left };
    ButtonState state { ButtonState::released };
    TrayClick click { TrayClick::single };
    Rect icon_rect;
};

// Who shows the icon on this desktop.
enum class TrayHost {
    notification_area, // the system's own, always there (Windows)
    status_notifier, // a StatusNotifierItem host on the session bus
    xembed, // an XEmbed system tray
    none, // nothing: the icon is on no screen
};

// Which corner of the menu sits at the anchor point.
enum class MenuHorizontal { left_edge, right_edge };
enum class MenuVertical { top_edge, bottom_edge };

// The icon in the desktop's notification area. It never opens its menu by itself: the owner
// decides where (popup_menu) when it sees a click.
class Tray {
public:
    virtual ~Tray() = default;

    virtual Result<void> set_image(RgbaImage const&) = 0;
    virtual void set_tooltip(std::string const&) = 0;
    virtual void set_menu(std::vector<MenuItem> items) = 0;
    virtual void set_checked(std::string const& id, bool checked) = 0;
    // Shows the menu with the given corner at `anchor`; a chosen item arrives through the menu
    // handler.
    virtual void popup_menu(Point anchor, MenuHorizontal, MenuVertical) = 0;

    virtual void set_event_handler(std::function<void(TrayEvent const&)> handler) = 0;
    virtual void set_menu_handler(std::function<void(std::string const& item_id)> handler) = 0;

    // Who shows the icon now; it may change while the tray lives (a desktop's tray host comes or
    // goes).
    virtual TrayHost host() const { return TrayHost::notification_area; }
};

}
