/*
 * Runs the GTK platform against a real X display, with xdotool acting as the user and, where a
 * test needs them, trayer as tray host or openbox as window manager. Most tests hand run_steps a
 * list of steps; it turns the platform's loop, starts each action there and polls until the
 * awaited state or event shows up, and returns the name of the step that timed out. Handlers
 * append to locals of the test, which the step conditions read on the same loop, so these need no
 * lock. Input commands run on threads of their own, because the loop must stay free to handle what
 * they cause. Without a DISPLAY the tests are skipped.
 */
#include "platform/gtk/gtk_backend.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

// Passed on to spawned helpers, so that they see the same DISPLAY as the test.
extern char** environ;

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// A script for one run of the loop: each step's action runs once, then its condition is polled on
// the loop until it holds; the run ends after the last step or at the deadline.
struct Step {
    // Returned by run_steps when this step is the one that ran out of time.
    std::string name;
    // May be null for a step that only waits.
    std::function<void()> action;
    // Must be set, and must be cheap and free of blocking: it is called on the loop at each tick
    // until it returns true.
    std::function<bool()> done;
};

// Returns an empty string when every step held, otherwise the name of the step that was waiting at
// the deadline. The limit covers the whole script, not each step. The ticker thread only sleeps
// and posts; the script's state is touched on the loop alone, and stop is the one variable shared
// between the threads.
std::string run_steps(Platform& platform, std::vector<Step> steps, std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    size_t current = 0;
    bool started = false;
    std::string failed;
    std::atomic<bool> stop { false };
    auto proxy = platform.proxy();
    std::thread ticker([&, proxy] {
        while (!stop) {
            std::this_thread::sleep_for(20ms);
            proxy.post([&] {
                // Ticks already posted may still run after quit was called; without this return
                // they would index past the last step or go on with a failed script.
                if (current >= steps.size() || !failed.empty())
                    return;
                // Set before the action is called, so the action runs once even though the
                // condition is polled many times. The condition is tried in the same tick, so a
                // step that holds at once costs a single tick.
                if (!started) {
                    started = true;
                    if (steps[current].action)
                        steps[current].action();
                }
                // The condition is tried before the deadline is looked at, so a step that holds is
                // never reported as failed, however late it is.
                if (steps[current].done()) {
                    ++current;
                    started = false;
                    if (current == steps.size())
                        platform.quit(0);
                } else if (std::chrono::steady_clock::now() > deadline) {
                    failed = steps[current].name;
                    platform.quit(1);
                }
            });
        }
    });
    platform.run();
    // The ticker holds references to the locals of this function, so it must be stopped and joined
    // before they go out of scope.
    stop = true;
    ticker.join();
    return failed;
}

// Starts a helper program (tray host) and ends it with the test.
struct Child {
    // Stays at -1 when nothing was started, which the tests check and the destructor relies on.
    pid_t pid { -1 };
    // Looks the program up in PATH. The argument pointers refer to the strings in args, which live
    // until the constructor returns, and the list has to end with a null pointer.
    explicit Child(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp returns an error number rather than setting errno, and the pid is
        // unspecified after a failure, so it is put back to -1.
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid = -1;
    }
    // The wait reaps the process and makes sure the helper has left the display before the next
    // test starts its own. Signalling a pid of -1 would reach every process it may signal, hence
    // the check.
    ~Child()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Runs a desktop command (xdotool) off the loop, so the loop keeps answering the X server.
struct Commands {
    std::vector<std::thread> threads;
    // Each command gets its own thread and its own copy of the text, so commands can overlap; a
    // sequence has to go into one shell line. The exit status is dropped because the step's
    // condition decides whether the command had its effect.
    void run(std::string command)
    {
        threads.emplace_back([command] { (void)std::system(command.c_str()); });
    }
    // Blocks until the last command has ended. Tests declare this after their helper programs, so
    // it is destroyed first and the commands finish while the tray host or window manager is still
    // running.
    ~Commands()
    {
        for (auto& t : threads)
            t.join();
    }
};

// An opaque image of one colour, four bytes per pixel: a side of 32 gives 4096 bytes.
RgbaImage square(int32_t side, uint8_t red)
{
    RgbaImage image { side, side, {} };
    for (int i = 0; i < side * side; ++i)
        image.pixels.insert(image.pixels.end(), { red, 40, 200, 255 });
    return image;
}

class GtkDesktop : public testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the bodies can use
    // platform without checking it.
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display";
        // Settings stay in memory: a dconf service started on the test bus would outlive it.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        // Comes after the setenv above because GSettings chooses its backend once, at first use.
        auto created = create_gtk_platform({ .autostart_file = "/nonexistent-dir/autostart/nimbrel.desktop" });
        ASSERT_TRUE(created.has_value()) << created.error().message;
        platform = std::move(*created);
    }

    // Outlives the locals of a test body, so windows and trays made from it are gone before it is
    // destroyed. Null when the test was skipped.
    std::unique_ptr<Platform> platform;
};

