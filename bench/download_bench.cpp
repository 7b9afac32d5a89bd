// Download throughput, CPU and memory of the transfer engine against reference tools, in the same
// run on the same loopback nginx (started here with its own prefix and configuration):
//   1. 512 MiB over one connection: ours vs curl (goal: at least 0.9x curl's throughput);
//   2. 512 MiB over 8 connections from a location limited to 25 MiB/s per connection: ours vs the
//      8 x 25 MiB/s ceiling (goal: at least 95 %), and CPU-seconds per GiB vs aria2c -x8;
//   3. peak RSS of a 2 GiB download next to the 512 MiB one (goal: flat).
// Eight curl range requests at once into /dev/null show what the throttled server delivers at all.
// The served files are sparse with a video header, generated in a temporary directory. Each run is
// a child process measured with wait4 (wall time, user+system CPU, peak RSS); ours and the
// reference tool take turns. Usage: download_bench [ROUNDS] (default 2).

#include "net/transfer.h"
#include "util/error.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

constexpr std::uint64_t mib = 1024ull * 1024;
constexpr std::uint64_t per_connection_rate = 25 * mib;

struct Measure {
    double seconds { 0 };
    double cpu { 0 };
    long peak_rss_kib { 0 };
    bool ok { false };
};

int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A sparse file of `size` bytes that sniffs as MP4.
void make_file(fs::path const& path, std::uint64_t size)
{
    std::ofstream(path, std::ios::binary) << std::string("\0\0\0\x20"
                                                         "ftypisom",
        12);
    fs::resize_file(path, size);
}

