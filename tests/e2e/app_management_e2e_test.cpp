// An app's whole life through the real panel page, driven from the keyboard as a user can: its
// URL typed into the install view, the preview approved, the app opened and writing through the
// bridge, an update check after the manifest dropped a permission, and the uninstall, which
// leaves only the shared folder behind. Run inside xvfb-run and dbus-run-session (the test
// script does).

#include "config/config.h"
#include "db/store.h"
#include "desktop_fixture.h"
#include "e2e_support.h"
#include "report_server.h"
#include "util/ids.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using e2e::WindowGeometry;

constexpr int panel_width = 400;
constexpr int panel_height = 580;
constexpr char const* app_title = "Ledger Probe";

// Writes into a shared folder it asks for and into its own directory, then reports.
constexpr char const* app_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Ledger Probe</title><link rel="manifest" href="manifest.json"></head>
<body><h1>ledger</h1><script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
(async function () {
  var b = window.__NIMBREL__;
  if (!b) return;
  try {
    var shared = await b.call('fs.dir.request', { slug: 'ledger-shared' });
    await b.call('fs.write', { dir: shared.grant_id, rel: 'note.txt', data: 'kept' });
    var dirs = await b.call('fs.dirs');
    var own = dirs.filter(function (d) { return d.source === 'own'; })[0];
    await b.call('fs.write', { dir: own.grant_id, rel: 'own.txt', data: 'gone' });
    await report({ kind: 'done', ok: true });
  } catch (e) {
    await report({ kind: 'done', ok: false, error: e });
  }
})();
</script></body></html>)html";

constexpr char const* manifest_v1
    = R"({"name":"Ledger Probe","start_url":"./","nimbrel":{"permissions":["fs.dir.request","win.overlay"]}})";
constexpr char const* manifest_v2
    = R"({"name":"Ledger Probe","start_url":"./","nimbrel":{"permissions":["fs.dir.request"]}})";

class AppServer : public e2e::ReportServer {
public:
    AppServer()
    {
        routes().Get("/app/", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(app_page, "text/html; charset=utf-8");
        });
        routes().Get("/app/manifest.json", [this](httplib::Request const&, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            ++m_manifest_reads;
            response.set_content(m_manifest, "application/manifest+json");
        });
        start();
    }
    ~AppServer() { stop(); }

    void serve(std::string manifest)
    {
        std::lock_guard lock(m_mutex);
        m_manifest = std::move(manifest);
    }
    int manifest_reads() const
    {
        std::lock_guard lock(m_mutex);
        return m_manifest_reads;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_manifest { manifest_v1 };
    int m_manifest_reads { 0 };
};

std::vector<std::string> audit_events(std::filesystem::path const& dir)
{
    std::vector<std::string> events;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::istringstream lines(e2e::read_text(entry.path()));
        std::string line;
        while (std::getline(lines, line)) {
            if (auto parsed = parse_json(line)) {
                events.push_back(parsed->value("event", ""));
            }
        }
    }
    return events;
}