TEST_F(GtkDesktop, WindowGeometryEventsAndVisibility)
{
    auto monitors = platform->monitors();
    ASSERT_FALSE(monitors.empty());
    EXPECT_TRUE(monitors.front().primary);
    EXPECT_EQ(monitors.front().bounds.x, 0);

    auto created = platform->create_window({ .title = "geometry",
        .inner_size = { 320, 240 },
        .min_inner_size = Size { 200, 150 },
        .position = Point { 100, 90 },
        .decorated = false,
        .resizable = false,
        .always_on_top = true,
        .skip_taskbar = true });
    ASSERT_TRUE(created.has_value()) << created.error().message;
    auto& window = **created;
    std::vector<WindowEvent> events;
    window.set_event_handler([&](WindowEvent const& e) { events.push_back(e); });
    // Searches all events so far, so intermediate sizes and positions on the way do no harm. It
    // also means a step must wait for a value that no earlier step produced.
    auto saw = [&](WindowEventKind kind, auto check) {
        return std::ranges::any_of(events, [&](WindowEvent const& e) { return e.kind == kind && check(e); });
    };
    EXPECT_TRUE(window.set_icon(square(32, 200)).has_value());
    // A 4 by 4 image needs 64 bytes and this one has none.
    EXPECT_EQ(window.set_icon(RgbaImage { 4, 4, {} }).error().code, ErrorCode::einval);

    auto failed = run_steps(*platform,
        {
            { "mapped", nullptr,
                [&] {
                    return window.visible() && window.inner_size() == Size { 320, 240 };
                } },
            { "placed", nullptr,
                [&] {
                    return window.outer_position() == Point { 100, 90 };
                } },
            { "resized",
                [&] {
                    // The size is logical but the expected event is in physical pixels, so the
                    // step holds only at a scale of 1; at 1.5 the event would say 750 by 600.
                    window.set_inner_size({ 500, 400 }, Units::logical);
                },
                [&] { return saw(WindowEventKind::resized, [](auto& e) {
                          return e.size == Size { 500, 400 };
                      }); } },
            { "moved",
                [&] {
                    window.set_outer_position({ 210, 160 });
                },
                [&] { return saw(WindowEventKind::moved, [](auto& e) {
                          return e.position == Point { 210, 160 };
                      }); } },
            { "hidden", [&] { window.hide(); }, [&] { return !window.visible(); } },
            { "shown where it was", [&] { window.show(); },
                [&] {
                    // Hiding and showing must not let the window fall back to 100,90, where it was
                    // created.
                    return window.visible() && window.outer_position() == Point { 210, 160 };
                } },
            { "hidden again", [&] { window.hide(); }, [&] { return !window.visible(); } },
            { "shown where it was placed while hidden",
                [&] {
                    // The order matters: the position is set while there is no window on screen to
                    // move, so it has to be remembered and applied by the show.
                    window.set_outer_position({ 260, 190 });
                    window.show();
                },
                [&] {
                    return window.visible() && window.outer_position() == Point { 260, 190 };
                } },
        },
        20s);
    EXPECT_EQ(failed, "");
    // The window has no decorations, so its outer size equals the inner size set above.
    EXPECT_EQ(window.outer_size(), (Size { 500, 400 }));
    EXPECT_TRUE(window.set_click_through(true).has_value());
    EXPECT_TRUE(window.set_click_through(false).has_value());
}

