/*
 * Puts one icon in the system tray by two routes, a StatusNotifierItem on the session bus and a
 * GtkStatusIcon over XEmbed, and feeds clicks and menu choices from both into the same two
 * handlers. Watcher callbacks decide which route is visible. The menu is kept as a list of items
 * and mirrored twice, to the bus item and to GTK widgets that carry their index in that list. A
 * click leaves an event behind that a later popup uses as its trigger, so the click has to come
 * before the popup. Construction order matters too: the XEmbed icon is made ready first, then the
 * bus side starts and may hide it.
 */
#include "platform/gtk/gtk_internal.h"
#include "platform/gtk/sni_item.h"

#include <gdk/gdkx.h>

namespace nimbrel::gtk {

namespace {

constexpr char const* watcher_name = "org.kde.StatusNotifierWatcher";

// Whether an XEmbed tray manager owns this screen's system tray selection now.
bool xembed_host_present()
{
    GdkDisplay* display = gdk_display_get_default();
    // The tray selection exists only under X11, and the Xlib calls below need an X11 display, so
    // under Wayland the answer is no.
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    ::Display* x = GDK_DISPLAY_XDISPLAY(display);
    // There is one selection per screen: screen 0 gives "_NET_SYSTEM_TRAY_S0".
    std::string const selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != 0;
}

// The pointer's position in physical pixels.
Point pointer_position()
{
    // GDK reports the position in logical pixels, so it is multiplied by the scale of the monitor
    // under it: (500, 20) at scale 2 becomes (1000, 40). Without a pointer device the result is
    // (0, 0).
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0;
    int y = 0;
    if (pointer) {
        gdk_device_get_position(pointer, nullptr, &x, &y);
    }
    int const scale = std::max(1, scale_at(x, y));
    return { x * scale, y * scale };
}

// The tray as a StatusNotifierItem where the session bus has a StatusNotifierWatcher, and through
// GtkStatusIcon (XEmbed) where it has none: the one GTK 3 tray that reports left clicks and the
// icon's rectangle. The two switch over when the watcher comes or goes. It never opens its menu
// by itself.
class GtkTray final : public Tray {
public:
    // Takes over the caller's reference to the icon. Presses and releases share one handler, which
    // tells them apart by the event's type.
    GtkTray(GtkStatusIcon* icon)
        : m_icon(icon)
    {
        g_signal_connect(m_icon.get(), "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(m_icon.get(), "button-release-event", G_CALLBACK(on_button), this);
    }

    ~GtkTray() override
    {
        // The watch ends first, because its callbacks reach the item and the icon through a raw
        // `this`. The item goes next, since its handlers capture `this` as well. An id of 0 means
        // `start` returned before it set up a watch.
        if (m_watch != 0) {
            g_bus_unwatch_name(m_watch);
        }
        m_item.reset();
        g_signal_handlers_disconnect_by_data(m_icon.get(), this);
        gtk_status_icon_set_visible(m_icon.get(), FALSE);
        drop_menu();
    }

    // Offers the item on the session bus and follows its watcher; without a bus the icon stays
    // XEmbed only.
    void start(std::string const& title, RgbaImage const& image)
    {
        GError* error = nullptr;
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            // take_error_text frees the error, so nothing else may free it here.
            std::cerr << "nimbrel: tray: no session bus (" << take_error_text(error) << ")\n";
            return;
        }
        SniItem::Handlers handlers;
        // Both lambdas look up the handler members when a click or choice arrives, so handlers set
        // after `start` still take effect.
        handlers.clicked = [this](SniItem::Click click, Point at) { on_item_click(click, at); };
        handlers.chosen = [this](std::string const& id) {
            if (m_menu_handler) {
                m_menu_handler(id);
            }
        };
        auto item = SniItem::create(bus, title, std::move(handlers));
        if (!item) {
            std::cerr << "nimbrel: tray: " << item.error().message << "\n";
            return;
        }
        m_item = std::move(*item);
        // make_tray sets the image before the item exists, so it is handed over again here, along
        // with whatever menu is already known.
        m_item->set_image(image);
        m_item->menu().set_items(m_items);
        // Asked now rather than left to the watch's first answer, so the host is known as soon as
        // the tray exists.
        g_autoptr(GVariant) owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        // With no owner the call fails and returns null, and the icon stays in the XEmbed tray.
        // The "&s" format borrows the string from `owner`, which outlives the call that copies it.
        if (owner) {
            char const* name = nullptr;
            g_variant_get(owner, "(&s)", &name);
            watcher_appeared(name);
        }
        m_watch = g_bus_watch_name_on_connection(
            bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, on_watcher_vanished, this, nullptr);
    }

