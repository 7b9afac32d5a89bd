#pragma once

// What the round-trip benchmarks print. Each round reports its total time and the times of its
// chunks of `chunk_calls` round trips. On a loaded machine the totals swing with the other
// processes; the fastest quarter of the chunks shows what each path costs when it gets the CPU,
// so its ratio is the steadier one.

#include "util/json.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace nimbrel::bench {

constexpr int chunk_calls = 50;

struct Rounds {
    std::vector<double> total_ms;
    std::vector<double> chunk_ms;

    // {ms, chunks: [..]} as the page reports it.
    void add(Json const& report)
    {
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
    auto rate = [](double calls, double ms) { return ms > 0 ? calls / (ms / 1000) : 0; };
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

}
