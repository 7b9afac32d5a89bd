// URL parsing speed against libcurl's URL API on one deterministic mix of URLs: pages with paths
// and queries, IPv4 and IPv6 hosts, relative references against a base, IDN hosts and
// percent-encoded parts. Prints our time per URL over libcurl's at the end.

#include "url/url.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Input {
    std::string text;
    bool relative;
};

// A small linear congruential generator: the same mix on every run and machine.
class Lcg {
public:
    std::uint32_t next()
    {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(m_state >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }

private:
    std::uint64_t m_state { 0x5eed };
};

char const* const base_text = "https://www.example.com/docs/guide/intro.html?lang=en";

std::vector<Input> make_inputs(std::size_t count)
{
    static char const* const words[] = { "news", "article", "products", "search", "images", "static", "api", "v2",
        "users", "settings", "blog", "2024", "category", "item", "download", "help" };
    static char const* const tlds[] = { "com", "org", "net", "io", "de", "co.uk" };
    static char const* const idn[] = { "bücher", "münchen", "résumé", "español", "日本語", "пример", "faß", "zürich" };
    Lcg rng;
    auto word = [&] { return std::string(words[rng.below(std::size(words))]); };
    std::vector<Input> inputs;
    inputs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string s;
        bool relative = false;
        switch (rng.below(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: { // a typical page
            s = "https://www." + word() + std::to_string(rng.below(1000)) + "." + tlds[rng.below(std::size(tlds))];
            for (std::uint32_t k = rng.below(4) + 1; k > 0; --k) {
                s += "/" + word();
            }
            if (rng.below(2)) {
                s += "?q=" + word() + "&page=" + std::to_string(rng.below(50)) + "&sort=desc";
            }
            if (rng.below(4) == 0) {
                s += "#section-" + std::to_string(rng.below(10));
            }
            break;
        }
        case 8:
        case 9: // IPv4, sometimes with a port
            s = "http://" + std::to_string(rng.below(223) + 1) + "." + std::to_string(rng.below(256)) + "."
                + std::to_string(rng.below(256)) + "." + std::to_string(rng.below(256));
            if (rng.below(2)) {
                s += ":" + std::to_string(1024 + rng.below(60000));
            }
            s += "/" + word() + "/" + word() + ".json";
            break;
        case 10: { // IPv6
            char buffer[64];
            std::snprintf(
                buffer, sizeof buffer, "http://[2001:db8:%x::%x]:8080/", rng.below(0xffff), rng.below(0xffff));
            s = buffer + word() + "?id=" + std::to_string(rng.below(100000));
            break;
        }
        case 11:
        case 12:
        case 13:
        case 14: // relative references
            relative = true;
            switch (rng.below(4)) {
            case 0:
                s = "../" + word() + "/" + word() + ".html";
                break;
            case 1:
                s = "/" + word() + "/" + word() + "?x=" + std::to_string(rng.below(100));
                break;
            case 2:
                s = word() + ".png";
                break;
            default:
                s = "./" + word() + "/../" + word() + "#top";
                break;
            }
            break;
        case 15:
        case 16: // IDN hosts
            s = "https://" + std::string(idn[rng.below(std::size(idn))]) + "." + tlds[rng.below(std::size(tlds))] + "/"
                + word();
            break;
        default: // percent-encoded parts and credentials
            s = "https://user%40mail:p%3Ass@cdn." + word() + ".net/files/a%20b/" + word() + "%2Fc.txt?name=%E2%82%AC"
                + std::to_string(rng.below(100)) + "&q=%7Bx%7D";
            break;
        }
        inputs.push_back({ std::move(s), relative });
    }
    return inputs;
}

std::vector<Input> const& inputs()
{
    static auto const all = make_inputs(4000);
    return all;
}

void bm_nimbrel(benchmark::State& state)
{
    auto const base = nimbrel::Url::parse(base_text);
    std::size_t parsed = 0;
    for (auto _ : state) {
        for (auto const& input : inputs()) {
            auto url = nimbrel::Url::parse(input.text, input.relative ? &*base : nullptr);
            parsed += url.has_value();
            benchmark::DoNotOptimize(url);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs().size()));
    state.counters["parsed"] = static_cast<double>(parsed) / static_cast<double>(state.iterations());
}

void bm_curl(benchmark::State& state)
{
    CURLU* base = curl_url();
    curl_url_set(base, CURLUPART_URL, base_text, 0);
    std::size_t parsed = 0;
    for (auto _ : state) {
        for (auto const& input : inputs()) {
            CURLU* url = input.relative ? curl_url_dup(base) : curl_url();
            parsed += curl_url_set(url, CURLUPART_URL, input.text.c_str(), 0) == CURLUE_OK;
            benchmark::DoNotOptimize(url);
            curl_url_cleanup(url);
        }
    }
    curl_url_cleanup(base);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs().size()));
    state.counters["parsed"] = static_cast<double>(parsed) / static_cast<double>(state.iterations());
}

BENCHMARK(bm_nimbrel)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_curl)->Unit(benchmark::kMicrosecond);

// Console output as usual, plus the time of each run kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                m_times[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> const& times() const { return m_times; }

private:
    std::map<std::string, double> m_times;
};

}

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto const& times = reporter.times();
    if (times.contains("bm_nimbrel") && times.contains("bm_curl") && times.at("bm_nimbrel") > 0) {
        std::printf("nimbrel/libcurl CPU time ratio: %.3f (below 1 means faster than libcurl; %zu URLs)\n",
            times.at("bm_nimbrel") / times.at("bm_curl"), inputs().size());
    }
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
