#include "platform/gtk/gtk_internal.h"

namespace nimbrel::gtk {

namespace {

// The tray through GtkStatusIcon (XEmbed): the one GTK 3 tray that reports left clicks and the
// icon's rectangle. It never opens its menu by itself.
class GtkTray final : public Tray {
public:
    GtkTray(GtkStatusIcon* icon)
        : m_icon(icon)
    {
        g_signal_connect(m_icon.get(), "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(m_icon.get(), "button-release-event", G_CALLBACK(on_button), this);
    }

    ~GtkTray() override
    {
        g_signal_handlers_disconnect_by_data(m_icon.get(), this);
        gtk_status_icon_set_visible(m_icon.get(), FALSE);
        drop_menu();
    }

    Result<void> set_image(RgbaImage const& image) override
    {
        g_autoptr(GdkPixbuf) pixbuf = pixbuf_from_image(image);
        if (!pixbuf)
            return Error::invalid("invalid tray image");
        gtk_status_icon_set_from_pixbuf(m_icon.get(), pixbuf);
        return {};
    }

    void set_tooltip(std::string const& text) override { gtk_status_icon_set_tooltip_text(m_icon.get(), text.c_str()); }

    void set_menu(std::vector<MenuItem> items) override
    {
        drop_menu();
        m_items = std::move(items);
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
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                break;
            case MenuItem::Kind::command:
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                break;
            }
            gtk_widget_set_sensitive(widget, item.enabled);
            if (item.kind != MenuItem::Kind::separator) {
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
        if (!m_menu)
            return;
        g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(m_menu.get()));
        for (GList* node = children; node; node = node->next) {
            auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(node->data), "nimbrel-index"));
            if (GTK_IS_CHECK_MENU_ITEM(node->data) && index < m_items.size() && m_items[index].id == id) {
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
        GdkRectangle rect { anchor.x / std::max(1, scale), anchor.y / std::max(1, scale), 1, 1 };
        GdkGravity menu_corner = vertical == MenuVertical::bottom_edge
            ? (horizontal == MenuHorizontal::right_edge ? GDK_GRAVITY_SOUTH_EAST : GDK_GRAVITY_SOUTH_WEST)
            : (horizontal == MenuHorizontal::right_edge ? GDK_GRAVITY_NORTH_EAST : GDK_GRAVITY_NORTH_WEST);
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

    GtkStatusIcon* icon() const { return m_icon.get(); }

private:
    void drop_menu()
    {
        if (!m_menu)
            return;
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
        if (!gtk_status_icon_get_geometry(m_icon.get(), nullptr, &area, nullptr))
            return {};
        int const scale = std::max(1, scale_at(area.x + area.width / 2, area.y + area.height / 2));
        return { area.x * scale, area.y * scale, area.width * scale, area.height * scale };
    }

    static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) noexcept
    {
        guarded("tray click", [&] {
            auto* self = static_cast<GtkTray*>(data);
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
            tray_event.click = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS
                ? TrayClick::double_click
                : TrayClick::single;
            tray_event.icon_rect = self->icon_rect();
            if (self->m_event_handler)
                self->m_event_handler(tray_event);
        });
        return TRUE;
    }

    static void on_activate(GtkMenuItem* widget, gpointer data) noexcept
    {
        guarded("menu item", [&] {
            auto* self = static_cast<GtkTray*>(data);
            auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), "nimbrel-index"));
            if (index >= self->m_items.size())
                return;
            auto const item = self->m_items[index];
            if (item.kind == MenuItem::Kind::check)
                self->show_mark(GTK_CHECK_MENU_ITEM(widget), item.checked);
            if (self->m_menu_handler)
                self->m_menu_handler(item.id);
        });
    }

    GObjectPtr<GtkStatusIcon> m_icon;
    GObjectPtr<GtkMenu> m_menu;
    std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> m_trigger { nullptr, gdk_event_free };
    std::vector<MenuItem> m_items;
    std::function<void(TrayEvent const&)> m_event_handler;
    std::function<void(std::string const&)> m_menu_handler;
};

}

Result<std::unique_ptr<Tray>> make_tray(RgbaImage const& image, std::string const& tooltip)
{
    if (!image.valid())
        return Error::invalid("invalid tray image");
    GtkStatusIcon* icon = gtk_status_icon_new();
    auto tray = std::make_unique<GtkTray>(icon);
    TRY(tray->set_image(image));
    tray->set_tooltip(tooltip);
    gtk_status_icon_set_title(icon, tooltip.c_str());
    gtk_status_icon_set_visible(icon, TRUE);
    return std::unique_ptr<Tray>(std::move(tray));
}

}
