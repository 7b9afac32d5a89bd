// An installed app as the desktop sees it, in the real shell under the virtual desktop: its window
// has the app's own class and its icon at several sizes, its title follows the page, and a link
// the page opens in a new window to another origin reaches the user's default browser (a stub
// `xdg-open` first on PATH that records its argument). Run inside xvfb-run and dbus-run-session.

#include "config/config.h"
#include "db/schema.h"
#include "db/store.h"
#include "desktop_fixture.h"
#include "e2e_support.h"
#include "icon/png.h"
#include "report_server.h"
#include "util/ids.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <set>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using e2e::WindowGeometry;

constexpr int panel_width = 400;
constexpr int panel_height = 580;
constexpr char const* app_name = "Desktop Probe";

// The whole page is one link to another origin that asks for a new window; once loaded, the page
// gives itself a title of its own.
constexpr char const* app_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Desktop Probe</title></head>
<body style="margin:0">
<a href="ELSEWHERE_URL" target="_blank" style="display:block;width:100vw;height:100vh">elsewhere</a>
<script>
addEventListener('load', function () {
  document.title = 'Inbox (2)';
  fetch('/report', { method: 'POST', body: JSON.stringify({ kind: 'loaded' }) });
});
</script></body></html>)html";

struct AppDesktopE2E : e2e::DesktopTest {
    std::string put_app_into_store(std::string const& origin, std::filesystem::path const& icon)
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
        app.name = app_name;
        app.icon_path = icon.string();
        app.manifest_snapshot = "{}";
        app.manifest_hash = "0";
        EXPECT_TRUE(store->insert_app(app).has_value());
        EXPECT_TRUE(store->set_permission(app.app_id, "window.render", PermissionChange::grant).has_value());
        return app.app_id;
    }

    // An `xdg-open` that only writes down what it was asked to open.
    std::filesystem::path stub_browser(std::filesystem::path const& record)
    {
        auto const bin = desktop->home() / "stub-bin";
        std::filesystem::create_directories(bin);
        auto const script = bin / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record.string() << "'\n";
        ::chmod(script.c_str(), 0755);
        return bin;
    }

    // The environment of every start in these tests: a runtime directory of the test's own (where
    // the launch channel lives) and `extra` on top.
    std::map<std::string, std::string> shell_env(std::map<std::string, std::string> extra = {})
    {
        auto const run_dir = desktop->home() / "run";
        std::filesystem::create_directories(run_dir);
        std::filesystem::permissions(run_dir, std::filesystem::perms::owner_all);
        extra.emplace("XDG_RUNTIME_DIR", run_dir.string());
        return extra;
    }

    // The shown window of this class, once there is one.
    static std::optional<WindowGeometry> find_class(std::string const& window_class, std::chrono::milliseconds timeout)
    {
        std::optional<WindowGeometry> found;
        e2e::wait_until(
            [&] {
                std::istringstream ids(
                    e2e::run("xdotool search --onlyvisible --classname '^" + window_class + "$' 2>/dev/null"));
                unsigned long id = 0;
                if (ids >> id) {
                    found = e2e::window_geometry(id);
                }
                return found.has_value();
            },
            timeout);
        return found;
    }
};

// The sizes of the icons in a window's _NET_WM_ICON, as xprop lists them ("Icon (W x H):").
std::set<std::pair<long, long>> icon_sizes(unsigned long window)
{
    std::string const text = e2e::run("xprop -id " + std::to_string(window) + " _NET_WM_ICON");
    std::set<std::pair<long, long>> sizes;
    constexpr std::string_view marker = "Icon (";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        long w = 0;
        long h = 0;
        if (std::sscanf(text.c_str() + at + marker.size(), "%ld x %ld", &w, &h) == 2) {
            sizes.insert({ w, h });
        }
    }
    return sizes;
}

