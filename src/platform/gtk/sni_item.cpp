/*
 * Puts a tray icon on the session bus as a D-Bus object that desktop hosts read from, and turns
 * their clicks into callbacks. `create` exports the item and its menu, then takes a bus name;
 * `register_with_watcher` passes that name to the watcher, so it comes after. From then on hosts
 * pull the state: the setters store a value and send a signal without data, and GDBus brings the
 * following read to `on_property`. Calls take the same road through `on_method` to the handlers.
 * Replies from the watcher arrive later, so they check a shared flag before touching anything of
 * the item's owner.
 */
#include "platform/gtk/sni_item.h"

#include "platform/gtk/gtk_internal.h"

#include <unistd.h>

namespace nimbrel::gtk {

namespace {

// Must equal the interface name in the XML below, since `interface_info` looks the description up
// by it.
constexpr char const* interface_name = "org.kde.StatusNotifierItem";
constexpr char const* item_path = "/StatusNotifierItem";
constexpr char const* menu_path = "/MenuBar";

// GDBus checks incoming calls against this text: a method or property not declared here is refused
// before it reaches the callbacks. A new property therefore needs both an entry here and a branch
// in `SniItem::property` returning the same type.
constexpr char const* introspection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>
)xml";

GDBusInterfaceInfo* interface_info()
{
    // Parsed once and kept for the process: GDBus holds on to it for every registration.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    // The result belongs to `node`, so callers must not free it. It is null when the XML fails to
    // parse or lacks the interface.
    return node ? g_dbus_node_info_lookup_interface(node, interface_name) : nullptr;
}

// One image of the icon as hosts read it: width, height and ARGB32 pixels in network byte order.
void add_pixmap(GVariantBuilder& out, GdkPixbuf* pixbuf)
{
    int const width = gdk_pixbuf_get_width(pixbuf);
    int const height = gdk_pixbuf_get_height(pixbuf);
    int const stride = gdk_pixbuf_get_rowstride(pixbuf);
    int const channels = gdk_pixbuf_get_n_channels(pixbuf);
    guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::vector<std::uint8_t> argb;
    argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        // Rows may be padded, so each one starts at a multiple of the stride, not of width times
        // channels.
        guchar const* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            guchar const* p = row + static_cast<std::ptrdiff_t>(x) * channels;
            // Alpha moves from last to first: RGBA bytes 10 20 30 ff are written as ff 10 20 30.
            // Writing single bytes gives network order on any machine. A pixbuf without alpha
            // counts as opaque.
            argb.push_back(channels == 4 ? p[3] : 0xff);
            argb.push_back(p[0]);
            argb.push_back(p[1]);
            argb.push_back(p[2]);
        }
    }
    // The array copies the bytes, so `argb` may go at the end of the function.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&out, "(ii@ay)", width, height, bytes);
}

std::string next_bus_name()
{
    // One process may make more than one tray (the tests do); each needs a name of its own.
    static int count = 0;
    // In process 4321 the first name ends in "-4321-1" and the next in "-4321-2". The count moves
    // on even if taking the name then fails, so a number is not used twice.
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

}

// Members are initialised in the header's order, and two of them rely on it: the tooltip copies
// `m_title` and the menu reads `m_handlers.chosen`, because both parameters have been moved from
// by then.
SniItem::SniItem(GDBusConnection* connection, std::string title, Handlers handlers)
    : m_connection(connection)
    , m_title(std::move(title))
    , m_tooltip(m_title)
    , m_handlers(std::move(handlers))
    , m_menu(connection, menu_path, m_handlers.chosen)
{
    g_object_ref(m_connection);
}

Result<std::unique_ptr<SniItem>> SniItem::create(
    GDBusConnection* connection, std::string const& title, Handlers handlers)
{
    // Built before anything can fail, so each early return below runs the destructor, which undoes
    // just the steps already taken.
    std::unique_ptr<SniItem> item(new SniItem(connection, title, std::move(handlers)));
    // The null entry is the property setter: everything declared above is read-only.
    static GDBusInterfaceVTable const vtable { on_method, on_property, nullptr, {} };
    GDBusInterfaceInfo* info = interface_info();
    if (!info) {
        return Error::io("the tray item's interface description does not parse");
    }
    GError* error = nullptr;
    item->m_registration
        = g_dbus_connection_register_object(connection, item_path, info, &vtable, item.get(), nullptr, &error);
    // Zero is GDBus's mark for a failed registration, and the destructor tests for the same value.
    if (item->m_registration == 0) {
        return Error::io("exporting the tray item: " + take_error_text(error));
    }
    TRY(item->m_menu.export_object());

    // Owned before anyone is told about it, so a watcher that looks the name up finds it.
    std::string const name = next_bus_name();
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        return Error::io("owning " + name + ": " + take_error_text(error));
    }
    std::uint32_t answer = 0;
    g_variant_get(reply, "(u)", &answer);
    // With queueing refused, a name somebody else holds gives another answer than 1, and the item
    // fails here instead of waiting for the name.
    if (answer != 1 /* primary owner */) {
        return Error::io("owning " + name + ": the bus said " + std::to_string(answer));
    }
    // Set only once the name is owned, so a failed `create` leaves it empty and the destructor
    // releases nothing.
    item->m_bus_name = name;
    return item;
}