// Runs `body` in a child process (or execs `argv`), measured.
template<typename Body> Measure measured(Body body)
{
    auto started = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    m.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    m.peak_rss_kib = usage.ru_maxrss;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

Measure run_program(std::vector<std::string> argv)
{
    return measured([&] {
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        return false;
    });
}

Measure run_ours(fs::path const& root, std::string const& origin, std::string const& url, int threads)
{
    return measured([&] {
        DownloadJob job;
        job.app_id = "bench";
        job.download_id = "bench";
        job.url = url;
        job.policy = make_net_policy(origin, {}, {});
        job.grant = DirGrant { "g", "bench", "bench", "out", "rw", "own", "data_root", std::nullopt };
        job.rel = "ours.mp4";
        job.tmp_rel = "ours.mp4.part";
        job.overwrite_replace = true;
        job.threads = threads;
        job.data_root = root;
        auto result = run_transfer(job, TransferEnvironment {});
        if (!result) {
            std::cerr << "ours: " << result.error().message << "\n";
        } else if (result->connections != threads) {
            std::cerr << "ours: " << result->connections << " connections instead of " << threads << "\n";
        }
        return result.has_value();
    });
}

double mib_per_second(std::uint64_t bytes, Measure const& m)
{
    return m.seconds > 0 ? bytes / double(mib) / m.seconds : 0;
}

// The best (fastest) of the rounds.
Measure best(std::vector<Measure> const& all)
{
    return *std::ranges::min_element(all, {}, &Measure::seconds);
}

}

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    char pattern[] = "/tmp/nimbrel-dl-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    fs::path root = pattern;
    fs::create_directories(root / "www");
    fs::create_directories(root / "out");
    fs::create_directories(root / "nginx" / "logs");
    std::uint64_t const half_gib = 512 * mib;
    std::uint64_t const two_gib = 2048 * mib;
    make_file(root / "www" / "half.mp4", half_gib);
    make_file(root / "www" / "two.mp4", two_gib);

    int port = free_port();
    std::ofstream(root / "nginx" / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << (root / "nginx" / "logs" / "error.log").string() << ";\npid "
        << (root / "nginx" / "nginx.pid").string() << ";\nevents { worker_connections 64; }\nhttp {\n"
        << "  access_log off;\n  sendfile on;\n  types { video/mp4 mp4; }\n"
        << "  client_body_temp_path " << (root / "nginx").string() << ";\n"
        << "  proxy_temp_path " << (root / "nginx").string() << ";\n"
        << "  fastcgi_temp_path " << (root / "nginx").string() << ";\n"
        << "  uwsgi_temp_path " << (root / "nginx").string() << ";\n"
        << "  scgi_temp_path " << (root / "nginx").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    root " << (root / "www").string() << ";\n"
        << "    location /limited/ { alias " << (root / "www").string() << "/; limit_rate 25m; }\n  }\n}\n";
    pid_t nginx = ::fork();
    if (nginx == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-p", (root / "nginx").c_str(), "-c",
            (root / "nginx" / "nginx.conf").c_str(), "-e", (root / "nginx" / "logs" / "error.log").c_str(), nullptr);
        _exit(127);
    }
    std::string const origin = "http://127.0.0.1:" + std::to_string(port);
    // Wait for the listener.
    for (int i = 0; i < 100; ++i) {
        if (std::system(("curl -s -o /dev/null " + origin + "/half.mp4 -r 0-0").c_str()) == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto out = [&](char const* name) { return (root / "out" / name).string(); };
    auto clean = [&] { fs::remove_all(root / "out"), fs::create_directories(root / "out"); };

    // What the throttled server really delivers: the same eight ranges fetched by eight curl
    // processes at once into /dev/null (no file, no digest).
    std::string curl_eight_script;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t const first = i * (half_gib / 8), last = first + half_gib / 8 - 1;
        curl_eight_script += "curl -s -o /dev/null -r " + std::to_string(first) + "-" + std::to_string(last) + " "
            + origin + "/limited/half.mp4 & ";
    }
    curl_eight_script += "wait";

    std::vector<Measure> curl_one, ours_one, aria_eight, ours_eight, curl_eight;
    for (int r = 0; r < rounds; ++r) {
        curl_one.push_back(run_program({ "curl", "-s", "-o", out("curl.mp4"), origin + "/half.mp4" }));
        clean();
        ours_one.push_back(run_ours(root, origin, origin + "/half.mp4", 1));
        clean();
        aria_eight.push_back(run_program({ "aria2c", "-q", "-x8", "-s8", "-k1M", "--file-allocation=none",
            "--allow-overwrite=true", "-d", (root / "out").string(), "-o", "aria.mp4", origin + "/limited/half.mp4" }));
        clean();
        ours_eight.push_back(run_ours(root, origin, origin + "/limited/half.mp4", 8));
        clean();
        curl_eight.push_back(run_program({ "sh", "-c", curl_eight_script }));
    }
    Measure ours_two = run_ours(root, origin, origin + "/two.mp4", 1);
    clean();

    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    fs::remove_all(root);

    for (auto const* list : { &curl_one, &ours_one, &aria_eight, &ours_eight, &curl_eight }) {
        if (!std::ranges::all_of(*list, &Measure::ok)) {
            std::cerr << "a run failed\n";
            return 1;
        }
    }
    auto c1 = best(curl_one), o1 = best(ours_one), a8 = best(aria_eight), o8 = best(ours_eight), c8 = best(curl_eight);
    double const ceiling = 8.0 * per_connection_rate / mib;
    std::printf("one connection, 512 MiB: curl %.0f MiB/s, ours %.0f MiB/s, ratio %.2f (goal >= 0.90)\n",
        mib_per_second(half_gib, c1), mib_per_second(half_gib, o1), c1.seconds / o1.seconds);
    std::printf("8 connections at 25 MiB/s each, 512 MiB: ours %.1f MiB/s = %.1f %% of %.0f MiB/s (goal >= 95 %%); "
                "aria2c %.1f MiB/s\n",
        mib_per_second(half_gib, o8), 100 * mib_per_second(half_gib, o8) / ceiling, ceiling,
        mib_per_second(half_gib, a8));
    std::printf("  the server's own ceiling, 8 curl ranges into /dev/null: %.1f MiB/s = %.1f %% of %.0f MiB/s; "
                "ours %.1f %% of it (ours also writes the file and hashes it)\n",
        mib_per_second(half_gib, c8), 100 * mib_per_second(half_gib, c8) / ceiling, ceiling,
        100 * mib_per_second(half_gib, o8) / mib_per_second(half_gib, c8));
    std::printf("CPU per GiB, 8 connections: ours %.2f s, aria2c %.2f s, ratio %.2f (lower is better)\n", o8.cpu * 2,
        a8.cpu * 2, a8.cpu > 0 ? o8.cpu / a8.cpu : 0.0);
    std::printf("peak RSS: 512 MiB %ld KiB, 2 GiB %ld KiB, ratio %.2f (goal: flat, ~1.0); 2 GiB at %.0f MiB/s\n",
        o1.peak_rss_kib, ours_two.peak_rss_kib, double(ours_two.peak_rss_kib) / double(o1.peak_rss_kib),
        mib_per_second(two_gib, ours_two));
    return ours_two.ok ? 0 : 1;
}
