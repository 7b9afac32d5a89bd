#pragma once

// What the round-trip benchmarks print. Each round reports its total time and the times of its
// chunks of `chunk_calls` round trips. On a loaded machine the totals swing with the other
// processes; the fastest quarter of the chunks shows what each path costs when it gets the CPU,
// so its ratio is the steadier one. The CPU time that the shell and its web processes spend per
// round trip does not depend on the load at all (10 ms ticks: compare it over many rounds).

#include "platform/platform.h"
#include "util/json.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace nimbrel::bench {

constexpr int chunk_calls = 50;

// CPU time (user + system, ms) of this process and every process below it (the web processes):
// unlike wall time it does not grow when other programs take the CPU.
inline double own_cpu_ms()
{
    timespec own {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
    return own.tv_sec * 1000.0 + own.tv_nsec / 1e6;
}

inline double tree_cpu_ms()
{
    double total = own_cpu_ms();
    std::map<int, std::pair<int, double>> processes; // pid -> (parent, cpu ms)
    double const tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ec)) {
        int const pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        auto const close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        int parent = 0;
        std::string skip;
        double utime = 0;
        double stime = 0;
        fields >> state >> parent;
        for (int i = 0; i < 9; ++i) {
            fields >> skip;
        }
        fields >> utime >> stime;
        processes[pid] = { parent, (utime + stime) * tick_ms };
    }
    int const self = ::getpid();
    for (auto const& [pid, info] : processes) {
        for (int up = info.first; up > 1; up = processes.contains(up) ? processes[up].first : 0) {
            if (up == self) {
                total += info.second;
                break;
            }
        }
    }
    return total;
}

struct Rounds {
    std::vector<double> total_ms;
    std::vector<double> chunk_ms;
    // CPU time of the whole process tree during the rounds.
    double cpu_ms { 0 };
    double own_ms { 0 };
    double cpu_started { 0 };
    double own_started { 0 };

    void start()
    {
        cpu_started = tree_cpu_ms();
        own_started = own_cpu_ms();
    }

    // {ms, chunks: [..]} as the page reports it.
    void add(Json const& report)
    {
        cpu_ms += tree_cpu_ms() - cpu_started;
        own_ms += own_cpu_ms() - own_started;
        total_ms.push_back(report.value("ms", 0.0));
        if (auto it = report.find("chunks"); it != report.end() && it->is_array()) {
            for (auto const& c : *it) {
                if (c.is_number()) {
                    chunk_ms.push_back(c.get<double>());
                }
            }
        }
    }
    double total() const
    {
        double sum = 0;
        for (double ms : total_ms) {
            sum += ms;
        }
        return sum;
    }
    // The chunk time a quarter of the chunks beat.
    double fast_chunk_ms() const
    {
        std::vector<double> sorted = chunk_ms;
        std::ranges::sort(sorted);
        return sorted.empty() ? 0 : sorted[sorted.size() / 4];
    }
};