SniItem::~SniItem()
{
    *m_alive = false;
    // GDBus holds a bare pointer to this object as user data, so the registration must not outlive
    // it.
    if (m_registration != 0) {
        g_dbus_connection_unregister_object(m_connection, m_registration);
    }
    if (!m_bus_name.empty()) {
        // Hosts drop the item when its name goes.
        g_dbus_connection_call(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", m_bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr, nullptr);
    }
    g_object_unref(m_connection);
}

void SniItem::set_image(RgbaImage const& image)
{
    // Stored before the signal, because a host answers "NewIcon" by reading the pixmaps again.
    m_image = image;
    emit("NewIcon");
}

void SniItem::set_tooltip(std::string const& text)
{
    m_tooltip = text;
    emit("NewToolTip");
}

namespace {

// What one pending watcher call needs when its answer comes. The weak pointer lets the item go in
// the meantime without being kept or touched.
struct Registration {
    std::weak_ptr<bool> alive;
    std::function<void(bool)> done;
};

}

void SniItem::register_with_watcher(std::function<void(bool)> done)
{
    // Ownership passes through the C callback's data pointer to `on_registered`, which frees it on
    // every path.
    auto* pending = new Registration { m_alive, std::move(done) };
    g_dbus_connection_call(m_connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", g_variant_new("(s)", m_bus_name.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, pending);
}

void SniItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) noexcept
{
    std::unique_ptr<Registration> pending(static_cast<Registration*>(data));
    GError* error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // No reply means the call failed, for instance because no watcher is on the bus; `done` then
    // hears false.
    bool const accepted = reply != nullptr;
    if (error) {
        g_error_free(error);
    }
    // If the item has gone, `done` is dropped uncalled, since whatever it captured may have gone
    // too.
    auto const alive = pending->alive.lock();
    if (!alive || !*alive || !pending->done) {
        return;
    }
    guarded("tray registration", [&] { pending->done(accepted); });
}

GVariant* SniItem::pixmaps() const
{
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(iiay)"));
    g_autoptr(GdkPixbuf) full = pixbuf_from_image(m_image);
    if (full) {
        // Hosts pick the size nearest their panel's; a drawn small size beats a host's own scaling.
        for (int size : { 16, 22, 24 }) {
            // Only shrinks: an image 22 wide yields 16 and then itself, one 64 wide yields 16, 22,
            // 24 and 64.
            if (size < m_image.width) {
                g_autoptr(GdkPixbuf) small = gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_HYPER);
                if (small) {
                    add_pixmap(out, small);
                }
            }
        }
        add_pixmap(out, full);
    }
    // Without an image this is an empty array, still valid because the builder was given its full
    // type.
    return g_variant_builder_end(&out);
}

GVariant* SniItem::property(std::string_view name) const
{
    if (name == "Category") {
        return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id") {
        return g_variant_new_string("nimbrel");
    }
    if (name == "Title") {
        return g_variant_new_string(m_title.c_str());
    }
    if (name == "Status") {
        return g_variant_new_string("Active");
    }
    if (name == "WindowId") {
        return g_variant_new_int32(0);
    }
    if (name == "IconPixmap") {
        return pixmaps();
    }
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName"
        || name == "AttentionMovieName") {
        // Empty names: the host draws the pixmaps, never a themed stand-in.
        return g_variant_new_string("");
    }
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
        // The element type is spelled out because an empty array has no child to take it from.
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    if (name == "ToolTip") {
        // The text goes in the third field, the tooltip's title; icon name, pixmaps and body stay
        // empty.
        return g_variant_new(
            "(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), m_tooltip.c_str(), "");
    }
    if (name == "ItemIsMenu") {
        // A left click opens the panel; the menu is for the right one.
        return g_variant_new_boolean(FALSE);
    }
    if (name == "Menu") {
        return g_variant_new_object_path(m_menu.path().c_str());
    }
    // Null stands for an unknown name, which `on_property` turns into a D-Bus error.
    return nullptr;
}

void SniItem::on_method(GDBusConnection*, char const*, char const*, char const*, char const* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) noexcept
{
    guarded("tray item call", [&] {
        auto* item = static_cast<SniItem*>(self);
        std::string_view const name(method);
        std::optional<Click> click;
        if (name == "Activate") {
            click = Click::primary;
        } else if (name == "SecondaryActivate") {
            click = Click::secondary;
        } else if (name == "ContextMenu") {
            click = Click::context;
        }
        // Each invocation needs exactly one reply, so it is sent here for all methods, Scroll
        // included, and the host does not wait for the click handler.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (!click || !item->m_handlers.clicked) {
            // A scroll does nothing here.
            return;
        }
        Point at {};
        // Has to stay below the return above: Scroll carries an integer and a string, which "(ii)"
        // would not match.
        g_variant_get(parameters, "(ii)", &at.x, &at.y);
        item->m_handlers.clicked(*click, at);
    });
}

GVariant* SniItem::on_property(GDBusConnection*, char const*, char const*, char const*, char const* property,
    GError** error, gpointer self) noexcept
{
    GVariant* value = nullptr;
    guarded("tray item property", [&] { value = static_cast<SniItem const*>(self)->property(property); });
    // GDBus expects an error whenever null is returned; this also covers a lookup that ended
    // before giving a value.
    if (!value) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    }
    return value;
}

void SniItem::emit(char const* signal)
{
    // Broadcast to all listeners without arguments, so it suits only signals declared without any;
    // "NewStatus" would need its string.
    g_dbus_connection_emit_signal(m_connection, nullptr, item_path, interface_name, signal, nullptr, nullptr);
}

}
