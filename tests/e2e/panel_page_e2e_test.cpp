// The panel page inside the real shell: WebKitGTK draws it in the panel window, a user opens it
// from the tray and switches the theme through the page's own menu. Run inside xvfb-run and
// dbus-run-session (the test script does).

#include "config/config.h"
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using e2e::WindowGeometry;

constexpr int panel_width = 400;
constexpr int panel_height = 580;

// Buttons of the page's shell menu counted from its first one ("刷新"); the headers between
// them ("主题", "面板尺寸") are not focusable.
struct ThemeItem {
    Theme theme;
    int downs;
    char const* file;
};
constexpr ThemeItem dark_item { Theme::dark, 3, "shell-panel-dark.png" };
constexpr ThemeItem light_item { Theme::light, 4, "shell-panel-light.png" };

struct PanelPageE2E : ::testing::Test {
    std::unique_ptr<e2e::Desktop> desktop;
    std::unique_ptr<e2e::Child> shell;
    std::filesystem::path artifacts;
    std::filesystem::path screenshots;
    std::optional<WindowGeometry> panel;

    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) {
            GTEST_SKIP() << "no display";
        }
        artifacts = std::filesystem::path(NIMBREL_E2E_ARTIFACTS)
            / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        screenshots = e2e::screenshot_dir(NIMBREL_E2E_ARTIFACTS);
        desktop = std::make_unique<e2e::Desktop>();
        ASSERT_TRUE(desktop->wait_ready(10s)) << "trayer did not start";
    }

    void TearDown() override
    {
        if (HasFailure() && desktop) {
            desktop->keep_evidence(artifacts);
        }
        shell.reset();
        desktop.reset();
    }

    ShellConfig saved_config() const { return load_config(desktop->config_file()); }

    // Starts the shell on a configured Data Root and opens the panel by clicking the tray icon.
    void open_panel()
    {
        ShellConfig config;
        config.data_root = desktop->home() / "data";
        std::filesystem::create_directories(*config.data_root);
        ASSERT_TRUE(save_config(desktop->config_file(), config).has_value());
        shell = desktop->start_shell(NIMBREL_BINARY, "shell");
        std::optional<WindowGeometry> icon;
        ASSERT_TRUE(wait_until([&] { return (icon = e2e::tray_icon()).has_value(); }, 20s)) << "no tray icon";
        e2e::click_at(icon->x + icon->width / 2, icon->y + icon->height / 2);
        ASSERT_TRUE(wait_until([&] { return (panel = e2e::shown_window(panel_width, panel_height)).has_value(); }, 10s))
            << "panel not shown";
    }

    // Polls screenshots of the panel until `good` accepts one; the last one stays in `file`.
    bool shot_until(
        std::filesystem::path const& file, std::function<bool()> const& good, std::chrono::milliseconds timeout)
    {
        return wait_until([&] { return e2e::screenshot_window(panel->id, file) && good(); }, timeout);
    }

    // Picks a theme the way a user does: the header's "more" button opens the shell menu, the
    // arrow keys reach the theme and Return chooses it. The page may still be loading when the
    // first click lands, so the gesture repeats until config.json shows the theme.
    bool choose_theme(ThemeItem const& item)
    {
        std::string keys = "Home";
        for (int i = 0; i < item.downs; ++i) {
            keys += " Down";
        }
        keys += " Return";
        return wait_until(
            [&] {
                e2e::click_at(panel->x + panel->width - 61, panel->y + 23);
                e2e::run("xdotool key --delay 30 " + keys);
                return wait_until([&] { return saved_config().panel.theme == item.theme; }, 1500ms);
            },
            20s);
    }

    static bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds timeout)
    {
        return e2e::wait_until(condition, timeout);
    }
};

TEST_F(PanelPageE2E, ListViewAndBothThemesThroughThePage)
{
    ASSERT_NO_FATAL_FAILURE(open_panel());

    // The list view: header, search box and the add tile make many colours with antialiased text;
    // a blank or still-loading web view has one or two.
    std::filesystem::path const list_shot = screenshots / "shell-panel-list.png";
    ASSERT_TRUE(shot_until(
        list_shot, [&] { return e2e::image_colours(list_shot) > 40; }, 20s))
        << "the panel stays blank: " << e2e::image_colours(list_shot) << " colours in " << list_shot;
    EXPECT_EQ(saved_config().panel.theme, Theme::auto_);

    // A command round trip: the page sends panel.set_theme, the shell saves it, the page redraws.
    struct Expect {
        ThemeItem item;
        std::function<bool(double)> brightness_ok;
    };
    std::vector<Expect> const steps {
        { dark_item, [](double mean) { return mean >= 0 && mean < 0.35; } },
        { light_item, [](double mean) { return mean > 0.65; } },
    };
    std::vector<double> means;
    for (auto const& step : steps) {
        SCOPED_TRACE(step.item.file);
        ASSERT_TRUE(choose_theme(step.item)) << "config.json keeps theme " << theme_name(saved_config().panel.theme);
        std::filesystem::path const shot = screenshots / step.item.file;
        double mean = -1;
        EXPECT_TRUE(shot_until(
            shot,
            [&] {
                mean = e2e::image_mean(shot);
                return step.brightness_ok(mean) && e2e::image_colours(shot) > 40;
            },
            10s))
            << "mean brightness " << mean << ", " << e2e::image_colours(shot) << " colours in " << shot;
        // The picture kept for people: taken again once the new banner has faded in (160 ms).
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(e2e::screenshot_window(panel->id, shot));
        mean = e2e::image_mean(shot);
        EXPECT_TRUE(step.brightness_ok(mean)) << "mean brightness " << mean << " in " << shot;
        means.push_back(mean);
    }
    ASSERT_EQ(means.size(), 2u);
    EXPECT_GT(means[1] - means[0], 0.4) << "dark " << means[0] << ", light " << means[1];

    std::string const saved = e2e::read_text(desktop->config_file());
    EXPECT_NE(saved.find("\"theme\": \"light\""), std::string::npos) << saved;
    EXPECT_EQ(saved_config().data_root, desktop->home() / "data") << "the theme write kept the Data Root";
}

}
}
