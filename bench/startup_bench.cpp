// Start-up to a shown, loaded panel and the peak memory of the whole process tree (web processes
// included), beside a minimal program that shows one web view with a local page on the same
// backend, measured in the same run and printed as ratios. Needs a display (run it under
// xvfb-run). Not part of the test command.
//
// Each side runs as a child process (this executable in another mode) so that start-up includes
// loading the libraries and the web processes; the parent samples the memory of the child's tree.

#include "gtk_shell.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace nimbrel;
using Clock = std::chrono::steady_clock;

constexpr int runs = 3;

// The child's side: report readiness by exiting with status 0.
int run_minimal(std::filesystem::path const& home)
{
    auto platform = create_gtk_platform({ .autostart_file = home / "autostart.desktop" });
    if (!platform) {
        return 1;
    }
    Platform& desktop = **platform;
    auto window = desktop.create_window({ .title = "minimal", .inner_size = { 400, 580 } });
    if (!window) {
        return 1;
    }
    std::filesystem::create_directories(home / "profile");
    WebViewOptions options;
    options.profile_dir = home / "profile";
    options.init_scripts.push_back(
        "window.addEventListener('load', function () { window.ipc.postMessage('loaded'); });");
    options.on_message = [&](PageMessage const& message) {
        if (message.text == "loaded") {
            desktop.quit(0);
        }
    };
    auto view = (*window)->attach_web_view(std::move(options));
    if (!view) {
        return 1;
    }
    (*view)->load_html("<!doctype html><html><body><h1>Hello</h1></body></html>", "about:blank");
    return desktop.run();
}

int run_shell_side(std::filesystem::path const& home)
{
    auto started = bench::start_gtk_shell(home);
    if (!started) {
        return 1;
    }
    Platform& desktop = *started->platform;
    Shell& shell = *started->shell;
    bool done = false;
    shell.commands().add("bench.loaded", [&](Json const&) -> Result<Json> {
        done = true;
        desktop.quit(0);
        return Json { { "ok", true } };
    });
    // As a tray click would: show the panel once the shell is up, then ask the page to answer
    // when it has loaded (repeated until it does, since a script sent before the load is lost).
    LoopProxy proxy = desktop.proxy();
    desktop.post([&] { shell.show_panel(); });
    std::thread([proxy, &shell, &done] {
        for (int i = 0; i < 600 && !done; ++i) {
            proxy.post([&shell] {
                shell.evaluate_in_panel("window.nimbrelHost && document.readyState === 'complete' && "
                                        "window.nimbrelHost.call('bench.loaded', {});");
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }).detach();
    int const status = shell.run();
    std::_Exit(status);
}

// Resident memory of `pid` and all its descendants, in kB.
long tree_rss_kb(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long> rss;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            pid_t const pid = std::atoi(entry->d_name);
            if (pid <= 0) {
                continue;
            }
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("PPid:", 0) == 0) {
                    parent[pid] = std::atoi(line.c_str() + 5);
                } else if (line.rfind("VmRSS:", 0) == 0) {
                    rss[pid] = std::atol(line.c_str() + 6);
                }
            }
        }
        ::closedir(proc);
    }
    long total = 0;
    for (auto const& [pid, kb] : rss) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
            if (p == root) {
                total += kb;
                break;
            }
        }
    }
    return total;
}

struct Measurement {
    double ms { 0 };
    long peak_kb { 0 };
};

std::optional<Measurement> measure(char const* self, char const* mode)
{
    char pattern[] = "/tmp/nimbrel-bench-XXXXXX";
    std::filesystem::path const home = ::mkdtemp(pattern);
    auto const start = Clock::now();
    pid_t const child = ::fork();
    if (child == 0) {
        ::execl(self, self, mode, home.c_str(), nullptr);
        ::_exit(127);
    }
    Measurement m;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        m.peak_kb = std::max(m.peak_kb, tree_rss_kb(child));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return m;
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--minimal") == 0) {
        return run_minimal(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--shell") == 0) {
        return run_shell_side(argv[2]);
    }
    if (!std::getenv("DISPLAY")) {
        std::cerr << "startup_bench needs a display (xvfb-run)\n";
        return 1;
    }
    Measurement minimal_best { 1e18, 0 };
    Measurement shell_best { 1e18, 0 };
    for (int i = 0; i < runs; ++i) {
        auto const minimal = measure(argv[0], "--minimal");
        auto const shell = measure(argv[0], "--shell");
        if (!minimal || !shell) {
            std::cerr << "a run failed\n";
            return 1;
        }
        minimal_best.ms = std::min(minimal_best.ms, minimal->ms);
        minimal_best.peak_kb = std::max(minimal_best.peak_kb, minimal->peak_kb);
        shell_best.ms = std::min(shell_best.ms, shell->ms);
        shell_best.peak_kb = std::max(shell_best.peak_kb, shell->peak_kb);
    }
    std::printf("minimal web view: %7.0f ms to loaded, peak %7ld kB\n", minimal_best.ms, minimal_best.peak_kb);
    std::printf("shell panel:      %7.0f ms to loaded, peak %7ld kB\n", shell_best.ms, shell_best.peak_kb);
    std::printf("ratio time %.2f (goal <= 1.30), memory %.2f (goal <= 1.20)\n", shell_best.ms / minimal_best.ms,
        double(shell_best.peak_kb) / double(minimal_best.peak_kb));
    return 0;
}
