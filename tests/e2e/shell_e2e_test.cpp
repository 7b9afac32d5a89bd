// The real shell executable on a virtual display: a tray host, clicks with xdotool, the real web
// view. Run inside xvfb-run and dbus-run-session (the test script does).

#include "config/config.h"
#include "e2e_support.h"
#include "panel/placement.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::find_windows;
using e2e::run;
using e2e::wait_until;
using e2e::WindowGeometry;
using testing_support::TempDir;

// Used inside an anchored pattern, "^" + title + "$", so it has to equal the dialog's whole title.
// The brackets are full-width characters, which a regular expression takes literally, so they need
// no escaping.
constexpr char const* picker_title = "选择 Nimbrel 数据目录（Data Root）";

// Each test gets a new fixture, and with it an empty home, its own window manager and its own tray
// host. The shell runs as a separate process, so the tests judge it from outside: by its windows,
// its standard output, its exit code and the files it leaves in the home.
struct ShellE2E : ::testing::Test {
    TempDir home;
    std::filesystem::path artifacts;
    std::unique_ptr<Child> window_manager;
    std::unique_ptr<Child> tray_host;
    // File names relative to `home`, two for each start_shell call; TearDown walks them to keep
    // the evidence of a failed test.
    std::vector<std::string> logs;

    void SetUp() override
    {
        // A skip leaves SetUp here, but GoogleTest still calls TearDown, which therefore has to
        // cope with an empty `artifacts` and null children.
        if (!std::getenv("DISPLAY")) {
            GTEST_SKIP() << "no display";
        }
        artifacts = std::filesystem::path(NIMBREL_E2E_ARTIFACTS)
            / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(artifacts);
        window_manager = std::make_unique<Child>(std::vector<std::string> { "openbox", "--sm-disable" },
            std::map<std::string, std::string> {}, home / "openbox.out", home / "openbox.err");
        tray_host = std::make_unique<Child>(std::vector<std::string> { "trayer", "--edge", "bottom", "--align", "right",
                                                "--widthtype", "request", "--height", "32" },
            std::map<std::string, std::string> {}, home / "trayer.out", home / "trayer.err");
        // The shell is started only after the tray host has its window, so its icon has somewhere
        // to dock.
        ASSERT_TRUE(wait_until([] { return !find_windows("^panel$", false).empty(); }, 10s)) << "trayer did not start";
    }

    void TearDown() override
    {
        // Runs before the tray host and window manager are stopped, so the picture still shows
        // them. The shell's Child is a local of the test body and is already gone by now.
        if (HasFailure() && !artifacts.empty()) {
            run("import -window root '" + (artifacts / "screen.png").string() + "' 2>/dev/null");
            for (auto const& log : logs) {
                std::filesystem::copy_file(
                    home / log, artifacts / log, std::filesystem::copy_options::overwrite_existing);
                std::cerr << "---- " << log << "\n" << e2e::read_text(home / log) << "\n";
            }
            std::cerr << "screenshot and logs in " << artifacts << "\n";
        }
        tray_host.reset();
        window_manager.reset();
    }

    std::filesystem::path config_file() const { return home / "roaming" / "Nimbrel" / "config.json"; }

    // Writes the config.json that start_shell's APPDATA leads to. With a Data Root in it the shell
    // starts without asking; FirstStartAsksForTheDataRoot leaves this call out to get the folder
    // picker.
    void configure(std::filesystem::path const& data_root)
    {
        std::filesystem::create_directories(data_root);
        ShellConfig config;
        config.data_root = data_root;
        ASSERT_TRUE(save_config(config_file(), config).has_value());
    }

