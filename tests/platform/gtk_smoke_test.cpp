/*
 * Exercises the GTK backend against a live X display: loop fairness, the page-to-shell message
 * channel, hotkey conflicts and the download hook. The fixture gives each test a fresh platform
 * and a temporary directory. The web view tests collect what the callbacks report in local
 * vectors, then run the loop until a condition over those vectors holds, sending follow-up scripts
 * from inside the condition once the page has loaded. The burst test runs the loop directly and
 * ends it from its own last task, while the hotkey test needs no loop and brings in a second
 * process as the rival.
 */
#include "platform/gtk/gtk_backend.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Runs the platform's loop until `done` holds or the deadline passes; a worker ticks the loop so
// the condition is checked even when nothing else happens. One run per platform.
bool run_until(Platform& platform, std::function<bool()> done, std::chrono::seconds limit)
{
    // The deadline is looked at only in a tick whose condition is false, so a condition that comes
    // true late still counts as met.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool met = false;
    // Atomic because the ticker reads it while this thread writes it; `met` can be plain because
    // it is touched only in posted tasks and, after the loop has ended, here.
    std::atomic<bool> stop { false };
    auto proxy = platform.proxy();
    std::thread ticker([&, proxy] {
        while (!stop) {
            std::this_thread::sleep_for(20ms);
            // The task refers to this function's locals, and one may still be queued when the loop
            // ends. A second run on the same platform could execute it after those locals are
            // gone.
            proxy.post([&] {
                // Further ticks may already be queued when the condition is met; they must not
                // evaluate it again.
                if (met)
                    return;
                if (done()) {
                    met = true;
                    platform.quit(0);
                } else if (std::chrono::steady_clock::now() > deadline) {
                    // The exit status is not read by this function; the caller learns of the
                    // timeout from `met` staying false.
                    platform.quit(1);
                }
            });
        }
    });
    platform.run();
    // Set before the join, or the ticker would never leave its loop. It may still sleep out its 20
    // ms and post once more.
    stop = true;
    ticker.join();
    return met;
}

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/nimbrel-gtk-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

class GtkSmoke : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp also keeps the test body from running, so no test sees the null
        // platform.
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display";
        // Settings stay in memory: a dconf service started on the test bus would outlive it.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // The autostart entry is pointed into the temporary directory, away from the one of the
        // user running the tests.
        auto created = create_gtk_platform({ .autostart_file = temp.path / "autostart" / "nimbrel.desktop" });
        ASSERT_TRUE(created.has_value()) << created.error().message;
        platform = std::move(*created);
    }

    // Declared before the platform and therefore destroyed after it: the directory with the
    // profile is still there while the platform shuts down.
    TempDir temp;
    std::unique_ptr<Platform> platform;
};

// A burst of posted work (thousands of page calls) once ran in one pass of the loop and held the
// tray and the panel still. It runs a slice per pass: a source at painting's priority, added by
// the burst's first task, gets its turn before the burst is through.
TEST_F(GtkSmoke, ABurstOfPostedTasksLetsPaintingRunBetweenSlices)
{
    constexpr int burst = 20'000; // many slices' worth
    struct Progress {
        int ran { 0 };
        std::optional<int> ran_before_paint;
    } progress;
    platform->post([&] {
        // GLib dispatches a source of this priority only when no source of higher priority is
        // ready, so it gets a turn only if the queue's source gives way. Adding it inside the
        // first task makes it compete with a burst that is already under way.
        g_idle_add_full(
            GDK_PRIORITY_REDRAW,
            [](gpointer data) -> gboolean {
                // A GLib callback is a plain function pointer and cannot capture, so the progress
                // arrives through the data pointer.
                auto* seen = static_cast<Progress*>(data);
                seen->ran_before_paint = seen->ran;
                return G_SOURCE_REMOVE;
            },
            &progress, nullptr);
    });
    // All of these are queued before the loop starts, so the first task has the whole burst
    // waiting behind it.
    for (int i = 0; i < burst; ++i) {
        platform->post([&] {
            if (++progress.ran == burst)
                platform->quit(0);
        });
    }
    EXPECT_EQ(platform->run(), 0);
    EXPECT_EQ(progress.ran, burst);
    ASSERT_TRUE(progress.ran_before_paint.has_value()) << "the paint-priority source never ran";
    // Had the burst run in one pass, the source would have seen 20000 or never have run; any
    // smaller number means it ran between two slices.
    EXPECT_LT(*progress.ran_before_paint, burst);
}

