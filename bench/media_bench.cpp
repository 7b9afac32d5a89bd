// The media listener against nginx serving the same file, in the same run:
// (1) the listener's resident memory while it streams a 4 GiB sparse file whole (it must stay
//     flat: the body is produced in blocks);
// (2) random 1 MiB range requests per second over 4 keep-alive connections, the listener and
//     nginx (started here on 127.0.0.1 with a configuration of its own, no root needed)
//     interleaved round by round, printed as a ratio (goal >= 0.8).
// A third contender, the listener with a handler that only opens the file (no store, no grant),
// shows how much of the gap is the handler's. Needs nginx (Debian nginx-light). Not part of the
// test command.

#include "audit/audit_log.h"
#include "capability/sandbox_dir.h"
#include "db/schema.h"
#include "db/store.h"
#include "media/media_capabilities.h"
#include "media/media_protocol.h"
#include "media/range.h"
#include "platform/posix/media_listener.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nimbrel;
using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1024 * 1024;
constexpr std::uint64_t range_file_size = 256 * mib;
constexpr std::uint64_t sparse_file_size = 4096 * mib;
constexpr int connections = 4;
constexpr int rounds = 3;
// For each contender in each round: 3 rounds of 3 contenders at 3 s come to about 27 s.
constexpr auto round_length = 3s;

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string const& field)
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

// The write callback for libcurl. received must point to a std::uint64_t, as in fetch. The full
// count has to be returned, because libcurl takes any other as a write error and aborts the
// transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void* received)
{
    *static_cast<std::uint64_t*>(received) += size * count;
    return size * count;
}

// One GET; the bytes received, or -1 on a transport error or another status than `status`.
std::int64_t fetch(CURL* curl, std::string const& url, std::string const& range, long status)
{
    std::uint64_t received = 0;
    // Callers reuse the handle, which keeps its connection alive, and options stay set on it from
    // call to call. So each one is written anew here: a null range clears an earlier one, and the
    // write target is a local of this call.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    if (curl_easy_perform(curl) != CURLE_OK) {
        return -1;
    }
    // curl_easy_perform also returns CURLE_OK for an HTTP error answer, so the status is compared
    // separately. A server that ignores the range and sends 200 where 206 is expected counts as
    // failed too.
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code == status ? static_cast<std::int64_t>(received) : -1;
}

// Random 1 MiB ranges over `connections` keep-alive connections for `length`: requests per second.
double range_rate(std::string const& url, std::uint64_t size, std::chrono::seconds length, std::uint32_t seed)
{
    std::atomic<std::uint64_t> done { 0 };
    std::atomic<bool> failed { false };
    // Checked between requests only, so the last request may end later; the elapsed time is
    // therefore taken after the joins and not assumed to be length.
    auto const until = std::chrono::steady_clock::now() + length;
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            // One handle per thread: two threads must not use an easy handle at the same time, and
            // each handle holds its own keep-alive connection.
            CURL* curl = curl_easy_init();
            // Each connection gets its own repeatable sequence. main gives the three contenders of
            // a round the same seed (100 to 103 in the first), so they are asked for the same
            // offsets, as far as each one gets.
            std::mt19937_64 random(seed + c);
            // Both bounds are included. With 256 MiB the highest start is 267386880, whose range
            // ends at 268435455, the last byte. size must be at least 1 MiB, or the unsigned
            // subtraction wraps.
            std::uniform_int_distribution<std::uint64_t> start(0, size - mib);
            while (std::chrono::steady_clock::now() < until) {
                auto first = start(random);
                // Range ends are inclusive, hence the - 1: a start of 0 asks for 0-1048575,
                // exactly 1 MiB.
                auto got = fetch(curl, url, std::to_string(first) + "-" + std::to_string(first + mib - 1), 206);
                if (got != static_cast<std::int64_t>(mib)) {
                    failed = true;
                    break;
                }
                ++done;
            }
            curl_easy_cleanup(curl);
        });
    }
    auto const started = std::chrono::steady_clock::now();
    for (auto& client : clients) {
        client.join();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return failed ? -1 : static_cast<double>(done) / seconds;
}