    // `name` picks the log files that output() reads back, so two starts in one test need
    // different names. The caller owns the process. The environment keeps configuration and
    // launchers inside the test's home, away from the real user's.
    std::unique_ptr<Child> start_shell(std::string const& name, std::vector<std::string> args = {})
    {
        std::vector<std::string> argv { NIMBREL_BINARY };
        argv.insert(argv.end(), args.begin(), args.end());
        logs.push_back(name + ".out");
        logs.push_back(name + ".err");
        return std::make_unique<Child>(argv,
            std::map<std::string, std::string> { { "APPDATA", (home / "roaming").string() },
                { "USERPROFILE", (home / "profile").string() }, { "XDG_CONFIG_HOME", (home / "xdg").string() },
                // The launchers the shell writes stay in the test's home.
                { "XDG_DATA_HOME", (home / "share").string() }, { "NO_AT_BRIDGE", "1" } },
            home / (name + ".out"), home / (name + ".err"));
    }

    std::string output(std::string const& name) { return e2e::read_text(home / (name + ".out")); }

    // The tray icon: the shell's small window inside the tray host, once the host has laid it out.
    std::optional<WindowGeometry> tray_icon()
    {
        for (auto const& w : find_windows("^Nimbrel$", false)) {
            // The icon, the panel and the message box all have the title "Nimbrel", so size tells
            // them apart: 16 to 64 pixels each way fits an icon but neither a 400 by 580 panel nor
            // a box wider than 64.
            if (w.viewable && w.width >= 16 && w.width <= 64 && w.height >= 16 && w.height <= 64) {
                return w;
            }
        }
        return std::nullopt;
    }

    std::optional<WindowGeometry> shown_panel(int width, int height)
    {
        for (auto const& w : find_windows("^Nimbrel$", true)) {
            if (w.viewable && w.width == width && w.height == height) {
                return w;
            }
        }
        return std::nullopt;
    }

    static void click_at(int x, int y)
    {
        run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }

    static void click_centre(WindowGeometry const& w) { click_at(w.x + w.width / 2, w.y + w.height / 2); }

    static Rect work_area()
    {
        // xprop prints a name, "=" and then numbers, four for each desktop. Reading starts after
        // the "=" and takes the first four: "= 0, 0, 1280, 800, ..." gives x 0, y 0, width 1280,
        // height 800. Without a "=" the preset rectangle stays.
        std::string const text = run("xprop -root _NET_WORKAREA");
        Rect r { 0, 0, 1280, 800 };
        if (auto const eq = text.find('='); eq != std::string::npos) {
            std::sscanf(text.c_str() + eq + 1, " %d, %d, %d, %d", &r.x, &r.y, &r.width, &r.height);
        }
        return r;
    }

    static Rect screen()
    {
        std::string const info = run("xwininfo -root");
        // Finds the first place the label stands and reads the number after it; atoi skips the
        // spaces between. The capital W matters, as "Border width:" must not match. A missing
        // label gives 0.
        auto field = [&info](std::string const& label) {
            auto const pos = info.find(label);
            return pos == std::string::npos ? 0 : std::atoi(info.c_str() + pos + label.size());
        };
        return { 0, 0, field("Width:"), field("Height:") };
    }
};

