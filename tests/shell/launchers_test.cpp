// The apps' launchers in the running shell: brought in line at start, removed on uninstall.

#include "icon/png.h"
#include "shell_fixture.h"
#include "util/ids.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace nimbrel {
namespace {

// Starts the shell twice over the same store and checks which launcher files lie under the share
// directory afterwards. The first run only registers two apps through put_app; the second has a
// launcher directory set and must write what the store calls for, drop the entry of an unknown app
// and leave foreign files alone. Uninstalling one app must then take away its files and no others.
std::string read_file(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

struct Launchers : testing_support::ShellFixture {
    std::filesystem::path share() const { return home / "share"; }
    std::filesystem::path entry(std::string const& id) const
    {
        return share() / "applications" / ("nimbrel-" + id + ".desktop");
    }

    // The id comes from the origin alone, so two origins give two apps. Both are named Mail, which
    // is why the news entry is searched for Name=Mail too.
    std::string put_app(std::string const& origin, std::string const& manifest, std::optional<std::string> icon = {})
    {
        AppRecord app;
        app.app_id = app_id_for(origin, "");
        app.origin = origin;
        app.start_url = origin + "/";
        app.name = "Mail";
        app.icon_path = std::move(icon);
        app.manifest_snapshot = manifest;
        app.manifest_hash = "h";
        EXPECT_TRUE(shell->store().insert_app(app).has_value());
        return app.app_id;
    }
};

TEST_F(Launchers, StartBringsThemInLineAndUninstallRemovesThem)
{
    // A first run without launchers: the apps are installed before this feature existed.
    start();
    // Opaque white, 48 * 48 * 4 = 9216 bytes. The image's size decides the directory looked in
    // later, icons/hicolor/48x48/apps.
    RgbaImage const icon { 48, 48, std::vector<std::uint8_t>(48 * 48 * 4, 255) };
    auto const icon_file = home / "icon.png";
    std::ofstream(icon_file, std::ios::binary) << encode_png(icon).value();
    std::string const mail
        = put_app("https://mail.example", R"({"categories":["productivity","social"]})", icon_file.string());
    std::string const news = put_app("https://news.example", "{}");
    shell.reset();

    // Left behind by an app uninstalled meanwhile, and a file that is not ours.
    std::filesystem::create_directories(share() / "applications");
    // An id of the usual form that no stored app has, so its entry must count as stale.
    std::string const gone = "fedcba9876543210";
    std::ofstream(entry(gone)) << "[Desktop Entry]\n";
    std::ofstream(share() / "applications" / "other.desktop") << "[Desktop Entry]\n";

    // Has to be set before start(), whose sync is what the test waits for.
    launcher_home = share();
    start();
    // The start-up sync runs on a worker.
    auto const synced = [&] {
        return std::filesystem::exists(entry(mail)) && std::filesystem::exists(entry(news))
            && !std::filesystem::exists(entry(gone))
            && std::filesystem::exists(share() / "icons/hicolor/48x48/apps" / ("nimbrel-" + mail + ".png"))
            && std::filesystem::exists(share() / "icons/hicolor/256x256/apps/nimbrel.png");
    };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends early once all is in place. After 30 seconds the assertion below turns the timeout into
    // a failure, before missing files are read.
    while (!synced() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(synced());
    // Compared byte for byte, so the order of the lines counts. The manifest's productivity and
    // social come out together as Office;Network;Chat;.
    EXPECT_EQ(read_file(entry(mail)),
        "[Desktop Entry]\nType=Application\nVersion=1.5\nName=Mail\nComment=Mail (Nimbrel)\n"
        "Exec=\"/opt/nimbrel/bin/nimbrel\" --open "
            + mail + "\nIcon=nimbrel-" + mail + "\nTerminal=false\nStartupNotify=true\nStartupWMClass=nimbrel-" + mail
            + "\nCategories=Office;Network;Chat;\nX-Nimbrel-App-Id=" + mail + "\n");
    EXPECT_TRUE(std::filesystem::exists(share() / "icons/hicolor/48x48/apps" / ("nimbrel-" + mail + ".png")));
    EXPECT_NE(read_file(entry(news)).find("\nName=Mail\n"), std::string::npos);
    EXPECT_EQ(read_file(entry(news)).find("Categories="), std::string::npos) << "none declared, none written";
    EXPECT_FALSE(std::filesystem::exists(entry(gone)));
    EXPECT_TRUE(std::filesystem::exists(share() / "applications" / "other.desktop"));
    // The shell's own launcher and icon.
    EXPECT_NE(read_file(share() / "applications" / "nimbrel.desktop").find("\nExec=\"/opt/nimbrel/bin/nimbrel\"\n"),
        std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(share() / "icons/hicolor/256x256/apps/nimbrel.png"));

    // No waiting here: the entry and the icon must be gone by the time the reply is back.
    EXPECT_EQ(reply("u", "apps.uninstall", { { "app_id", mail } }), testing_support::ok_reply("u", R"({"ok":true})"));
    EXPECT_FALSE(std::filesystem::exists(entry(mail)));
    EXPECT_FALSE(std::filesystem::exists(share() / "icons/hicolor/48x48/apps" / ("nimbrel-" + mail + ".png")));
    EXPECT_TRUE(std::filesystem::exists(entry(news)));
}

}
}
