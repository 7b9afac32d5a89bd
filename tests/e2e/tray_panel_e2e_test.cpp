// The tray and the panel together, in the real shell in this process on the GTK backend, driven
// with real clicks and keys where the user would use them; the page reports what it shows through
// a command only these tests add, and the tray menu's items are read back from GTK. Run inside
// xvfb-run and dbus-run-session (the test script does).

#include "config/config.h"
#include "desktop_fixture.h"
#include "in_process.h"
#include "platform/gtk/gtk_backend.h"
#include "shell/shell.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

constexpr char const* autostart_label = "开机自动启动";

// The tray menu's autostart item, found among the process's GTK windows (a menu lives in a popup
// window of its own).
GtkCheckMenuItem* tray_autostart_item()
{
    GtkCheckMenuItem* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node != nullptr && found == nullptr; node = node->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
        if (child == nullptr || !GTK_IS_MENU(child)) {
            continue;
        }
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* item = items; item != nullptr; item = item->next) {
            if (GTK_IS_CHECK_MENU_ITEM(item->data)) {
                char const* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item->data));
                if (label != nullptr && std::string_view(label) == autostart_label) {
                    found = GTK_CHECK_MENU_ITEM(item->data);
                }
            }
        }
        g_list_free(items);
    }
    g_list_free(windows);
    return found;
}

// What the panel page shows: the "⋯" menu's autostart item (opened and closed again) and the
// about view's "开机自启" row, after the shell has shown the about view. Posted back through the
// page's own channel to a command only this test has.
constexpr char const* page_state_script = R"js(
(function (seq) {
  var host = window.nimbrelHost;
  host.call('shell.about').then(function () {
    var about = null;
    document.querySelectorAll('.kv').forEach(function (row) {
      if (row.querySelector('.k').textContent === '开机自启') about = row.querySelector('.v').textContent;
    });
    document.getElementById('btnMore').click();
    var menu = null;
    document.querySelectorAll('.menu button').forEach(function (b) {
      if (b.textContent.indexOf('开机自动启动') >= 0) menu = b.getAttribute('aria-checked');
    });
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    host.call('test.report', { kind: 'state', seq: seq, about: about, menu: menu });
  });
})(SEQ);
)js";

// The user's choice in the page: the "⋯" button, then the menu's autostart item.
constexpr char const* page_toggle_script = R"js(
(function () {
  document.getElementById('btnMore').click();
  document.querySelectorAll('.menu button').forEach(function (b) {
    if (b.textContent.indexOf('开机自动启动') >= 0) b.click();
  });
})();
)js";

struct TrayPanelE2E : e2e::DesktopTest {
    std::mutex mutex;
    std::vector<Json> page_reports;
    std::filesystem::path entry;
    std::unique_ptr<Platform> platform;
    std::unique_ptr<Shell> live;
    std::vector<std::string> failures; // the user's side, reported after the loop

    std::optional<Json> page_report(std::string const& kind, int seq)
    {
        std::lock_guard lock(mutex);
        for (auto const& r : page_reports) {
            if (r.value("kind", "") == kind && r.value("seq", -1) == seq) {
                return r;
            }
        }
        return std::nullopt;
    }

    std::size_t autostart_records() const
    {
        auto const records = e2e::audit_records(data_root() / "audit");
        return std::ranges::count_if(records, [](Json const& r) { return r.value("event", "") == "shell.autostart"; });
    }

    void start_shell()
    {
        std::filesystem::path const home = desktop->home();
        entry = home / "xdg" / "autostart" / "nimbrel.desktop";
        ShellConfig config;
        config.data_root = data_root();
        std::filesystem::create_directories(data_root());
        ASSERT_TRUE(save_config(desktop->config_file(), config));
        std::ostringstream out;
        auto state = e2e::start_up_in(home, out);
        ASSERT_TRUE(state) << out.str();
        auto created = create_gtk_platform({ .autostart_file = entry });
        ASSERT_TRUE(created) << created.error().message;
        platform = std::move(*created);
        ShellOptions options;
        options.executable = home / "nimbrel";
        options.err = &std::cerr;
        live = std::make_unique<Shell>(std::move(*state), *platform, std::move(options));
        live->commands().add("test.report", [this](Json const& args) -> Result<Json> {
            std::lock_guard lock(mutex);
            page_reports.push_back(args);
            return ok_result();
        });
    }

