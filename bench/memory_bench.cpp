// The memory of the running shell's whole process tree (the shell, its web and network processes
// and their sandbox helpers), proportional (PSS) and resident (RSS), summed from
// /proc/<pid>/smaps_rollup: the idle shell with the panel hidden 30 s after start, and the shell
// with 1, 3 and 6 app windows (apps put in the store and opened by the shell) on a local test
// page, with the cost of each extra window. Prints the figures and their ratios to the goals.
// Needs a display (run it under xvfb-run); not part of the test command.
//
// Each measurement runs the shell in a child process (this executable in another mode), so the
// figures include loading the libraries and starting the web processes.
//
//   memory_bench [--idle-seconds S] [--settle-seconds S] [--windows 1,3,6]
//                [--platform-windows [--compositing on_demand|software|accelerated]]
//
// --platform-windows opens windows with web views on profiles of their own through the platform
// instead of the shell's app windows, drawn as --compositing says (to weigh the drawing).

#include "gtk_shell.h"
#include "icon/png.h"
#include "util/hash.h"

#include <dirent.h>
#include <httplib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace nimbrel;
using Clock = std::chrono::steady_clock;

constexpr double idle_goal_mb = 120;
constexpr double window_goal_mib = 100;

// The test page: about 300 KB of style rules, three data: images and a script that builds a
// 2,000-item list, then tells the host it is done.
std::string test_page()
{
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::ostringstream page;
    page << "<!doctype html><html><head><meta charset=\"utf-8\"><title>bench</title><style>\n"
         << "body{font:14px sans-serif;margin:0;background:#f4f5f7;color:#223}"
         << "header{display:flex;gap:8px;padding:8px;background:#2b5fd9;color:#fff}"
         << "ul{list-style:none;margin:0;padding:8px;columns:3}li{padding:4px 6px;border-bottom:1px solid #dde}\n";
    for (int i = 0; i < 1600; ++i) {
        page << ".c" << i << "{color:#" << std::hex << (next() & 0xffffff) << std::dec << ";margin:" << i % 7 << "px "
             << i % 5 << "px;padding:" << i % 3 << "px;border-radius:" << i % 9 << "px}\n";
    }
    page << "</style></head><body><header>";
    for (int image = 0; image < 3; ++image) {
        RgbaImage icon;
        icon.width = 124;
        icon.height = 124;
        icon.pixels.resize(std::size_t(icon.width) * icon.height * 4);
        for (std::size_t p = 0; p < icon.pixels.size(); ++p) {
            icon.pixels[p] = p % 4 == 3 ? 255 : static_cast<std::uint8_t>(next());
        }
        auto const png = encode_png(icon);
        page << "<img width=\"124\" height=\"124\" alt=\"\" src=\"data:image/png;base64,"
             << base64_encode(png ? *png : std::string()) << "\">";
    }
    page << "</header><ul id=\"list\"></ul><script>\n"
         << "(function () {\n"
         << "  var list = document.getElementById('list'), frag = document.createDocumentFragment();\n"
         << "  for (var i = 0; i < 2000; i++) {\n"
         << "    var li = document.createElement('li');\n"
         << "    li.className = 'c' + (i % 1600);\n"
         << "    li.textContent = 'Item ' + i + ' \\u2014 ' + Math.sqrt(i).toFixed(3);\n"
         << "    frag.appendChild(li);\n"
         << "  }\n"
         << "  list.appendChild(frag);\n"
         << "  requestAnimationFrame(function () { requestAnimationFrame(function () {\n"
         << "    fetch('/loaded').catch(function () {});\n"
         << "    if (window.ipc) window.ipc.postMessage('loaded');\n"
         << "  }); });\n"
         << "})();\n"
         << "</script></body></html>\n";
    return page.str();
}

struct Knobs {
    // Windows made on the platform directly instead of the shell's app windows (their web views
    // are the same but for the app bridge), with a drawing of their own.
    bool platform_windows { false };
    Compositing compositing { Compositing::on_demand };
};

// Pages that have reported their load to the test server.
std::atomic<int> pages_loaded { 0 };

