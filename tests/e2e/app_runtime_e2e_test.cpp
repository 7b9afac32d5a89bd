// An app in the real shell: served from a loopback HTTP server, put into the store by the test,
// opened from the panel as a user does (search, Return), its page calls capabilities through
// window.__NIMBREL__, an iframe of another origin tries to post, the page tries to leave its
// origin, the page's process is killed and the page comes back, the page opens an overlay and
// binds a global hotkey whose press reaches it, closing the app ends the overlay and the hotkey,
// and the window keeps its size and position across two runs of the shell. Run inside xvfb-run
// and dbus-run-session (the test script does).

#include "config/config.h"
#include "db/schema.h"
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
constexpr char const* app_title = "Bridge Probe";
// The app's global hotkey, as xdotool presses it.
constexpr char const* app_hotkey = "Ctrl+Alt+Shift+K";
constexpr char const* app_hotkey_keys = "ctrl+alt+shift+k";

// The app's page: reports everything it learns to its own server.
constexpr char const* app_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Bridge Probe</title></head>
<body><h1>bridge probe</h1>
<iframe src="FRAME_URL" width="300" height="80"></iframe>
<script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
function settle(p) {
  return p.then(function (v) { return { ok: true, value: v }; }, function (e) { return { ok: false, error: e }; });
}
window.__NIMBREL_EV__ = function (topic, payload, meta) {
  report({ kind: 'event', topic: topic, payload: payload, from: meta.from });
};
(async function () {
  var b = window.__NIMBREL__;
  var replaced = false;
  try { window.__NIMBREL__ = null; } catch (e) {}
  replaced = window.__NIMBREL__ !== b;
  await report({ kind: 'api', present: !!b, frozen: !!b && Object.isFrozen(b), replaced: replaced,
    window_id: b && b.chrome.window_id, version: b && b.version });
  await report({ kind: 'call', cap: 'ev.publish', result: await settle(b.call('ev.publish', { topic: 'hello', data: { n: 1 } })) });
  await report({ kind: 'call', cap: 'net.fetch', result: await settle(b.call('net.fetch', { url: '/x' })) });
  await report({ kind: 'call', cap: 'sys.info', result: await settle(b.call('sys.info')) });
  await report({ kind: 'call', cap: 'no.such', result: await settle(b.call('no.such', {})) });
  // Longer than any legal call: refused unread, never answered.
  b.call('ev.publish', { topic: 'huge', data: 'x'.repeat(50000000) });
  if (!sessionStorage.getItem('left')) {
    sessionStorage.setItem('left', '1');
    location.href = 'ELSEWHERE_URL';
    setTimeout(function () { report({ kind: 'stayed', href: location.href }); }, 1500);
  } else {
    // The page after the reload: an overlay and a global hotkey.
    await report({ kind: 'call', cap: 'win.create', result: await settle(b.call('win.create', { name: 'mini', path: 'overlay.html' })) });
    await report({ kind: 'call', cap: 'hotkey.bind', result: await settle(b.call('hotkey.bind', { accelerator: 'APP_HOTKEY', action: 'toggle' })) });
  }
})();
</script></body></html>)html";

// The overlay's page: says it is there and passes on the events it gets.
constexpr char const* overlay_page = R"html(<!doctype html><meta charset="utf-8"><script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
window.__NIMBREL_EV__ = function (topic, payload, meta) {
  report({ kind: 'overlay_event', topic: topic, payload: payload, from: meta.from });
};
report({ kind: 'overlay', present: !!window.__NIMBREL__, window_id: window.__NIMBREL__ && window.__NIMBREL__.chrome.window_id });
</script>)html";

