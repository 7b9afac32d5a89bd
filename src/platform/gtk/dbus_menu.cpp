/*
 * Serves a flat tray menu on D-Bus through the com.canonical.dbusmenu interface, so that a tray
 * host can draw it and report clicks. The items live in one vector, and an item's id on the bus is
 * its index plus one, with 0 for the root. Once export_object has registered the path, GDBus calls
 * on_method, which hands over to answer; replies are built by layout and properties, and clicks
 * reach the owner through m_chosen. set_items and set_checked change the vector first and then
 * signal the change to the hosts.
 */
#include "platform/gtk/dbus_menu.h"

#include "platform/gtk/gtk_internal.h"

#include <algorithm>

namespace nimbrel::gtk {

namespace {

constexpr char const* interface_name = "com.canonical.dbusmenu";

// GDBus checks the arguments of incoming calls against these signatures, and the g_variant_get
// formats in answer count on that. A signature changed here must be changed there as well.
constexpr char const* introspection = R"xml(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>
)xml";

GDBusInterfaceInfo* interface_info()
{
    // Parsed once and kept for the process: GDBus holds on to it for every registration.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return node ? g_dbus_node_info_lookup_interface(node, interface_name) : nullptr;
}

std::vector<std::string> strings_of(GVariant* array)
{
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    char const* text = nullptr;
    // "&s" lends a pointer into the array without copying, so each text is copied into the result,
    // which may then outlive the array.
    while (g_variant_iter_next(&iter, "&s", &text)) {
        out.emplace_back(text);
    }
    return out;
}

// Hosts read one underscore as the mark of an access key; ours are plain text.
std::string menu_label(std::string const& label)
{
    std::string out;
    for (char c : label) {
        out += c;
        // A label such as my_file goes out as my__file, which the host shows with a single
        // underscore. Going byte by byte does not harm UTF-8, whose multibyte sequences never
        // contain an ASCII byte.
        if (c == '_') {
            out += '_';
        }
    }
    return out;
}

}

DbusMenu::DbusMenu(GDBusConnection* connection, std::string path, std::function<void(std::string const&)> chosen)
    : m_connection(connection)
    , m_path(std::move(path))
    , m_chosen(std::move(chosen))
{
    // Own reference, released in the destructor, so the connection lasts as long as this object.
    // Nothing is on the bus until export_object is called.
    g_object_ref(m_connection);
}

DbusMenu::~DbusMenu()
{
    // The registration carries this as its user data, so it has to go before the object does. An
    // id of 0 means the export never happened or failed.
    if (m_registration != 0) {
        g_dbus_connection_unregister_object(m_connection, m_registration);
    }
    g_object_unref(m_connection);
}

Result<void> DbusMenu::export_object()
{
    // There is no setter because the properties are all declared read-only.
    static GDBusInterfaceVTable const vtable { on_method, on_property, nullptr, {} };
    GDBusInterfaceInfo* info = interface_info();
    if (!info) {
        return Error::io("the menu's interface description does not parse");
    }
    GError* error = nullptr;
    m_registration
        = g_dbus_connection_register_object(m_connection, m_path.c_str(), info, &vtable, this, nullptr, &error);
    if (m_registration == 0) {
        return Error::io("exporting the tray menu: " + take_error_text(error));
    }
    return {};
}

void DbusMenu::set_items(std::vector<MenuItem> items)
{
    // Ids are positions, so a new list gives old ids a new meaning. The raised revision and the
    // signal for parent 0 tell hosts to fetch the layout again from the root.
    m_items = std::move(items);
    ++m_revision;
    emit("LayoutUpdated", g_variant_new("(ui)", m_revision, 0));
}