// The child's side: the shell as it starts, with the panel hidden, plus `windows` app windows on
// `url` (or, with `panel_once`, none but the panel shown until its page has loaded, then hidden).
// Writes "ready" to standard output once the panel has loaded or the windows are open (their
// pages report to the server) and runs until standard input closes.
int run_child(std::filesystem::path const& home, std::string const& url, int windows, bool panel_once, Knobs knobs)
{
    auto started = bench::start_gtk_shell(home);
    if (!started) {
        return 1;
    }
    Platform& desktop = *started->platform;
    Shell& shell = *started->shell;

    std::vector<std::unique_ptr<Window>> app_windows;
    int loaded = 0;
    auto report_ready = [] {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    };
    std::atomic<bool> panel_loaded { false };
    shell.commands().add("bench.loaded", [&](Json const&) -> Result<Json> {
        if (!panel_loaded) {
            panel_loaded = true;
            shell.hide_panel(HideReason::explicit_);
            report_ready();
        }
        return Json { { "ok", true } };
    });
    LoopProxy proxy = desktop.proxy();
    if (panel_once) {
        // As a tray click would; the page answers once it has loaded (asked until it does, since
        // a script sent before the load is lost).
        desktop.post([&] { shell.show_panel(); });
        std::thread([proxy, &shell, &panel_loaded]() mutable {
            for (int i = 0; i < 6000 && !panel_loaded; ++i) {
                proxy.post([&shell] {
                    shell.evaluate_in_panel("window.nimbrelHost && document.readyState === 'complete' && "
                                            "window.nimbrelHost.call('bench.loaded', {});");
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }).detach();
    }
    auto const origin = url.substr(0, url.find('/', std::strlen("http://")));
    auto open_apps = [&] {
        for (int i = 0; i < windows; ++i) {
            char id[17];
            std::snprintf(id, sizeof id, "%016x", 0xbe00 + i);
            AppRecord app;
            app.app_id = id;
            app.name = "bench " + std::to_string(i);
            app.origin = origin;
            app.start_url = url + "?app=" + std::to_string(i);
            app.manifest_snapshot = "{}";
            app.manifest_hash = std::string(64, '0');
            app.created_at = 1;
            auto inserted = shell.store().insert_app(app);
            auto opened = inserted ? shell.open_app(app.app_id) : Result<void>(inserted.error());
            if (!opened) {
                std::cerr << opened.error().chain_text() << "\n";
                desktop.quit(1);
                return;
            }
        }
        report_ready();
    };
    desktop.post([&] {
        if (windows == 0 && !panel_once) {
            report_ready();
        }
        if (!knobs.platform_windows) {
            // After the shell's start event, which is queued behind this task.
            if (windows > 0) {
                desktop.post(open_apps);
            }
            return;
        }
        for (int i = 0; i < windows; ++i) {
            auto window = desktop.create_window({ .title = "app " + std::to_string(i), .inner_size = { 800, 600 } });
            if (!window) {
                std::cerr << window.error().chain_text() << "\n";
                desktop.quit(1);
                return;
            }
            auto const profile = home / "apps" / std::to_string(i);
            std::filesystem::create_directories(profile);
            WebViewOptions view;
            view.profile_dir = profile;
            view.compositing = knobs.compositing;
            view.on_message = [&, windows](PageMessage const& message) {
                if (message.text == "loaded" && ++loaded == windows) {
                    report_ready();
                }
            };
            auto web_view = (*window)->attach_web_view(std::move(view));
            if (!web_view) {
                std::cerr << web_view.error().chain_text() << "\n";
                desktop.quit(1);
                return;
            }
            (*web_view)->load_url(url);
            app_windows.push_back(std::move(*window));
        }
    });
    // The parent closes our standard input to end the run.
    std::thread([proxy, &desktop]() mutable {
        char buffer[64];
        while (::read(0, buffer, sizeof buffer) > 0) { }
        proxy.post([&desktop] { desktop.quit(0); });
    }).detach();
    int const status = shell.run();
    app_windows.clear();
    std::_Exit(status);
}

struct ProcessMemory {
    pid_t pid { 0 };
    std::string name;
    long pss_kb { 0 };
    long rss_kb { 0 };
    long private_kb { 0 };
};

long field_kb(std::string const& text, char const* label)
{
    auto const at = text.find(label);
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + std::strlen(label));
}

std::string read_all(std::string const& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `root` and every process below it.
std::vector<ProcessMemory> process_tree(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            pid_t const pid = std::atoi(entry->d_name);
            if (pid > 0) {
                parent[pid]
                    = static_cast<pid_t>(field_kb(read_all("/proc/" + std::to_string(pid) + "/status"), "PPid:"));
            }
        }
        ::closedir(proc);
    }
    std::vector<ProcessMemory> tree;
    for (auto const& [pid, ignored] : parent) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                std::string const base = "/proc/" + std::to_string(pid);
                std::string const rollup = read_all(base + "/smaps_rollup");
                ProcessMemory m { pid, read_all(base + "/comm"), field_kb(rollup, "\nPss:"),
                    field_kb(rollup, "\nRss:") };
                if (rollup.empty()) {
                    // Unreadable (a process that has just ended): its resident size at least.
                    m.rss_kb = m.pss_kb = field_kb(read_all(base + "/status"), "VmRSS:");
                }
                if (!m.name.empty() && m.name.back() == '\n') {
                    m.name.pop_back();
                }
                tree.push_back(m);
                break;
            }
        }
    }
    return tree;
}