TEST_F(ShellE2E, TrayClickOpensThePanelAndThePageQuitsTheShell)
{
    std::filesystem::path const data_root = home / "data";
    configure(data_root);
    auto shell = start_shell("first");
    ASSERT_TRUE(wait_until(
        [&] { return output("first").find("Nimbrel 已启动，Data Root = " + data_root.string()) != std::string::npos; },
        30s));
    std::optional<WindowGeometry> icon;
    ASSERT_TRUE(wait_until([&] { return (icon = tray_icon()).has_value(); }, 30s)) << "no tray icon";

    // Open the panel the way a user does.
    click_centre(*icon);
    std::optional<WindowGeometry> panel;
    ASSERT_TRUE(wait_until([&] { return (panel = shown_panel(400, 580)).has_value(); }, 15s)) << "panel not shown";
    icon = tray_icon();
    ASSERT_TRUE(icon);
    // The expected place comes from the shell's own placement function, fed with the screen, work
    // area and icon as measured now, so the test holds for other screen sizes too.
    Placement const expected
        = place_panel({ screen(), work_area(), Rect { icon->x, icon->y, icon->width, icon->height }, 1, 400, 580 });
    EXPECT_EQ(expected.side, TaskbarSide::bottom);
    EXPECT_EQ(panel->x, expected.rect.x);
    EXPECT_EQ(panel->y, expected.rect.y);
    // Checked apart from place_panel: at least 8 pixels lie between panel and icon. With the icon
    // at y 770, a panel 580 high may start at 182 at the lowest.
    EXPECT_LE(panel->y + panel->height + 8, icon->y) << "the panel sits above the icon";

    // A panel command through the real web view: the page's hide button sends panel.hide. The page
    // may still be loading, so the click is repeated until the panel goes away.
    auto const hide_button = [&] { click_at(panel->x + panel->width - 25, panel->y + 23); };
    ASSERT_TRUE(wait_until(
        [&] {
            hide_button();
            // The result is not stored in `panel`: hide_button still needs the last known geometry
            // if it has to click again.
            return wait_until([&] { return !shown_panel(400, 580); }, 400ms);
        },
        30s))
        << "panel.hide from the page did not hide the panel";

    // A hide click repeated while the page was still busy may deliver a second panel.hide after
    // the panel is shown again, so the icon is clicked until the panel stays up.
    ASSERT_TRUE(wait_until(
        [&] {
            click_centre(*icon);
            return wait_until([&] { return (panel = shown_panel(400, 580)).has_value(); }, 1500ms);
        },
        20s))
        << "panel not shown again";

    // A second start is refused while the first runs: silently with --autostart, with a box otherwise.
    auto quiet = start_shell("second-autostart", { "--autostart" });
    // wait_exit gives an empty optional on a timeout, which does not equal 0, so this fails for a
    // process that hangs as well as for a wrong exit code.
    EXPECT_EQ(quiet->wait_exit(15s), 0);
    EXPECT_EQ(output("second-autostart"), "");

    auto second = start_shell("second");
    std::optional<WindowGeometry> box;
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto const& w : find_windows("^Nimbrel$", true)) {
                // Leaves out the tray icon by its width and the panel by its exact size, since the
                // first shell's windows have the same title as the box.
                if (w.width > 64 && !(w.width == 400 && w.height == 580)) {
                    box = w;
                    return true;
                }
            }
            return false;
        },
        20s))
        << "no \"already running\" box";
    EXPECT_TRUE(wait_until(
        [&] {
            // The box is activated first so that Return goes to it and not to the first shell's
            // panel. The key is sent again until the process ends.
            run("xdotool windowactivate --sync " + std::to_string(box->id) + " key Return 2>/dev/null");
            return second->wait_exit(500ms).has_value();
        },
        15s));
    EXPECT_EQ(second->wait_exit(1s), 0);
    EXPECT_EQ(output("second").find("Nimbrel 已启动"), std::string::npos);

    // Quit through the page: its menu's last item sends shell.quit.
    panel = shown_panel(400, 580);
    // The menu click below reads the panel's position, so the panel has to be up and measured
    // first.
    if (!panel) {
        ASSERT_TRUE(wait_until(
            [&] {
                click_centre(*icon);
                return wait_until([&] { return (panel = shown_panel(400, 580)).has_value(); }, 1500ms);
            },
            20s));
    }
    ASSERT_TRUE(wait_until(
        [&] {
            // For a panel 400 wide this is 339 pixels from its left edge. The click opens the
            // menu, End moves to its last item and Return chooses it; the whole gesture repeats
            // until the shell exits.
            click_at(panel->x + panel->width - 61, panel->y + 23);
            run("xdotool key End Return");
            return shell->wait_exit(1s).has_value();
        },
        30s))
        << "shell.quit from the page did not end the shell";
    EXPECT_EQ(shell->wait_exit(1s), 0);

    std::string const saved = e2e::read_text(config_file());
    // Read only after the exit, because quitting writes the size. The raw text is searched, so the
    // number format counts too: 400.0, not 400.
    EXPECT_NE(saved.find("\"width\": 400.0"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"height\": 580.0"), std::string::npos) << saved;
    EXPECT_EQ(load_config(config_file()).data_root, data_root);
}