// Blocks a command line until the tray host shows the icon (trayer sits in the bottom-right
// corner and is as wide as its one icon, so the icon is then at 1264,784).
constexpr char const* once_tray_icon_shown = "xdotool search --sync --onlyvisible --name '^Nimbrel$' >/dev/null; ";

// Whether a menu of this process is on screen (GTK has grabbed the keyboard for it by then).
bool menu_shown()
{
    // The list belongs to the caller but the windows in it do not, so the list alone is freed
    // below.
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* item = windows; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        // A GTK menu sits as the child of a popup window of its own. The child is checked because
        // tooltips are popups too, and the mapped state because a closed menu's window can still
        // be in the list.
        shown = shown
            || (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(window))
                && child && GTK_IS_MENU(child));
    }
    g_list_free(windows);
    return shown;
}

TEST_F(GtkDesktop, TrayClicksMenuHotkeyAndDialogs)
{
    // The helper has to outlive the clicks, so it is declared first. The options give a tray 32
    // pixels high that is only as wide as its contents.
    Child tray_host({ "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
        "--SetDockType", "false", "--SetPartialStrut", "false" });
    ASSERT_GT(tray_host.pid, 0) << "trayer is missing";
    auto created = platform->create_tray(square(32, 10), "Nimbrel");
    ASSERT_TRUE(created.has_value()) << created.error().message;
    auto& tray = **created;
    tray.set_menu({ MenuItem::command("open", "打开面板"), MenuItem::separator(),
        MenuItem::check("autostart", "开机自动启动", true), MenuItem::command("quit", "退出 Nimbrel") });
    std::vector<TrayEvent> clicks;
    std::vector<std::string> chosen;
    std::vector<int32_t> hotkeys;
    std::optional<bool> confirmed;
    tray.set_event_handler([&](TrayEvent const& e) {
        clicks.push_back(e);
        // The menu opens on the release alone, since one click delivers both a press and a release
        // and would otherwise ask for it twice.
        if (e.button == MouseButton::right && e.state == ButtonState::released)
            tray.popup_menu({ e.icon_rect.x, e.icon_rect.y }, MenuHorizontal::right_edge, MenuVertical::bottom_edge);
    });
    tray.set_menu_handler([&](std::string const& id) { chosen.push_back(id); });
    platform->set_hotkey_handler([&](int32_t id) { hotkeys.push_back(id); });
    // The id chosen here is what the handler receives, so 11 is expected in hotkeys.
    ASSERT_TRUE(platform->register_hotkey(11, Hotkey { { .ctrl = true, .alt = true }, 'K' }).has_value());

    auto released = [&](MouseButton button) {
        return std::ranges::find_if(clicks, [&](TrayEvent const& e) {
            return e.button == button && e.state == ButtonState::released;
        }) != clicks.end();
    };
    Commands commands;
    // The icon is 32 pixels wide and high in the corner of a 1280 by 800 screen, so its middle is
    // at 1280 - 16 = 1264 and 800 - 16 = 784. The menu must be on screen before the keys are sent,
    // or they would go elsewhere; the first Down then marks the first item, open, and Return
    // chooses it.
    auto failed = run_steps(*platform,
        {
            { "embedded",
                [&] { commands.run(std::string(once_tray_icon_shown) + "xdotool mousemove 1264 784 click 1"); },
                [&] { return released(MouseButton::left); } },
            { "menu", [&] { commands.run("xdotool mousemove 1264 784 click 3"); }, [&] { return menu_shown(); } },
            { "chosen", [&] { commands.run("xdotool key Down Return"); }, [&] { return !chosen.empty(); } },
            { "hotkey", [&] { commands.run("xdotool key ctrl+alt+k"); }, [&] { return !hotkeys.empty(); } },
            { "confirm",
                [&] {
                    // The title is how xdotool finds the dialog, so it must not match another
                    // window. Return presses the default button, which is expected to mean yes.
                    platform->confirm("NimbrelQuestion", "Sure?", [&](bool yes) { confirmed = yes; });
                    commands.run("xdotool search --sync --name '^NimbrelQuestion$' windowfocus --sync key Return");
                },
                [&] { return confirmed.has_value(); } },
        },
        30s);
    EXPECT_EQ(failed, "");
    // The first left event must be the press; the step above has already seen the release.
    auto left = std::ranges::find_if(clicks, [](TrayEvent const& e) { return e.button == MouseButton::left; });
    ASSERT_NE(left, clicks.end());
    EXPECT_EQ(left->state, ButtonState::pressed);
    EXPECT_TRUE(left->icon_rect.contains({ 1264, 784 })) << left->icon_rect.x << "," << left->icon_rect.y << " "
                                                         << left->icon_rect.width << "x" << left->icon_rect.height;
    EXPECT_EQ(chosen, (std::vector<std::string> { "open" }));
    EXPECT_EQ(hotkeys, (std::vector<int32_t> { 11 }));
    EXPECT_EQ(confirmed, true);
    platform->unregister_hotkey(11);
}