void DbusMenu::set_checked(std::string const& id, bool checked)
{
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    bool any = false;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        auto& item = m_items[i];
        // Items whose mark is already right are skipped, so repeating a call sends no signal.
        if (item.kind != MenuItem::Kind::check || item.id != id || item.checked == checked) {
            continue;
        }
        item.checked = checked;
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(checked ? 1 : 0));
        // The vector index becomes the bus id: the item at index 2 is reported as 3. Adding props
        // also ends that builder and frees what it holds.
        g_variant_builder_add(&updated, "(ia{sv})", static_cast<std::int32_t>(i + 1), &props);
        any = true;
    }
    if (!any) {
        // Only a builder that goes into a variant is freed by that; this one has to be cleared by
        // hand.
        g_variant_builder_clear(&updated);
        return;
    }
    // The null stands for an empty array: no property was removed. The revision stays as it is,
    // since the layout has not changed.
    emit("ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
}

// The id must be 0 or a valid item id, as it is not checked here: callers test it with known or
// derive it from an index. The result is a floating reference, which the variant it is put into
// takes over; a caller that keeps it must sink it.
GVariant* DbusMenu::properties(std::int32_t id, std::vector<std::string> const& names) const
{
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](char const* name, GVariant* value) {
        // An empty list of names asks for all properties.
        if (names.empty() || std::ranges::find(names, name) != names.end()) {
            g_variant_builder_add(&props, "{sv}", name, value);
        } else {
            // The value was created before add could decide. It is still floating, so it is sunk
            // and released here, or it would leak.
            g_variant_unref(g_variant_ref_sink(value));
        }
    };
    if (id == 0) {
        add("children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&props);
    }
    auto const& item = m_items[static_cast<std::size_t>(id - 1)];
    // A separator has only its type; label, enabled and the toggle properties are not reported for
    // it.
    if (item.kind == MenuItem::Kind::separator) {
        add("type", g_variant_new_string("separator"));
        return g_variant_builder_end(&props);
    }
    add("label", g_variant_new_string(menu_label(item.label).c_str()));
    add("enabled", g_variant_new_boolean(item.enabled));
    if (item.kind == MenuItem::Kind::check) {
        add("toggle-type", g_variant_new_string("checkmark"));
        add("toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
    }
    return g_variant_builder_end(&props);
}

GVariant* DbusMenu::layout(std::int32_t parent, std::int32_t depth, std::vector<std::string> const& names) const
{
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The menu is flat: only the root has children. A negative depth means all of them.
    if (parent == 0 && depth != 0) {
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            // The children are built by the same method with depth 0, so the recursion ends after
            // one level. For the root, depths 1 and -1 give the same result, while 0 gives the
            // root without children.
            g_variant_builder_add(&children, "v", layout(static_cast<std::int32_t>(i + 1), 0, names));
        }
    }
    return g_variant_new("(i@a{sv}av)", parent, properties(parent, names), &children);
}

bool DbusMenu::click(std::int32_t id)
{
    // The root is a known id but not an item, so it is refused separately; id - 1 below would
    // otherwise leave the vector.
    if (id <= 0 || !known(id)) {
        return false;
    }
    // A copy, not a reference: m_chosen may call set_items, which replaces the vector while
    // item.id is still in use.
    auto const item = m_items[static_cast<std::size_t>(id - 1)];
    if (item.kind == MenuItem::Kind::separator || !item.enabled) {
        return false;
    }
    // The owner answers a check item by setting its mark (set_checked), as it does for the GTK menu.
    if (m_chosen) {
        m_chosen(item.id);
    }
    return true;
}

