// The tray as a StatusNotifierItem: the real shell in this process on the GTK backend, with a
// private session bus of this program's own on which the test plays the desktop's watcher and
// host. Run inside xvfb-run (the test script does).

#include "config/config.h"
#include "e2e_support.h"
#include "icon/mark.h"
#include "in_process.h"
#include "platform/gtk/gtk_backend.h"
#include "shell/shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Three tests run the real shell against a private session bus and check how its tray icon behaves
// with a status-notifier host, with an XEmbed host only, and with none. The shell's loop runs on
// the test's main thread, while a second thread plays the user, makes D-Bus calls and polls for
// effects. What the item announces is collected by Watcher on the loop and read under its mutex by
// the user's thread; widgets and shell state are reached through on_loop. The bus must be up
// first, then any desktop and watcher, then the shell, and the user's thread ends each run by
// posting a quit.
constexpr char const* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr char const* item_interface = "org.kde.StatusNotifierItem";
constexpr char const* menu_interface = "com.canonical.dbusmenu";

// The session bus of this test program, started before anything in it connects to one.
class PrivateBus : public testing::Environment {
public:
    void SetUp() override
    {
        // The daemon writes its address to this file. Its complete first line is the signal that
        // the bus is ready.
        std::filesystem::path const out = m_dir.path() / "bus.out";
        m_daemon = std::make_unique<e2e::Child>(
            std::vector<std::string> { "dbus-daemon", "--session", "--print-address", "--nofork" },
            std::map<std::string, std::string> {}, out, m_dir.path() / "bus.err");
        std::string text;
        // Waiting for the newline and not just for some text keeps a half-written address from
        // being used. The last text read stays in the variable for the cut below.
        ASSERT_TRUE(e2e::wait_until([&] { return (text = e2e::read_text(out)).find('\n') != std::string::npos; }, 10s))
            << "dbus-daemon printed no address";
        // The address is everything before the newline. It has to be in the environment before the
        // shell connects, because a session bus connection looks it up there.
        s_address = text.substr(0, text.find('\n'));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", s_address.c_str(), 1);
    }
    void TearDown() override { m_daemon.reset(); }

    static std::string const& address() { return s_address; }

private:
    // Declared before the daemon, so the directory holding its output files is destroyed after it.
    testing_support::TempDir m_dir;
    std::unique_ptr<e2e::Child> m_daemon;
    static inline std::string s_address;
};

// Registered during static initialisation, so googletest runs SetUp before the first test and
// TearDown after the last. Googletest owns the object and deletes it.
testing::Environment* const private_bus = testing::AddGlobalTestEnvironment(new PrivateBus);

