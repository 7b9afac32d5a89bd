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
#include "gtk_shell.h"
#include "round_trips.h"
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

    auto started = bench::start_gtk_shell(home);
    if (!started) {
        return 1;
    }
    Platform& desktop = *started->platform;
    Shell& shell = *started->shell;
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
    bench::EchoSide echo;
    bench::Rounds bridge;
    bool app_ready = false;

    std::function<void()> next = [&] {
        if (step == schedule.size()) {
            desktop.quit(0);
            return;
        }
        if (schedule[step++] == 'E') {
            echo.run(calls);
        } else if (WebView* view = shell.app_view(app_id, "main")) {
            bridge.start();
            view->evaluate_script(bench::run_script(calls));
        } else {
            desktop.quit(1);
        }
    };
    auto ready = [&] {
        if (echo.ready && app_ready && step == 0) {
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
        if (!echo.open(desktop, home / "echo", ready, next)) {
            desktop.quit(1);
            return;
        }
        if (auto opened = shell.open_app(app_id); !opened) {
            std::cerr << "cannot open the app: " << opened.error().message << "\n";
            desktop.quit(1);
        }
    });

    // The echo page says when it is there (the app page calls by itself).
    std::thread asking([&, proxy] {
        while (!echo.ready) {
            proxy.post([&] { echo.ask(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int const status = shell.run();
    echo.ready = true;
    asking.join();
    server.stop();
    serving.join();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (rounds < 0 && status == 0 && !echo.rounds.total_ms.empty()) {
        std::printf("raw echo: %8.0f round trips/s (one round of %d)\n", calls / (echo.rounds.total() / 1000), calls);
        return 0;
    }
    if (status != 0 || bridge.total_ms.empty()
        || (rounds > 0 && echo.rounds.total_ms.size() != bridge.total_ms.size())) {
        std::cerr << "no measurement\n";
        return 1;
    }
    if (rounds == 0) {
        std::printf("app bridge: %8.0f round trips/s (one round of %d)\n", calls / (bridge.total() / 1000), calls);
        return 0;
    }
    bench::print_ratio("app bridge", calls, echo.rounds, bridge);
    return 0;
}