// The iframe of another origin: it must find no bridge and no channel to the shell.
constexpr char const* frame_page = R"html(<!doctype html><meta charset="utf-8"><script>
var forged = JSON.stringify({ __nimbrel__: 1, id: 'f1', token: 'a'.repeat(64), cap: 'iframe.probe', args: {} });
var r = { kind: 'frame', has_bridge: typeof window.__NIMBREL__ !== 'undefined', has_ipc: typeof window.ipc !== 'undefined' };
try { window.ipc.postMessage(forged); r.posted = true; } catch (e) { r.posted = false; }
try { window.webkit.messageHandlers.ipc.postMessage(forged); r.posted_direct = true; } catch (e) { r.posted_direct = false; }
fetch('/report', { method: 'POST', body: JSON.stringify(r) });
</script>)html";

// A page that tries to leave: its left half is a link to another origin, its right half reports
// that the page is still there (the same page: its id is drawn at load) and then sends it, by
// script, to the next address of `LEAVE_URLS`.
constexpr char const* leaving_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Bridge Probe</title><style>
body { margin: 0; } a, div { position: fixed; top: 0; bottom: 0; width: 50%; display: block; }
a { left: 0; background: #468; } div { right: 0; background: #864; }
</style></head>
<body><a id="link" href="LINK_URL">link</a><div id="script">script</div>
<script>
var page = Math.random().toString(36).slice(2);
var targets = LEAVE_URLS;
var clicks = 0;
function report(o) { o.page = page; o.href = location.href; return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
document.getElementById('script').addEventListener('click', async function () {
  var target = targets[clicks];
  await report({ kind: 'alive', clicks: clicks++ });
  if (target) location.href = target;
});
report({ kind: 'ready' });
</script></body></html>)html";

// The test app's server: every page `page` gives (404 for an empty one), the paths asked for, and
// the JSON reports the pages post.
class ProbeServer {
public:
    explicit ProbeServer(std::function<std::string(std::string const&)> page)
    {
        m_server.routes().Get("/.*", [page, this](httplib::Request const& request, httplib::Response& response) {
            {
                std::lock_guard lock(m_mutex);
                m_paths.push_back(request.path);
            }
            std::string const body = page(request.path);
            if (body.empty()) {
                response.status = 404;
                return;
            }
            response.set_content(body, "text/html; charset=utf-8");
        });
        m_server.start();
    }
    ~ProbeServer() { m_server.stop(); }

    std::string origin() const { return m_server.origin(); }

    std::optional<Json> report(std::string const& kind, std::string const& cap = {}) const
    {
        auto found = reports(kind, cap);
        return found.empty() ? std::nullopt : std::optional<Json>(found.front());
    }
    std::vector<Json> reports(std::string const& kind, std::string const& cap = {}) const
    {
        return m_server.reports(
            [&](Json const& r) { return r.value("kind", "") == kind && (cap.empty() || r.value("cap", "") == cap); });
    }
    std::size_t count(std::string const& kind, std::string const& cap = {}) const { return reports(kind, cap).size(); }
    std::vector<std::string> paths() const
    {
        std::lock_guard lock(m_mutex);
        return m_paths;
    }
    bool requested(std::string const& path) const
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_paths.begin(), m_paths.end(), path) != m_paths.end();
    }

private:
    e2e::ReportServer m_server;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

std::string replaced(std::string text, std::string const& marker, std::string const& value)
{
    text.replace(text.find(marker), marker.size(), value);
    return text;
}

std::vector<Json> audit_records(std::filesystem::path const& dir)
{
    std::vector<Json> records;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::istringstream lines(e2e::read_text(entry.path()));
        std::string line;
        while (std::getline(lines, line)) {
            if (auto parsed = parse_json(line)) {
                records.push_back(*parsed);
            }
        }
    }
    return records;
}

struct AppRuntimeE2E : e2e::DesktopTest {
    // The app as an install would leave it: its row and the baseline grants.
    std::string put_app_into_store(std::string const& origin)
    {
        std::filesystem::create_directories(data_root());
        ShellConfig config;
        config.data_root = data_root();
        EXPECT_TRUE(save_config(desktop->config_file(), config).has_value());
        auto store = open_store(data_root() / "shell.db");
        EXPECT_TRUE(store.has_value());
        EXPECT_TRUE(migrate(store->database()).has_value());
        AppRecord app;
        app.app_id = app_id_for(origin, "");
        app.origin = origin;
        app.start_url = origin + "/app/";
        app.name = app_title;
        app.manifest_snapshot = "{}";
        app.manifest_hash = "0";
        EXPECT_TRUE(store->insert_app(app).has_value());
        for (auto const* perm : { "window.render", "fs.own", "kv", "win.overlay", "hotkey.global" }) {
            EXPECT_TRUE(store->set_permission(app.app_id, perm, PermissionChange::grant).has_value());
        }
        return app.app_id;
    }