// A desktop's StatusNotifierWatcher and its host on a connection of their own: items register
// with it, and the host reads and drives them. Calls and signals reach it on the shell's loop.
class Watcher {
public:
    Watcher()
    {
        GError* error = nullptr;
        // A connection of its own, not the shared one g_bus_get_sync would hand out in this
        // process, so the destructor can close it without cutting off the shell.
        m_bus = g_dbus_connection_new_for_address_sync(PrivateBus::address().c_str(),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // The pointer stays null here, which is what the destructor tests before cleaning up.
        if (!m_bus) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // Parsed once and kept for the whole program, since a later Watcher registers with the
        // same description. GDBus checks incoming calls against it, so the handlers see just the
        // methods, argument types and properties declared here.
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml",
            nullptr);
        static GDBusInterfaceVTable const vtable { on_method, on_property, nullptr, {} };
        // GDBus delivers calls and signals in the default main context of the registering thread.
        // No thread here pushes one of its own, so even a Watcher built on the user's thread gets
        // its callbacks on the shell's loop.
        m_object = g_dbus_connection_register_object(
            m_bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        // The null sender and path match any connection and object, so the subscription can be
        // made before the item exists or its bus name is known.
        m_signals = g_dbus_connection_signal_subscribe(m_bus, nullptr, menu_interface, "ItemsPropertiesUpdated",
            nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
        // The name is requested last: whoever sees it appear can call the object at once, so the
        // object has to be registered already. The bus daemon answers this call, so it does not
        // need the shell's loop.
        g_autoptr(GVariant) owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", watcher_name, 4u));
        EXPECT_TRUE(owned) << "the watcher's name";
    }

    // Gone with its connection, as when the desktop's host ends.
    ~Watcher()
    {
        if (!m_bus) {
            return;
        }
        g_dbus_connection_signal_unsubscribe(m_bus, m_signals);
        g_dbus_connection_unregister_object(m_bus, m_object);
        // Closing the connection is what makes the bus give up the watcher's name, and the shell
        // notices that the watcher went by this. Merely dropping the reference might leave the
        // connection open.
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }

    std::vector<std::string> items() const
    {
        // The loop may be appending at the same moment, so the caller gets a copy made under the
        // lock.
        std::lock_guard lock(m_mutex);
        return m_items;
    }

    // The toggle states the menu announced, in order.
    std::vector<std::pair<std::int32_t, std::int32_t>> toggles() const
    {
        std::lock_guard lock(m_mutex);
        return m_toggles;
    }

    // A call as the host makes it; null (and a failure) when it fails.
    GVariant* call(
        std::string const& service, char const* path, char const* interface, char const* method, GVariant* parameters)
    {
        // The call blocks its thread for up to ten seconds. Anything the shell must answer
        // therefore has to be called from the user's thread, because the loop that would answer
        // cannot run while it is blocked. The caller owns the reply and has to release it.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, service.c_str(), path, interface, method, parameters,
            nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

private:
    static void on_method(GDBusConnection*, char const*, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<Watcher*>(data);
        // A host registration falls through and is acknowledged without being recorded. Repeated
        // registrations of one item are kept as separate entries.
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            char const* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(self->m_mutex);
            self->m_items.emplace_back(service);
        }
        // Both methods return nothing, so null stands for an empty reply. The lock is already
        // released here, and this call consumes the invocation.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(
        GDBusConnection*, char const*, char const*, char const*, char const* property, GError**, gpointer data)
    {
        auto* self = static_cast<Watcher*>(data);
        std::string_view const name(property);
        if (name == "IsStatusNotifierHostRegistered") {
            return g_variant_new_boolean(TRUE);
        }
        if (name == "ProtocolVersion") {
            return g_variant_new_int32(0);
        }
        // What remains is the list of registered items. The array type is given to the builder
        // explicitly, so an empty list is still a valid reply.
        std::lock_guard lock(self->m_mutex);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        for (auto const& item : self->m_items) {
            g_variant_builder_add(&items, "s", item.c_str());
        }
        return g_variant_builder_end(&items);
    }

    static void on_signal(
        GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* parameters, gpointer data)
    {
        auto* self = static_cast<Watcher*>(data);
        g_autoptr(GVariantIter) updated = nullptr;
        // The signal carries changed properties and then removed ones; the removed ones are
        // skipped with null.
        g_variant_get(parameters, "(a(ia{sv})a(ias))", &updated, nullptr);
        std::int32_t id = 0;
        GVariant* props = nullptr;
        // The iterator releases the previous props on each round and the last at the end. Leaving
        // the loop early would leak the current one.
        while (g_variant_iter_loop(updated, "(i@a{sv})", &id, &props)) {
            std::int32_t state = 0;
            // Updates without a toggle state are ignored. Switching item 4 on and then off leaves
            // (4, 1), (4, 0).
            if (g_variant_lookup(props, "toggle-state", "i", &state)) {
                std::lock_guard lock(self->m_mutex);
                self->m_toggles.emplace_back(id, state);
            }
        }
    }

    GDBusConnection* m_bus { nullptr };
    unsigned m_object { 0 };
    unsigned m_signals { 0 };
    // Guards the two vectors below, which the loop writes and the user's thread reads. Mutable so
    // the const getters can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_items;
    std::vector<std::pair<std::int32_t, std::int32_t>> m_toggles;
};

// A test calls start_desktop if it wants one, then start_shell, then run_with_user. The helpers
// use ASSERT, which leaves only the helper, so tests wrap them in ASSERT_NO_FATAL_FAILURE to stop
// as well.
struct SniTrayE2E : testing::Test {
    testing_support::TempDir home;
    std::unique_ptr<e2e::Desktop> desktop;
    std::filesystem::path entry;
    // What the shell says, read after its loop.
    std::ostringstream log;
    // The shell refers to the platform and writes to the log, so the order of these members
    // matters: the shell is destroyed first, then the platform, then the log.
    std::unique_ptr<Platform> platform;
    std::unique_ptr<Shell> live;
    std::vector<std::string> failures; // the user's side, reported after the loop

    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) {
            GTEST_SKIP() << "no display";
        }
    }

