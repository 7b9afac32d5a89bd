// Panel-channel round trips per second (page call -> shell -> reply) against a bare message and
// evaluate echo on a web view of the same backend, in alternating rounds of the same run (echo,
// panel, panel, echo, ...) so that a change in the machine's load hits both alike; what is
// printed is described in round_trips.h. Needs a display (run it under xvfb-run). Not part of the
// test command.
//
// Usage: panel_channel_bench [ROUNDS [CALLS]] (default 8 rounds of 400 round trips each). With
// ROUNDS 0 it runs one panel round only (CALLS long), for a profiler.
//
// The echo baseline goes through the backend's web view directly (message handler -> evaluate),
// so the ratio isolates what the shell adds: the loop hop, request parsing, the dispatcher and the
// reply script.

#include "platform/gtk/gtk_backend.h"
#include "round_trips.h"
#include "shell/shell.h"
#include "shell/startup.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace nimbrel;

std::string panel_script(int n)
{
    return "(async function () { if (!window.nimbrelHost) return;"
           " var n = "
        + std::to_string(n) + ", chunk = " + std::to_string(bench::chunk_calls)
        + ", t0 = performance.now(), tc = t0, chunks = [];"
          " for (var i = 1; i <= n; i++) { await window.nimbrelHost.call('panel.resize_move', {});"
          " if (i % chunk === 0) { var t = performance.now(); chunks.push(t - tc); tc = t; } }"
          " window.nimbrelHost.call('bench.done', { ms: performance.now() - t0, chunks: chunks }); })();";
}

struct SilentUi final : StartupUi {
    void show_info(std::string_view, std::string_view) override { }
    void show_error(std::string_view, std::string_view body) override { std::cerr << body << "\n"; }
    std::optional<std::filesystem::path> pick_folder(std::string_view, std::filesystem::path const&) override
    {
        return std::nullopt;
    }
};

}

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY")) {
        std::cerr << "panel_channel_bench needs a display (xvfb-run)\n";
        return 1;
    }
    char pattern[] = "/tmp/nimbrel-bench-XXXXXX";
    std::filesystem::path const home = ::mkdtemp(pattern);
    std::filesystem::create_directories(home / "data");
    ShellConfig config;
    config.data_root = home / "data";
    (void)save_config(home / "roaming" / "Nimbrel" / "config.json", config);

    SilentUi ui;
    std::ostringstream out;
    StartupIo io { out, std::cerr, ui, {}, true, true, [] { return std::int64_t(0); }, [](int) {} };
    io.env = { .appdata = (home / "roaming").string(),
        .userprofile = home.string(),
        .xdg_config_home = (home / "xdg").string(),
        .home = home.string(),
        .temp_dir = home };
    auto state = run_startup({}, io, build_info());
    auto platform = create_gtk_platform({ .autostart_file = home / "autostart.desktop" });
    if (!state || !platform) {
        std::cerr << "cannot start the shell\n";
        return 1;
    }
    Platform& desktop = **platform;
    ShellOptions options;
    options.executable = home / "nimbrel";
    Shell shell(std::move(*state), desktop, std::move(options));

    int const rounds = argc > 1 ? std::atoi(argv[1]) : 8;
    int const calls = argc > 2 ? std::atoi(argv[2]) : 400;
    if (rounds < 0 || calls <= 0) {
        std::cerr << "usage: panel_channel_bench [ROUNDS [CALLS]]\n";
        return 2;
    }
    // The schedule: E P P E E P P E ... (one P for a profiler run).
    std::vector<char> schedule;
    for (int i = 0; i < rounds; ++i) {
        schedule.push_back(i % 2 == 0 ? 'E' : 'P');
        schedule.push_back(i % 2 == 0 ? 'P' : 'E');
    }
    if (rounds == 0) {
        schedule.push_back('P');
    }
    std::size_t step = 0;
    bench::Rounds echo;
    bench::Rounds panel;
    std::atomic<bool> echo_ready { false };
    std::atomic<bool> panel_ready { false };
    LoopProxy proxy = desktop.proxy();
    std::unique_ptr<Window> echo_window;
    WebView* echo_view = nullptr;

    std::function<void()> next = [&] {
        if (step == schedule.size()) {
            desktop.quit(0);
            return;
        }
        if (schedule[step++] == 'E') {
            echo.start();
            echo_view->evaluate_script(bench::run_script(calls));
        } else {
            panel.start();
            shell.evaluate_in_panel(panel_script(calls));
        }
    };
    auto ready = [&] {
        if (echo_ready && panel_ready && step == 0) {
            next();
        }
    };
    shell.commands().add("bench.ready", [&](Json const&) -> Result<Json> {
        panel_ready = true;
        proxy.post(ready);
        return Json { { "ok", true } };
    });
    shell.commands().add("bench.done", [&](Json const& args) -> Result<Json> {
        panel.add(args);
        proxy.post(next);
        return Json { { "ok", true } };
    });

    desktop.post([&] {
        auto window = desktop.create_window({ .title = "echo", .inner_size = { 320, 240 } });
        if (!window) {
            desktop.quit(1);
            return;
        }
        echo_window = std::move(*window);
        std::filesystem::create_directories(home / "echo");
        WebViewOptions view_options;
        view_options.profile_dir = home / "echo";
        view_options.on_message = [&](PageMessage const& message) {
            if (message.text == "ping") {
                echo_view->evaluate_script("window.__pong();");
            } else if (message.text == "ready") {
                echo_ready = true;
                proxy.post(ready);
            } else if (message.text.rfind("done:", 0) == 0) {
                echo.add(parse_json(message.text.substr(5)).value_or(Json()));
                proxy.post(next);
            }
        };
        auto view = echo_window->attach_web_view(std::move(view_options));
        if (!view) {
            desktop.quit(1);
            return;
        }
        echo_view = *view;
        echo_view->load_html(bench::echo_page, "about:blank");
    });
    // Both pages say when they are there.
    std::thread asking([&, proxy] {
        while (!(panel_ready && echo_ready)) {
            proxy.post([&] {
                if (!panel_ready) {
                    shell.evaluate_in_panel("window.nimbrelHost && window.nimbrelHost.call('bench.ready', {});");
                }
                if (echo_view && !echo_ready) {
                    echo_view->evaluate_script("window.__run && window.ipc.postMessage('ready');");
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int const status = shell.run();
    panel_ready = echo_ready = true;
    asking.join();
    if (status != 0 || panel.total_ms.empty() || (rounds > 0 && echo.total_ms.size() != panel.total_ms.size())) {
        std::cerr << "no measurement\n";
        return 1;
    }
    if (rounds == 0) {
        std::printf("panel channel: %8.0f round trips/s (one round of %d)\n", calls / (panel.total() / 1000), calls);
    } else {
        bench::print_ratio("panel channel", calls, echo, panel);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
