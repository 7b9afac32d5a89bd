// fs.write and fs.read of 32 MiB through the app bridge in a real web view: the time the page
// waits for each, the peak memory of the shell and of the web processes, and the longest stall of
// the main thread meanwhile (a closure posted every 5 ms from another thread, measured by how late
// it runs), with the part of it spent in the file handlers themselves. Needs a display (run it
// under xvfb-run). Not part of the test command.

#include "db/schema.h"
#include "gtk_shell.h"
#include "util/ids.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace nimbrel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int repeats = 3;

// The 'start' report waits until the 32 MiB string is built, so building it stays out of the stall
// measurement. The text is ASCII, one byte per character, so the size fs.write returns can be
// compared with text.length. A normal end and a thrown error both send 'done', the report that
// ends the watcher's wait.
constexpr char const* app_page = R"(<!doctype html><meta charset="utf-8"><script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
(async function () {
  var b = window.__NIMBREL__;
  try {
    var info = await b.call('sys.info');
    var own = info.dirs[0].grant_id;
    var text = 'a'.repeat(32 * 1024 * 1024);
    await report({ kind: 'start' });
    var times = [];
    for (var i = 0; i < REPEATS; i++) {
      var t0 = performance.now();
      var written = await b.call('fs.write', { dir: own, rel: 'big.txt', data: text });
      var t1 = performance.now();
      var read = await b.call('fs.read', { dir: own, rel: 'big.txt' });
      var t2 = performance.now();
      if (written.size !== text.length || read.data.length !== text.length) { throw new Error('sizes differ'); }
      read = null;
      times.push({ write: t1 - t0, read: t2 - t1 });
    }
    await report({ kind: 'done', times: times });
  } catch (e) {
    await report({ kind: 'done', error: String(e && (e.message || e)) });
  }
})();
</script>)";

// A value of /proc/PID/status in KiB ("VmHWM").
long status_kib(std::string const& pid, std::string const& field)
{
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon keeps a field from matching a longer name that starts alike. atol skips the
        // blanks and stops at the unit: for VmHWM the number is read from offset 5 + 1, so "VmHWM:
        // 2048 kB" gives 2048.
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    // Also the result for a process that has gone, whose file does not open. Zero leaves the
    // maximum in web_process_peak_kib unchanged.
    return 0;
}

// The largest peak of this process's web processes (children named WebKitWebProcess).
long web_process_peak_kib()
{
    long peak = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::string const pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The line reads "pid (name) state parent ...", and the name may itself hold blanks or
        // parentheses, so the last one closes it. The kernel cuts names to 15 characters, here
        // "WebKitWebProces", hence the shorter text searched for. A process that ended after the
        // listing yields an empty text and is skipped before substr.
        auto close = text.rfind(')');
        if (close == std::string::npos || text.find("WebKitWebProc") == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) {
            peak = std::max(peak, status_kib(pid, "VmHWM"));
        }
    }
    return peak;
}

}