// PSS shares the pages of a library among every process that maps it, other programs' included,
// so it drops while other WebKit programs run; the private part (USS) does not.
struct Sample {
    long pss_kb { 0 };
    long rss_kb { 0 };
    long private_kb { 0 };
    std::map<std::string, std::pair<long, int>> pss_by_name; // name -> (kB, processes)
};

Sample sample(pid_t root)
{
    Sample s;
    for (auto const& p : process_tree(root)) {
        s.pss_kb += p.pss_kb;
        s.rss_kb += p.rss_kb;
        s.private_kb += p.private_kb;
        std::string const name = p.pid == root ? "shell" : p.name;
        s.pss_by_name[name].first += p.pss_kb;
        s.pss_by_name[name].second += 1;
    }
    return s;
}

// Runs one child until ready, waits, samples its tree and ends it. `wait_from_start` counts the
// wait from the start instead of from ready.
std::optional<Sample> measure(char const* self, std::string const& url, int windows, bool panel_once,
    std::vector<std::string> const& knobs, std::chrono::seconds wait, bool wait_from_start)
{
    char pattern[] = "/tmp/nimbrel-membench-XXXXXX";
    std::filesystem::path const home = ::mkdtemp(pattern);
    pages_loaded = 0;
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
        return std::nullopt;
    }
    auto const start = Clock::now();
    pid_t const child = ::fork();
    if (child == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        std::vector<std::string> args { self, "--child", home.string(), url, std::to_string(windows) };
        if (panel_once) {
            args.push_back("--panel-once");
        }
        args.insert(args.end(), knobs.begin(), knobs.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execv(self, argv.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);

    std::optional<Sample> result;
    std::string line;
    pollfd ready { from_child[0], POLLIN, 0 };
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 120'000) > 0) {
        char buffer[64];
        auto const n = ::read(from_child[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    if (line.rfind("ready", 0) == 0) {
        // App windows' pages report to the server.
        for (int i = 0; i < 1200 && pages_loaded < windows; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (pages_loaded < windows) {
            std::fprintf(stderr, "  (only %d of %d pages reported their load)\n", pages_loaded.load(), windows);
        }
        auto const ready_at = Clock::now();
        std::this_thread::sleep_until((wait_from_start ? start : ready_at) + wait);
        // The middle of three samples a second apart.
        std::vector<Sample> samples;
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            samples.push_back(sample(child));
        }
        std::sort(samples.begin(), samples.end(), [](Sample const& a, Sample const& b) { return a.pss_kb < b.pss_kb; });
        result = samples[1];
        std::fprintf(stderr, "  (%d windows ready after %.1f s)\n", windows,
            std::chrono::duration<double>(ready_at - start).count());
    } else {
        std::cerr << "the shell with " << windows << " windows did not get ready\n";
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}

double mib(long kb)
{
    return double(kb) / 1024.0;
}

double mb(long kb)
{
    return double(kb) * 1024.0 / 1e6;
}

void print_sample(char const* label, Sample const& s)
{
    std::printf("%-22s PSS %7.1f MiB (%6.1f MB)  RSS %7.1f MiB  USS %7.1f MiB\n", label, mib(s.pss_kb), mb(s.pss_kb),
        mib(s.rss_kb), mib(s.private_kb));
    for (auto const& [name, value] : s.pss_by_name) {
        std::printf("    %-18s x%-2d PSS %7.1f MiB\n", name.c_str(), value.second, mib(value.first));
    }
}

std::vector<int> parse_counts(std::string const& text)
{
    std::vector<int> counts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        counts.push_back(std::atoi(part.c_str()));
    }
    return counts;
}

}

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
        Knobs knobs;
        bool panel_once = false;
        for (int i = 5; i < argc; ++i) {
            std::string const arg = argv[i];
            if (arg == "--compositing" && i + 1 < argc) {
                std::string const value = argv[++i];
                knobs.compositing = value == "software" ? Compositing::software
                    : value == "accelerated"            ? Compositing::accelerated
                                                        : Compositing::on_demand;
            } else if (arg == "--platform-windows") {
                knobs.platform_windows = true;
            } else if (arg == "--panel-once") {
                panel_once = true;
            }
        }
        return run_child(argv[2], argv[3], std::atoi(argv[4]), panel_once, knobs);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!std::getenv("DISPLAY")) {
        std::cerr << "memory_bench needs a display (xvfb-run)\n";
        return 1;
    }
    int idle_seconds = 30;
    int settle_seconds = 10;
    std::vector<int> counts { 1, 3, 6 };
    std::vector<std::string> knobs;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--idle-seconds" && i + 1 < argc) {
            idle_seconds = std::atoi(argv[++i]);
        } else if (arg == "--settle-seconds" && i + 1 < argc) {
            settle_seconds = std::atoi(argv[++i]);
        } else if (arg == "--windows" && i + 1 < argc) {
            counts = parse_counts(argv[++i]);
        } else if (arg == "--compositing" && i + 1 < argc) {
            knobs.push_back(arg);
            knobs.push_back(argv[++i]);
        } else if (arg == "--platform-windows") {
            knobs.push_back(arg);
        } else {
            std::cerr << "usage: memory_bench [--idle-seconds S] [--settle-seconds S] [--windows 1,3,6] "
                         "[--platform-windows [--compositing on_demand|software|accelerated]]\n";
            return 2;
        }
    }

    std::string const page = test_page();
    httplib::Server server;
    server.Get("/", [&page](httplib::Request const&, httplib::Response& response) {
        response.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/loaded", [](httplib::Request const&, httplib::Response& response) {
        ++pages_loaded;
        response.set_content("", "text/plain");
    });
    int const port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&server] { server.listen_after_bind(); });
    std::string const url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::printf("test page %zu bytes at %s\n", page.size(), url.c_str());

    int failures = 0;
    std::optional<Sample> idle;
    std::optional<Sample> shown_once;
    if (idle_seconds > 0) {
        idle = measure(argv[0], url, 0, false, knobs, std::chrono::seconds(idle_seconds), true);
        if (idle) {
            print_sample(("idle after " + std::to_string(idle_seconds) + " s").c_str(), *idle);
        } else {
            ++failures;
        }
        // The same once the panel has been opened and closed again, as after a first tray click.
        shown_once = measure(argv[0], url, 0, true, knobs, std::chrono::seconds(idle_seconds), true);
        if (shown_once) {
            print_sample("idle, panel shown once", *shown_once);
        } else {
            ++failures;
        }
    }
    std::map<int, Sample> open;
    for (int count : counts) {
        auto const s = measure(argv[0], url, count, false, knobs, std::chrono::seconds(settle_seconds), false);
        if (!s) {
            ++failures;
            continue;
        }
        open[count] = *s;
        print_sample((std::to_string(count) + " app windows").c_str(), *s);
    }
    server.stop();
    serving.join();

    if (idle) {
        std::printf("idle PSS %.1f MB: ratio %.2f to the goal of %.0f MB\n", mb(idle->pss_kb),
            mb(idle->pss_kb) / idle_goal_mb, idle_goal_mb);
    }
    if (shown_once) {
        std::printf("idle PSS after the panel was shown once %.1f MB: ratio %.2f to the goal of %.0f MB\n",
            mb(shown_once->pss_kb), mb(shown_once->pss_kb) / idle_goal_mb, idle_goal_mb);
    }
    if (open.size() >= 2) {
        auto const first = open.begin();
        auto const last = std::prev(open.end());
        double const per_window = mib(last->second.pss_kb - first->second.pss_kb) / (last->first - first->first);
        std::printf("per extra app window (%d -> %d windows) PSS %.1f MiB: ratio %.2f to the goal of %.0f MiB "
                    "(USS %.1f MiB)\n",
            first->first, last->first, per_window, per_window / window_goal_mib, window_goal_mib,
            mib(last->second.private_kb - first->second.private_kb) / (last->first - first->first));
    }
    if (idle && !open.empty()) {
        auto const first = open.begin();
        std::printf("first app window (idle -> %d) PSS %.1f MiB\n", first->first,
            mib(first->second.pss_kb - idle->pss_kb) / first->first);
    }
    return failures == 0 ? 0 : 1;
}
