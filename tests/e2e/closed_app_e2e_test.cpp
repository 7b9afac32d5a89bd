// A closed app leaves nothing running, in this process on the GTK backend: an app with an overlay
// is opened and its window closed as a user closes it; its WebKit processes end and no process
// holds a file of its profile. Opened again, it finds the local storage and the cookie its first
// run wrote. Uninstalled, nothing holds its deleted profile. Run inside xvfb-run and
// dbus-run-session (the test script does).

#include "config/config.h"
#include "db/schema.h"
#include "db/store.h"
#include "e2e_support.h"
#include "in_process.h"
#include "platform/gtk/gtk_backend.h"
#include "report_server.h"
#include "shell/shell.h"
#include "util/ids.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// The test's main thread runs the shell's loop while a second thread plays the user: it opens the
// app, waits for the page's reports at the local server, closes the window, reopens the app and
// uninstalls it. The app's processes are found by comparing two snapshots of this process's WebKit
// children, one from before the opening and one from after the page has reported. What is left of
// them, and of open files under the profile, is read from /proc and kept as text. The checks on
// what the user thread gathered run after both the loop and that thread have ended.
constexpr char const* app_title = "Closing Probe";

// The first run writes its marks and opens an overlay; every run reports what it found.
constexpr char const* app_page = R"html(<!doctype html><meta charset="utf-8"><title>Closing Probe</title><script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
(async function () {
  var found = { kind: 'page', stored: localStorage.getItem('mark'), cookie: document.cookie };
  if (found.stored === null) {
    localStorage.setItem('mark', 'kept');
    document.cookie = 'mark=kept; max-age=86400; path=/';
    var made = await window.__NIMBREL__.call('win.create', { name: 'mini', path: 'overlay.html' })
      .then(function () { return true; }, function (e) { return e; });
    found.overlay = made;
  }
  report(found);
})();
</script>)html";

// Loading is enough for the report, so its arrival shows that the overlay's window really ran its
// page.
constexpr char const* overlay_page = R"html(<!doctype html><meta charset="utf-8"><script>
fetch('/report', { method: 'POST', body: JSON.stringify({ kind: 'overlay' }) });
</script>)html";

class PageServer : public e2e::ReportServer {
public:
    PageServer()
    {
        routes().Get("/app/", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(app_page, "text/html; charset=utf-8");
        });
        routes().Get("/app/overlay.html", [](httplib::Request const&, httplib::Response& response) {
            response.set_content(overlay_page, "text/html; charset=utf-8");
        });
        // Started after the routes are in place, so that the first request already finds them.
        start();
    }
};

// A live child process of this one that WebKit started.
struct WebKitChild {
    int pid;
    std::string program;
    // Gives the order that std::set and set_difference need: by pid, then by program. Comparing
    // both also means that a pid reused by another program does not pass for the old process.
    auto operator<=>(WebKitChild const&) const = default;
};

std::set<WebKitChild> webkit_children()
{
    // /proc/self links to the pid of the reading process. It stays the same for the whole run, so
    // it is read once.
    static std::string const self = std::filesystem::read_symlink("/proc/self").filename().string();
    std::set<WebKitChild> children;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string const pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // After the name in parentheses: the state, then the parent.
        std::string const stat = e2e::read_text(entry.path() / "stat");
        // The name may itself hold spaces and parentheses, so the fields are counted from the last
        // one: "812 (a) b) S 700 ..." gives state S and parent 700. With an empty text rfind gives
        // npos, npos + 1 is 0, and the empty parent makes the entry be skipped below.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        std::string parent;
        fields >> state >> parent;
        // Direct children count, grandchildren do not. A zombie has already ended and merely waits
        // to be reaped, so it is not a leftover.
        if (parent != self || state == "Z") {
            continue;
        }
        std::error_code link_error;
        // The name in stat is cut to 15 characters, too short for "WebKitNetworkProcess"; the link
        // to the executable gives it whole. If the link cannot be read the name is empty and the
        // process is left out.
        std::string const program = std::filesystem::read_symlink(entry.path() / "exe", link_error).filename().string();
        if (program.starts_with("WebKit")) {
            children.insert({ std::stoi(pid), program });
        }
    }
    return children;
}

// The processes with a file open under `dir` (a deleted file still counts), as "pid path".
std::vector<std::string> holders_of(std::filesystem::path const& dir)
{
    // The closing slash keeps out a sibling whose name begins the same way: "/d/ab/" does not
    // match "/d/abc/file".
    std::string const prefix = dir.string() + "/";
    std::vector<std::string> holders;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::error_code fd_error;
        // Entries without a readable fd directory, such as those that are no process or whose
        // process has just ended, give an empty range.
        for (auto const& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_error)) {
            std::error_code link_error;
            // For a deleted file the kernel appends " (deleted)" to the target, which leaves the
            // start of the path intact for the comparison.
            std::string const target = std::filesystem::read_symlink(fd.path(), link_error).string();
            if (!link_error && target.starts_with(prefix)) {
                holders.push_back(entry.path().filename().string() + " " + target);
                // One open file is enough to name the process as a holder.
                break;
            }
        }
    }
    return holders;
}