int main()
{
    if (!std::getenv("DISPLAY")) {
        std::cerr << "bridge_files_bench needs a display (xvfb-run)\n";
        return 1;
    }
    std::mutex reports_mutex;
    std::vector<Json> reports;
    // Takes the lock because reports arrive on the HTTP server's threads while the watcher polls.
    // It returns a copy, which stays valid after the lock is gone.
    auto report = [&](std::string const& kind) -> std::optional<Json> {
        std::lock_guard lock(reports_mutex);
        for (auto const& r : reports) {
            if (r.value("kind", "") == kind) {
                return r;
            }
        }
        return std::nullopt;
    };
    httplib::Server server;
    std::string page = app_page;
    // Replaces the first REPEATS, 7 characters long, so the loop in the page becomes i < 3. This
    // has to happen before the server thread starts, as the handler reads the string by reference.
    page.replace(page.find("REPEATS"), 7, std::to_string(repeats));
    server.Get(
        "/", [&](httplib::Request const&, httplib::Response& response) { response.set_content(page, "text/html"); });
    server.Post("/report", [&](httplib::Request const& request, httplib::Response&) {
        std::lock_guard lock(reports_mutex);
        if (auto parsed = parse_json(request.body)) {
            reports.push_back(*parsed);
        }
    });
    int const port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    std::string const origin = "http://127.0.0.1:" + std::to_string(port);

    char pattern[] = "/tmp/nimbrel-bench-XXXXXX";
    std::filesystem::path const home = ::mkdtemp(pattern);
    std::string const app_id = app_id_for(origin, "");
    std::filesystem::create_directories(home / "data" / "apps" / app_id / "data");
    {
        // migrate comes before the inserts, which need its tables. The block lets go of the store
        // before the shell starts up over the same folder.
        auto store = open_store(home / "data" / "shell.db");
        if (!store || !migrate(store->database())) {
            std::cerr << "cannot prepare the store\n";
            return 1;
        }
        (void)store->insert_app({ app_id, origin, origin + "/", "bench", std::nullopt, "{}", "0", {}, {}, 0 });
        (void)store->set_permission(app_id, "fs.own", PermissionChange::grant);
        (void)store->insert_grant(
            { new_identifier(), app_id, app_id, "apps/" + app_id + "/data", "rw", "own", "data_root", {} });
    }

    auto started = bench::start_gtk_shell(home);
    if (!started) {
        return 1;
    }
    Platform& desktop = *started->platform;
    Shell& shell = *started->shell;

    // The file handlers, timed (the main thread's part: the grant lookup and the hand-over to the
    // app's file worker).
    double longest_handler_ms = 0;
    for (char const* name : { "fs.read", "fs.write" }) {
        // A copy, taken before add puts the wrapper under the same name; the wrapper calls it and
        // hands its outcome on unchanged. The name must already be registered, since the result of
        // find is dereferenced at once.
        CapabilityHandler inner = *shell.capabilities().find(name);
        shell.capabilities().add(
            name,
            [inner, &longest_handler_ms](CapabilityCall& call) {
                auto const began = Steady::now();
                auto outcome = inner(call);
                longest_handler_ms = std::max(
                    longest_handler_ms, std::chrono::duration<double, std::milli>(Steady::now() - began).count());
                return outcome;
            },
            shell.capabilities().callback_safe(name));
    }

    // The main thread's stalls while the page works.
    std::atomic<bool> measuring { false };
    std::atomic<bool> finished { false };
    std::atomic<double> longest_stall_ms { 0 };
    std::atomic<long> web_peak { 0 };
    LoopProxy proxy = desktop.proxy();
    std::thread prober([&, proxy] {
        while (!finished) {
            std::this_thread::sleep_for(5ms);
            if (!measuring) {
                continue;
            }
            auto const posted = Steady::now();
            // posted is captured by value because the loop has moved on when the closure runs. If
            // the main thread is busy for 80 ms right after the post, the closure runs about 80 ms
            // late; those queued behind it report less, so the maximum keeps the full stall.
            proxy.post([&, posted] {
                double late = std::chrono::duration<double, std::milli>(Steady::now() - posted).count();
                // Tested again here, since a closure posted inside the window may run after it has
                // closed.
                if (measuring && late > longest_stall_ms) {
                    longest_stall_ms = late;
                }
            });
        }
    });
    std::thread watcher([&, proxy] {
        // One deadline for both waits together. If it passes before 'start', the second loop ends
        // at once and main finds no 'done' report.
        auto const deadline = Steady::now() + 300s;
        while (Steady::now() < deadline && !report("start")) {
            std::this_thread::sleep_for(10ms);
        }
        measuring = true;
        while (Steady::now() < deadline && !report("done")) {
            std::this_thread::sleep_for(10ms);
        }
        measuring = false;
        // Read before quit, while the web processes still exist. VmHWM is the highest value so
        // far, so one reading at the end is enough.
        web_peak = web_process_peak_kib();
        proxy.post([&] { desktop.quit(0); });
    });
    desktop.post([&] {
        desktop.post([&] {
            if (auto opened = shell.open_app(app_id); !opened) {
                std::cerr << "cannot open the app: " << opened.error().message << "\n";
                desktop.quit(1);
            }
        });
    });
    // Taken before the loop opens the app: the peak never falls, so this value could not be had
    // afterwards.
    long const shell_before = status_kib("self", "VmHWM");
    shell.run();
    finished = true;
    prober.join();
    watcher.join();
    // listen_after_bind returns only once the server is stopped, so stop has to precede the join.
    server.stop();
    serving.join();

    auto done = report("done");
    // A 'done' report alone is no success: the page also sends one, with an error field, when a
    // call throws.
    if (!done || done->contains("error")) {
        std::cerr << "no measurement: " << (done ? done->dump() : "the page did not finish") << "\n";
        return 1;
    }
    for (auto const& t : (*done)["times"]) {
        std::printf("fs.write 32 MiB: %7.0f ms   fs.read 32 MiB: %7.0f ms\n", t["write"].get<double>(),
            t["read"].get<double>());
    }
    std::printf("peak memory: shell %ld MiB (before the app %ld MiB), web process %ld MiB\n",
        status_kib("self", "VmHWM") / 1024, shell_before / 1024, web_peak.load() / 1024);
    std::printf(
        "longest main-thread stall: %.0f ms (longest file handler on the main thread: %.0f ms; goal <= 100 ms)\n",
        longest_stall_ms.load(), longest_handler_ms);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