inline void print_ratio(char const* ours_name, int calls, Rounds const& echo, Rounds const& ours)
{
    auto rate = [](double n, double ms) { return ms > 0 ? n / (ms / 1000) : 0; };
    std::vector<double> ratios;
    for (std::size_t i = 0; i < echo.total_ms.size() && i < ours.total_ms.size(); ++i) {
        ratios.push_back(echo.total_ms[i] / ours.total_ms[i]);
        std::printf("round %2zu: raw echo %7.0f/s, %s %7.0f/s, ratio %.2f\n", i + 1, rate(calls, echo.total_ms[i]),
            ours_name, rate(calls, ours.total_ms[i]), ratios.back());
    }
    std::ranges::sort(ratios);
    double const rounds = static_cast<double>(echo.total_ms.size());
    std::printf("all rounds:           raw echo %7.0f/s, %s %7.0f/s, ratio %.2f (median of rounds %.2f)\n",
        rate(calls * rounds, echo.total()), ours_name, rate(calls * rounds, ours.total()), echo.total() / ours.total(),
        ratios.empty() ? 0 : ratios[ratios.size() / 2]);
    std::printf("fastest quarter of %d-call chunks: raw echo %7.0f/s, %s %7.0f/s, ratio %.2f (goal >= 0.80)\n",
        chunk_calls, rate(chunk_calls, echo.fast_chunk_ms()), ours_name, rate(chunk_calls, ours.fast_chunk_ms()),
        echo.fast_chunk_ms() / ours.fast_chunk_ms());
    std::printf("CPU time per round trip (shell and web processes): raw echo %.0f us, %s %.0f us, ratio %.2f\n",
        echo.cpu_ms * 1000 / (calls * rounds), ours_name, ours.cpu_ms * 1000 / (calls * rounds),
        echo.cpu_ms / ours.cpu_ms);
    std::printf("  of which the shell's own process: raw echo %.0f us, %s %.0f us\n",
        echo.own_ms * 1000 / (calls * rounds), ours_name, ours.own_ms * 1000 / (calls * rounds));
}

// The page side of the echo: window.__run(n) posts 'done:' + {ms, chunks} after n round trips.
inline constexpr char const* echo_page = R"(<!doctype html><script>
window.__run = function (n, chunk) {
  var i = 0, t0 = performance.now(), tc = t0, chunks = [];
  window.__pong = function () {
    if (++i % chunk === 0) { var t = performance.now(); chunks.push(t - tc); tc = t; }
    if (i < n) { window.ipc.postMessage('ping'); return; }
    window.ipc.postMessage('done:' + JSON.stringify({ ms: performance.now() - t0, chunks: chunks }));
  };
  window.ipc.postMessage('ping');
};
</script>)";

inline std::string run_script(int calls)
{
    return "window.__run(" + std::to_string(calls) + ", " + std::to_string(chunk_calls) + ");";
}

// The raw side: a window with a bare web view of the same backend, whose page answers each 'ping'
// with an evaluate made straight from the message callback.
class EchoSide {
public:
    Rounds rounds;
    // Set once the page has said it is there.
    std::atomic<bool> ready { false };

    // Main thread: opens the window and loads the page. `on_ready` is posted when the page is
    // there, `on_round_end` when a round has ended.
    bool open(Platform& desktop, std::filesystem::path const& profile, std::function<void()> on_ready,
        std::function<void()> on_round_end)
    {
        auto window = desktop.create_window({ .title = "echo", .inner_size = { 320, 240 } });
        if (!window) {
            return false;
        }
        m_window = std::move(*window);
        std::filesystem::create_directories(profile);
        WebViewOptions options;
        options.profile_dir = profile;
        options.on_message = [this, proxy = desktop.proxy(), on_ready, on_round_end](PageMessage&& message) {
            if (message.text == "ping") {
                m_view->evaluate_script("window.__pong();");
            } else if (message.text == "ready") {
                ready = true;
                proxy.post(on_ready);
            } else if (message.text.starts_with("done:")) {
                rounds.add(parse_json(message.text.substr(5)).value_or(Json()));
                proxy.post(on_round_end);
            }
        };
        auto view = m_window->attach_web_view(std::move(options));
        if (!view) {
            return false;
        }
        m_view = *view;
        m_view->load_html(echo_page, "about:blank");
        return true;
    }

    // Main thread: a round of `calls` round trips.
    void run(int calls)
    {
        rounds.start();
        m_view->evaluate_script(run_script(calls));
    }

    // Main thread: asks the page to say whether it is there (it cannot know when to by itself).
    void ask()
    {
        if (m_view && !ready) {
            m_view->evaluate_script("window.__run && window.ipc.postMessage('ready');");
        }
    }

private:
    std::unique_ptr<Window> m_window;
    WebView* m_view { nullptr };
};

}