bool has(std::vector<std::string> const& list, std::string const& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

struct AppManagementE2E : e2e::DesktopTest {
    std::optional<WindowGeometry> icon;

    // The stored app, read through a connection of the test's own.
    std::optional<AppRecord> stored_app(std::string const& app_id)
    {
        auto store = open_store(data_root() / "shell.db");
        if (!store) {
            return std::nullopt;
        }
        auto app = store->get_app(app_id);
        return app ? *app : std::nullopt;
    }

    // Shows the panel (a click on the tray icon when it is hidden).
    bool show_panel()
    {
        return e2e::wait_until(
            [&] {
                if (e2e::shown_window(panel_width, panel_height)) {
                    return true;
                }
                e2e::click_at(icon->x + icon->width / 2, icon->y + icon->height / 2);
                return e2e::wait_until([] { return e2e::shown_window(panel_width, panel_height).has_value(); }, 3s);
            },
            20s);
    }

    // The app's menu from its tile: search, its tile, the context key.
    void keys(std::string const& keys) { e2e::run("xdotool key --delay 60 " + keys); }
    void open_app_menu()
    {
        keys("ctrl+f");
        e2e::run("xdotool type --delay 40 'Ledger'");
        // The first tile is the install tile; the app's is next to it.
        keys("Down Right shift+F10");
    }
};

TEST_F(AppManagementE2E, InstallOpenUpdateAndUninstallThroughThePanel)
{
    AppServer server;
    std::filesystem::create_directories(data_root());
    ShellConfig config;
    config.data_root = data_root();
    ASSERT_TRUE(save_config(desktop->config_file(), config).has_value());
    shell = desktop->start_shell(NIMBREL_BINARY, "shell");
    ASSERT_TRUE(e2e::wait_until([&] { return (icon = e2e::tray_icon()).has_value(); }, 20s)) << "no tray icon";
    std::string const app_id = app_id_for(server.origin(), "");

    // Install: Ctrl+N, the URL, Return; once the preview is there, Tab to "安装" past the URL
    // field's two buttons, the two permission switches and the folder row, and press it.
    ASSERT_TRUE(show_panel());
    bool const installed = e2e::wait_until(
        [&] {
            int const reads = server.manifest_reads();
            keys("ctrl+n");
            e2e::run("xdotool type --delay 20 '" + server.origin() + "/app/'");
            keys("Return");
            if (!e2e::wait_until([&] { return server.manifest_reads() > reads; }, 5s)) {
                keys("Escape");
                return false;
            }
            // The preview is pushed right after the manifest was read.
            std::this_thread::sleep_for(1s);
            keys("Tab Tab Tab Tab Tab Tab Tab Return");
            return e2e::wait_until([&] { return stored_app(app_id).has_value(); }, 5s);
        },
        40s);
    ASSERT_TRUE(installed) << "the app was not installed through the panel";
    EXPECT_EQ(stored_app(app_id)->declared_perms, (std::vector<std::string> { "fs.dir.request", "win.overlay" }));

    // Open it from the list; its page writes through the bridge.
    std::optional<WindowGeometry> window;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            if (!show_panel()) {
                return false;
            }
            keys("ctrl+f");
            e2e::run("xdotool type --delay 40 'Ledger'");
            keys("Return");
            return e2e::wait_until(
                [&] {
                    auto const found = e2e::find_windows(std::string("^") + app_title + "$", true);
                    if (!found.empty()) {
                        window = found.front();
                    }
                    return window.has_value();
                },
                5s);
        },
        40s))
        << "the app window did not open";
    ASSERT_TRUE(e2e::wait_until([&] { return server.report("done").has_value(); }, 20s)) << "the page never reported";
    EXPECT_EQ(server.report("done")->value("ok", false), true) << server.report("done")->dump();
    EXPECT_EQ(e2e::read_text(data_root() / "shared" / "ledger-shared" / "note.txt"), "kept");
    EXPECT_EQ(e2e::read_text(data_root() / "apps" / app_id / "data" / "own.txt"), "gone");

    // The manifest drops a permission: the check applies it at once.
    server.serve(manifest_v2);
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            if (!show_panel()) {
                return false;
            }
            open_app_menu();
            keys("Down Down Return");
            return e2e::wait_until([&] { return has(audit_events(data_root() / "audit"), "manifest.update"); }, 5s);
        },
        40s))
        << "the update was not applied";
    EXPECT_EQ(stored_app(app_id)->declared_perms, std::vector<std::string> { "fs.dir.request" });

    // Uninstall from the same menu (its last item), confirmed in the page's dialog.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            if (!show_panel()) {
                return false;
            }
            open_app_menu();
            keys("End Return");
            std::this_thread::sleep_for(300ms);
            keys("shift+Tab Return");
            return e2e::wait_until([&] { return !stored_app(app_id).has_value(); }, 5s);
        },
        40s))
        << "the app was not uninstalled";
    EXPECT_TRUE(
        e2e::wait_until([&] { return e2e::find_windows(std::string("^") + app_title + "$", true).empty(); }, 5s));
    EXPECT_FALSE(std::filesystem::exists(data_root() / "apps" / app_id));
    // The web engine may still write into the profile after the window went; the next start
    // removes what it left.
    shell.reset();
    shell = desktop->start_shell(NIMBREL_BINARY, "restart");
    EXPECT_TRUE(e2e::wait_until([&] { return !std::filesystem::exists(data_root() / "webview" / app_id); }, 20s))
        << e2e::run("find '" + (data_root() / "webview").string() + "'");
    EXPECT_TRUE(std::filesystem::is_empty(data_root() / "apps"));
    EXPECT_EQ(e2e::read_text(data_root() / "shared" / "ledger-shared" / "note.txt"), "kept");
    auto const events = audit_events(data_root() / "audit");
    for (auto const* event : { "install.commit", "update.check", "perm.revoke", "uninstall" }) {
        EXPECT_TRUE(has(events, event)) << event;
    }
}

}
}