// The processes of `app` still running and the files under `profile` still open, one a line.
std::string leftovers(std::set<WebKitChild> const& app, std::filesystem::path const& profile)
{
    // Empty means nothing is left, so the same text serves as the condition to wait for and as the
    // failure message. The holders are looked for among all processes, this one included, and not
    // just among those in `app`.
    std::string text;
    auto const running = webkit_children();
    for (auto const& child : app) {
        if (running.contains(child)) {
            text += child.program + " " + std::to_string(child.pid) + " still runs\n";
        }
    }
    for (auto const& holder : holders_of(profile)) {
        text += holder + " still open\n";
    }
    return text;
}

bool has_program(std::set<WebKitChild> const& children, std::string_view program)
{
    return std::any_of(children.begin(), children.end(), [&](auto const& c) { return c.program == program; });
}

std::set<std::string> programs_of(std::set<WebKitChild> const& children)
{
    // Pids and repeats drop out, so the comparison with `app_programs` holds however many
    // processes run the same program.
    std::set<std::string> programs;
    for (auto const& child : children) {
        programs.insert(child.program);
    }
    return programs;
}

// What an app needs of its own: one of each.
std::set<std::string> const app_programs { "WebKitNetworkProcess", "WebKitWebProcess" };

TEST(ClosedAppE2E, ClosingAndUninstallingEndTheAppsProcessesAndReopeningKeepsItsStorage)
{
    if (!std::getenv("DISPLAY")) {
        GTEST_SKIP() << "no display";
    }
    testing_support::TempDir home;
    std::filesystem::path const data_root = home.path() / "data";
    PageServer server;
    std::string const origin = server.origin();
    std::string const app_id = app_id_for(origin, "");
    std::filesystem::path const profile = data_root / "webview" / app_id;

    std::filesystem::create_directories(data_root);
    ShellConfig config;
    config.data_root = data_root;
    ASSERT_TRUE(save_config(home.path() / "roaming" / "Nimbrel" / "config.json", config));
    {
        // The test's own store ends with this block, before the shell is started on the same data
        // root.
        auto store = open_store(data_root / "shell.db");
        ASSERT_TRUE(store && migrate(store->database()));
        AppRecord app { app_id, origin, origin + "/app/", app_title, std::nullopt, "{}", "0", {}, {}, 0 };
        ASSERT_TRUE(store->insert_app(app));
        for (auto const* perm : { "window.render", "win.overlay" }) {
            ASSERT_TRUE(store->set_permission(app_id, perm, PermissionChange::grant));
        }
    }

    std::ostringstream out;
    auto state = e2e::start_up_in(home.path(), out);
    ASSERT_TRUE(state) << out.str();
    auto created = create_gtk_platform({ .autostart_file = home.path() / "autostart.desktop" });
    ASSERT_TRUE(created) << created.error().message;
    Platform& platform = **created;
    ShellOptions options;
    options.executable = home.path() / "nimbrel";
    options.err = &std::cerr;
    Shell shell(std::move(*state), platform, std::move(options));

    // What the user's thread saw, checked once the loop has ended.
    std::string trouble;
    // The user thread writes these without a lock; the main thread reads them after join(), which
    // makes the writes visible.
    std::set<WebKitChild> app_processes;
    std::set<std::string> first_run_programs;
    std::set<std::string> second_run_programs;
    std::optional<Json> first_run;
    std::optional<Json> second_run;
    std::string left_after_close;
    // Empty if the uninstall was not reached, otherwise the command's answer or its error.
    std::optional<Result<Json>> uninstalled;
    std::string left_after_uninstall;

    // shell.run() holds the main thread until the loop quits, so the user's steps need a thread of
    // their own. Calls into the shell and GTK go through on_loop, which hands back their result.
    std::thread user([&] {
        auto open = [&] {
            // An empty string stands for success, otherwise it is the error's message.
            return e2e::on_loop<std::string>(platform, [&]() -> std::string {
                auto opened = shell.runtime().open_app(app_id);
                return opened ? "" : opened.error().message;
            });
        };
        auto page_report = [&] { return server.report("page"); };
        // Reads `app_processes` anew at each call, so it serves the second run too once the set
        // has been refilled.
        auto app_processes_gone = [&] { return leftovers(app_processes, profile).empty(); };
        // The steps sit in a lambda called on the spot, so that an early return still leads to the
        // quit below. Without that the loop would go on and the test would hang.
        [&] {
            // The panel's own processes first, so that the new ones are the app's.
            if (!e2e::wait_until(
                    [] {
                        auto children = webkit_children();
                        return has_program(children, "WebKitNetworkProcess")
                            && has_program(children, "WebKitWebProcess");
                    },
                    30s)) {
                trouble = "the panel's web processes did not start";
                return;
            }
            auto const before = webkit_children();
            if (auto failed = open(); !failed.empty()) {
                trouble = "cannot open the app: " + failed;
                return;
            }
            // Both reports are awaited before the snapshot, so that the processes behind the page
            // and the overlay are already running when they are counted.
            if (!e2e::wait_until([&] { return page_report() && server.report("overlay"); }, 30s)) {
                trouble = "the app's page or overlay did not report";
                return;
            }
            first_run = page_report();
            // Both sets are sorted by the same order, as set_difference requires. With 100 and 101
            // before and 100, 101, 140 and 141 now, the app's are 140 and 141.
            std::ranges::set_difference(webkit_children(), before, std::inserter(app_processes, app_processes.end()));
            first_run_programs = programs_of(app_processes);

            // The user closes the main window; its overlay goes with it.
            bool const closed = e2e::on_loop<bool>(platform, [&] {
                bool found = false;
                GList* windows = gtk_window_list_toplevels();
                for (GList* item = windows; item != nullptr; item = item->next) {
                    char const* title = gtk_window_get_title(GTK_WINDOW(item->data));
                    if (title != nullptr && std::string_view(title) == app_title) {
                        // Asks the window to close as its close button would, instead of
                        // destroying it, so the shell's own handling of a close takes place.
                        gtk_window_close(GTK_WINDOW(item->data));
                        found = true;
                    }
                }
                // The list belongs to the caller, the windows in it do not.
                g_list_free(windows);
                return found;
            });
            if (!closed) {
                trouble = "no app window to close";
                return;
            }
            // A timeout is not handled here: the line below then records what is still there, and
            // the check at the end shows it.
            e2e::wait_until(app_processes_gone, 15s);
            left_after_close = leftovers(app_processes, profile);

            // The first run's page report must go, or the wait after the reopening would be
            // satisfied by it at once.
            server.clear();
            auto const before_reopen = webkit_children();
            if (auto failed = open(); !failed.empty()) {
                trouble = "cannot open the app again: " + failed;
                return;
            }
            // The overlay is not awaited this time: the page finds its mark and does not create
            // one.
            if (!e2e::wait_until([&] { return page_report().has_value(); }, 30s)) {
                trouble = "the reopened page did not report";
                return;
            }
            second_run = page_report();
            // The inserter adds to what is there, so the first run's processes have to be removed
            // first.
            app_processes.clear();
            std::ranges::set_difference(
                webkit_children(), before_reopen, std::inserter(app_processes, app_processes.end()));
            second_run_programs = programs_of(app_processes);

            // The app's window is still open here, so the uninstall has to end running processes
            // as well as remove the app.
            uninstalled = e2e::on_loop<std::optional<Result<Json>>>(platform, [&] {
                return shell.commands().dispatch("apps.uninstall", Json { { "app_id", app_id } });
            });
            e2e::wait_until(app_processes_gone, 15s);
            left_after_uninstall = leftovers(app_processes, profile);
        }();
        // Posted to the loop, so that quit runs on the loop's thread and lets shell.run() return.
        platform.proxy().post([&] { platform.quit(0); });
    });
    shell.run();
    user.join();

    ASSERT_EQ(trouble, "");
    ASSERT_TRUE(first_run);
    // A null mark shows that the profile was fresh, so what the second run finds was written by
    // the first.
    EXPECT_EQ((*first_run)["stored"], nullptr);
    // The page puts the error object here when win.create is refused, so a comparison with true
    // also checks the call.
    EXPECT_EQ((*first_run)["overlay"], true);
    // The app's own processes, so that their end below is the app's.
    EXPECT_EQ(first_run_programs, app_programs);

    EXPECT_EQ(left_after_close, "") << "the closed app left these behind";

    ASSERT_TRUE(second_run);
    EXPECT_EQ((*second_run)["stored"], "kept");
    // The max-age of 86400 seconds makes this a persistent cookie; a session cookie would not be
    // expected to outlive the app's processes.
    EXPECT_EQ((*second_run)["cookie"], "mark=kept");
    EXPECT_EQ(second_run_programs, app_programs);

    // Two layers: the command was dispatched, and it succeeded. The message looks into the result
    // only where there is one.
    ASSERT_TRUE(uninstalled && *uninstalled) << (uninstalled && !*uninstalled ? (*uninstalled).error().message : "");
    EXPECT_EQ(left_after_uninstall, "") << "the uninstalled app left these behind";
}

}
}
