// Downloads in the real shell: an app (put into the store by the test, opened from the panel) fetches
// a large file from a throttled loopback server with progress events, pauses, resumes and gets the
// right SHA-256; then the shell is killed during a second download, starts again, finds that download
// "interrupted" with the partial file's length to resume from, and resumes it to the right SHA-256.
// Run inside xvfb-run and dbus-run-session (the test script does).

#include "config/config.h"
#include "db/schema.h"
#include "db/store.h"
#include "desktop_fixture.h"
#include "e2e_support.h"
#include "net/test_http_server.h"
#include "report_server.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <mutex>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using e2e::WindowGeometry;

constexpr int panel_width = 400;
constexpr int panel_height = 580;
constexpr char const* app_title = "Download Probe";
constexpr std::uint64_t file_size = 24 * 1024 * 1024;
constexpr std::uint64_t bytes_per_second = 6 * 1024 * 1024;

// The app's page. A first run downloads big.mp4 (pausing once and resuming), then starts
// second.mp4; a run that finds an interrupted download resumes it. Everything goes to /report.
constexpr char const* app_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Download Probe</title></head><body><h1>downloads</h1>
<script>
var FILE = 'FILE_URL';
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
function settle(p) {
  return p.then(function (v) { return { ok: true, value: v }; }, function (e) { return { ok: false, error: e }; });
}
var b = window.__NIMBREL__;
var seen = {};
var paused = false;
window.__NIMBREL_EV__ = function (topic, payload) {
  if (topic !== 'download') return;
  var key = payload.id + payload.phase;
  if (payload.phase === 'progress' && payload.received >= 2 * 1024 * 1024 && !paused && !window.second) {
    paused = true;
    b.call('net.download.pause', { download_id: payload.id });
  }
  if (payload.phase !== 'progress' || !seen[key]) report({ kind: 'event', second: !!window.second, payload: payload });
  seen[key] = true;
};
(async function () {
  var list = await settle(b.call('net.download.list'));
  await report({ kind: 'list', result: list });
  var interrupted = list.ok && list.value.downloads.find(function (d) { return d.state === 'interrupted'; });
  if (interrupted) {
    window.second = true;
    var status = await settle(b.call('net.download.status', { download_id: interrupted.download_id }));
    await report({ kind: 'status', result: status });
    var again = await settle(b.call('net.download', { url: FILE, dir: 'dl', rel: 'second.mp4', resume: true }));
    await report({ kind: 'resumed', result: again });
    return;
  }
  var first = await settle(b.call('net.download', { url: FILE, dir: 'dl', rel: 'big.mp4', threads: 1 }));
  await report({ kind: 'first', result: first });
  var resumed = await settle(b.call('net.download', { url: FILE, dir: 'dl', rel: 'big.mp4', resume: true }));
  await report({ kind: 'big', result: resumed });
  window.second = true;
  var second = await settle(b.call('net.download', { url: FILE, dir: 'dl', rel: 'second.mp4', threads: 1 }));
  await report({ kind: 'second', result: second });
})();
</script></body></html>)html";

// The page's own server: the page and the reports it posts.
class PageServer : public e2e::ReportServer {
public:
    explicit PageServer(std::string page)
    {
        routes().Get("/app/", [page](httplib::Request const&, httplib::Response& response) {
            response.set_content(page, "text/html; charset=utf-8");
        });
        start();
    }

    // The first report matching `match`, waiting up to `timeout`.
    std::optional<Json> wait_for(std::function<bool(Json const&)> const& match, std::chrono::milliseconds timeout)
    {
        std::optional<Json> found;
        e2e::wait_until(
            [&] {
                auto matching = reports(match);
                if (!matching.empty()) {
                    found = matching.front();
                }
                return found.has_value();
            },
            timeout);
        return found;
    }
    std::optional<Json> wait_kind(std::string const& kind, std::chrono::milliseconds timeout = 60s)
    {
        return wait_for([&](Json const& r) { return r.value("kind", "") == kind; }, timeout);
    }
};

std::string const file_header = std::string("\0\0\0\x20"
                                            "ftypisom",
    12);

std::string expected_sha256()
{
    std::string bytes(file_size, '\0');
    test::patterned_body(file_header)(0, bytes);
    return sha256_hex(bytes);
}

struct DownloadE2E : e2e::DesktopTest {
    std::filesystem::path download_dir() const { return data_root() / "apps" / app_id / "data"; }
    std::string app_id;

    Store open() const
    {
        auto store = open_store(data_root() / "shell.db");
        EXPECT_TRUE(store.has_value());
        return std::move(*store);
    }

    // The app as an install would leave it, with network and download permissions, a writable
    // grant of its data directory and the file server approved.
    void put_app_into_store(std::string const& origin, std::uint16_t file_port)
    {
        std::filesystem::create_directories(data_root());
        ShellConfig config;
        config.data_root = data_root();
        ASSERT_TRUE(save_config(desktop->config_file(), config).has_value());
        auto store = open();
        ASSERT_TRUE(migrate(store.database()).has_value());
        AppRecord app;
        app.app_id = app_id_for(origin, "");
        app.origin = origin;
        app.start_url = origin + "/app/";
        app.name = app_title;
        app.manifest_snapshot = "{}";
        app.manifest_hash = "0";
        ASSERT_TRUE(store.insert_app(app).has_value());
        for (auto const* perm : { "window.render", "fs.own", "net.fetch", "net.download" }) {
            ASSERT_TRUE(store.set_permission(app.app_id, perm, PermissionChange::grant).has_value());
        }
        app_id = app.app_id;
        ASSERT_TRUE(
            store.insert_grant({ "dl", app_id, "下载", "apps/" + app_id + "/data", "rw", "own", "data_root", {} })
                .has_value());
        ASSERT_TRUE(store.approve_host({ app_id, "127.0.0.1", file_port, "http", 1 }).has_value());
        std::filesystem::create_directories(download_dir());
    }