// A 206 straight from the file: what the listener costs without the handler's store and grant.
MediaResponse bare_answer(std::filesystem::path const& file, MediaRequest const& request)
{
    auto size = std::filesystem::file_size(file);
    auto decision = decide_range(request.header("Range"), size);
    MediaResponse response;
    response.status = decision.status;
    // Any other decision goes out as a status alone, with no file opened.
    if (decision.status != 206) {
        return response;
    }
    // Shared so that the body closure below keeps the descriptor open for as long as the response
    // holds it: FileBody is given only the descriptor's number and the offset to start from.
    auto fd = std::make_shared<os::File>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    response.content_length = decision.length();
    response.headers = { { "Content-Range",
        "bytes " + std::to_string(decision.first) + "-" + std::to_string(decision.last) + "/"
            + std::to_string(size) } };
    response.file = MediaResponse::FileBody { fd->native(), decision.first };
    // Never called: the listener sends from the file.
    response.body = [fd](std::uint8_t*, std::size_t) -> std::int64_t { return -1; };
    return response;
}

int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from the zero initialisation, which makes the kernel pick a free one at
    // bind; getsockname then reads it back. The socket is closed before the return so that nginx
    // can bind the port itself.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// nginx serving `root` on 127.0.0.1:`port`, with everything it writes under `prefix`.