    // A desktop with a window manager and an XEmbed tray host, as the other tray tests have.
    void start_desktop()
    {
        desktop = std::make_unique<e2e::Desktop>();
        ASSERT_TRUE(desktop->wait_ready(10s)) << "trayer did not start";
    }

    // The answer changes once a desktop exists, so start_desktop has to come before start_shell or
    // the shell's files would lie in the other home.
    std::filesystem::path const& user_home() const { return desktop ? desktop->home() : home.path(); }

    void start_shell()
    {
        // No file is made at this path here, so autostart begins switched off. The tests watch the
        // file to see whether a click took effect.
        entry = user_home() / "xdg" / "autostart" / "nimbrel.desktop";
        ShellConfig config;
        config.data_root = user_home() / "data";
        std::filesystem::create_directories(*config.data_root);
        ASSERT_TRUE(save_config(user_home() / "roaming" / "Nimbrel" / "config.json", config));
        std::ostringstream out;
        auto state = e2e::start_up_in(user_home(), out);
        ASSERT_TRUE(state) << out.str();
        auto created = create_gtk_platform({ .autostart_file = entry });
        ASSERT_TRUE(created) << created.error().message;
        platform = std::move(*created);
        ShellOptions options;
        options.executable = user_home() / "nimbrel";
        options.err = &log;
        live = std::make_unique<Shell>(std::move(*state), *platform, std::move(options));
    }

    // Needs no lock: the user's thread adds entries while the main thread is inside the shell's
    // loop, and they are read after the join.
    void fail(std::string what) { failures.push_back(std::move(what)); }

    // Runs the shell's loop while `user` plays the user and the desktop on a thread of its own.
    void run_with_user(std::function<void()> const& user)
    {
        std::thread side([&] {
            // The phase belongs to the shell, so it is read on the loop and polled from here until
            // the loop is up.
            bool const running = e2e::wait_until(
                [&] { return e2e::on_loop<bool>(*platform, [&] { return live->phase() == Shell::Phase::running; }); },
                30s);
            if (running) {
                user();
            } else {
                fail("the shell did not start");
            }
            // Posted on every path, also after a failed start or an early return from the user's
            // part, since an ASSERT there leaves just that function. Without it the loop would not
            // end and the test would hang.
            platform->proxy().post([this] { platform->quit(0); });
        });
        live->run();
        // Joined before the failures are read and before the locals the thread uses by reference
        // go away.
        side.join();
        for (auto const& failure : failures) {
            ADD_FAILURE() << failure;
        }
    }

    std::string tray_host()
    {
        return e2e::on_loop<std::string>(*platform, [&] { return live->about().value("tray", ""); });
    }
};

// The GTK menu on screen, if any (a menu lives in a popup window of its own).
GtkMenu* mapped_menu()
{
    // Has to run on the loop, as GTK is not thread-safe. GTK keeps the popup window of a hidden
    // menu in the list of toplevels, hence the test for a mapped one.
    GtkMenu* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node != nullptr && found == nullptr; node = node->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) {
            found = GTK_MENU(child);
        }
    }
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(windows);
    return found;
}