    void fail(std::string what) { failures.push_back(std::move(what)); }

    void evaluate(std::string const& script)
    {
        e2e::on_loop<bool>(*platform, [&] {
            live->evaluate_in_panel(script);
            return true;
        });
    }

    // Runs the shell's loop while `user` plays the user on a thread of its own; the loop ends when
    // the user is done.
    void run_with_user(std::function<void()> const& user)
    {
        std::thread side([&] {
            // The page is ready once it answers.
            bool const ready = e2e::wait_until(
                [&] {
                    evaluate(
                        "window.nimbrelHost && window.nimbrelHost.call('test.report', { kind: 'ready', seq: 0 });");
                    return e2e::wait_until([&] { return page_report("ready", 0).has_value(); }, 500ms);
                },
                30s);
            if (ready) {
                user();
            } else {
                fail("the panel page never answered");
            }
            platform->proxy().post([this] { platform->quit(0); });
        });
        live->run();
        side.join();
        for (auto const& failure : failures) {
            ADD_FAILURE() << failure;
        }
    }

    // Whether the tray's menu is up (its autostart item's menu is mapped).
    bool tray_menu_up()
    {
        return e2e::on_loop<bool>(*platform, [] {
            GtkCheckMenuItem* item = tray_autostart_item();
            GtkWidget* menu = item ? gtk_widget_get_parent(GTK_WIDGET(item)) : nullptr;
            return menu != nullptr && gtk_widget_get_mapped(menu);
        });
    }

    std::optional<e2e::WindowGeometry> icon()
    {
        std::optional<e2e::WindowGeometry> found;
        if (!e2e::wait_until([&] { return (found = e2e::tray_icon()).has_value(); }, 20s)) {
            fail("no tray icon");
        }
        return found;
    }
};

TEST_F(TrayPanelE2E, OneAutostartChoiceInThePanelOrTheTrayIsOneChangeEverywhere)
{
    ASSERT_NO_FATAL_FAILURE(start_shell());
    run_with_user([&] {
        int seq = 0;
        // Everything that shows the state agrees on `on`, and exactly `records` toggles happened.
        auto agree = [&](bool on, std::size_t records, std::string const& when) {
            int const asked = ++seq;
            std::string script = page_state_script;
            script.replace(script.find("SEQ"), 3, std::to_string(asked));
            evaluate(script);
            std::optional<Json> page;
            if (!e2e::wait_until([&] { return (page = page_report("state", asked)).has_value(); }, 10s)) {
                fail(when + ": the page did not report");
                return;
            }
            // The page's round trip went through the loop after the toggle: a toggle that fires
            // itself again would have written more records by now.
            std::size_t const seen = autostart_records();
            auto tray = e2e::on_loop<int>(*platform, [] {
                GtkCheckMenuItem* item = tray_autostart_item();
                return item == nullptr ? -1 : gtk_check_menu_item_get_active(item) ? 1 : 0;
            });
            if (seen != records) {
                fail(when + ": " + std::to_string(seen) + " shell.autostart records, expected "
                    + std::to_string(records));
            }
            if (std::filesystem::exists(entry) != on) {
                fail(when + ": the entry file " + (on ? "is missing" : "is still there"));
            }
            if (tray != (on ? 1 : 0)) {
                fail(when + ": tray item state " + std::to_string(tray));
            }
            if ((*page)["menu"] != (on ? "true" : "false")) {
                fail(when + ": page menu " + (*page)["menu"].dump());
            }
            if ((*page)["about"] != (on ? "已开启" : "未开启")) {
                fail(when + ": about view " + (*page)["about"].dump());
            }
            if (load_config(desktop->config_file()).autostart != on) {
                fail(when + ": config.json disagrees");
            }
        };
        // The user opens the panel from the tray, which also places it above the icon.
        auto const at = icon();
        if (!at) {
            return;
        }
        e2e::click_at(at->x + at->width / 2, at->y + at->height / 2);
        if (!e2e::wait_until([&] { return e2e::shown_window(400, 580).has_value(); }, 10s)) {
            fail("the tray click did not open the panel");
            return;
        }
        agree(false, 0, "at start");

        // The panel's "⋯" menu.
        evaluate(page_toggle_script);
        if (!e2e::wait_until([&] { return autostart_records() >= 1; }, 10s)) {
            fail("the page's menu item did not toggle");
        }
        agree(true, 1, "after the page's menu");

        // The tray menu: a right click on the icon, and once the menu is up, the keys to its third
        // item (the separator is skipped).
        bool const opened = e2e::wait_until(
            [&] {
                e2e::run("xdotool mousemove " + std::to_string(at->x + at->width / 2) + " "
                    + std::to_string(at->y + at->height / 2) + " click 3");
                return e2e::wait_until([&] { return tray_menu_up(); }, 1500ms);
            },
            20s);
        if (!opened) {
            fail("the tray menu did not open");
            return;
        }
        e2e::run("xdotool key Down Down Down Return");
        if (!e2e::wait_until([&] { return autostart_records() >= 2; }, 10s)) {
            fail("the tray menu item did not toggle");
        }
        agree(false, 2, "after the tray menu");
    });

    std::vector<Json> details;
    for (auto const& r : e2e::audit_records(data_root() / "audit")) {
        if (r.value("event", "") == "shell.autostart") {
            details.push_back(r["detail"]);
        }
    }
    EXPECT_EQ(details,
        (std::vector<Json> {
            Json { { "enabled", true }, { "wanted", true } }, Json { { "enabled", false }, { "wanted", false } } }));
}

