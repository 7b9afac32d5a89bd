// App-bridge round trips per second for a capability that does nothing (page call -> token,
// window, origin, table and gate checks -> handler -> audit -> reply) against a bare message and
// evaluate echo on a web view of the same backend. The two run in alternating rounds (echo,
// bridge, bridge, echo, ...) so that a change in the machine's load hits both alike; what is
// printed is described in round_trips.h. The app page comes from a loopback HTTP server. Needs a
// display (run it under xvfb-run). Not part of the test command.
//
// Usage: bridge_bench [ROUNDS [CALLS]] (default 8 rounds of 400 round trips each). With ROUNDS 0
// it runs one bridge round only (CALLS long), with -1 one echo round only, for a profiler.

#include "db/schema.h"
#include "platform/gtk/gtk_backend.h"
#include "round_trips.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "util/ids.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace nimbrel;

constexpr char const* app_page = R"(<!doctype html><script>
(function () {
  var b = window.__NIMBREL__;
  window.__run = async function (n, chunk) {
    var t0 = performance.now(), tc = t0, chunks = [];
    for (var i = 1; i <= n; i++) {
      await b.call('sys.info');
      if (i % chunk === 0) { var t = performance.now(); chunks.push(t - tc); tc = t; }
    }
    b.call('sys.info', { done: { ms: performance.now() - t0, chunks: chunks } });
  };
  b.call('sys.info', { ready: 1 });
})();
</script>)";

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
        std::cerr << "bridge_bench needs a display (xvfb-run)\n";
        return 1;
    }
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 8;
    int const calls = argc > 2 ? std::atoi(argv[2]) : 400;
    if (rounds < -1 || calls <= 0) {
        std::cerr << "usage: bridge_bench [ROUNDS [CALLS]]\n";
        return 2;
    }
    httplib::Server server;
    server.Get(
        "/", [](httplib::Request const&, httplib::Response& response) { response.set_content(app_page, "text/html"); });
    int const port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    std::string const origin = "http://127.0.0.1:" + std::to_string(port);

    char pattern[] = "/tmp/nimbrel-bench-XXXXXX";
    std::filesystem::path const home = ::mkdtemp(pattern);
    std::filesystem::create_directories(home / "data");
    ShellConfig config;
    config.data_root = home / "data";
    (void)save_config(home / "roaming" / "Nimbrel" / "config.json", config);
    std::string const app_id = app_id_for(origin, "");
    {
        auto store = open_store(home / "data" / "shell.db");
        if (!store || !migrate(store->database())) {
            std::cerr << "cannot prepare the store\n";
            return 1;
        }
        AppRecord app { app_id, origin, origin + "/", "bench", std::nullopt, "{}", "0", {}, {}, 0 };
        (void)store->insert_app(app);
    }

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
    LoopProxy proxy = desktop.proxy();

    // The schedule: E B B E E B B E ... (one B for a profiler run).
    std::vector<char> schedule;
    for (int i = 0; i < rounds; ++i) {
        schedule.push_back(i % 2 == 0 ? 'E' : 'B');
        schedule.push_back(i % 2 == 0 ? 'B' : 'E');
    }
    if (rounds == 0) {
        schedule.push_back('B');
    } else if (rounds < 0) {
        schedule.push_back('E');
    }
    std::size_t step = 0;
    bench::Rounds echo;
    bench::Rounds bridge;
    std::atomic<bool> echo_ready { false };
    bool app_ready = false;
    std::unique_ptr<Window> echo_window;
    WebView* echo_view = nullptr;

    std::function<void()> next = [&] {
        if (step == schedule.size()) {
            desktop.quit(0);
            return;
        }
        std::string const run = bench::run_script(calls);
        if (schedule[step++] == 'E') {
            echo.start();
            echo_view->evaluate_script(run);
        } else if (WebView* view = shell.app_view(app_id, "main")) {
            bridge.start();
            view->evaluate_script(run);
        } else {
            desktop.quit(1);
        }
    };
    auto ready = [&] {
        if (echo_ready && app_ready && step == 0) {
            next();
        }
    };

    // In place of the real sys.info, and as safe as it to run in the page's message callback.
    shell.capabilities().add(
        "sys.info",
        [&](CapabilityCall const& call) -> CapabilityOutcome {
            if (call.args.is_object() && call.args.contains("done")) {
                bridge.add(call.args["done"]);
                proxy.post(next);
            } else if (call.args.is_object() && call.args.contains("ready")) {
                app_ready = true;
                proxy.post(ready);
            }
            return Json::object();
        },
        CallbackSafe::yes);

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
        if (auto opened = shell.open_app(app_id); !opened) {
            std::cerr << "cannot open the app: " << opened.error().message << "\n";
            desktop.quit(1);
        }
    });

    // The echo page says when it is there (the app page calls by itself).
    std::thread asking([&, proxy] {
        while (!echo_ready) {
            proxy.post([&] {
                if (echo_view && !echo_ready) {
                    echo_view->evaluate_script("window.__run && window.ipc.postMessage('ready');");
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int const status = shell.run();
    echo_ready = true;
    asking.join();
    server.stop();
    serving.join();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (rounds < 0 && status == 0 && !echo.total_ms.empty()) {
        std::printf("raw echo: %8.0f round trips/s (one round of %d)\n", calls / (echo.total() / 1000), calls);
        return 0;
    }
    if (status != 0 || bridge.total_ms.empty() || (rounds > 0 && echo.total_ms.size() != bridge.total_ms.size())) {
        std::cerr << "no measurement\n";
        return 1;
    }
    if (rounds == 0) {
        std::printf("app bridge: %8.0f round trips/s (one round of %d)\n", calls / (bridge.total() / 1000), calls);
        return 0;
    }
    bench::print_ratio("app bridge", calls, echo, bridge);
    return 0;
}
