/*
 * Checks how an installed app becomes a desktop entry file and a themed icon. Text passes through
 * two layers of escaping, first the quoting of an Exec argument and then that of a string value in
 * the file, and the tables test each layer before the whole entry is compared byte for byte. The
 * last test works in a temporary folder and walks through install, update and sync, each step
 * relying on files left by the one before.
 */
#include "icon/png.h"
#include "launcher/app_launchers.h"
#include "launcher/desktop_entry.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nimbrel {
namespace {

TEST(DesktopEntry, StringValuesCannotEndTheirLine)
{
    struct Case {
        std::string value;
        std::string expected;
    };
    // A line break inside a value would start a new key, so it is written as backslash n and the
    // Name=Evil sample stays one line. A blank is escaped at the start and kept as it is at the
    // end. NUL, bell and DEL are dropped; that sample needs its length of 14, since the NUL would
    // otherwise end the literal.
    Case const cases[] = {
        { "Mail", "Mail" },
        { "Mail & Calendar", "Mail & Calendar" },
        { " leading", "\\sleading" },
        { "trailing ", "trailing " },
        { "two\nlines", "two\\nlines" },
        { "Name=Evil\nExec=rm -rf ~", "Name=Evil\\nExec=rm -rf ~" },
        { "tab\there", "tab\\there" },
        { "cr\rhere", "cr\\rhere" },
        { "back\\slash", "back\\\\slash" },
        { std::string("nul\0bell\a.del\x7f", 14), "nulbell.del" },
        { "邮件", "邮件" },
        { "", "" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(desktop_entry_string(c.value), c.expected) << c.value;
    }
}

TEST(DesktopEntry, ExecArgumentsAreQuotedForTheDesktop)
{
    struct Case {
        char const* argument;
        char const* expected;
    };
    // The argument is put in double quotes, with a backslash before a quote, dollar sign, backtick
    // or backslash. A percent sign is doubled, because a single one begins a field code in Exec.
    Case const cases[] = {
        { "/usr/bin/nimbrel", R"("/usr/bin/nimbrel")" },
        { "/home/a b/nimbrel", R"("/home/a b/nimbrel")" },
        { "/opt/100%/nimbrel", R"("/opt/100%%/nimbrel")" },
        { "/x/\"q\"/$HOME/`id`/\\", R"("/x/\"q\"/\$HOME/\`id\`/\\")" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(desktop_exec_argument(c.argument), c.expected) << c.argument;
    }
    // In the file, the string value's own escaping doubles each backslash once more.
    AppLauncherEntry const entry { "0123456789abcdef", "Mail", "/x/$y\\z/nimbrel", {} };
    // /x/$y\z becomes /x/\$y\\z as an argument, then /x/\\$y\\\\z in the file. The leading line
    // break in the search text ties the match to the start of a line.
    std::string const text = app_desktop_entry_text(entry);
    EXPECT_NE(text.find("\nExec=\"/x/\\\\$y\\\\\\\\z/nimbrel\" --open 0123456789abcdef\n"), std::string::npos) << text;
}

TEST(DesktopEntry, ManifestCategoriesBecomeMenuCategories)
{
    struct Case {
        std::vector<std::string> manifest;
        std::vector<std::string> expected;
    };
    // Matching ignores case, repeated results appear once, and unknown names vanish. "Office;Evil"
    // has to go as a whole, since the semicolon separates entries in Categories and would turn it
    // into two.
    Case const cases[] = {
        { {}, {} },
        { { "productivity" }, { "Office" } },
        { { "Productivity", "business" }, { "Office" } },
        { { "finance" }, { "Office", "Finance" } },
        { { "music", "entertainment" }, { "AudioVideo", "Audio" } },
        { { "photo" }, { "Graphics", "Photography" } },
        { { "news", "social" }, { "Network", "News", "Chat" } },
        { { "games", "no-such", "Office;Evil" }, { "Game" } },
        { { "utilities", "security" }, { "Utility", "Settings", "Security" } },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(desktop_categories(c.manifest), c.expected) << c.manifest.size();
    }
    EXPECT_EQ(
        manifest_categories(R"({"categories":["news",3,"games"]})"), (std::vector<std::string> { "news", "games" }));
    EXPECT_TRUE(manifest_categories(R"({"categories":"news"})").empty());
    EXPECT_TRUE(manifest_categories("not json").empty());
}

TEST(DesktopEntry, TheWholeAppEntry)
{
    AppLauncherEntry const entry { "0123456789abcdef", " Mail\n[Evil]", "/usr/bin/nimbrel", { "Office", "Chat" } };
    EXPECT_EQ(app_desktop_entry_text(entry),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.5\n"
        "Name=\\sMail\\n[Evil]\n"
        "Comment=\\sMail\\n[Evil] (Nimbrel)\n"
        "Exec=\"/usr/bin/nimbrel\" --open 0123456789abcdef\n"
        "Icon=nimbrel-0123456789abcdef\n"
        "Terminal=false\n"
        "StartupNotify=true\n"
        "StartupWMClass=nimbrel-0123456789abcdef\n"
        "Categories=Office;Chat;\n"
        "X-Nimbrel-App-Id=0123456789abcdef\n");
}

TEST(AppLaunchers, IconsGoToTheThemeSizeAndOnlyOurFilesAreRemoved)
{
    testing_support::TempDir home;
    AppLaunchers const launchers(home.path(), "/usr/bin/nimbrel");
    auto write_icon = [&](int side) {
        RgbaImage const image { side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4, 200) };
        auto const file = home.path() / ("icon" + std::to_string(side) + ".png");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed on.
        std::ofstream(file, std::ios::binary) << encode_png(image).value();
        return file.string();
    };
    AppRecord app;
    app.app_id = "0123456789abcdef";
    app.name = "Mail";
    app.manifest_snapshot = "{}";
    app.icon_path = write_icon(100);
    ASSERT_TRUE(launchers.install(app).has_value());
    EXPECT_TRUE(std::filesystem::exists(launchers.entry_path(app.app_id)));
    // The 100 pixel icon is stored at 96; decoding it shows that the pixels were scaled and not
    // just filed under that size.
    auto const installed = decode_png([&] {
        std::ifstream in(launchers.icon_path(app.app_id, 96), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }());
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->width, 96);

    // An update with a larger icon leaves one size only.
    app.icon_path = write_icon(300);
    ASSERT_TRUE(launchers.install(app).has_value());
    EXPECT_TRUE(std::filesystem::exists(launchers.icon_path(app.app_id, 256)));
    EXPECT_FALSE(std::filesystem::exists(launchers.icon_path(app.app_id, 96)));

    // Sync without the app: its files go, foreign ones and the shell's own stay.
    ASSERT_TRUE(launchers.install_shell_entry().has_value());
    // The name shares the prefix but carries no app id, so sync has to leave it.
    std::ofstream(home.path() / "applications" / "nimbrel-notes.desktop") << "x";
    ASSERT_TRUE(launchers.sync({}).has_value());
    EXPECT_FALSE(std::filesystem::exists(launchers.entry_path(app.app_id)));
    EXPECT_FALSE(std::filesystem::exists(launchers.icon_path(app.app_id, 256)));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "applications" / "nimbrel-notes.desktop"));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "applications" / "nimbrel.desktop"));

    // An id becomes part of a file name, so one with path steps is refused.
    EXPECT_EQ(launchers.remove("../../x").error().message, "invalid app id: ../../x");
}

}
}
