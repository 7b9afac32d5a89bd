// App-bridge round trips per second for a capability that does nothing (page call -> token,
// window, origin, table and gate checks -> handler -> audit -> reply) against a bare message and
// evaluate echo on a web view of the same backend, in the same run, printed as a ratio. The app
// page comes from a loopback HTTP server. Needs a display (run it under xvfb-run). Not part of
// the test command.

#include "db/schema.h"
#include "platform/gtk/gtk_backend.h"
#include "shell/shell.h"
#include "shell/startup.h"
#include "util/ids.h"

#include <httplib.h>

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

std::string app_page(int n)
{
    return "<!doctype html><script>(async function () { var b = window.__NIMBREL__; var t0 = performance.now();"
           " for (var i = 0; i < "
        + std::to_string(n)
        + "; i++) { await b.call('sys.info'); }"
          " b.call('sys.info', { done: performance.now() - t0 }); })();</script>";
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
        std::cerr << "bridge_bench needs a display (xvfb-run)\n";
        return 1;
    }
    httplib::Server server;
    server.Get("/", [](httplib::Request const&, httplib::Response& response) {
        response.set_content(app_page(round_trips), "text/html");
    });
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

    double echo_ms = 0;
    double bridge_ms = 0;
    shell.capabilities().add("sys.info", [&](CapabilityCall const& call) -> CapabilityOutcome {
        if (call.args.is_object() && call.args.contains("done")) {
            bridge_ms = call.args.value("done", 0.0);
            desktop.quit(0);
        }
        return Json::object();
    });

    std::unique_ptr<Window> echo_window;
    WebView* echo_view = nullptr;
    LoopProxy proxy = desktop.proxy();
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
                // Then the app, whose page starts its calls as soon as it loads.
                proxy.post([&] {
                    if (auto opened = shell.open_app(app_id); !opened) {
                        std::cerr << "cannot open the app: " << opened.error().message << "\n";
                        desktop.quit(1);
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
    server.stop();
    serving.join();
    if (echo_ms <= 0 || bridge_ms <= 0) {
        std::cerr << "no measurement (echo " << echo_ms << " ms, bridge " << bridge_ms << " ms)\n";
        return 1;
    }
    double const echo_rate = round_trips / (echo_ms / 1000);
    double const bridge_rate = round_trips / (bridge_ms / 1000);
    std::printf("raw echo:     %8.0f round trips/s\n", echo_rate);
    std::printf("app bridge:   %8.0f round trips/s\n", bridge_rate);
    std::printf("ratio bridge/raw: %.2f (goal >= 0.80)\n", bridge_rate / echo_rate);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