// What the page saw of focus and the pointer, for a failure message.
constexpr char const* event_log_script = R"js(
window.__events = [];
['focus', 'blur', 'pointerdown', 'click'].forEach(function (type) {
  window.addEventListener(type, function (e) {
    window.__events.push(type + ':' + (e.target && (e.target.id || e.target.nodeName || 'window')));
  }, true);
});
)js";

// The two ways the tray opens the panel: a left click on the icon, and the menu's "打开面板".
class FirstClickOnMore : public TrayPanelE2E, public testing::WithParamInterface<bool> { };

TEST_P(FirstClickOnMore, OpensTheShellMenu)
{
    bool const through_menu = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_shell());
    run_with_user([&] {
        evaluate(event_log_script);
        auto const at = icon();
        if (!at) {
            return;
        }
        std::string const centre = std::to_string(at->x + at->width / 2) + " " + std::to_string(at->y + at->height / 2);
        int seq = 0;
        // Opened for the first time, and again after the panel went away through the icon. (A click on
        // the bare root window of the test's desktop moves no focus, so it cannot be relied on to
        // hide the panel.)
        for (int round = 1; round <= 3; ++round) {
            std::string const when = "opening " + std::to_string(round) + ": ";
            std::optional<e2e::WindowGeometry> panel;
            bool const shown = e2e::wait_until(
                [&] {
                    e2e::run("xdotool mousemove " + centre + (through_menu ? " click 3" : " click 1"));
                    if (through_menu) {
                        e2e::wait_until([&] { return tray_menu_up(); }, 1500ms);
                        e2e::run("xdotool key Down Return");
                    }
                    return e2e::wait_until([&] { return (panel = e2e::shown_window(400, 580)).has_value(); }, 2s);
                },
                20s);
            if (!shown) {
                fail(when + "the tray did not open the panel");
                return;
            }
            e2e::click_at(panel->x + panel->width - 61, panel->y + 23);
            std::optional<Json> seen;
            bool const open = e2e::wait_until(
                [&] {
                    int const asked = ++seq;
                    evaluate("window.nimbrelHost.call('test.report', { kind: 'menu', seq: " + std::to_string(asked)
                        + ", open: !!document.querySelector('.menu'), events: window.__events });");
                    return e2e::wait_until([&] { return (seen = page_report("menu", asked)).has_value(); }, 1s)
                        && (*seen)["open"] == true;
                },
                5s);
            if (!open) {
                fail(when + "no menu after the first click; the page saw "
                    + (seen ? (*seen)["events"].dump() : "nothing"));
                return;
            }
            e2e::run("xdotool mousemove " + centre + " click 1");
            if (!e2e::wait_until([&] { return !e2e::shown_window(400, 580); }, 10s)) {
                fail(when + "a click on the icon did not hide the panel");
                return;
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(FromTheTray, FirstClickOnMore, testing::Values(false, true),
    [](testing::TestParamInfo<bool> const& param) { return param.param ? "MenuItem" : "IconClick"; });

}
}
