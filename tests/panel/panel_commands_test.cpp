/*
 * Drives the panel's commands end to end against a running shell on a fake platform. Each test
 * calls start() first, then sends commands as the page would and compares the scripts that come
 * back. Effects are checked in three places: the fake window, page and tray, the shell's
 * configuration in memory, and the config file read back from disk. Several tests click the tray
 * icon first, because that is what shows and places the panel.
 */
#include "../shell/shell_fixture.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using testing_support::error_reply;
using testing_support::ok_reply;
using testing_support::ShellFixture;

using PanelCommands = ShellFixture;

TEST_F(PanelCommands, UnknownAndMalformedRequests)
{
    start();
    EXPECT_EQ(reply("s1", "apps.no_such_command"), error_reply("s1", "EUNSUPPORTED", "未知命令: apps.no_such_command"));
    EXPECT_EQ(reply("s2", "Panel.Hide"), error_reply("s2", "EUNSUPPORTED", "未知命令: Panel.Hide"));

    // Empties what has been collected so far, so the check at the end sees only scripts caused by
    // the four messages below.
    take_scripts();
    for (char const* text : { R"({"__nimbrel_shell__":true,"id":"s3","cmd":"panel.hide"})",
             R"({"__nimbrel_shell__":1,"id":3,"cmd":"panel.hide"})", "{not json",
             R"({"id":"s3","cmd":"panel.hide"})" }) {
        page()->post_message(text);
    }
    // Posted messages are handled by the event loop; without this run the check for silence would
    // pass before they had been looked at.
    platform.run_until_idle();
    EXPECT_TRUE(take_scripts().empty()) << "dropped messages get no reply at all";
}

TEST_F(PanelCommands, DragStart)
{
    start();
    EXPECT_EQ(reply("s1", "panel.drag_start"), ok_reply("s1", R"({"ok":true})"));
    EXPECT_EQ(panel()->move_count, 1);
}

TEST_F(PanelCommands, ResizeFollowsThePointerFromTheStartRectangle)
{
    start();
    click(MouseButton::left);
    // With a size of 400 by 580 the right edge is at 1212 and the bottom edge at 1032. Those two
    // must stay put in the north-west resize below.
    ASSERT_EQ(panel()->position, (Point { 812, 452 }));

    EXPECT_EQ(reply("s1", "panel.resize_start", { { "dir", "nx" } }), error_reply("s1", "EINVAL", "无效的拖拽方向"));
    EXPECT_EQ(reply("s2", "panel.resize_start"), error_reply("s2", "EINVAL", "无效的拖拽方向"));
    EXPECT_EQ(reply("s3", "panel.resize_start", { { "dir", "" } }), error_reply("s3", "EINVAL", "无效的拖拽方向"));

    // A move without a start is answered with success, so a late pointer event does not turn into
    // an error on the page.
    EXPECT_EQ(reply("s4", "panel.resize_move", { { "dx", 10 }, { "dy", 10 } }), ok_reply("s4", R"({"ok":true})"));
    EXPECT_EQ(panel()->size, (Size { 400, 580 })) << "no resize in progress: nothing moves";

    // The doubled n is harmless. The offset -50, -20 moves the corner to 762, 432 and grows the
    // panel to 450 by 600.
    EXPECT_EQ(reply("s5", "panel.resize_start", { { "dir", "nnw" } }), ok_reply("s5", R"({"ok":true})"));
    EXPECT_EQ(reply("s6", "panel.resize_move", { { "dx", -50 }, { "dy", -20 } }), ok_reply("s6", R"({"ok":true})"));
    EXPECT_EQ(panel()->position, (Point { 762, 432 }));
    EXPECT_EQ(panel()->size, (Size { 450, 600 }));
    // Offsets are totals since the start and do not add up: -10 gives a width of 410, not 460. The
    // text dy counts as 0, which brings the top edge back to 452.
    reply("s7", "panel.resize_move", { { "dx", -10 }, { "dy", "x" } });
    EXPECT_EQ(panel()->position, (Point { 802, 452 }));
    EXPECT_EQ(panel()->size, (Size { 410, 580 }));

    // Ending the resize is what stores the size, and the reply reports the size reached.
    EXPECT_EQ(reply("s8", "panel.resize_end"), ok_reply("s8", R"({"height":580.0,"width":410.0})"));
    EXPECT_EQ(load_config(config_file()).panel.width, 410);
    reply("s9", "panel.resize_move", { { "dx", -100 } });
    EXPECT_EQ(panel()->size, (Size { 410, 580 })) << "the resize ended";
}