// The owner of a check item sets its mark: from the loop after the user chose it (as the shell
// does), and from code at any time. Neither may come back as another choice.
TEST_F(GtkDesktop, CheckItemMarkSetByTheOwnerIsNotAChoice)
{
    Child tray_host({ "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
        "--SetDockType", "false", "--SetPartialStrut", "false" });
    ASSERT_GT(tray_host.pid, 0) << "trayer is missing";
    auto created = platform->create_tray(square(32, 10), "Nimbrel");
    ASSERT_TRUE(created.has_value()) << created.error().message;
    auto& tray = **created;
    tray.set_menu({ MenuItem::command("open", "打开面板"), MenuItem::separator(),
        MenuItem::check("autostart", "开机自动启动", false), MenuItem::command("quit", "退出 Nimbrel") });
    bool on = false;
    std::vector<std::string> chosen;
    tray.set_event_handler([&](TrayEvent const& e) {
        if (e.button == MouseButton::right && e.state == ButtonState::released)
            tray.popup_menu({ e.icon_rect.x, e.icon_rect.y }, MenuHorizontal::right_edge, MenuVertical::bottom_edge);
    });
    tray.set_menu_handler([&](std::string const& id) {
        chosen.push_back(id);
        // Posted instead of set directly, so the mark changes after the handler has returned. If
        // set_checked came back as a choice, that choice would post another toggle, and both the
        // count and the final mark would give it away.
        platform->post([&] {
            on = !on;
            tray.set_checked("autostart", on);
        });
    });
    // From code, outside any handler: both directions.
    tray.set_checked("autostart", true);
    tray.set_checked("autostart", false);
    // No turn of the loop is needed before this check: a choice signalled from within set_checked
    // would already have been recorded.
    ASSERT_TRUE(chosen.empty()) << chosen.size() << " choices from code";

    Commands commands;
    size_t after_choice = 0;
    auto failed = run_steps(*platform,
        {
            { "menu", [&] { commands.run(std::string(once_tray_icon_shown) + "xdotool mousemove 1264 784 click 3"); },
                [&] { return menu_shown(); } },
            { "chosen", [&] { commands.run("xdotool key Down Down Return"); }, [&] { return on; } },
            // Every choice posts its toggle: a turn of the loop later, a repeated choice would show.
            { "quiet", [&] { after_choice = chosen.size(); }, [&] { return true; } },
        },
        30s);
    EXPECT_EQ(failed, "");
    EXPECT_EQ(chosen, (std::vector<std::string> { "autostart" }));
    // Counted on a later tick than the one that saw the toggle, so a second choice following from
    // it would make this 2.
    EXPECT_EQ(after_choice, 1u);
    EXPECT_TRUE(on);
}

}
}