    // Starts the shell, opens the panel from the tray and the app from the panel's search field.
    bool open_app_from_panel(std::string const& run_name)
    {
        shell = desktop->start_shell(NIMBREL_BINARY, run_name);
        std::optional<WindowGeometry> icon;
        if (!e2e::wait_until([&] { return (icon = e2e::tray_icon()).has_value(); }, 20s)) {
            ADD_FAILURE() << "no tray icon";
            return false;
        }
        bool const opened = e2e::wait_until(
            [&] {
                if (!e2e::shown_window(panel_width, panel_height)) {
                    e2e::click_at(icon->x + icon->width / 2, icon->y + icon->height / 2);
                    if (!e2e::wait_until([] { return e2e::shown_window(panel_width, panel_height).has_value(); }, 3s)) {
                        return false;
                    }
                }
                e2e::run("xdotool key --delay 40 ctrl+f");
                e2e::run("xdotool type --delay 40 'Download'");
                e2e::run("xdotool key --delay 40 Return");
                return e2e::wait_until(
                    [&] { return !e2e::find_windows(std::string("^") + app_title + "$", true).empty(); }, 3s);
            },
            40s);
        EXPECT_TRUE(opened) << "the app window did not open from the panel";
        return opened;
    }
};

TEST_F(DownloadE2E, PauseResumeAndResumeAfterAKilledShell)
{
    test::TestHttpServer files([](test::TestRequest const& request) {
        auto response = test::serve_ranges(
            request, test::patterned_body(file_header), file_size, { { "Content-Type", "video/mp4" } });
        response.bytes_per_second = bytes_per_second;
        return response;
    });
    auto page = std::string(app_page);
    page.replace(page.find("FILE_URL"), 8, files.url("/clip.mp4"));
    PageServer server(page);
    put_app_into_store(server.origin(), files.port());
    auto const sha = expected_sha256();
    ASSERT_TRUE(open_app_from_panel("first"));

    // Paused at 2 MiB or more: the call ends with ECANCELED, the page saw start, progress, pause.
    auto first = server.wait_kind("first");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["result"]["ok"], false) << *first;
    EXPECT_EQ((*first)["result"]["error"]["code"], "ECANCELED") << *first;
    auto pause = server.wait_for(
        [](Json const& r) { return r.value("kind", "") == "event" && r["payload"]["phase"] == "pause"; }, 1s);
    ASSERT_TRUE(pause);
    EXPECT_GE((*pause)["payload"]["received"].get<std::uint64_t>(), 2u * 1024 * 1024) << *pause;

    // Resumed from the paused offset, complete and intact.
    auto big = server.wait_kind("big");
    ASSERT_TRUE(big);
    ASSERT_EQ((*big)["result"]["ok"], true) << *big;
    auto const& done = (*big)["result"]["value"];
    EXPECT_EQ(done["resumed"], true) << done;
    EXPECT_EQ(done["size"], file_size);
    EXPECT_EQ(done["sha256"], sha);
    EXPECT_EQ(done["rel"], "big.mp4");
    EXPECT_EQ(std::filesystem::file_size(download_dir() / "big.mp4"), file_size);
    auto start_events = server.wait_for(
        [&](Json const& r) {
            return r.value("kind", "") == "event" && r["payload"]["phase"] == "start"
                && r["payload"]["id"] == done["download_id"];
        },
        1s);
    ASSERT_TRUE(start_events);
    EXPECT_EQ((*start_events)["payload"]["received"], (*pause)["payload"]["received"]);

    // The second download is under way: the shell dies without a word.
    ASSERT_TRUE(server.wait_for(
        [](Json const& r) {
            return r.value("kind", "") == "event" && r.value("second", false) && r["payload"]["phase"] == "progress";
        },
        60s));
    ::kill(shell->pid(), SIGKILL);
    ASSERT_TRUE(shell->wait_exit(10s));
    shell.reset();
    std::string partial;
    {
        auto store = open();
        auto running = store.list_running_downloads();
        ASSERT_TRUE(running && running->size() == 1u);
        ASSERT_TRUE(running->front().tmp_rel);
        partial = *running->front().tmp_rel;
    }
    auto const partial_size = std::filesystem::file_size(download_dir() / partial);
    ASSERT_GT(partial_size, 0u);
    ASSERT_LT(partial_size, file_size);

    // The next run finds it interrupted, resumable from the partial file's length, and resumes it.
    server.clear();
    ASSERT_TRUE(open_app_from_panel("second"));
    auto status = server.wait_kind("status");
    ASSERT_TRUE(status);
    auto const& state = (*status)["result"]["value"];
    EXPECT_EQ(state["state"], "interrupted") << *status;
    EXPECT_EQ(state["resume_from"], partial_size) << *status;
    EXPECT_EQ(state["resumable"], true) << *status;
    auto resumed = server.wait_kind("resumed");
    ASSERT_TRUE(resumed);
    ASSERT_EQ((*resumed)["result"]["ok"], true) << *resumed;
    EXPECT_EQ((*resumed)["result"]["value"]["resumed"], true);
    EXPECT_EQ((*resumed)["result"]["value"]["sha256"], sha);
    EXPECT_EQ(std::filesystem::file_size(download_dir() / "second.mp4"), file_size);
    EXPECT_FALSE(std::filesystem::exists(download_dir() / partial));
}

}
}