TEST_F(AppDesktopE2E, AppWindowHasItsClassIconAndTitleAndSendsOtherOriginsToTheBrowser)
{
    e2e::ReportServer elsewhere;
    elsewhere.start();
    e2e::ReportServer app_server;
    std::string const elsewhere_url = elsewhere.origin() + "/article?id=7";
    app_server.routes().Get("/app/", [&](httplib::Request const&, httplib::Response& response) {
        std::string page = app_page;
        page.replace(page.find("ELSEWHERE_URL"), 13, elsewhere_url);
        response.set_content(page, "text/html; charset=utf-8");
    });
    app_server.start();

    // A 96-pixel icon: the window gets it and smaller copies.
    RgbaImage icon { 96, 96, std::vector<std::uint8_t>(96 * 96 * 4, 0) };
    for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
        icon.pixels[i] = 200;
        icon.pixels[i + 3] = 255;
    }
    auto const icon_file = desktop->home() / "icon.png";
    std::ofstream(icon_file, std::ios::binary) << encode_png(icon).value();
    std::string const app_id = put_app_into_store(app_server.origin(), icon_file);
    std::string const app_class = "nimbrel-" + app_id;

    auto const opened_record = desktop->home() / "opened.txt";
    auto const stub_dir = stub_browser(opened_record);
    // No shell runs: the launcher's start brings one up, which then opens the app.
    std::string const path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    shell = desktop->start_shell(
        NIMBREL_BINARY, "shell", { "--open", app_id }, shell_env({ { "PATH", stub_dir.string() + ":" + path } }));
    auto window = find_class(app_class, 40s);
    ASSERT_TRUE(window) << "the app window did not open";
    std::string const id = std::to_string(window->id);

    EXPECT_EQ(
        e2e::run("xprop -id " + id + " -notype WM_CLASS"), "WM_CLASS = \"" + app_class + "\", \"" + app_class + "\"\n");
    auto const sizes = icon_sizes(window->id);
    for (long const side : { 16, 24, 32, 48, 64, 96 }) {
        EXPECT_TRUE(sizes.contains({ side, side })) << side;
    }
    EXPECT_FALSE(sizes.contains({ 128, 128 })) << "no icon larger than the stored one";

    ASSERT_TRUE(e2e::wait_until([&] { return app_server.report("loaded").has_value(); }, 20s));
    std::string title;
    EXPECT_TRUE(e2e::wait_until(
        [&] { return (title = e2e::run("xdotool getwindowname " + id)) == "Inbox (2) — Desktop Probe\n"; }, 10s))
        << title;

    // The user clicks the link: the stub browser gets the address, once per click.
    bool const reached = e2e::wait_until(
        [&] {
            e2e::run("xdotool mousemove --window " + id + " 200 200 click 1");
            return e2e::wait_until([&] { return !e2e::read_text(opened_record).empty(); }, 2s);
        },
        20s);
    ASSERT_TRUE(reached) << "the link did not reach the default browser";
    std::istringstream lines(e2e::read_text(opened_record));
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, elsewhere_url);
}

TEST_F(AppDesktopE2E, ASecondStartOpensTheAppOrShowsThePanelOfTheRunningShell)
{
    e2e::ReportServer app_server;
    app_server.routes().Get("/app/", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("<!doctype html><title>Desktop Probe</title>", "text/html; charset=utf-8");
    });
    app_server.start();
    std::string const app_id = put_app_into_store(app_server.origin(), {});
    std::string const app_class = "nimbrel-" + app_id;

    shell = desktop->start_shell(NIMBREL_BINARY, "shell", {}, shell_env());
    ASSERT_TRUE(e2e::wait_until([] { return e2e::tray_icon().has_value(); }, 20s)) << "the shell did not start";
    ASSERT_FALSE(find_class(app_class, 0ms));

    // The shell wrote the app's launcher; its Exec line, run while the shell runs, has the running
    // shell open the app, and the start ends.
    auto const entry_file = desktop->home() / "share" / "applications" / (app_class + ".desktop");
    ASSERT_TRUE(e2e::wait_until([&] { return std::filesystem::exists(entry_file); }, 10s)) << "no launcher";
    std::string const entry = e2e::read_text(entry_file);
    auto const exec_at = entry.find("\nExec=\"");
    ASSERT_NE(exec_at, std::string::npos) << entry;
    auto const binary_end = entry.find('"', exec_at + 7);
    std::string const binary = entry.substr(exec_at + 7, binary_end - exec_at - 7);
    EXPECT_EQ(entry.substr(binary_end, entry.find('\n', binary_end) - binary_end), "\" --open " + app_id);
    EXPECT_NE(entry.find("\nStartupWMClass=" + app_class + "\n"), std::string::npos) << entry;
    auto second = desktop->start_shell(binary, "second", { "--open", app_id }, shell_env());
    EXPECT_EQ(second->wait_exit(20s), 0);
    EXPECT_TRUE(find_class(app_class, 20s)) << "the running shell did not open the app";
    EXPECT_EQ(e2e::run("xdotool search --classname '^" + app_class + "$' | wc -l"), "1\n") << "one window per app";

    // A plain second start shows the panel of the running shell, and no box.
    ASSERT_FALSE(e2e::shown_window(panel_width, panel_height));
    auto third = desktop->start_shell(NIMBREL_BINARY, "third", {}, shell_env());
    EXPECT_EQ(third->wait_exit(20s), 0);
    EXPECT_TRUE(e2e::wait_until([] { return e2e::shown_window(panel_width, panel_height).has_value(); }, 10s))
        << "the panel did not show";
}

}
}