namespace nimbrel {
namespace {

// Needs no Platform and no run_steps: pick_folder returns the answer itself, so it waits for the
// dialog to close.
TEST(GtkStartupUi, FolderPickerAnsweredThroughTheDialog)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    // Settings stay in memory: a dconf service started on the test bus would outlive it.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    auto ui = create_gtk_startup_ui();
    ASSERT_TRUE(ui.has_value()) << ui.error().message;
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char pattern[] = "/tmp/nimbrel-pick-XXXXXX";
    std::filesystem::path const chosen = ::mkdtemp(pattern);
    Commands commands;
    // Started before pick_folder, which blocks this thread; the search waits until a window with
    // that title exists. A typed leading slash opens the file chooser's location field, and the
    // pause lets it take in the path before Return confirms it.
    commands.run("xdotool search --sync --name '^NimbrelPick$' windowfocus --sync type '" + chosen.string()
        + "/'; sleep 0.5; xdotool key Return");
    auto answer = (*ui)->pick_folder("NimbrelPick", "/tmp", "What the folder is for");
    // Removed before the assertions, so a failed test leaves no folder behind.
    std::filesystem::remove_all(chosen);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, chosen);
}

}
}

namespace nimbrel {
namespace {

TEST_F(GtkDesktop, UnderAWindowManagerFocusMovesBetweenWindows)
{
    Child manager({ "openbox", "--sm-disable" });
    ASSERT_GT(manager.pid, 0) << "openbox is missing";
    // The manager must own the screen before the windows appear.
    std::this_thread::sleep_for(1s);
    // Both windows start hidden, so neither gets the focus merely by appearing and the first
    // focus_in comes from the step that asks for it.
    WindowOptions options {
        .title = "first", .inner_size = { 300, 200 }, .position = Point { 20, 20 }, .visible = false
    };
    auto first = platform->create_window(options);
    // The options are reused with a new title and place: 300 wide at x 20 ends at 320, so the
    // second window at 400 does not cover the first.
    options.title = "second";
    options.position = Point { 400, 20 };
    auto second = platform->create_window(options);
    ASSERT_TRUE(first.has_value() && second.has_value());
    std::vector<std::pair<std::string, WindowEventKind>> events;
    (*first)->set_event_handler([&](WindowEvent const& e) { events.emplace_back("first", e.kind); });
    (*second)->set_event_handler([&](WindowEvent const& e) { events.emplace_back("second", e.kind); });
    // The list is never cleared, so each step waits for a pair of window and kind that no earlier
    // step has waited for.
    auto saw = [&](std::string const& who, WindowEventKind kind) {
        return std::ranges::find(events, std::pair { who, kind }) != events.end();
    };
    auto failed = run_steps(*platform,
        {
            { "first focused", [&] { (*first)->focus(); }, [&] { return saw("first", WindowEventKind::focus_in); } },
            { "second focused", [&] { (*second)->focus(); },
                [&] { return saw("first", WindowEventKind::focus_out) && saw("second", WindowEventKind::focus_in); } },
            { "hidden loses focus", [&] { (*second)->hide(); },
                [&] { return saw("second", WindowEventKind::focus_out); } },
        },
        20s);
    EXPECT_EQ(failed, "");
}

}
}