// The page: an init script that posts at document start, a top-level post after load, and two
// frames (same-origin and opaque-origin) that try every way to reach the shell and then tell the
// top page what they saw.
char const page[] = R"html(<!doctype html><html><body>
<iframe srcdoc="<script>
  var r = [];
  try { window.ipc.postMessage('frame-ipc'); r.push('ipc-ok'); } catch (e) { r.push('ipc-throws'); }
  try { window.webkit.messageHandlers.ipc.postMessage('frame-handler'); r.push('handler-ok'); } catch (e) { r.push('handler-throws'); }
  document.dispatchEvent(new CustomEvent('__nimbrel_ipc', { detail: 'frame-event' }));
  parent.postMessage('same:' + r.join(','), '*');
</script>"></iframe>
<iframe src="data:text/html,<script>try { window.webkit.messageHandlers.ipc.postMessage('data-frame'); } catch (e) {} parent.postMessage('data:done', '*');</script>"></iframe>
<script>
  window.addEventListener('message', function (e) { window.ipc.postMessage(String(e.data)); });
  window.addEventListener('load', function () { window.ipc.postMessage('loaded'); });
</script>
</body></html>)html";

// The top page relays whatever its frames tell it, so the messages hold both its own posts and the
// frames' reports. A frame that reached the shell directly would show up as one of the forbidden
// texts instead.
TEST_F(GtkSmoke, WebViewChannelOnlyTheTopFramePostsAndScriptsEvaluate)
{
    auto profile = temp.path / "profile";
    std::filesystem::create_directories(profile);
    auto window
        = platform->create_window({ .title = "smoke", .inner_size = { 400, 300 }, .position = Point { 40, 50 } });
    ASSERT_TRUE(window.has_value()) << window.error().message;
    std::vector<PageMessage> messages;
    std::vector<std::string> navigations;
    auto web = (*window)->attach_web_view({ .profile_dir = profile,
        .init_scripts = { "window.ipc.postMessage('init:' + document.readyState);" },
        .on_message = [&](PageMessage const& m) { messages.push_back(m); },
        .on_navigation =
            [&](std::string const& url) {
                // Recorded before the decision, so that blocked navigations can be checked too.
                navigations.push_back(url);
                return url.starts_with("data:text/html,blocked") ? NavigationDecision::block
                                                                 : NavigationDecision::allow;
            } });
    ASSERT_TRUE(web.has_value()) << web.error().message;
    (*web)->load_html(page, "https://app.example/page");

    // Compares whole texts: a relayed "same:..." report does not count as one of the forbidden
    // messages.
    auto has = [&](std::string const& text) {
        return std::ranges::any_of(messages, [&](auto const& m) { return m.text == text; });
    };
    bool evaluated = false;
    ASSERT_TRUE(run_until(
        *platform,
        [&] {
            // Waits for both frames' reports, not just for the load. The data frame reports after
            // its attempt whether or not that threw, so a forbidden message missing later means it
            // was tried and did not arrive.
            if (!has("loaded") || !has("data:done")
                || !std::ranges::any_of(messages, [](auto const& m) { return m.text.starts_with("same:"); }))
                return false;
            if (!evaluated) {
                // The condition is evaluated on each tick, so the scripts are sent once only. The
                // first one throws on purpose: "eval:42" arriving afterwards shows that a failing
                // script does not stop the next.
                evaluated = true;
                (*web)->evaluate_script("throw new Error('page error');");
                (*web)->evaluate_script("window.ipc.postMessage('eval:' + (40 + 2));");
                // A page the view can reach without the network: main-frame navigations are judged
                // when their response arrives.
                (*web)->evaluate_script("location.href = 'data:text/html,blocked';");
                (*web)->evaluate_script("window.ipc.postMessage('after-block:' + location.href);");
            }
            // The script may read the address before the navigation has been judged, so the
            // address alone proves nothing; the hook must have seen the blocked URL as well.
            return has("after-block:https://app.example/page")
                && std::ranges::find(navigations, "data:text/html,blocked") != navigations.end();
        },
        30s))
        << "messages: " << messages.size();

    ASSERT_FALSE(messages.empty());
    // The init script comes before the page's own scripts, while the document is still loading.
    EXPECT_EQ(messages.front().text, "init:loading");
    // Relayed reports carry the top page's address too, since it is the top page that posts them.
    for (auto const& m : messages)
        EXPECT_EQ(m.sender_url, "https://app.example/page") << m.text;
    EXPECT_TRUE(has("same:ipc-throws,handler-throws"));
    EXPECT_TRUE(has("eval:42"));
    for (char const* forbidden : { "frame-ipc", "frame-handler", "frame-event", "data-frame" })
        EXPECT_FALSE(has(forbidden)) << forbidden;
    EXPECT_TRUE(std::ranges::find(navigations, "data:text/html,blocked") != navigations.end());
    EXPECT_EQ((*web)->url(), "https://app.example/page");
    EXPECT_EQ((*window)->inner_size(), (Size { 400, 300 }));
    EXPECT_EQ((*window)->scale_factor(), 1.0);
}