    Result<void> set_image(RgbaImage const& image) override
    {
        // Converted before anything changes, so an invalid image leaves both the icon and the bus
        // item with their old picture.
        g_autoptr(GdkPixbuf) pixbuf = pixbuf_from_image(image);
        if (!pixbuf)
            return Error::invalid("invalid tray image");
        gtk_status_icon_set_from_pixbuf(m_icon.get(), pixbuf);
        if (m_item) {
            m_item->set_image(image);
        }
        return {};
    }

    void set_tooltip(std::string const& text) override
    {
        gtk_status_icon_set_tooltip_text(m_icon.get(), text.c_str());
        if (m_item) {
            m_item->set_tooltip(text);
        }
    }

    void set_menu(std::vector<MenuItem> items) override
    {
        // The old widgets go before the list is replaced, because their stored indexes refer to
        // the old list.
        drop_menu();
        m_items = std::move(items);
        if (m_item) {
            m_item->menu().set_items(m_items);
        }
        // A new menu has a floating reference; sinking it gives the owned one that m_menu later
        // releases.
        m_menu.reset(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
        for (size_t i = 0; i < m_items.size(); ++i) {
            auto const& item = m_items[i];
            GtkWidget* widget = nullptr;
            switch (item.kind) {
            case MenuItem::Kind::separator:
                widget = gtk_separator_menu_item_new();
                break;
            case MenuItem::Kind::check:
                widget = gtk_check_menu_item_new_with_label(item.label.c_str());
                // Set before on_activate is connected, so the initial mark is not taken for a
                // choice of the user.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            case MenuItem::Kind::command:
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                break;
            }
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.kind != MenuItem::Kind::separator) {
                // The widget stores a position in m_items, not a pointer, and handlers check it
                // against the list's size before use.
                g_object_set_data(G_OBJECT(widget), "nimbrel-index", GSIZE_TO_POINTER(i));
                // After GTK's own handler, which flips a check item: the owner sets the mark.
                g_signal_connect_after(widget, "activate", G_CALLBACK(on_activate), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(m_menu.get()), widget);
            gtk_widget_show(widget);
        }
    }

    void set_checked(std::string const& id, bool checked) override
    {
        if (m_item) {
            m_item->menu().set_checked(id, checked);
        }
        if (!m_menu)
            return;
        g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(m_menu.get()));
        for (GList* node = children; node; node = node->next) {
            // A widget without a stored index, such as a separator, reads as 0, the same as the
            // first item. The check-item test below keeps it from being mistaken for that item.
            auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(node->data), "nimbrel-index"));
            if (GTK_IS_CHECK_MENU_ITEM(node->data) && index < m_items.size() && m_items[index].id == id) {
                // on_activate restores the mark recorded here, so the record and the widget must
                // change together.
                m_items[index].checked = checked;
                show_mark(GTK_CHECK_MENU_ITEM(node->data), checked);
            }
        }
    }

    void popup_menu(Point anchor, MenuHorizontal horizontal, MenuVertical vertical) override
    {
        if (!m_menu)
            return;
        GdkWindow* root = gdk_get_default_root_window();
        int const scale = scale_at_physical(anchor.x, anchor.y);
        // The anchor comes in physical pixels and GTK wants logical ones: (1900, 1060) at scale 2
        // becomes a 1 by 1 rectangle at (950, 530).
        GdkRectangle rect { anchor.x / std::max(1, scale), anchor.y / std::max(1, scale), 1, 1 };
        // The corner of the menu that is laid on the anchor. With bottom_edge and right_edge it is
        // the south-east corner, so the menu extends up and to the left.
        GdkGravity menu_corner = vertical == MenuVertical::bottom_edge
            ? (horizontal == MenuHorizontal::right_edge ? GDK_GRAVITY_SOUTH_EAST : GDK_GRAVITY_SOUTH_WEST)
            : (horizontal == MenuHorizontal::right_edge ? GDK_GRAVITY_NORTH_EAST : GDK_GRAVITY_NORTH_WEST);
        // Lets GTK flip, shift or shrink a menu that would not fit at the anchor.
        g_object_set(m_menu.get(), "anchor-hints", GDK_ANCHOR_FLIP | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE, nullptr);
        // The menu grabs the pointer with the click that asked for it.
        gtk_menu_popup_at_rect(m_menu.get(), root, &rect, GDK_GRAVITY_NORTH_WEST, menu_corner, m_trigger.get());
    }