TEST_F(PanelCommands, HideEndsAResizeAndIsNoFocusLoss)
{
    start();
    click(MouseButton::left);
    reply("s1", "panel.resize_start", { { "dir", "n" } });
    // Hiding must also drop the resize in progress, or the move that follows would alter a hidden
    // panel.
    EXPECT_EQ(reply("s2", "panel.hide"), ok_reply("s2", R"({"ok":true})"));
    EXPECT_FALSE(panel()->shown);
    reply("s3", "panel.resize_move", { { "dy", -100 } });
    EXPECT_EQ(panel()->size, (Size { 400, 580 }));
    // This click comes straight after the hide. Had a lost focus hidden the panel, a click this
    // soon could be swallowed as the one that took the focus away.
    click(MouseButton::left);
    EXPECT_TRUE(panel()->shown) << "an explicit hide sets no reopen guard";
}

TEST_F(PanelCommands, SetSizePresets)
{
    start();
    click(MouseButton::left);
    EXPECT_EQ(reply("s1", "panel.set_size", { { "preset", "wide" } }), ok_reply("s1", R"({"ok":true})"));
    EXPECT_EQ(panel()->size, (Size { 520, 720 }));
    ShellConfig saved = load_config(config_file());
    EXPECT_EQ(saved.panel.width, 520);
    EXPECT_EQ(saved.panel.height, 720);

    reply("s2", "panel.set_size", { { "preset", "compact" } });
    EXPECT_EQ(panel()->size, (Size { 340, 460 }));
    EXPECT_EQ(reply("s3", "panel.set_size", { { "preset", "huge" } }), error_reply("s3", "EINVAL", "未知的面板尺寸"));
    EXPECT_EQ(reply("s4", "panel.set_size"), error_reply("s4", "EINVAL", "未知的面板尺寸"));
    // Still the width from compact: neither the unknown preset nor the missing one reached the
    // file.
    EXPECT_EQ(load_config(config_file()).panel.width, 340) << "a failing command changes nothing";
}

TEST_F(PanelCommands, SetTheme)
{
    start();
    // call() returns all scripts in order, where reply() is used for the answer alone. The theme
    // push comes before the answer.
    auto const scripts = call("s1", "panel.set_theme", { { "theme", "dark" } });
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], R"(window.nimbrelPanel && window.nimbrelPanel.onTheme("dark");)");
    EXPECT_EQ(scripts[1], ok_reply("s1", R"({"ok":true})"));
    EXPECT_EQ(page()->color_scheme, ColorScheme::dark);
    EXPECT_EQ(load_config(config_file()).panel.theme, Theme::dark);

    EXPECT_EQ(reply("s2", "panel.set_theme", { { "theme", "blue" } }), error_reply("s2", "EINVAL", "未知的主题"));
    EXPECT_EQ(load_config(config_file()).panel.theme, Theme::dark);
    reply("s3", "panel.set_theme", { { "theme", "auto" } });
    EXPECT_EQ(page()->color_scheme, ColorScheme::automatic);
}

TEST_F(PanelCommands, ShellInfoAboutAndOpeners)
{
    start();
    auto const info_reply = reply("s1", "shell.info");
    std::string const prefix = "window.nimbrelHost && window.nimbrelHost._resolve(\"s1\", true, ";
    ASSERT_EQ(info_reply.rfind(prefix, 0), 0u);
    // Cuts the JSON value out of the reply script: the prefix goes at the front, and the last 10
    // characters are the two empty strings with their commas, the bracket and the semicolon.
    Json const info = Json::parse(info_reply.substr(prefix.size(), info_reply.size() - prefix.size() - 10));
    EXPECT_EQ(info["data_root"], data_root().string());
    EXPECT_EQ(info["config_path"], config_file().string());
    EXPECT_EQ(info["audit_dir"], (data_root() / "audit").string());
    EXPECT_EQ(info["autostart"], "off");
    // A fixed count, so adding or removing an entry in caps means changing this number as well.
    EXPECT_EQ(info["caps"].size(), 35u);

    auto const about = call("s2", "shell.about");
    ASSERT_GE(about.size(), 3u);
    EXPECT_TRUE(panel()->shown);
    // Only the last two scripts are pinned, counted from the back: the about push, then the reply.
    // The size check above keeps these indexes in range.
    EXPECT_NE(about[about.size() - 2].find("showAbout({\"audit_dir\""), std::string::npos);
    EXPECT_EQ(about.back(), ok_reply("s2", R"({"ok":true})"));

    EXPECT_EQ(reply("s3", "shell.open_repo"), ok_reply("s3", R"({"ok":true})"));
    EXPECT_EQ(platform.opened_urls, std::vector<std::string> { std::string(BuildInfo::repo) });
    platform.fail_open = Error::io("no file manager");
    EXPECT_EQ(reply("s4", "shell.open_data_root"), ok_reply("s4", R"({"ok":true})")) << "failures are ignored";
}