// The menu's items as a host lays them out: (type or label, toggle state or -1).
std::vector<std::pair<std::string, int>> menu_layout(Watcher& host, std::string const& item)
{
    std::vector<std::pair<std::string, int>> items;
    // Asks for everything below the root item 0, at any depth (-1), with all properties (an empty
    // name list).
    g_autoptr(GVariant) reply = host.call(
        item, "/MenuBar", menu_interface, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) {
        return items;
    }
    // The reply is a revision followed by the root, and the root is its id, its properties and its
    // children, each child boxed in a variant of its own.
    g_autoptr(GVariant) root = g_variant_get_child_value(reply, 1);
    g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
        g_autoptr(GVariant) child = g_variant_get_variant(boxed);
        g_autoptr(GVariant) props = g_variant_get_child_value(child, 1);
        char const* text = nullptr;
        std::int32_t state = -1;
        // A separator has no label and is listed by its type, giving ("separator", -1). The text
        // is borrowed from props, so it is copied into the result before this round ends.
        if (!g_variant_lookup(props, "label", "&s", &text)) {
            g_variant_lookup(props, "type", "&s", &text);
        }
        g_variant_lookup(props, "toggle-state", "i", &state);
        items.emplace_back(text ? text : "", state);
    }
    return items;
}

// The menu as the tray shows it, with the autostart item's state.
std::vector<std::pair<std::string, int>> expected_menu(bool autostart)
{
    // Compared exactly and in order, so a change to the tray's wording or sequence has to be
    // repeated here. Only the autostart item carries a toggle state.
    return { { "打开面板", -1 }, { "安装应用…", -1 }, { "separator", -1 }, { "开机自动启动", autostart ? 1 : 0 },
        { "打开数据目录", -1 }, { "关于 Nimbrel", -1 }, { "separator", -1 }, { "退出 Nimbrel", -1 } };
}