namespace nimbrel {
namespace {

// The panel's header starts a system move from a page message while the button is still down.
TEST_F(GtkDesktop, PageStartedMoveFollowsThePointer)
{
    char pattern[] = "/tmp/nimbrel-move-XXXXXX";
    // A fresh profile folder keeps the web view's data apart from other tests; it is removed once
    // the loop has ended.
    std::filesystem::path const profile = ::mkdtemp(pattern);
    auto created = platform->create_window(
        { .title = "drag", .inner_size = { 300, 200 }, .position = Point { 100, 100 }, .decorated = false });
    ASSERT_TRUE(created.has_value());
    auto& window = **created;
    bool down = false;
    auto web = window.attach_web_view({ .profile_dir = profile, .on_message = [&](PageMessage const& m) {
                                           // The move is started inside the message handler, while
                                           // the button is still held: a system move follows the
                                           // pointer until the button is released.
                                           if (m.text == "down") {
                                               down = true;
                                               window.begin_move();
                                           } else if (m.text == "ready") {
                                               down = false;
                                           }
                                       } });
    ASSERT_TRUE(web.has_value());
    (*web)->load_html("<body style='margin:0;height:100vh'><script>document.body.addEventListener('mousedown', "
                      "() => window.ipc.postMessage('down'));"
                      "addEventListener('load', () => window.ipc.postMessage('ready'));</script></body>",
        "https://panel.example/");
    Commands commands;
    auto failed = run_steps(*platform,
        {
            { "loaded", nullptr,
                [&] { return window.visible() && !down && (*web)->url() == "https://panel.example/"; } },
            { "pressed", [&] { commands.run("sleep 1; xdotool mousemove 150 150 mousedown 1"); },
                [&] { return down; } },
            { "moved",
                [&] {
                    // The pauses split the drag into separate motions, and the button comes up
                    // only at the end, since its release ends the move.
                    commands.run("sleep 0.3; xdotool mousemove 200 180; sleep 0.3; xdotool mousemove 250 210; sleep "
                                 "0.3; xdotool mouseup 1");
                },
                [&] {
                    // The pointer goes from 150,150 to 250,210, which is 100 right and 60 down;
                    // the window started at 100,100 and so ends at 200,160.
                    return window.outer_position() == Point { 200, 160 };
                } },
        },
        20s);
    std::filesystem::remove_all(profile);
    EXPECT_EQ(failed, "");
}

}
}