    // Starts the shell, opens the panel from the tray and the app from the panel's search field.
    std::optional<WindowGeometry> open_app_from_panel(std::string const& run_name)
    {
        shell = desktop->start_shell(NIMBREL_BINARY, run_name);
        std::optional<WindowGeometry> icon;
        if (!e2e::wait_until([&] { return (icon = e2e::tray_icon()).has_value(); }, 20s)) {
            ADD_FAILURE() << "no tray icon";
            return std::nullopt;
        }
        std::optional<WindowGeometry> app;
        bool const opened = e2e::wait_until(
            [&] {
                if (!e2e::shown_window(panel_width, panel_height)) {
                    e2e::click_at(icon->x + icon->width / 2, icon->y + icon->height / 2);
                    if (!e2e::wait_until([] { return e2e::shown_window(panel_width, panel_height).has_value(); }, 3s)) {
                        return false;
                    }
                }
                e2e::run("xdotool key --delay 40 ctrl+f");
                e2e::run("xdotool type --delay 40 'Bridge'");
                e2e::run("xdotool key --delay 40 Return");
                return e2e::wait_until(
                    [&] {
                        auto const found = e2e::find_windows(std::string("^") + app_title + "$", true);
                        if (!found.empty()) {
                            app = found.front();
                        }
                        return app.has_value();
                    },
                    3s);
            },
            40s);
        if (!opened) {
            ADD_FAILURE() << "the app window did not open from the panel";
            return std::nullopt;
        }
        return app;
    }
};

// A blocked navigation sends nothing: a link and a script navigation to another origin reach no
// server, a navigation to a port where nothing listens is blocked like any other instead of
// ending on an error page, each is audited, and the app's page stays, still running.
TEST_F(AppRuntimeE2E, BlockedNavigationsSendNothing)
{
    ProbeServer elsewhere([](std::string const&) { return std::string("<p>elsewhere</p>"); });
    // A port where nothing listens any more (stopped once it is running: a stop before that is lost).
    std::string const closed_origin = [] {
        testing_support::LoopbackServer closed;
        closed.start();
        e2e::wait_until([&] { return closed.routes().is_running(); }, 10s);
        return closed.origin();
    }();
    std::string const link_url = elsewhere.origin() + "/link.html";
    std::vector<std::string> const script_urls { elsewhere.origin() + "/script.html", closed_origin + "/nobody.html" };
    ProbeServer app_server([&](std::string const& path) {
        return path == "/app/"
            ? replaced(replaced(leaving_page, "LINK_URL", link_url), "LEAVE_URLS", Json(script_urls).dump())
            : std::string {};
    });
    std::string const app_id = put_app_into_store(app_server.origin());
    std::string const app_url = app_server.origin() + "/app/";

    auto window = open_app_from_panel("leaving");
    ASSERT_TRUE(window);
    std::optional<Json> ready;
    ASSERT_TRUE(e2e::wait_until([&] { return (ready = app_server.report("ready")).has_value(); }, 20s));
    std::string const page = ready->value("page", "");

    auto click = [&](double share_of_width) {
        auto const at = e2e::window_geometry(window->id);
        ASSERT_TRUE(at);
        e2e::run("xdotool windowactivate --sync " + std::to_string(window->id) + " mousemove --window "
            + std::to_string(window->id) + " " + std::to_string(static_cast<int>(at->width * share_of_width)) + " "
            + std::to_string(at->height / 2) + " click 1");
    };
    auto blocked = [&](std::string const& url) {
        return e2e::wait_until(
            [&] {
                auto const records = audit_records(data_root() / "audit");
                return std::any_of(records.begin(), records.end(), [&](Json const& r) {
                    return r["event"] == "nav.blocked" && r["app_id"] == app_id
                        && r["detail"] == Json { { "url", url } };
                });
            },
            10s);
    };
    // The same page answers, at its own address, after each blocked navigation.
    auto still_there = [&](int clicks) {
        click(0.75);
        std::optional<Json> alive;
        e2e::wait_until(
            [&] {
                for (auto const& r : app_server.reports("alive")) {
                    if (r.value("clicks", -1) == clicks) {
                        alive = r;
                    }
                }
                return alive.has_value();
            },
            10s);
        ASSERT_TRUE(alive) << "the page did not answer click " << clicks;
        EXPECT_EQ(alive->value("page", ""), page) << *alive;
        EXPECT_EQ(alive->value("href", ""), app_url) << *alive;
    };

    click(0.25);
    EXPECT_TRUE(blocked(link_url)) << "the link was not blocked";
    still_there(0);
    EXPECT_TRUE(blocked(script_urls[0])) << "the script navigation was not blocked";
    still_there(1);
    EXPECT_TRUE(blocked(script_urls[1])) << "the navigation to a closed port was not blocked";
    still_there(2);

    EXPECT_TRUE(elsewhere.paths().empty()) << "the other origin was asked for " << Json(elsewhere.paths()).dump();
}