TEST_F(SniTrayE2E, AHostReadsTheItemAndItsMenuAndDrivesBoth)
{
    ASSERT_NO_FATAL_FAILURE(start_desktop());
    // Built before the shell so that the watcher's name is already owned when the shell looks for
    // it.
    Watcher host;
    ASSERT_NO_FATAL_FAILURE(start_shell());
    run_with_user([&] {
        if (!e2e::wait_until([&] { return !host.items().empty(); }, 10s)) {
            fail("the item never registered with the watcher");
            return;
        }
        // The registered string serves as the destination of the calls below, so the item has to
        // register a bus name and not an object path.
        std::string const item = host.items().front();
        if (tray_host() != "status_notifier") {
            fail("the about record names the tray host " + tray_host());
        }

        g_autoptr(GVariant) all = host.call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
            g_variant_new("(s)", item_interface));
        if (!all) {
            return;
        }
        g_autoptr(GVariant) props = g_variant_get_child_value(all, 0);
        auto text = [&](char const* name) {
            char const* value = nullptr;
            return g_variant_lookup(props, name, "&s", &value) ? std::string(value) : std::string("(missing)");
        };
        EXPECT_EQ(text("Id"), "nimbrel");
        EXPECT_EQ(text("Title"), "Nimbrel");
        EXPECT_EQ(text("Status"), "Active");
        // Starts out true so that a missing property fails the check below too.
        gboolean is_menu = TRUE;
        EXPECT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &is_menu));
        EXPECT_FALSE(is_menu) << "a left click must open the panel, not the menu";
        char const* menu = nullptr;
        EXPECT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu));
        EXPECT_STREQ(menu, "/MenuBar");
        char const* tip = nullptr;
        // The nulls skip the tooltip's icon name, pixmaps and text, leaving just its title.
        EXPECT_TRUE(g_variant_lookup(props, "ToolTip", "(&sa(iiay)&ss)", nullptr, nullptr, &tip, nullptr));
        EXPECT_STREQ(tip, "Nimbrel");

        // The drawn mark at a few sizes, each as ARGB in network byte order.
        g_autoptr(GVariant) pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
        ASSERT_TRUE(pixmaps);
        std::vector<int> sizes;
        // Only the 32-pixel icon is compared pixel by pixel; the others are checked for shape and
        // byte count.
        RgbaImage const mark = render_mark(32);
        for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
            std::int32_t width = 0;
            std::int32_t height = 0;
            g_autoptr(GVariant) bytes = nullptr;
            g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
            gsize size = 0;
            auto const* argb = static_cast<std::uint8_t const*>(g_variant_get_fixed_array(bytes, &size, 1));
            EXPECT_EQ(width, height);
            EXPECT_EQ(size, static_cast<gsize>(width) * static_cast<gsize>(height) * 4) << width;
            sizes.push_back(width);
            // The size check also keeps the loop below inside both buffers.
            if (width == mark.width && size == mark.pixels.size()) {
                for (std::size_t p = 0; p < size; p += 4) {
                    // The mark is stored as RGBA, so alpha moves to the front: 10, 20, 30, 255 is
                    // expected as 255, 10, 20, 30.
                    std::array<std::uint8_t, 4> const want { mark.pixels[p + 3], mark.pixels[p], mark.pixels[p + 1],
                        mark.pixels[p + 2] };
                    ASSERT_EQ((std::array<std::uint8_t, 4> { argb[p], argb[p + 1], argb[p + 2], argb[p + 3] }), want)
                        << "pixel " << p / 4;
                }
            }
        }
        EXPECT_EQ(sizes, (std::vector<int> { 16, 22, 24, 32 }));

        // The menu, and its autostart item clicked in the host's menu as the user would.
        EXPECT_EQ(menu_layout(host, item), expected_menu(false));
        // On first and then off, because the menu starts unchecked. Each round leaves the state
        // the next one flips.
        for (bool const on : { true, false }) {
            g_autoptr(GVariant) done = host.call(item, "/MenuBar", menu_interface, "Event",
                g_variant_new("(isvu)", 4, "clicked", g_variant_new_int32(0), 0u));
            // The reply to the click does not show that it was carried out, so the file is polled
            // for.
            if (!e2e::wait_until([&] { return std::filesystem::exists(entry) == on; }, 10s)) {
                fail(std::string("the menu's autostart click did not turn autostart ") + (on ? "on" : "off"));
                return;
            }
            EXPECT_TRUE(e2e::wait_until(
                [&] {
                    auto const seen = host.toggles();
                    return !seen.empty() && seen.back() == std::pair<std::int32_t, std::int32_t> { 4, on ? 1 : 0 };
                },
                10s))
                << "the menu did not announce the new state";
            EXPECT_EQ(menu_layout(host, item), expected_menu(on));
        }
        // Counted over both rounds, so a doubled announcement shows up even though the last entry
        // was right each time.
        EXPECT_EQ(host.toggles().size(), 2u) << "one announcement per click";

        // A left click the host places (a point) and one it does not (0,0: the pointer's place). The
        // taskbar is at the bottom, so the panel opens centred above the point, a margin away.
        auto const monitors = e2e::on_loop<std::vector<Monitor>>(*platform, [&] { return platform->monitors(); });
        ASSERT_FALSE(monitors.empty());
        Rect const screen = monitors.front().bounds;
        // On a 1000 by 800 screen at the origin this is (600, 788) and the pointer (350, 794). The
        // 250 pixels between them keep a panel placed by one from passing for the other.
        Point const near_bottom { screen.x + screen.width / 2 + 100, screen.y + screen.height - 12 };
        Point const pointer { screen.x + screen.width / 2 - 150, screen.y + screen.height - 6 };
        for (auto const& [sent, expected] :
            { std::pair { near_bottom, near_bottom }, std::pair { Point {}, pointer } }) {
            // Moved in the first round as well, so that round shows that the point sent wins over
            // the pointer's place.
            e2e::run("xdotool mousemove " + std::to_string(pointer.x) + " " + std::to_string(pointer.y));
            g_autoptr(GVariant) activated = host.call(
                item, "/StatusNotifierItem", item_interface, "Activate", g_variant_new("(ii)", sent.x, sent.y));
            // Shown, and (once the window manager has it) in its place.
            std::optional<e2e::WindowGeometry> panel;
            auto placed = [&] {
                // For a point at (600, 788), a panel 400 wide and 580 high has to be at x 400,
                // give or take one for rounding, and y 200, its lower edge at 780. The last
                // geometry read is kept for the failure message.
                return (panel = e2e::shown_window(400, 580)).has_value()
                    && std::abs(panel->x + panel->width / 2 - expected.x) <= 1
                    && panel->y + panel->height == expected.y - 8;
            };
            if (!e2e::wait_until(placed, 10s)) {
                fail("Activate(" + std::to_string(sent.x) + ", " + std::to_string(sent.y) + ") "
                    + (panel ? "showed the panel at " + std::to_string(panel->x) + "," + std::to_string(panel->y)
                             : std::string("did not show the panel")));
                return;
            }
            // The same click again puts it away.
            g_autoptr(GVariant) again = host.call(
                item, "/StatusNotifierItem", item_interface, "Activate", g_variant_new("(ii)", sent.x, sent.y));
            // The panel has to be gone before the next round, whose first Activate would otherwise
            // hide it instead of showing it.
            if (!e2e::wait_until([&] { return !e2e::shown_window(400, 580); }, 10s)) {
                fail("a second Activate did not hide the panel");
                return;
            }
        }

        // A host that asks the item for its menu (ContextMenu) gets the tray's own menu on screen.
        g_autoptr(GVariant) asked = host.call(item, "/StatusNotifierItem", item_interface, "ContextMenu",
            g_variant_new("(ii)", near_bottom.x, near_bottom.y));
        // The menu is looked up on the loop, and this thread only compares the pointer with null.
        auto menu_up = [&] { return e2e::on_loop<GtkMenu*>(*platform, [] { return mapped_menu(); }) != nullptr; };
        if (!e2e::wait_until(menu_up, 10s)) {
            fail("ContextMenu did not pop up the menu");
            return;
        }
        e2e::on_loop<bool>(*platform, [] {
            gtk_menu_popdown(mapped_menu());
            return true;
        });
    });
}

