#pragma once

#include "platform/fake/fake_platform.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace nimbrel::testing_support {

inline constexpr BuildInfo shell_test_build { .commit = "abc1234",
    .dirty = true,
    .commit_at = "2026-12-01",
    .built = "2026-12-02T03:04:05Z",
    .profile = "release",
    .target = "x86_64-linux-gnu" };

// Start-up never asks anything here: the Data Root is configured.
struct SilentUi final : StartupUi {
    void show_info(std::string_view, std::string_view) override { ADD_FAILURE() << "unexpected info box"; }
    void show_error(std::string_view, std::string_view body) override { ADD_FAILURE() << "error box: " << body; }
    std::optional<std::filesystem::path> pick_folder(
        std::string_view, std::filesystem::path const&, std::string_view) override
    {
        ADD_FAILURE() << "unexpected folder picker";
        return std::nullopt;
    }
};

// A shell on the fake desktop, started through the real start-up sequence with a configured Data
// Root in a temporary home. The clock is the test's.
struct ShellFixture : ::testing::Test {
    TempDir home;
    FakePlatform platform;
    SilentUi ui;
    std::ostringstream out;
    std::ostringstream err;
    std::int64_t clock { 1'800'000'000'000 };
    // The monotonic clock (event coalescing).
    std::int64_t monotonic { 5'000 };
    std::unique_ptr<Shell> shell;
    std::filesystem::path executable { "/opt/nimbrel/bin/nimbrel" };
    ServiceTimings service_timings;
    // Where the shell writes the apps' launchers; none: it writes none.
    std::optional<std::filesystem::path> launcher_home;

    std::filesystem::path config_file() const { return home / "roaming" / "Nimbrel" / "config.json"; }
    std::filesystem::path data_root() const { return home / "data"; }

    // Runs start-up with `config` (its Data Root set here) and starts the shell's loop.
    void start(ShellConfig config = {})
    {
        std::filesystem::create_directories(data_root());
        std::filesystem::create_directories(home / "tmp");
        config.data_root = data_root();
        ASSERT_TRUE(save_config(config_file(), config).has_value());
        StartupIo io { out, err, ui, {}, true, false, [] { return std::int64_t(0); }, [](int) {} };
        io.env = { .appdata = (home / "roaming").string(),
            .userprofile = (home / "profile").string(),
            .xdg_config_home = {},
            .home = {},
            .temp_dir = home / "tmp" };
        auto state = run_startup({}, io, shell_test_build);
        ASSERT_TRUE(state.has_value()) << err.str();
        ShellOptions options;
        options.err = &err;
        options.clock = [this] { return clock; };
        options.monotonic = [this] { return monotonic; };
        options.executable = executable;
        options.build = &shell_test_build;
        options.service_timings = service_timings;
        options.launcher_home = launcher_home;
        shell = std::make_unique<Shell>(std::move(*state), platform, std::move(options));
        shell->start();
        platform.run_until_idle();
    }

    // Runs the loop until it is idle with no file call left on an app's file worker: what answers
    // later from there has then been answered.
    void settle()
    {
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            std::size_t const ran = platform.run_until_idle();
            if (ran == 0 && (!shell || shell->file_calls_in_flight() == 0)) {
                return;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "file calls still running after a minute";
                return;
            }
            if (ran == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

    // Every audit record as [event, app_id, detail], oldest first.
    std::vector<Json> audit()
    {
        std::vector<Json> records;
        for (auto const& entry : std::filesystem::directory_iterator(shell->audit().directory())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                records.push_back(Json::parse(line));
            }
        }
        std::ranges::sort(records, {}, [](Json const& r) { return r["seq"].get<std::uint64_t>(); });
        std::vector<Json> lines;
        for (auto const& r : records) {
            lines.push_back(Json { r["event"], r["app_id"], r["detail"] });
        }
        return lines;
    }

    FakeWindow* panel() const { return platform.windows().empty() ? nullptr : platform.windows().front(); }
    FakeWebView* page() const { return panel() ? panel()->fake_web_view() : nullptr; }
    FakeTray* tray() const { return platform.tray(); }

    // Scripts evaluated in the panel page since the last call.
    std::vector<std::string> take_scripts()
    {
        if (!page()) {
            return {};
        }
        auto scripts = std::move(page()->evaluated);
        page()->evaluated.clear();
        return scripts;
    }

    // Posts a panel request and returns the scripts it caused (the reply last).
    std::vector<std::string> call(std::string const& id, std::string const& cmd, Json args = Json::object())
    {
        take_scripts();
        Json request { { "__nimbrel_shell__", 1 }, { "id", id }, { "cmd", cmd }, { "args", std::move(args) } };
        page()->post_message(request.dump());
        platform.run_until_idle();
        return take_scripts();
    }

    // The reply of one call.
    std::string reply(std::string const& id, std::string const& cmd, Json args = Json::object())
    {
        auto scripts = call(id, cmd, std::move(args));
        return scripts.empty() ? std::string {} : scripts.back();
    }

    void click(MouseButton button, Rect icon = { 1000, 1048, 24, 24 })
    {
        tray()->click(button, icon);
        platform.run_until_idle();
    }
};

inline std::string ok_reply(std::string const& id, std::string const& json)
{
    return "window.nimbrelHost && window.nimbrelHost._resolve(\"" + id + "\", true, " + json + ", '', '');";
}

inline std::string error_reply(std::string const& id, std::string const& code, std::string const& message)
{
    return "window.nimbrelHost && window.nimbrelHost._resolve(\"" + id + "\", false, null, \"" + code + "\", \""
        + message + "\");";
}

}
