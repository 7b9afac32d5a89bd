#include "autostart/autostart.h"
#include "shell_fixture.h"

#include <gtest/gtest.h>

#include <csignal>

namespace nimbrel {
namespace {

using testing_support::read_file;
using testing_support::shell_test_build;
using testing_support::ShellFixture;
using testing_support::write_file;

bool contains(std::vector<std::string> const& scripts, std::string_view part)
{
    for (auto const& script : scripts) {
        if (script.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(ShellFixture, FirstEventBuildsPanelTrayAndHotkey)
{
    start();
    EXPECT_EQ(shell->phase(), Shell::Phase::running);
    ASSERT_EQ(platform.windows().size(), 1u);
    FakeWindow const& window = *panel();
    EXPECT_EQ(window.options.title, "Nimbrel");
    EXPECT_FALSE(window.shown);
    EXPECT_FALSE(window.options.decorated);
    EXPECT_FALSE(window.options.resizable);
    EXPECT_TRUE(window.options.always_on_top);
    EXPECT_TRUE(window.options.skip_taskbar);
    EXPECT_EQ(window.options.inner_size, (Size { 400, 580 }));
    EXPECT_EQ(window.options.min_inner_size, (Size { 320, 360 }));

    ASSERT_TRUE(page());
    EXPECT_EQ(page()->options().profile_dir, data_root() / "webview" / "_shell");
    EXPECT_TRUE(std::filesystem::is_directory(data_root() / "webview" / "_shell"));
    ASSERT_EQ(page()->options().init_scripts.size(), 1u);
    EXPECT_NE(page()->options().init_scripts[0].find("nimbrelHost"), std::string::npos);
    EXPECT_NE(page()->html.find("nimbrelPanel"), std::string::npos) << "the embedded panel page is loaded";

    ASSERT_TRUE(tray());
    EXPECT_EQ(tray()->tooltip, "Nimbrel");
    EXPECT_EQ(tray()->image.width, 32);
    std::vector<std::pair<std::string, std::string>> menu;
    for (auto const& item : tray()->menu) {
        menu.emplace_back(item.id, item.label);
    }
    std::vector<std::pair<std::string, std::string>> const expected_menu { { "open", "打开面板" },
        { "install", "安装应用…" }, { "", "" }, { "autostart", "开机自动启动" }, { "data_root", "打开数据目录" },
        { "about", "关于 Nimbrel" }, { "", "" }, { "quit", "退出 Nimbrel" } };
    EXPECT_EQ(menu, expected_menu);
    EXPECT_FALSE(tray()->item("autostart")->checked);

    ASSERT_TRUE(platform.hotkeys.contains(1));
    EXPECT_EQ(platform.hotkeys.at(1), (Hotkey { { true, true, false }, 'L' }));
    EXPECT_EQ(err.str(), "");
}

TEST_F(ShellFixture, AnEndedPanelPageProcessReloadsThePageSilently)
{
    start();
    ASSERT_TRUE(page());
    page()->html.clear();
    page()->end_process();
    platform.run_until_idle();
    EXPECT_NE(page()->html.find("nimbrelPanel"), std::string::npos) << "the embedded page is loaded again";
    EXPECT_EQ(page()->url(), "about:blank");
    EXPECT_TRUE(platform.dialogs().empty());
    EXPECT_FALSE(panel()->shown);
    EXPECT_EQ(err.str(), "");
}

TEST_F(ShellFixture, EscapeHotkeyHeldElsewhereOnlyWarns)
{
    platform.foreign_hotkeys.push_back(Hotkey { { true, true, false }, 'L' });
    start();
    EXPECT_EQ(shell->phase(), Shell::Phase::running);
    EXPECT_EQ(err.str(), "警告：Ctrl+Alt+L（浮层穿透逃生键）注册失败，可能被其它程序占用\n");
}

TEST_F(ShellFixture, StartupSyncWritesTheWantedEntryBeforeTheTrayExists)
{
    ShellConfig config;
    config.autostart = true;
    platform.autostart_text = autostart_entry_text(autostart_value("/old/copy/nimbrel"));
    start(config);
    ASSERT_TRUE(platform.autostart_text);
    EXPECT_EQ(autostart_entry_value(*platform.autostart_text), "\"/opt/nimbrel/bin/nimbrel\" --autostart");
    EXPECT_TRUE(tray()->item("autostart")->checked);
}

TEST_F(ShellFixture, StartupSyncRemovesAStaleEntry)
{
    platform.autostart_text = autostart_entry_text(autostart_value("/old/copy/nimbrel"));
    start();
    EXPECT_FALSE(platform.autostart_text);
    EXPECT_FALSE(tray()->item("autostart")->checked);
}

TEST_F(ShellFixture, TrayCreationFailureEndsTheShellWithNoWindowLeft)
{
    platform.fail_tray = Error::io("没有托盘");
    start();
    EXPECT_EQ(shell->phase(), Shell::Phase::quitting);
    EXPECT_TRUE(platform.quit_requested());
    EXPECT_EQ(platform.quit_status(), 0);
    EXPECT_TRUE(platform.windows().empty());
    EXPECT_EQ(err.str(), "创建壳失败: 创建托盘图标失败: 没有托盘\n");
}

TEST_F(ShellFixture, WindowCreationFailureEndsTheShell)
{
    platform.fail_window = Error::io("no display");
    start();
    EXPECT_EQ(shell->phase(), Shell::Phase::quitting);
    EXPECT_EQ(err.str(), "创建壳失败: 创建面板窗口失败: no display\n");
    EXPECT_FALSE(tray());
}

TEST_F(ShellFixture, LeftClickShowsThePanelAboveTheIcon)
{
    start();
    take_scripts();
    click(MouseButton::left, { 1000, 1048, 24, 24 });
    ASSERT_TRUE(panel()->shown);
    EXPECT_TRUE(panel()->focused);
    EXPECT_EQ(panel()->position, (Point { 812, 452 }));
    EXPECT_EQ(panel()->size, (Size { 400, 580 }));
    EXPECT_GE(page()->focus_count, 1);
    auto const scripts = take_scripts();
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back(),
        R"(window.nimbrelPanel && window.nimbrelPanel.onShow({"autostart":false,"grips":["n","w","e","nw","ne"],"side":"bottom","theme":"auto","version":"0.4.0"});)");
    // The tray reported a 24-pixel icon: the mark is drawn again at that size.
    EXPECT_EQ(tray()->image.width, 24);
    EXPECT_EQ(tray()->image_changes, 1);
    click(MouseButton::left, { 1000, 1048, 24, 24 });
    EXPECT_FALSE(panel()->shown) << "a second click toggles it away";
    EXPECT_EQ(tray()->image_changes, 1) << "same icon size: no new image";
}

TEST_F(ShellFixture, TaskbarOnTheRightAndScaledMonitor)
{
    platform.monitor_list = { Monitor { { 0, 0, 3840, 2160 }, { 0, 0, 3776, 2160 }, 2.0, true } };
    start();
    click(MouseButton::left, { 3792, 1000, 48, 48 });
    EXPECT_EQ(panel()->position, (Point { 2960, 444 }));
    EXPECT_EQ(panel()->size, (Size { 800, 1160 }));
    EXPECT_NE(take_scripts().back().find(R"("side":"right")"), std::string::npos);
}

TEST_F(ShellFixture, FocusLossHidesAfterTheGraceAndTheClickThatCausedItIsIgnored)
{
    start();
    click(MouseButton::left);
    ASSERT_TRUE(panel()->shown);

    clock += 100;
    panel()->user_focus(false);
    platform.run_until_idle();
    EXPECT_TRUE(panel()->shown) << "focus bouncing right after the show";

    panel()->user_focus(true);
    platform.run_until_idle();
    clock += 100;
    panel()->user_focus(false);
    platform.run_until_idle();
    EXPECT_FALSE(panel()->shown);

    clock += 249;
    click(MouseButton::left);
    EXPECT_FALSE(panel()->shown) << "the tray click that took the focus away";
    clock += 1;
    click(MouseButton::left);
    EXPECT_TRUE(panel()->shown) << "the next click opens it again";
}

TEST_F(ShellFixture, CloseRequestHidesWithoutTheReopenGuard)
{
    start();
    click(MouseButton::left);
    clock += 1000;
    panel()->user_close();
    platform.run_until_idle();
    EXPECT_FALSE(panel()->shown);
    EXPECT_FALSE(platform.quit_requested());
    clock += 10;
    click(MouseButton::left);
    EXPECT_TRUE(panel()->shown);
}

TEST_F(ShellFixture, ScaleChangeIsUsedByTheNextShowWithoutAnIcon)
{
    start();
    panel()->change_scale(1.5);
    platform.run_until_idle();
    ASSERT_TRUE(tray()->choose("open"));
    platform.run_until_idle();
    EXPECT_EQ(panel()->size, (Size { 600, 870 }));
}

TEST_F(ShellFixture, RightClickHidesThePanelAndPopsTheMenuUp)
{
    start();
    click(MouseButton::left, { 1800, 1044, 24, 32 });
    ASSERT_TRUE(panel()->shown);
    click(MouseButton::right, { 1800, 1044, 24, 32 });
    EXPECT_FALSE(panel()->shown);
    ASSERT_EQ(tray()->popups.size(), 1u);
    EXPECT_EQ(tray()->popups[0].anchor, (Point { 1812, 1032 }));
    EXPECT_EQ(tray()->popups[0].horizontal, MenuHorizontal::right_edge);
    EXPECT_EQ(tray()->popups[0].vertical, MenuVertical::bottom_edge);
}

TEST_F(ShellFixture, PressedMiddleAndDoubleClicksAreIgnored)
{
    start();
    tray()->send({ MouseButton::left, ButtonState::pressed, TrayClick::single, { 1000, 1048, 24, 24 } });
    tray()->send({ MouseButton::middle, ButtonState::released, TrayClick::single, { 1000, 1048, 24, 24 } });
    tray()->send({ MouseButton::left, ButtonState::released, TrayClick::double_click, { 1000, 1048, 24, 24 } });
    platform.run_until_idle();
    EXPECT_FALSE(panel()->shown);
    EXPECT_TRUE(tray()->popups.empty());
    EXPECT_EQ(tray()->image_changes, 0);
}

TEST_F(ShellFixture, MenuItems)
{
    start();
    ASSERT_TRUE(tray()->choose("install"));
    platform.run_until_idle();
    EXPECT_TRUE(panel()->shown);
    EXPECT_EQ(take_scripts().back(), "window.nimbrelPanel && window.nimbrelPanel.startInstall();");

    ASSERT_TRUE(tray()->choose("open"));
    platform.run_until_idle();
    EXPECT_FALSE(panel()->shown);

    ASSERT_TRUE(tray()->choose("data_root"));
    platform.run_until_idle();
    ASSERT_EQ(platform.opened_folders.size(), 1u);
    EXPECT_EQ(platform.opened_folders[0], data_root());

    ASSERT_TRUE(tray()->choose("about"));
    platform.run_until_idle();
    EXPECT_TRUE(panel()->shown);
    auto const about = take_scripts().back();
    EXPECT_EQ(about.rfind("window.nimbrelPanel && window.nimbrelPanel.showAbout({\"audit_dir\":", 0), 0u) << about;
    EXPECT_NE(about.find(R"("dirty_text":"有未提交改动")"), std::string::npos);
}

TEST_F(ShellFixture, AutostartMenuItemTogglesEntryConfigAndCheckMark)
{
    start();
    ASSERT_TRUE(tray()->choose("autostart"));
    platform.run_until_idle();
    EXPECT_TRUE(tray()->item("autostart")->checked);
    ASSERT_TRUE(platform.autostart_text);
    EXPECT_TRUE(load_config(config_file()).autostart);
    EXPECT_TRUE(platform.dialogs().empty());

    ASSERT_TRUE(tray()->choose("autostart"));
    platform.run_until_idle();
    EXPECT_FALSE(tray()->item("autostart")->checked);
    EXPECT_FALSE(platform.autostart_text);
    EXPECT_FALSE(load_config(config_file()).autostart);
}

TEST_F(ShellFixture, AutostartMenuItemFailureShowsTheErrorText)
{
    start();
    platform.fail_autostart = Error::io("read-only");
    ASSERT_TRUE(tray()->choose("autostart"));
    platform.run_until_idle();
    auto const dialogs = platform.dialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, FakeDialog::Kind::error);
    EXPECT_EQ(dialogs[0].title, "Nimbrel");
    EXPECT_EQ(dialogs[0].body, "写入开机自启项失败：read-only");
    EXPECT_FALSE(tray()->item("autostart")->checked);
    EXPECT_FALSE(load_config(config_file()).autostart);
}

TEST_F(ShellFixture, QuitFromTheMenuSavesThePanelSizeAndUnregistersTheEscapeKey)
{
    start();
    click(MouseButton::left);
    panel()->user_resize({ 500, 650 });
    platform.run_until_idle();
    ASSERT_TRUE(tray()->choose("quit"));
    platform.run_until_idle();
    EXPECT_TRUE(platform.quit_requested());
    EXPECT_EQ(platform.quit_status(), 0);
    EXPECT_FALSE(platform.hotkeys.contains(1));
    ShellConfig const saved = load_config(config_file());
    EXPECT_EQ(saved.panel.width, 500);
    EXPECT_EQ(saved.panel.height, 650);
    EXPECT_EQ(saved.data_root, data_root());
    EXPECT_NE(read_file(config_file()).find("\"width\": 500.0"), std::string::npos);

    // Whatever arrives after the quit only repeats it.
    click(MouseButton::left);
    EXPECT_EQ(shell->phase(), Shell::Phase::quitting);
}

TEST_F(ShellFixture, AlertIsShownOnceAtTheNextShowNotAtEveryShow)
{
    start();
    constexpr char const* first = R"(window.nimbrelPanel && window.nimbrelPanel.onAlert("已拦截跳转");)";
    shell->panel_alert("已拦截跳转");
    EXPECT_EQ(take_scripts().back(), first);
    // Hidden when it came: the next show brings it, after the page is back on its list.
    click(MouseButton::left);
    auto scripts = take_scripts();
    ASSERT_GE(scripts.size(), 2u);
    EXPECT_NE(scripts[scripts.size() - 2].find("onShow("), std::string::npos);
    EXPECT_EQ(scripts.back(), first);
    click(MouseButton::left);
    click(MouseButton::left);
    EXPECT_FALSE(contains(take_scripts(), "onAlert(")) << "the show after that is clean";

    // Seen at once in an open panel, so not kept for later.
    ASSERT_TRUE(panel()->visible());
    shell->panel_alert("第二条");
    EXPECT_TRUE(contains(take_scripts(), "onAlert(\"第二条\")"));
    click(MouseButton::left);
    click(MouseButton::left);
    EXPECT_FALSE(contains(take_scripts(), "onAlert("));
}

TEST_F(ShellFixture, TermAndIntQuitLikeTheTrayMenu)
{
    for (int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        FakePlatform fake;
        std::filesystem::remove_all(home.path() / "roaming");
        std::filesystem::create_directories(data_root());
        // A hand-written file: only a save rewrites it in the canonical form.
        write_file(config_file(), R"({"data_root":")" + data_root().string() + R"("})");
        StartupIo io { out, err, ui, {}, true, false, [] { return std::int64_t(0); }, [](int) {} };
        io.env = { .appdata = (home / "roaming").string(),
            .userprofile = (home / "profile").string(),
            .xdg_config_home = {},
            .home = {},
            .temp_dir = home / "tmp" };
        auto state = run_startup({}, io, shell_test_build);
        ASSERT_TRUE(state.has_value()) << err.str();

        // The signal arrives while the loop runs, as a logout's would.
        fake.post([signal] { ::raise(signal); });
        EXPECT_EQ(run_shell(std::move(*state), fake, err), 0);
        EXPECT_EQ(fake.quit_status(), 0);
        EXPECT_FALSE(fake.hotkeys.contains(1)) << "the tray menu's quit releases the escape key";
        EXPECT_NE(read_file(config_file()).find("\"width\": 400.0"), std::string::npos) << "the state was saved";
    }
}

}
}