TEST_F(PanelCommands, SetAutostart)
{
    start();
    // Only a JSON boolean will do. Other types get the same answer as an absent argument.
    for (Json const& bad : { Json("true"), Json(1), Json(nullptr) }) {
        EXPECT_EQ(reply("s1", "shell.set_autostart", { { "enabled", bad } }),
            error_reply("s1", "EINVAL", "缺少参数: enabled"));
    }
    EXPECT_EQ(reply("s2", "shell.set_autostart"), error_reply("s2", "EINVAL", "缺少参数: enabled"));

    EXPECT_EQ(reply("s3", "shell.set_autostart", { { "enabled", true } }), ok_reply("s3", R"({"enabled":true})"));
    EXPECT_TRUE(tray()->item("autostart")->checked);
    EXPECT_TRUE(load_config(config_file()).autostart);

    platform.fail_autostart = Error::io("/home/u/.config/autostart/nimbrel.desktop: Read-only file system");
    EXPECT_EQ(reply("s4", "shell.set_autostart", { { "enabled", true } }),
        error_reply(
            "s4", "EIO", "写入开机自启项失败：/home/u/.config/autostart/nimbrel.desktop: Read-only file system"));
    EXPECT_FALSE(tray()->item("autostart")->checked) << "the check mark shows the state read after the attempt";
}

TEST_F(PanelCommands, QuitRepliesThenEndsTheLoopAndWritesTheConfig)
{
    start();
    click(MouseButton::left);
    reply("s0", "panel.set_size", { { "preset", "standard" } });
    // This resize comes from the window itself and not through a command, yet its size must be in
    // the file after quitting.
    panel()->user_resize({ 450, 600 });
    platform.run_until_idle();
    EXPECT_EQ(reply("s1", "shell.quit"), ok_reply("s1", R"({"ok":true})"));
    EXPECT_TRUE(platform.quit_requested());
    EXPECT_EQ(shell->phase(), Shell::Phase::quitting);
    EXPECT_TRUE(platform.hotkeys.contains(1)) << "only the tray menu's quit unregisters the escape key";
    ShellConfig const saved = load_config(config_file());
    EXPECT_EQ(saved.panel.width, 450);
    EXPECT_EQ(saved.panel.height, 600);
}

TEST_F(PanelCommands, ASaveThatFailsAnswersEioAndChangesNothing)
{
    start();
    click(MouseButton::left);
    // config.json can no longer be replaced: a directory took its place.
    std::filesystem::remove(config_file());
    std::filesystem::create_directory(config_file());
    // The message joins a fixed prefix, the file's path and the system's own text for the failure.
    std::string const why = "保存配置失败: " + config_file().string() + ": Is a directory";

    auto const theme = call("s1", "panel.set_theme", { { "theme", "dark" } });
    EXPECT_EQ(theme, std::vector<std::string> { error_reply("s1", "EIO", why) }) << "no onTheme push";
    // The save has to succeed before anything is applied; otherwise the page would show a theme
    // that is gone after a restart.
    EXPECT_EQ(shell->config().panel.theme, Theme::auto_);
    EXPECT_EQ(page()->color_scheme, ColorScheme::automatic);

    EXPECT_EQ(reply("s2", "panel.set_size", { { "preset", "wide" } }), error_reply("s2", "EIO", why));
    EXPECT_EQ(shell->config().panel.width, 400);
    EXPECT_EQ(panel()->size, (Size { 400, 580 }));

    // Moves touch only the window, so the failing save first shows up when the resize ends.
    reply("s3", "panel.resize_start", { { "dir", "e" } });
    reply("s4", "panel.resize_move", { { "dx", 20 }, { "dy", 0 } });
    EXPECT_EQ(reply("s5", "panel.resize_end"), error_reply("s5", "EIO", why));

    // Clears earlier error output, so the comparison below covers only the line written by
    // quitting.
    err.str("");
    EXPECT_EQ(reply("s6", "shell.quit"), error_reply("s6", "EIO", why));
    EXPECT_TRUE(platform.quit_requested()) << "the shell still quits";
    EXPECT_EQ(err.str(), why + "\n");
}

}
}