namespace nimbrel {
namespace {

// A page that reports its load and every mouse press, named by `who`.
std::string clicking_page(std::string const& who, std::string const& colour)
{
    // Both arguments are pasted into the page as they are, inside single quotes, so neither may
    // contain one. The messages come out as, for example, below:ready and below:click.
    return "<body style='margin:0;height:100vh;background:" + colour
        + "'><script>document.addEventListener('mousedown', () => window.ipc.postMessage('" + who
        + ":click'));addEventListener('load', () => window.ipc.postMessage('" + who + ":ready'));</script></body>";
}

// An overlay over a managed window under a real window manager: with click-through on, a click on
// the overlay's area reaches the window below; off, the overlay takes it; on again, it passes.
TEST_F(GtkDesktop, ClickThroughOverlayPassesClicksToTheWindowBelow)
{
    Child manager({ "openbox", "--sm-disable" });
    ASSERT_GT(manager.pid, 0) << "openbox is missing";
    // The manager must have taken over the screen before the windows appear, and nothing reports
    // that moment, so the test waits a fixed time.
    std::this_thread::sleep_for(1s);
    char pattern[] = "/tmp/nimbrel-overlay-XXXXXX";
    std::filesystem::path const profile = ::mkdtemp(pattern);

    auto below = platform->create_window(
        { .title = "below", .inner_size = { 400, 300 }, .position = Point { 200, 150 }, .decorated = false });
    auto overlay = platform->create_window({ .title = "Nimbrel Overlay",
        .kind = WindowKind::overlay,
        .inner_size = { 200, 100 },
        .position = Point { 250, 200 },
        .decorated = false,
        .resizable = false,
        .always_on_top = true,
        .skip_taskbar = true,
        .transparent = true,
        .click_through = true });
    ASSERT_TRUE(below.has_value() && overlay.has_value());
    std::vector<std::string> messages;
    // Both views share this handler and one list; the page's name at the start of the text tells
    // them apart.
    auto record = [&](PageMessage const& m) { messages.push_back(m.text); };
    auto count = [&](std::string const& text) { return std::ranges::count(messages, text); };
    auto below_view = (*below)->attach_web_view({ .profile_dir = profile, .on_message = record });
    auto overlay_view
        = (*overlay)->attach_web_view({ .profile_dir = profile, .transparent = true, .on_message = record });
    ASSERT_TRUE(below_view.has_value() && overlay_view.has_value());
    (*below_view)->load_html(clicking_page("below", "#2060c0"), "https://below.example/");
    (*overlay_view)->load_html(clicking_page("overlay", "#c04020"), "https://overlay.example/");
    // Xvfb has no compositing manager: the overlay says it is opaque rather than showing black.
    EXPECT_FALSE((*overlay)->transparent());

    Commands commands;
    // The point 350,250 lies in both windows: the lower one covers 200 to 600 by 150 to 450, the
    // overlay 250 to 450 by 200 to 300. So the click-through setting alone decides who gets the
    // click.
    auto click = [&] { commands.run("xdotool mousemove 350 250 click 1"); };
    auto failed = run_steps(*platform,
        {
            { "loaded", nullptr,
                [&] {
                    // Both pages must have loaded and both windows be in place before the first
                    // click, or it could land where no page is listening yet.
                    return count("below:ready") == 1 && count("overlay:ready") == 1
                        && (*below)->outer_position() == Point { 200, 150 }
                    && (*overlay)->outer_position() == Point { 250, 200 };
                } },
            { "passes through",
                [&] {
                    std::this_thread::sleep_for(500ms);
                    click();
                },
                [&] { return count("below:click") == 1; } },
            { "taken by the overlay",
                [&] {
                    // A failed assertion here leaves only the lambda. The click is then not sent,
                    // and the step runs out of time under its own name.
                    ASSERT_TRUE((*overlay)->set_click_through(false).has_value());
                    click();
                },
                [&] { return count("overlay:click") == 1; } },
            { "passes through again",
                [&] {
                    // Switching back on has to undo the step before, so the count for the window
                    // below goes from 1 to 2.
                    ASSERT_TRUE((*overlay)->set_click_through(true).has_value());
                    click();
                },
                [&] { return count("below:click") == 2; } },
        },
        30s);
    std::filesystem::remove_all(profile);
    EXPECT_EQ(failed, "");
    // Exactly one, from the middle step: the two clicks that passed through did not reach the
    // overlay as well.
    EXPECT_EQ(count("overlay:click"), 1);
    EXPECT_EQ((*overlay)->inner_size(), (Size { 200, 100 }));
}

// A killed web process is reported on the loop, and a reload brings the page back in a new one.
TEST_F(GtkDesktop, EndedWebProcessIsReportedAndReloadBringsThePageBack)
{
    char pattern[] = "/tmp/nimbrel-crash-XXXXXX";
    std::filesystem::path const profile = ::mkdtemp(pattern);
    auto created = platform->create_window({ .title = "crash", .inner_size = { 300, 200 } });
    ASSERT_TRUE(created.has_value());
    int ready = 0;
    int ended = 0;
    WebView* view = nullptr;
    // The comparison adds 1 for each ready message and 0 for another text, so ready counts
    // finished page loads.
    auto attached = (*created)->attach_web_view({ .profile_dir = profile,
        .on_message = [&](PageMessage const& m) { ready += m.text == "ready"; },
        .on_process_terminated = [&] { ++ended; } });
    ASSERT_TRUE(attached.has_value());
    view = *attached;
    // An address of its own, so the reload fetches the page again.
    std::filesystem::path const page = profile / "page.html";
    {
        // The braces close the stream, and so flush the file, before the view is told to load it.
        std::ofstream out(page);
        out << "<script>addEventListener('load', () => window.ipc.postMessage('ready'));</script>";
    }
    view->load_url("file://" + page.string());
    // The order is the point of the script: the reload is asked for only after the end was
    // reported, and a second ready can then only come from a page that ran again.
    auto failed = run_steps(*platform,
        {
            { "loaded", nullptr, [&] { return ready == 1; } },
            { "ended", [&] { end_web_process(*view); }, [&] { return ended == 1; } },
            { "reloaded", [&] { view->reload(); }, [&] { return ready == 2; } },
        },
        30s);
    std::filesystem::remove_all(profile);
    EXPECT_EQ(failed, "");
    // The end is reported once, and the reload does not cause another report.
    EXPECT_EQ(ended, 1);
}

}
}