TEST_F(ShellE2E, FirstStartAsksForTheDataRoot)
{
    // The space in the name checks that such a path survives typing, saving and the start-up
    // message.
    std::filesystem::path const chosen = home / "picked root";
    std::filesystem::create_directories(chosen);
    std::filesystem::create_directories(home / "profile");
    auto shell = start_shell("first-start");
    std::optional<WindowGeometry> picker;
    ASSERT_TRUE(wait_until(
        [&] {
            auto found = find_windows(std::string("^") + picker_title + "$", true);
            if (!found.empty()) {
                picker = found.front();
            }
            return picker.has_value();
        },
        30s))
        << "no folder picker";
    run("xdotool windowactivate --sync " + std::to_string(picker->id) + " 2>/dev/null");
    // Typing a leading slash makes a GTK file chooser open its location entry, which then receives
    // the path. The single quotes keep the path one argument despite its space.
    run("xdotool type --delay 20 '" + chosen.string() + "/'");
    std::string const banner = "Nimbrel 已启动，Data Root = " + chosen.string();
    ASSERT_TRUE(wait_until(
        [&] {
            // Only Return is repeated; typing the path again would add to the text already in the
            // entry.
            run("xdotool key Return");
            return wait_until([&] { return output("first-start").find(banner) != std::string::npos; }, 1500ms);
        },
        20s))
        << "the picked folder did not become the Data Root";
    EXPECT_EQ(load_config(config_file()).data_root, chosen);
    EXPECT_TRUE(std::filesystem::is_directory(chosen / "apps"));
    EXPECT_TRUE(std::filesystem::exists(chosen / "shell.db"));
    EXPECT_TRUE(wait_until([&] { return tray_icon().has_value(); }, 30s)) << "the shell went on to its tray";
}

TEST_F(ShellE2E, TrayMenuQuitEndsTheShell)
{
    // A configured width below the minimum: the panel is created at 320, and quitting writes back
    // what the window really has.
    std::filesystem::create_directories(home / "data");
    ShellConfig config;
    config.data_root = home / "data";
    config.panel.width = 100;
    ASSERT_TRUE(save_config(config_file(), config).has_value());
    auto shell = start_shell("menu");
    std::optional<WindowGeometry> icon;
    ASSERT_TRUE(wait_until([&] { return (icon = tray_icon()).has_value(); }, 30s)) << "no tray icon";
    // The last item of the tray menu is "退出 Nimbrel"; Up from a fresh menu selects it.
    ASSERT_TRUE(wait_until(
        [&] {
            run("xdotool mousemove " + std::to_string(icon->x + icon->width / 2) + " "
                + std::to_string(icon->y + icon->height / 2) + " click 3");
            run("xdotool key Up Return");
            return shell->wait_exit(1500ms).has_value();
        },
        30s))
        << "the tray menu's quit did not end the shell";
    EXPECT_EQ(shell->wait_exit(1s), 0);
    // The file held 100 before the start, so 320 shows both that the minimum was applied and that
    // quitting saved the state.
    EXPECT_EQ(load_config(config_file()).panel.width, 320);
}
TEST_F(ShellE2E, LogoutSignalQuitsLikeTheTrayMenu)
{
    for (int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        std::filesystem::create_directories(home / "data");
        ShellConfig config;
        config.data_root = home / "data";
        config.panel.width = 100;
        // Written anew for each signal: the first round leaves 320 in the file, and without the
        // reset to 100 the second round would pass even if nothing was saved.
        ASSERT_TRUE(save_config(config_file(), config).has_value());
        auto shell = start_shell(signal == SIGTERM ? "term" : "int");
        // The icon shows that start-up has come far enough for the signal to meet a running shell.
        ASSERT_TRUE(wait_until([&] { return tray_icon().has_value(); }, 30s)) << "no tray icon";
        ::kill(shell->pid(), signal);
        EXPECT_EQ(shell->wait_exit(15s), 0) << "ended by the quit, not by the signal";
        EXPECT_EQ(load_config(config_file()).panel.width, 320) << "the state was saved";
    }
}

}
}