// The XEmbed icon stands in while no watcher is on the bus, and steps back when one comes.
TEST_F(SniTrayE2E, TheXEmbedIconStandsInWhileNoWatcherIsThere)
{
    ASSERT_NO_FATAL_FAILURE(start_desktop());
    // Held by pointer so the test can end the watcher and start another while the shell runs.
    auto host = std::make_unique<Watcher>();
    ASSERT_NO_FATAL_FAILURE(start_shell());
    run_with_user([&] {
        if (!e2e::wait_until([&] { return !host->items().empty(); }, 10s)) {
            fail("the item never registered with the watcher");
            return;
        }
        host.reset();
        // The icon is waited for before the about record is read, so the record is checked after
        // the switch.
        if (!e2e::wait_until([] { return e2e::tray_icon().has_value(); }, 20s)) {
            fail("no XEmbed icon after the watcher went");
            return;
        }
        if (tray_host() != "xembed") {
            fail("without a watcher the about record names " + tray_host());
        }
        host = std::make_unique<Watcher>();
        // The new Watcher starts with an empty list, so an entry here means the item registered
        // again.
        if (!e2e::wait_until([&] { return !host->items().empty(); }, 10s)) {
            fail("the item did not register with the new watcher");
            return;
        }
        if (!e2e::wait_until([] { return !e2e::tray_icon(); }, 20s)) {
            fail("the XEmbed icon stayed beside the item");
        }
        if (tray_host() != "status_notifier") {
            fail("with a watcher again the about record names " + tray_host());
        }
    });
}

// With neither kind of host the shell says so once, and the about view says so too.
TEST_F(SniTrayE2E, NoHostAtAllIsSaidOnce)
{
    // Neither a desktop nor a Watcher is started, so there is no host of either kind.
    ASSERT_NO_FATAL_FAILURE(start_shell());
    run_with_user([&] {
        // Read once without waiting: the shell has to have settled this by the time its phase is
        // running.
        if (tray_host() != "none") {
            fail("with no host at all the about record names " + tray_host());
        }
    });
    std::string const text = log.str();
    std::string const warning = "桌面上没有托盘宿主";
    auto const first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    // If the warning is missing, first + 1 wraps to 0 and the search simply finds nothing again,
    // so only the check above fails.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
}

}
}