    void set_event_handler(std::function<void(TrayEvent const&)> handler) override
    {
        m_event_handler = std::move(handler);
    }
    void set_menu_handler(std::function<void(std::string const&)> handler) override
    {
        m_menu_handler = std::move(handler);
    }

    TrayHost host() const override
    {
        if (m_item_shown) {
            return TrayHost::status_notifier;
        }
        // The first test covers an icon already docked, the second a tray that is running but has
        // not docked the icon, or not yet.
        if (gtk_status_icon_is_embedded(m_icon.get()) || xembed_host_present()) {
            return TrayHost::xembed;
        }
        return TrayHost::none;
    }

private:
    // The icon shows in one place only: the watcher's host when there is one, else the XEmbed tray.
    void show_item(bool shown)
    {
        m_item_shown = shown;
        gtk_status_icon_set_visible(m_icon.get(), !shown);
    }

    void watcher_appeared(std::string const& owner)
    {
        // The watch also reports the watcher already registered with at start.
        if (!m_item || owner == m_watcher) {
            return;
        }
        // Recorded before registering, because the reply is compared with it.
        m_watcher = owner;
        // Switches at once, without waiting for the watcher's answer; a refusal switches back.
        show_item(true);
        m_item->register_with_watcher([this, owner](bool accepted) {
            // A late refusal counts only if it comes from the current watcher. If ":1.20" was
            // replaced by ":1.31", a refusal for ":1.20" no longer matches and leaves the icon
            // where it is.
            if (!accepted && owner == m_watcher) {
                std::cerr << "nimbrel: tray: the StatusNotifierWatcher refused the item; using the XEmbed tray\n";
                show_item(false);
            }
        });
    }

    void watcher_vanished()
    {
        // Forgetting the name makes the next watcher count as new, so the item registers again,
        // and turns a pending refusal into a stale one.
        m_watcher.clear();
        show_item(false);
    }

    static void on_watcher_appeared(GDBusConnection*, char const*, char const* owner, gpointer data) noexcept
    {
        guarded("tray watcher", [&] { static_cast<GtkTray*>(data)->watcher_appeared(owner); });
    }
    static void on_watcher_vanished(GDBusConnection*, char const*, gpointer data) noexcept
    {
        guarded("tray watcher", [&] { static_cast<GtkTray*>(data)->watcher_vanished(); });
    }

    // A host's click as the XEmbed icon reports one. A host that tells no point gets the pointer's,
    // which is over the host's icon when the user clicked it.
    void on_item_click(SniItem::Click click, Point at)
    {
        // A point of exactly (0, 0) is taken to mean that the host sent none.
        if (at.x == 0 && at.y == 0) {
            at = pointer_position();
        }
        TrayEvent event;
        switch (click) {
        case SniItem::Click::primary:
            event.button = MouseButton::left;
            break;
        case SniItem::Click::secondary:
            event.button = MouseButton::middle;
            break;
        case SniItem::Click::context:
            event.button = MouseButton::right;
            // The GTK menu pops up with a click of its own; the host's came over the bus.
            m_trigger.reset(synthetic_press(3));
            break;
        }
        event.icon_rect = { at.x, at.y, 1, 1 };
        if (!m_event_handler) {
            return;
        }
        // One bus click stands for a whole click, so the handler gets the press and the release
        // back to back, as it would from the XEmbed icon.
        event.state = ButtonState::pressed;
        m_event_handler(event);
        event.state = ButtonState::released;
        m_event_handler(event);
    }

    // Builds a button press for GTK to use as a popup's trigger. The caller owns the event and
    // must release it with gdk_event_free, as m_trigger does.
    static GdkEvent* synthetic_press(unsigned button)
    {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
        // Freeing the event drops a reference to its window, so it needs one of its own; the root
        // window belongs to GDK.
        event->button.window = GDK_WINDOW(g_object_ref(gdk_get_default_root_window()));
        event->button.button = button;
        event->button.time = GDK_CURRENT_TIME;
        if (seat && gdk_seat_get_pointer(seat)) {
            gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        }
        return event;
    }

    void drop_menu()
    {
        if (!m_menu)
            return;
        // GTK can hold references of its own to the menu, so releasing ours might not end it.
        // Destroying it takes it down and makes the others let go.
        gtk_widget_destroy(GTK_WIDGET(m_menu.get()));
        m_menu.reset();
    }