// Covers both sources of a conflict: a second id on the same platform, and a grab held by another
// X connection.
TEST_F(GtkSmoke, HotkeyHeldByAnotherConnectionIsAConflict)
{
    Hotkey const ctrl_alt_k { { .ctrl = true, .alt = true }, 'K' };
    Hotkey const ctrl_alt_j { { .ctrl = true, .alt = true }, 'J' };
    EXPECT_TRUE(platform->register_hotkey(7, ctrl_alt_k).has_value());
    auto again = platform->register_hotkey(8, ctrl_alt_k);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code, ErrorCode::econflict);

    auto const marker = temp.path / "held";
    // The command goes through a shell, hence the quotes around the path.
    auto const command = std::string(NIMBREL_HOTKEY_HOLDER) + " '" + marker.string() + "'";
    // Opened for writing so that this end holds the holder's standard input; the holder keeps its
    // grab until that input closes.
    FILE* holder = ::popen(command.c_str(), "w");
    ASSERT_NE(holder, nullptr);
    // Waits up to 400 times 25 ms, ten seconds, for the marker the holder creates once it has the
    // grab.
    for (int attempt = 0; attempt < 400 && !std::filesystem::exists(marker); ++attempt)
        std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(marker));
    // Must be asked while the holder lives. The pclose after it closes the holder's input and
    // waits for its exit, and the result is checked only then, so a failed assertion does not
    // leave the process behind.
    auto taken = platform->register_hotkey(9, ctrl_alt_j);
    ::pclose(holder);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().code, ErrorCode::econflict);
    EXPECT_EQ(taken.error().message, "the combination is held by another program");

    // Once the other program is gone, the combination is free again.
    EXPECT_TRUE(platform->register_hotkey(9, ctrl_alt_j).has_value());
    platform->unregister_hotkey(9);
    platform->unregister_hotkey(7);
}

}
}

namespace nimbrel {
namespace {

TEST_F(GtkSmoke, DownloadHookAndColourScheme)
{
    auto profile = temp.path / "profile";
    std::filesystem::create_directories(profile);
    auto window = platform->create_window({ .title = "hooks", .inner_size = { 300, 200 } });
    ASSERT_TRUE(window.has_value());
    std::vector<std::string> messages;
    std::vector<std::string> downloads;
    auto web = (*window)->attach_web_view({ .profile_dir = profile,
        .color_scheme = ColorScheme::dark,
        .on_message = [&](PageMessage const& m) { messages.push_back(m.text); },
        // Views fail closed: the link's navigation must be allowed before it can become a download.
        .on_navigation = [](std::string const&) { return NavigationDecision::allow; },
        .on_download =
            [&](std::string const& url) {
                // Cancelling still leaves the URL on record, which is all the test needs.
                downloads.push_back(url);
                return DownloadDecision::cancel;
            } });
    ASSERT_TRUE(web.has_value());
    (*web)->load_html("<script>addEventListener('load', () => window.ipc.postMessage('dark:' + "
                      "matchMedia('(prefers-color-scheme: dark)').matches));</script>",
        "https://app.example/");
    bool clicked = false;
    ASSERT_TRUE(run_until(
        *platform,
        [&] {
            // The page posts its message from the load event, so by then there is a document body
            // to append the link to.
            if (messages.empty())
                return false;
            // Later ticks must not click again while the download is on its way to the hook.
            if (!clicked) {
                clicked = true;
                (*web)->evaluate_script(
                    "var a = document.createElement('a'); a.href = 'data:application/octet-stream,abc';"
                    "a.download = 'f.bin'; document.body.appendChild(a); a.click();");
            }
            return !downloads.empty();
        },
        20s));
    EXPECT_EQ(messages.front(), "dark:true");
    EXPECT_EQ(downloads.front(), "data:application/octet-stream,abc");
}

}
}
