#pragma once

#include "service/service_launch.h"
#include "service/service_process.h"
#include "util/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel {

// The limits of a start; tests shorten them, the shell uses the defaults.
struct ServiceTimings {
    std::chrono::milliseconds health_limit { 15'000 };
    std::chrono::milliseconds probe_connect { 500 };
    std::chrono::milliseconds probe_pause { 250 };
    // How long a stopping service may take after SIGTERM before it is killed.
    std::chrono::milliseconds term_grace { 2'000 };
    int attempts { 3 };
};

// A running service that left the table: stopped, or ended on its own.
struct ServiceEnd {
    std::string app_id;
    std::string service_id;
    std::uint16_t port { 0 };
};

// The running services, shared by the main thread (lookups, stops), the start workers (insertions)
// and the table's watcher under one lock. Stopping a service ends it together with everything it
// started; a stop only signals: the watcher thread waits out the grace, so no caller blocks on a
// process. A service whose keeper ends (the service exited, or the keeper was killed) leaves the
// table at once, and what its keeper held is ended. Destroying the table stops every service and
// waits for them to be gone.
class ServiceTable {
public:
    explicit ServiceTable(ServiceTimings = {});
    ~ServiceTable();
    ServiceTable(ServiceTable const&) = delete;
    ServiceTable& operator=(ServiceTable const&) = delete;

    // Called on whatever thread removed the entry (without the table's lock held) for every service
    // that leaves the table, whichever way. Set before the first start.
    void set_on_end(std::function<void(ServiceEnd const&)>);

    // Starts (or restarts) a service from the program read once before (`load_approved_program`):
    // up to the attempts' count of port, launch and health check, each running that same copy.
    // Blocks for up to attempts × health limit: call it on a worker. Gives the port.
    Result<std::uint16_t> start(
        std::string const& app_id, std::string const& exe, ProgramImage const&, ServiceLaunch const& wanted);

    // Ends the service (signalled now, gone within its grace); whether one was running.
    bool stop(std::string const& app_id, std::string const& service_id);
    // Ends every service of the app (its window closed, it was uninstalled).
    void stop_app(std::string const& app_id);
    // The port of a live service.
    std::optional<std::uint16_t> lookup(std::string const& app_id, std::string const& service_id);
    // The shell is quitting: signals every service at once, and starts still in progress end theirs
    // instead of adding it (they fail with "壳正在退出"). Returns without waiting.
    void shutdown();
    // Blocks until every service that was asked to end is gone (each within its grace).
    void wait_for_ends();

private:
    struct Watched {
        ServiceProcess process;
        ServiceEnd identity;
        std::optional<std::chrono::steady_clock::time_point> stop_deadline;
        bool ended { false };
    };
    using Key = std::pair<std::string, std::string>;

    bool closing();
    Result<ServiceProcess> launch(std::string const& exe, ProgramImage const&, std::vector<std::string> const& args);
    void launcher_loop();
    void watcher_loop();
    // Signals the keeper and lets the watcher finish; the lock is held.
    void end_locked(std::shared_ptr<Watched> const&);
    void end_and_wait(std::shared_ptr<Watched> const&);
    void notify_ended(std::vector<ServiceEnd> const&);

    ServiceTimings m_timings;
    std::function<void(ServiceEnd const&)> m_on_end;
    std::mutex m_lock;
    std::map<Key, std::shared_ptr<Watched>> m_running;
    // Every keeper not yet reaped: running, starting or ending.
    std::vector<std::shared_ptr<Watched>> m_watched;
    std::condition_variable m_ended;
    bool m_closing { false };
    bool m_watch_quit { false };
    KeeperWake m_wake;
    std::thread m_watcher;

    // Forks happen on this one long-lived thread so a service's parent-death signal is tied to the
    // shell's life, not to the worker that asked for the start.
    std::mutex m_launch_lock;
    std::condition_variable m_launch_wake;
    std::deque<std::function<void()>> m_launch_jobs;
    bool m_launch_quit { false };
    std::thread m_launcher;
};

}