    // A check item's mark set from code: GTK changes it by activating the item, which must not
    // reach our handler as a choice of the user (the owner would toggle again, for ever).
    void show_mark(GtkCheckMenuItem* widget, bool checked)
    {
        g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_activate), this);
        gtk_check_menu_item_set_active(widget, checked);
        g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_activate), this);
    }

    Rect icon_rect() const
    {
        GdkRectangle area {};
        // GTK may not know where the icon is; the caller then gets an empty rectangle.
        if (!gtk_status_icon_get_geometry(m_icon.get(), nullptr, &area, nullptr))
            return {};
        // The icon's centre picks the monitor. An area of 24 by 24 at (1000, 0) is looked up at
        // (1012, 12), and at scale 2 becomes 48 by 48 at (2000, 0).
        int const scale = std::max(1, scale_at(area.x + area.width / 2, area.y + area.height / 2));
        return { area.x * scale, area.y * scale, area.width * scale, area.height * scale };
    }

    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) noexcept
    {
        guarded("tray click", [&] {
            auto* self = static_cast<GtkTray*>(data);
            // Copied because the event belongs to GTK and need not outlive the signal. GDK sends a
            // double click's extra event after the ordinary second press, so that press stays the
            // trigger.
            if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
                self->m_trigger.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
            }
            TrayEvent tray_event;
            switch (event->button) {
            case 1:
                tray_event.button = MouseButton::left;
                break;
            case 2:
                tray_event.button = MouseButton::middle;
                break;
            case 3:
                tray_event.button = MouseButton::right;
                break;
            default:
                return;
            }
            tray_event.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::released : ButtonState::pressed;
            // The second press of a double click is therefore reported twice, first as a single
            // click and then as double_click.
            tray_event.click = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS
                ? TrayClick::double_click
                : TrayClick::single;
            tray_event.icon_rect = self->icon_rect();
            if (self->m_event_handler)
                self->m_event_handler(tray_event);
        });
        // Marks the event as handled, so GtkStatusIcon does not go on to emit its own "activate"
        // or "popup-menu". This holds for ignored buttons too, whose `return` leaves only the
        // lambda.
        return TRUE;
    }

    static void on_activate(GtkMenuItem* widget, gpointer data) noexcept
    {
        guarded("menu item", [&] {
            auto* self = static_cast<GtkTray*>(data);
            auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), "nimbrel-index"));
            if (index >= self->m_items.size())
                return;
            // A copy, because the handler may call set_menu, which replaces the list.
            auto const item = self->m_items[index];
            // GTK has already flipped the mark. An unchecked item now shows as checked, is put
            // back to unchecked here, and changes only when the owner calls set_checked. This
            // comes before the handler, which may destroy the widget.
            if (item.kind == MenuItem::Kind::check)
                self->show_mark(GTK_CHECK_MENU_ITEM(widget), item.checked);
            if (self->m_menu_handler)
                self->m_menu_handler(item.id);
        });
    }

    GObjectPtr<GtkStatusIcon> m_icon;
    GObjectPtr<GtkMenu> m_menu;
    // The latest press or release, real or synthetic; popup_menu passes it to GTK.
    std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> m_trigger { nullptr, gdk_event_free };
    std::vector<MenuItem> m_items;
    std::function<void(TrayEvent const&)> m_event_handler;
    std::function<void(std::string const&)> m_menu_handler;
    // Stays null when there is no session bus or the item could not be created.
    std::unique_ptr<SniItem> m_item;
    // The watcher's unique bus name while one is there.
    std::string m_watcher;
    // Also true while a registration still awaits its answer.
    bool m_item_shown { false };
    unsigned m_watch { 0 };
};

}

Result<std::unique_ptr<Tray>> make_tray(RgbaImage const& image, std::string const& tooltip)
{
    if (!image.valid())
        return Error::invalid("invalid tray image");
    GtkStatusIcon* icon = gtk_status_icon_new();
    // The tray now owns the icon; the raw pointer stays usable below because the tray is alive.
    auto tray = std::make_unique<GtkTray>(icon);
    TRY(tray->set_image(image));
    tray->set_tooltip(tooltip);
    gtk_status_icon_set_title(icon, tooltip.c_str());
    // Must come before `start`, which hides the icon when a watcher is present. In the reverse
    // order the icon would show in both places.
    gtk_status_icon_set_visible(icon, TRUE);
    // A failure on the bus side is only logged, and the tray is still returned with its XEmbed
    // icon.
    tray->start(tooltip, image);
    return std::unique_ptr<Tray>(std::move(tray));
}

}
