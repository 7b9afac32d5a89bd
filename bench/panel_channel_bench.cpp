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

#include "gtk_shell.h"
#include "round_trips.h"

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

}

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY")) {
        std::cerr << "panel_channel_bench needs a display (xvfb-run)\n";
        return 1;
    }
    char pattern[] = "/tmp/nimbrel-bench-XXXXXX";
    std::filesystem::path const home = ::mkdtemp(pattern);

    auto started = bench::start_gtk_shell(home);
    if (!started) {
        return 1;
    }
    Platform& desktop = *started->platform;
    Shell& shell = *started->shell;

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
    bench::EchoSide echo;
    bench::Rounds panel;
    std::atomic<bool> panel_ready { false };
    LoopProxy proxy = desktop.proxy();

    std::function<void()> next = [&] {
        if (step == schedule.size()) {
            desktop.quit(0);
            return;
        }
        if (schedule[step++] == 'E') {
            echo.run(calls);
        } else {
            panel.start();
            shell.evaluate_in_panel(panel_script(calls));
        }
    };
    auto ready = [&] {
        if (echo.ready && panel_ready && step == 0) {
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
        if (!echo.open(desktop, home / "echo", ready, next)) {
            desktop.quit(1);
        }
    });
    // Both pages say when they are there.
    std::thread asking([&, proxy] {
        while (!(panel_ready && echo.ready)) {
            proxy.post([&] {
                if (!panel_ready) {
                    shell.evaluate_in_panel("window.nimbrelHost && window.nimbrelHost.call('bench.ready', {});");
                }
                echo.ask();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    int const status = shell.run();
    panel_ready = echo.ready = true;
    asking.join();
    if (status != 0 || panel.total_ms.empty() || (rounds > 0 && echo.rounds.total_ms.size() != panel.total_ms.size())) {
        std::cerr << "no measurement\n";
        return 1;
    }
    if (rounds == 0) {
        std::printf("panel channel: %8.0f round trips/s (one round of %d)\n", calls / (panel.total() / 1000), calls);
    } else {
        bench::print_ratio("panel channel", calls, echo.rounds, panel);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
