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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

// The running services, shared by the main thread (lookups, stops) and the start workers
// (insertions) under one lock. Stopping a service ends it together with everything it started.
// Destroying the table stops every service.
class ServiceTable {
public:
    explicit ServiceTable(ServiceTimings = {});
    ~ServiceTable();
    ServiceTable(ServiceTable const&) = delete;
    ServiceTable& operator=(ServiceTable const&) = delete;

    // Starts (or restarts) a service: up to the attempts' count of port, launch and health check.
    // Blocks for up to attempts × health limit: call it on a worker. Gives the port. The caller has
    // checked the approval (`check_service_approval`) just before.
    Result<std::uint16_t> start(std::string const& app_id, std::string const& exe, ServiceLaunch const& wanted);

    // Ends the service; whether one was running.
    bool stop(std::string const& app_id, std::string const& service_id);
    // Ends every service of the app (its window closed, it was uninstalled).
    void stop_app(std::string const& app_id);
    // The port of a live service; an entry whose process has ended is dropped.
    std::optional<std::uint16_t> lookup(std::string const& app_id, std::string const& service_id);
    // The shell is quitting: ends every service, and starts still in progress end theirs instead of
    // adding it (they fail with "壳正在退出").
    void shutdown();

private:
    struct Entry {
        ServiceProcess process;
        std::uint16_t port { 0 };
    };
    using Key = std::pair<std::string, std::string>;

    bool closing();
    Result<ServiceProcess> launch(std::string const& exe, std::vector<std::string> const& args);
    void launcher_loop();

    ServiceTimings m_timings;
    std::mutex m_lock;
    std::map<Key, Entry> m_running;
    bool m_closing { false };

    // Forks happen on this one long-lived thread so a service's parent-death signal is tied to the
    // shell's life, not to the worker that asked for the start.
    std::mutex m_launch_lock;
    std::condition_variable m_launch_wake;
    std::deque<std::function<void()>> m_launch_jobs;
    bool m_launch_quit { false };
    std::thread m_launcher;
};

}