pid_t start_nginx(std::filesystem::path const& prefix, std::filesystem::path const& root, int port)
{
    // Creates prefix as well, which the configuration file needs: an ofstream makes no folders.
    std::filesystem::create_directories(prefix / "tmp");
    // With daemon off the forked process stays nginx itself, so the pid returned is the one main
    // can signal and wait for. The high keepalive_requests stops nginx from closing connections in
    // mid-measurement, which would add reconnects to its figures. The stream is a temporary, so
    // the file is written and closed before the fork.
    std::ofstream(prefix / "nginx.conf") << "worker_processes auto;\n"
                                            "daemon off;\n"
                                            "pid "
                                         << (prefix / "nginx.pid").string() << ";\n"
                                         << "error_log " << (prefix / "error.log").string() << ";\n"
                                         << "events { worker_connections 256; }\n"
                                            "http {\n"
                                            "  access_log off;\n"
                                            "  sendfile on;\n"
                                            "  tcp_nopush on;\n"
                                            "  keepalive_requests 1000000;\n"
                                            "  client_body_temp_path "
                                         << (prefix / "tmp").string() << ";\n"
                                         << "  proxy_temp_path " << (prefix / "tmp").string() << ";\n"
                                         << "  fastcgi_temp_path " << (prefix / "tmp").string() << ";\n"
                                         << "  uwsgi_temp_path " << (prefix / "tmp").string() << ";\n"
                                         << "  scgi_temp_path " << (prefix / "tmp").string() << ";\n"
                                         << "  server { listen 127.0.0.1:" << port << "; root " << root.string()
                                         << "; }\n"
                                            "}\n";
    pid_t pid = ::fork();
    if (pid == 0) {
        // exec returns only when it fails, so the calls below form a chain: the fixed path, then
        // the PATH, then _exit, which ends the child without running the parent's exit handlers or
        // flushing its copied buffers. The strings have names because their c_str pointers must
        // stay valid until exec.
        std::string const p = prefix.string() + "/";
        std::string const c = (prefix / "nginx.conf").string();
        std::string const e = (prefix / "error.log").string();
        // Debian's place, which a user's PATH often leaves out.
        ::execl("/usr/sbin/nginx", "nginx", "-p", p.c_str(), "-c", c.c_str(), "-e", e.c_str(), nullptr);
        ::execlp("nginx", "nginx", "-p", p.c_str(), "-c", c.c_str(), "-e", e.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

}

int main()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    char pattern[] = "/tmp/nimbrel-media-bench-XXXXXX";
    std::filesystem::path const home = ::mkdtemp(pattern);
    // nginx's workers run as another user: they must be able to read the files.
    std::filesystem::permissions(home, std::filesystem::perms(0755));
    std::filesystem::path const data_root = home / "data";
    std::filesystem::path const own = data_root / "apps" / "a1" / "data";
    std::filesystem::create_directories(own);
    // Every folder on the way to the files needs the search bit for that other user. The modes are
    // set explicitly because the umask may take bits away when folders are created.
    std::filesystem::permissions(data_root, std::filesystem::perms(0755));
    std::filesystem::permissions(data_root / "apps", std::filesystem::perms(0755));
    std::filesystem::permissions(data_root / "apps" / "a1", std::filesystem::perms(0755));
    std::filesystem::permissions(own, std::filesystem::perms(0755));
    {
        std::ofstream out(own / "random.bin", std::ios::binary);
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block(mib / 8);
        for (std::uint64_t written = 0; written < range_file_size; written += mib) {
            // std::generate takes its generator by value; without std::ref every block would
            // restart from the same state and repeat the same 1 MiB. The block holds 131072 words
            // of 8 bytes.
            std::generate(block.begin(), block.end(), std::ref(random));
            out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(mib));
        }
    }
    std::filesystem::permissions(own / "random.bin", std::filesystem::perms(0644));
    std::ofstream(own / "sparse.bin").close();
    // Extending the empty file writes no data: where the file system supports holes, it takes
    // almost no disk space and reads as zeros.
    std::filesystem::resize_file(own / "sparse.bin", sparse_file_size);

    auto store = open_store(data_root / "shell.db");
    if (!store || !migrate(store->database())) {
        std::cerr << "cannot prepare the store\n";
        return 1;
    }
    (void)store->insert_app({ "a1", "http://127.0.0.1:1", "http://127.0.0.1:1/", "bench", {}, "{}", "0", {}, {}, 0 });
    (void)store->insert_grant({ "own", "a1", "a1", "apps/a1/data", "rw", "own", "data_root", {} });
    // Declared before the listener, whose handler gets a pointer to it through context: locals are
    // destroyed in reverse order, so the log outlives the listener on the early returns too.
    auto audit = AuditLog::open(data_root, now_ms);
    MediaContext context { "a1", "http://127.0.0.1:1", data_root / "shell.db", data_root, &audit, now_ms };
    auto listener = start_media_listener(
        [context](MediaRequest const& request) { return handle_media_request(context, request); });
    if (!listener) {
        std::cerr << listener.error().message << "\n";
        return 1;
    }
    FileContext files { *store, audit, data_root, "a1" };
    // "own" is the id of the grant inserted above, and rel is looked up below that grant's folder.
    // The url in the result is what the clients fetch.
    auto random_handle
        = media_open(files, { { "dir", "own" }, { "rel", "random.bin" } }, (*listener)->base_url(), now_ms);
    auto sparse_handle
        = media_open(files, { { "dir", "own" }, { "rel", "sparse.bin" } }, (*listener)->base_url(), now_ms);
    if (!random_handle || !sparse_handle) {
        std::cerr << "cannot open the handles\n";
        return 1;
    }

    // (1) The 4 GiB file whole, its resident memory sampled meanwhile.
    long const rss_before = status_kib("VmRSS");
    std::atomic<bool> streaming { true };
    // Not atomic: only the sampler writes it while it runs, and main reads it after the join. The
    // client runs in this process too, so its memory is part of the figure; discard keeps it from
    // collecting the body.
    long rss_peak = rss_before;
    std::thread sampler([&] {
        while (streaming) {
            rss_peak = std::max(rss_peak, status_kib("VmRSS"));
            std::this_thread::sleep_for(20ms);
        }
    });
    CURL* curl = curl_easy_init();
    auto const started = std::chrono::steady_clock::now();
    // Files over 64 MiB are served in ranges only; one open range streams it all.
    auto got = fetch(curl, (*sparse_handle)["url"], "0-", 206);
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    curl_easy_cleanup(curl);
    streaming = false;
    sampler.join();
    if (got != static_cast<std::int64_t>(sparse_file_size)) {
        std::cerr << "the 4 GiB file did not arrive whole (" << got << " bytes)\n";
        return 1;
    }
    std::printf("4 GiB sparse file whole: %.1f s (%.0f MiB/s); RSS %ld KiB before, peak %ld KiB (+%ld KiB)\n", seconds,
        4096 / seconds, rss_before, rss_peak, rss_peak - rss_before);

    // (2) Random 1 MiB ranges, the listener and nginx in turns.
    int const port = free_port();
    pid_t nginx = start_nginx(home / "nginx", own, port);
    std::string const nginx_url = "http://127.0.0.1:" + std::to_string(port) + "/random.bin";
    CURL* probe = curl_easy_init();
    bool up = false;
    // Up to 100 tries with 50 ms between them, about 5 s of waiting. The range 0-0 is one byte, so
    // only a result of 1 counts: it shows that nginx can read the file, not just that the port is
    // bound.
    for (int i = 0; i < 100 && !up; ++i) {
        up = fetch(probe, nginx_url, "0-0", 206) == 1;
        if (!up) {
            std::this_thread::sleep_for(50ms);
        }
    }
    curl_easy_cleanup(probe);
    if (!up) {
        std::cerr << "nginx did not start (see " << (home / "nginx" / "error.log") << ")\n";
        ::kill(nginx, SIGTERM);
        return 1;
    }
    std::string const ours_url = (*random_handle)["url"];
    auto bare = start_media_listener(
        [file = own / "random.bin"](MediaRequest const& request) { return bare_answer(file, request); });
    if (!bare) {
        std::cerr << bare.error().message << "\n";
        return 1;
    }
    // bare_answer never looks at the path, so anything will do after the base URL.
    std::string const bare_url = (*bare)->base_url() + "x";
    double ours_total = 0;
    double bare_total = 0;
    double nginx_total = 0;
    // Taken here so that the difference printed at the end leaves out the 4 GiB request.
    auto const requests_before = media_listener_counts().requests;
    for (int r = 0; r < rounds; ++r) {
        double ours = range_rate(ours_url, range_file_size, round_length, 100 + r);
        double theirs = range_rate(nginx_url, range_file_size, round_length, 100 + r);
        double plain = range_rate(bare_url, range_file_size, round_length, 100 + r);
        std::printf("round %d: listener %7.0f req/s, nginx %7.0f req/s, bare listener %7.0f req/s\n", r + 1, ours,
            theirs, plain);
        // A rate of -1 means failure and must not enter the totals.
        if (ours < 0 || theirs < 0 || plain < 0) {
            std::cerr << "a range request failed\n";
            ::kill(nginx, SIGTERM);
            return 1;
        }
        ours_total += ours;
        nginx_total += theirs;
        bare_total += plain;
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    std::printf("random 1 MiB ranges (%d connections): listener %.0f req/s, nginx %.0f req/s (%llu requests "
                "served)\n",
        connections, ours_total / rounds, nginx_total / rounds,
        static_cast<unsigned long long>(media_listener_counts().requests - requests_before));
    // The totals do for the ratio, since the number of rounds cancels out: 27000 to 30000 gives
    // 0.90, just as 9000 to 10000 would.
    std::printf("ratio listener/nginx: %.2f (goal >= 0.80); bare listener/nginx: %.2f\n", ours_total / nginx_total,
        bare_total / nginx_total);
    // Both listeners go before the files they serve are removed.
    bare->reset();
    listener->reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    curl_global_cleanup();
    return 0;
}
