// Panel-channel round trips per second (page call -> shell -> reply) against a bare message and
// evaluate echo on a web view of the same backend, measured in the same run and printed as a
// ratio. Needs a display (run it under xvfb-run). Not part of the test command.
//
// The echo baseline goes through the backend's web view directly (message handler -> evaluate),
// so the ratio isolates what the shell adds: the loop hop, request parsing, the dispatcher and the
// reply script.

#include "platform/gtk/gtk_backend.h"
#include "shell/shell.h"
#include "shell/startup.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using namespace nimbrel;

constexpr int round_trips = 3000;

constexpr char const* echo_page = R"(<!doctype html><script>
window.__run = function (n) {
  var i = 0, t0 = performance.now();
  window.__pong = function () {
    if (++i < n) { window.ipc.postMessage('ping'); return; }
    window.ipc.postMessage('done:' + (performance.now() - t0));
  };
  window.ipc.postMessage('ping');
};
</script>)";

std::string panel_script(int n)
{
    return "(async function(){ if (!window.nimbrelHost) return; var t0 = performance.now();"
           " for (var i = 0; i < "
        + std::to_string(n)
        + "; i++) { await window.nimbrelHost.call('panel.resize_move', {}); }"
          " window.nimbrelHost.call('bench.done', { ms: performance.now() - t0 }); })();";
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

int main()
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

    double echo_ms = 0;
    double panel_ms = 0;
    std::atomic<bool> panel_done { false };
    LoopProxy proxy = desktop.proxy();

    shell.commands().add("bench.done", [&](Json const& args) -> Result<Json> {
        panel_ms = args.value("ms", 0.0);
        panel_done = true;
        desktop.quit(0);
        return Json { { "ok", true } };
    });

    // The echo baseline first, on its own window.
    std::unique_ptr<Window> echo_window;
    WebView* echo_view = nullptr;
    std::thread driver;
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
            } else if (message.text.rfind("done:", 0) == 0) {
                echo_ms = std::atof(message.text.c_str() + 5);
                // Now the panel, once its page answers.
                driver = std::thread([&] {
                    while (!panel_done) {
                        proxy.post([&] { shell.evaluate_in_panel(panel_script(round_trips)); });
                        for (int i = 0; i < 100 && !panel_done; ++i) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        }
                    }
                });
            }
        };
        auto view = echo_window->attach_web_view(std::move(view_options));
        if (!view) {
            desktop.quit(1);
            return;
        }
        echo_view = *view;
        echo_view->load_html(echo_page, "about:blank");
        // Start the echo once the page has had time to load; repeat until it answers.
        std::thread([&, proxy] {
            for (int i = 0; i < 50 && echo_ms == 0; ++i) {
                proxy.post([&] {
                    if (echo_ms == 0) {
                        echo_view->evaluate_script(
                            "window.__run && !window.__started && (window.__started = 1, window.__run("
                            + std::to_string(round_trips) + "));");
                    }
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }).detach();
    });

    shell.run();
    panel_done = true;
    if (driver.joinable()) {
        driver.join();
    }
    if (echo_ms <= 0 || panel_ms <= 0) {
        std::cerr << "no measurement (echo " << echo_ms << " ms, panel " << panel_ms << " ms)\n";
        return 1;
    }
    double const echo_rate = round_trips / (echo_ms / 1000);
    double const panel_rate = round_trips / (panel_ms / 1000);
    std::printf("raw echo:      %8.0f round trips/s\n", echo_rate);
    std::printf("panel channel: %8.0f round trips/s\n", panel_rate);
    std::printf("ratio panel/raw: %.2f (goal >= 0.80)\n", panel_rate / echo_rate);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