// Each branch must complete the invocation exactly once, with a value or an error, because
// completing it gives up the reference to it.
void DbusMenu::answer(char const* method, GVariant* parameters, GDBusMethodInvocation* invocation)
{
    std::string_view const name(method);
    if (name == "GetLayout") {
        std::int32_t parent = 0;
        std::int32_t depth = 0;
        g_autoptr(GVariant) names = nullptr;
        // The "@as" format returns a new reference to the array, which g_autoptr releases on each
        // way out.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        if (!known(parent)) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", parent);
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", m_revision, layout(parent, depth, strings_of(names))));
    } else if (name == "GetGroupProperties") {
        g_autoptr(GVariant) ids = nullptr;
        g_autoptr(GVariant) names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        auto const wanted = strings_of(names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gsize count = 0;
        // The pointer leads into ids, so the numbers are copied into a vector, which can also be
        // filled when the host sent none.
        auto const* list
            = static_cast<std::int32_t const*>(g_variant_get_fixed_array(ids, &count, sizeof(std::int32_t)));
        // No ids asks for every item.
        std::vector<std::int32_t> asked(list, list + count);
        if (asked.empty()) {
            // The bound is inclusive because the root counts as well: three items give the ids 0
            // to 3.
            for (std::size_t i = 0; i <= m_items.size(); ++i) {
                asked.push_back(static_cast<std::int32_t>(i));
            }
        }
        for (auto id : asked) {
            // Unknown ids are left out of the reply rather than failing the whole call.
            if (known(id)) {
                g_variant_builder_add(&out, "(i@a{sv})", id, properties(id, wanted));
            }
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (name == "GetProperty") {
        std::int32_t id = 0;
        char const* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        // Only the one property is asked for. The floating result is sunk so that g_autoptr owns a
        // real reference.
        g_autoptr(GVariant) props = known(id) ? g_variant_ref_sink(properties(id, { property })) : nullptr;
        g_autoptr(GVariant) value = props ? g_variant_lookup_value(props, property, nullptr) : nullptr;
        // Covers both an unknown id and a property the item does not have, such as toggle-state on
        // a plain item.
        if (!value) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s on item %d", property, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else if (name == "Event") {
        std::int32_t id = 0;
        char const* event = nullptr;
        g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
        if (!known(id)) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
            return;
        }
        // Replied to first: what the click does may take a while (a message box, the panel).
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Other events on a known item are acknowledged and have no effect.
        if (std::string_view(event) == "clicked") {
            click(id);
        }
    } else if (name == "EventGroup") {
        g_autoptr(GVariantIter) events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        std::vector<std::int32_t> clicked;
        std::int32_t id = 0;
        char const* event = nullptr;
        while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
            // Unknown ids are reported back while the rest still count: with three items, clicks
            // on 2 and 9 return 9 as an error and then click 2.
            if (!known(id)) {
                g_variant_builder_add(&errors, "i", id);
            } else if (std::string_view(event) == "clicked") {
                clicked.push_back(id);
            }
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        // Clicks run after the reply, as for a single Event. click checks each id again, which
        // matters when an earlier click has shortened the menu.
        for (auto one : clicked) {
            click(one);
        }
    } else if (name == "AboutToShow") {
        // The items never change just because the menu opens.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        // Both nulls become empty arrays: no item needs an update and no id is reported as wrong.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
        // Keeps the call answered if a method is added to the description without a branch here.
        g_dbus_method_invocation_return_error(
            invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
}

void DbusMenu::on_method(GDBusConnection*, char const*, char const*, char const*, char const* method,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) noexcept
{
    // self is the pointer given at registration. The function is noexcept because its caller is C
    // code; an exception that left guarded would end the process.
    guarded("tray menu call", [&] { static_cast<DbusMenu*>(self)->answer(method, parameters, invocation); });
}

// The values are the same for every menu, so the user data is not needed.
GVariant* DbusMenu::on_property(
    GDBusConnection*, char const*, char const*, char const*, char const* property, GError** error, gpointer) noexcept
{
    std::string_view const name(property);
    if (name == "Version") {
        return g_variant_new_uint32(3);
    }
    if (name == "TextDirection") {
        return g_variant_new_string("ltr");
    }
    if (name == "Status") {
        return g_variant_new_string("normal");
    }
    if (name == "IconThemePath") {
        return g_variant_new_strv(nullptr, 0);
    }
    // GDBus requires the error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

void DbusMenu::emit(char const* signal, GVariant* parameters)
{
    // The null destination sends the signal to all listeners on the bus. The call takes over the
    // floating parameters, so callers do not release them.
    g_dbus_connection_emit_signal(m_connection, nullptr, m_path.c_str(), interface_name, signal, parameters, nullptr);
}

}