TEST_F(AppRuntimeE2E, BridgeGuardsAndRememberedGeometry)
{
    ProbeServer frame_server([](std::string const& path) { return path == "/frame.html" ? frame_page : ""; });
    std::string const elsewhere = frame_server.origin() + "/elsewhere.html";
    std::string const frame_url = frame_server.origin() + "/frame.html";
    ProbeServer app_server([&](std::string const& path) {
        if (path == "/app/overlay.html") {
            return std::string(overlay_page);
        }
        return path == "/app/"
            ? replaced(replaced(replaced(app_page, "FRAME_URL", frame_url), "ELSEWHERE_URL", elsewhere), "APP_HOTKEY",
                app_hotkey)
            : std::string {};
    });
    std::string const app_id = put_app_into_store(app_server.origin());

    auto window = open_app_from_panel("first");
    ASSERT_TRUE(window);

    auto wait_report = [&](ProbeServer const& server, std::string const& kind, std::string const& cap = {}) {
        std::optional<Json> found;
        e2e::wait_until([&] { return (found = server.report(kind, cap)).has_value(); }, 20s);
        return found.value_or(Json());
    };
    Json const api = wait_report(app_server, "api");
    EXPECT_EQ(api.value("present", false), true) << api;
    EXPECT_EQ(api.value("frozen", false), true) << api;
    EXPECT_EQ(api.value("replaced", true), false) << api;
    EXPECT_EQ(api.value("window_id", ""), "main") << api;
    EXPECT_EQ(api.value("version", ""), "0.4.0") << api;

    EXPECT_EQ(wait_report(app_server, "call", "ev.publish")["result"],
        (Json { { "ok", true }, { "value", { { "delivered", 1 } } } }));
    Json const event = wait_report(app_server, "event");
    EXPECT_EQ(
        event, (Json { { "from", "main" }, { "kind", "event" }, { "payload", { { "n", 1 } } }, { "topic", "hello" } }));
    EXPECT_EQ(wait_report(app_server, "call", "net.fetch")["result"],
        (Json { { "error", { { "code", "EPERM" }, { "message", "缺少权限: net.fetch" } } }, { "ok", false } }));
    Json const info = wait_report(app_server, "call", "sys.info")["result"];
    EXPECT_EQ(info.value("ok", false), true) << info;
    EXPECT_EQ(info["value"].value("app_id", ""), app_id) << info;
    EXPECT_EQ(info["value"].value("origin", ""), app_server.origin()) << info;
    EXPECT_EQ(wait_report(app_server, "call", "no.such")["result"],
        (Json { { "error", { { "code", "EUNSUPPORTED" }, { "message", "未知能力: no.such" } } }, { "ok", false } }));

    // The cross-origin iframe loaded, found no bridge, and nothing it posted reached the shell.
    Json const frame = wait_report(frame_server, "frame");
    EXPECT_EQ(frame.value("has_bridge", true), false) << frame;
    EXPECT_EQ(frame.value("has_ipc", true), false) << frame;
    EXPECT_EQ(frame.value("posted", true), false) << frame;
    EXPECT_EQ(frame.value("posted_direct", true), false) << frame;

    // The page's attempt to leave its origin is blocked: it stays, and the block is audited.
    Json const stayed = wait_report(app_server, "stayed");
    EXPECT_EQ(stayed.value("href", ""), app_server.origin() + "/app/") << stayed;
    std::vector<Json> records;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            records = audit_records(data_root() / "audit");
            return std::any_of(
                records.begin(), records.end(), [](Json const& r) { return r["event"] == "nav.blocked"; });
        },
        10s));
    bool nav_blocked = false;
    for (auto const& r : records) {
        EXPECT_NE(r["detail"].value("cap", ""), "iframe.probe") << r;
        if (r["event"] == "nav.blocked") {
            nav_blocked = true;
            EXPECT_EQ(r["app_id"], app_id);
            EXPECT_EQ(r["detail"], (Json { { "url", elsewhere } }));
        }
    }
    EXPECT_TRUE(nav_blocked);

    // The web view hands over only the length of a message longer than any legal call, and the
    // shell refuses it unread.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            records = audit_records(data_root() / "audit");
            return std::any_of(records.begin(), records.end(), [](Json const& r) {
                return r["event"] == "bridge.reject" && r["detail"].value("reason", "") == "size";
            });
        },
        20s));
    for (auto const& r : records) {
        if (r["event"] == "bridge.reject" && r["detail"].value("reason", "") == "size") {
            EXPECT_EQ(r["app_id"], app_id);
            EXPECT_GT(r["detail"]["bytes"].get<std::size_t>(), std::size_t { 50'000'000 }) << r;
        }
        EXPECT_NE(r["detail"].value("topic", ""), "huge") << "parsed and handled: " << r;
    }

    // The page's web process dies: the window shows the notice, whose button (focused, so Return
    // presses it) loads the app again, and the new page's calls work with the window's new token.
    // The newest web process of this shell is the app's (the panel's started first).
    std::string const web_process = e2e::run("pgrep -n -P " + std::to_string(shell->pid()) + " -f WebKitWebProcess");
    ASSERT_GT(std::atoi(web_process.c_str()), 0);
    e2e::run("kill -9 " + std::to_string(std::atoi(web_process.c_str())));
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            records = audit_records(data_root() / "audit");
            return std::any_of(
                records.begin(), records.end(), [](Json const& r) { return r["event"] == "webview.crash"; });
        },
        10s))
        << "no webview.crash record";
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            e2e::run("xdotool windowactivate --sync " + std::to_string(window->id) + " key --delay 40 Return");
            return e2e::wait_until([&] { return app_server.count("call", "ev.publish") >= 2; }, 2s);
        },
        30s))
        << "the page did not come back after the reload";
    for (auto const& answer : app_server.reports("call", "ev.publish")) {
        EXPECT_EQ(answer["result"], (Json { { "ok", true }, { "value", { { "delivered", 1 } } } }));
    }
    EXPECT_GE(app_server.count("event"), 2u);

    // The reloaded page opened an overlay and bound a global hotkey; a press reaches both pages.
    EXPECT_EQ(wait_report(app_server, "call", "win.create")["result"],
        (Json { { "ok", true },
            { "value", { { "name", "mini" }, { "visible", true }, { "window_id", "overlay:mini" } } } }));
    Json const bound = wait_report(app_server, "call", "hotkey.bind")["result"];
    EXPECT_EQ(bound["value"].value("registered", false), true) << bound;
    EXPECT_EQ(bound["value"].value("accelerator", ""), app_hotkey) << bound;
    EXPECT_EQ(wait_report(app_server, "overlay"),
        (Json { { "kind", "overlay" }, { "present", true }, { "window_id", "overlay:mini" } }));
    auto overlay_windows = [] { return e2e::find_windows("^Nimbrel Overlay$", true); };
    EXPECT_EQ(overlay_windows().size(), 1u);
    e2e::run(std::string("xdotool key --delay 40 ") + app_hotkey_keys);
    Json const hotkey_event = (Json { { "from", "shell" },
        { "payload", { { "accelerator", app_hotkey }, { "action", "toggle" } } }, { "topic", "hotkey" } });
    auto events_of = [&](std::string const& kind) {
        std::vector<Json> found;
        for (auto report : app_server.reports(kind)) {
            report.erase("kind");
            if (report["topic"] == "hotkey") {
                found.push_back(report);
            }
        }
        return found;
    };
    EXPECT_TRUE(
        e2e::wait_until([&] { return !events_of("event").empty() && !events_of("overlay_event").empty(); }, 10s))
        << "the hotkey press did not reach the pages";
    EXPECT_EQ(events_of("event"), std::vector<Json> { hotkey_event });
    EXPECT_EQ(events_of("overlay_event"), std::vector<Json> { hotkey_event });

    // The user moves and resizes the window, then closes it with the window manager's Alt+F4.
    e2e::run("xdotool windowsize --sync " + std::to_string(window->id) + " 700 500");
    e2e::run("xdotool windowmove --sync " + std::to_string(window->id) + " 150 120");
    std::optional<WindowGeometry> placed;
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            placed = e2e::window_geometry(window->id);
            return placed && placed->width == 700 && placed->height == 500;
        },
        10s));
    std::this_thread::sleep_for(300ms);
    placed = e2e::window_geometry(window->id);
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            e2e::run("xdotool windowactivate --sync " + std::to_string(window->id) + " key --delay 40 alt+F4");
            return e2e::wait_until(
                [&] { return e2e::find_windows(std::string("^") + app_title + "$", true).empty(); }, 2s);
        },
        20s))
        << "the app window did not close";
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            records = audit_records(data_root() / "audit");
            return std::any_of(records.begin(), records.end(), [](Json const& r) { return r["event"] == "app.close"; });
        },
        10s));
    // Closing the app took its overlay and its hotkey with it: the overlay window is gone, and a
    // press of the hotkey reaches nobody (the shell would audit a press it delivered).
    EXPECT_TRUE(e2e::wait_until([&] { return overlay_windows().empty(); }, 10s)) << "the overlay outlived the app";
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](Json const& r) {
        return r["event"] == "win.close" && r["detail"] == Json { { "name", "mini" }, { "reason", "main-closed" } };
    }));
    auto fired = [&] {
        auto const all = audit_records(data_root() / "audit");
        return std::count_if(all.begin(), all.end(), [](Json const& r) { return r["event"] == "hotkey.fire"; });
    };
    EXPECT_EQ(fired(), 1);
    e2e::run(std::string("xdotool key --delay 40 ") + app_hotkey_keys);
    std::this_thread::sleep_for(1s); // nothing to wait for: the press must stay without effect
    EXPECT_EQ(fired(), 1);
    shell.reset();

    // The next run opens the window where and as large as the user left it.
    auto again = open_app_from_panel("second");
    ASSERT_TRUE(again);
    std::optional<WindowGeometry> restored;
    e2e::wait_until(
        [&] {
            restored = e2e::window_geometry(again->id);
            return restored && restored->width == placed->width && restored->height == placed->height
                && restored->x == placed->x && restored->y == placed->y;
        },
        10s);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->width, 700);
    EXPECT_EQ(restored->height, 500);
    EXPECT_EQ(restored->x, placed->x);
    EXPECT_EQ(restored->y, placed->y);
}

}
}
