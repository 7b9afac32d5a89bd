/*
 * Starts, watches and ends services, with m_running holding the current one for each app and
 * service id and m_watched holding launched ones until their keeper has ended. A start has the
 * launcher thread fork, probes the service's health and only then enters it in m_running, where
 * lookup finds its port. A stop removes that entry and asks the keeper to end; the watcher thread
 * alone polls keepers, marks services ended and wakes those waiting on m_ended. m_lock guards both
 * containers and is released before the end callback runs.
 */
#include "service/service_table.h"

#include <algorithm>
#include <future>

namespace nimbrel {

namespace {

// A keeper that has not ended this long after its own grace is stuck (stopped, or worse) and is
// killed; what it held is then ended from here.
constexpr std::chrono::milliseconds keeper_margin { 2'000 };
// How often the watcher looks at an idle table.
constexpr std::chrono::milliseconds idle_watch { 60'000 };

}

// Members are built in declaration order, so the two threads have to be declared after the locks,
// lists and queues that their loops use.
ServiceTable::ServiceTable(ServiceTimings timings)
    : m_timings(timings)
    , m_watcher([this] { watcher_loop(); })
    , m_launcher([this] { launcher_loop(); })
{
}

ServiceTable::~ServiceTable()
{
    // The order matters. The watcher has to live through wait_for_ends because it alone marks
    // services ended, and the launcher goes last because a keeper gets its parent-death signal
    // when the thread that forked it exits.
    shutdown();
    wait_for_ends();
    {
        std::lock_guard guard(m_lock);
        m_watch_quit = true;
    }
    m_wake.notify();
    m_watcher.join();
    {
        std::lock_guard guard(m_launch_lock);
        m_launch_quit = true;
    }
    m_launch_wake.notify_all();
    m_launcher.join();
}

void ServiceTable::set_on_end(std::function<void(ServiceEnd const&)> on_end)
{
    // Written without a lock although the watcher and calling threads read it, so it has to be set
    // before the first start.
    m_on_end = std::move(on_end);
}

// Callers release m_lock first, so the callback may use lookup or stop. On the watcher thread it
// must not call start, which can wait for an end that only this thread can record.
void ServiceTable::notify_ended(std::vector<ServiceEnd> const& ends)
{
    if (!m_on_end) {
        return;
    }
    for (auto const& end : ends) {
        m_on_end(end);
    }
}

void ServiceTable::end_locked(std::shared_ptr<Watched> const& watched)
{
    // A repeated request keeps the first deadline, and an ended service is skipped because its
    // descriptors are already released.
    if (watched->ended || watched->stop_deadline) {
        return;
    }
    ask_keeper_to_stop(watched->process);
    // With a grace of 5 s the keeper is killed about 7 s after the request. The wake makes the
    // watcher work out its waiting time again with this deadline.
    watched->stop_deadline = std::chrono::steady_clock::now() + m_timings.term_grace + keeper_margin;
    m_wake.notify();
}

void ServiceTable::end_and_wait(std::shared_ptr<Watched> const& watched)
{
    std::unique_lock guard(m_lock);
    end_locked(watched);
    // Waiting releases m_lock, which the watcher needs to record the end. The caller's shared
    // pointer keeps the record alive after it leaves m_watched.
    m_ended.wait(guard, [&] { return watched->ended; });
}

void ServiceTable::shutdown()
{
    std::vector<ServiceEnd> ends;
    {
        std::lock_guard guard(m_lock);
        // Set under the same lock as the sweep: a start that finishes its probe later sees the
        // flag and ends its own service, which is not in m_running yet.
        m_closing = true;
        for (auto& [key, watched] : m_running) {
            end_locked(watched);
            ends.push_back(watched->identity);
        }
        m_running.clear();
    }
    notify_ended(ends);
}

void ServiceTable::wait_for_ends()
{
    std::unique_lock guard(m_lock);
    m_ended.wait(guard, [this] {
        return std::ranges::none_of(m_watched, [](auto const& watched) { return watched->stop_deadline.has_value(); });
    });
}

bool ServiceTable::closing()
{
    std::lock_guard guard(m_lock);
    return m_closing;
}

void ServiceTable::watcher_loop()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        // Leftovers are asked to stop on every turn, including launched services that never
        // reached m_running, and the thread leaves only when none is watched.
        if (m_watch_quit) {
            for (auto const& watched : m_watched) {
                end_locked(watched);
            }
            if (m_watched.empty()) {
                return;
            }
        }
        auto now = std::chrono::steady_clock::now();
        auto limit = idle_watch;
        std::vector<int> handles;
        for (auto const& watched : m_watched) {
            handles.push_back(watched->process.keeper_handle);
            if (watched->stop_deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*watched->stop_deadline - now);
                // The nearest deadline sets the wait. The cast rounds down, so 1500.6 ms left
                // becomes 1501 ms and the wait does not end just short of the deadline; a deadline
                // already past gives 0.
                limit = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), limit);
            }
        }
        // The handles stay open while the lock is free, because release_service is called only by
        // this thread.
        guard.unlock();
        wait_for_keepers(handles, m_wake, limit);
        guard.lock();

        now = std::chrono::steady_clock::now();
        std::vector<ServiceEnd> ends;
        for (auto it = m_watched.begin(); it != m_watched.end();) {
            auto watched = *it;
            auto state = poll_keeper(watched->process);
            if (state == KeeperState::running) {
                if (watched->stop_deadline && now >= *watched->stop_deadline) {
                    kill_keeper(watched->process);
                    // The killed keeper is collected on a later pass. The new deadline keeps the
                    // loop from spinning with a zero wait until then.
                    watched->stop_deadline = now + std::chrono::milliseconds(100);
                }
                ++it;
                continue;
            }
            // A keeper that was killed held the tree: end what is left of it from here. Either way
            // the service is over, never "still running somewhere".
            if (state == KeeperState::lost) {
                end_orphaned_service(watched->process);
            }
            release_service(watched->process);
            watched->ended = true;
            auto found = m_running.find(Key { watched->identity.app_id, watched->identity.service_id });
            // The record itself is compared, not just the key, so the late end of an old copy
            // cannot remove its successor. Entries taken out by stop or shutdown were reported
            // there and are not reported twice.
            if (found != m_running.end() && found->second == watched) {
                m_running.erase(found);
                ends.push_back(watched->identity);
            }
            it = m_watched.erase(it);
        }
        m_ended.notify_all();
        if (!ends.empty()) {
            guard.unlock();
            notify_ended(ends);
            guard.lock();
        }
    }
}

void ServiceTable::launcher_loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(m_launch_lock);
            m_launch_wake.wait(guard, [this] { return m_launch_quit || !m_launch_jobs.empty(); });
            // Quitting alone does not end the loop: jobs already queued still run, so each launch
            // waiting on a future gets its result.
            if (m_launch_jobs.empty()) {
                return;
            }
            job = std::move(m_launch_jobs.front());
            m_launch_jobs.pop_front();
        }
        job();
    }
}

Result<ServiceProcess> ServiceTable::launch(
    std::string const& exe, ProgramImage const& image, std::vector<std::string> const& args)
{
    // The references stay valid because this call blocks until the job has run. The task sits
    // behind a shared pointer because std::function needs a copyable callable and packaged_task is
    // not one.
    auto task = std::make_shared<std::packaged_task<Result<ServiceProcess>()>>(
        [&exe, &image, &args, grace = m_timings.term_grace] { return spawn_service(exe, image, args, grace); });
    auto result = task->get_future();
    {
        std::lock_guard guard(m_launch_lock);
        // Once the launcher may have left, a queued job might never run and get would block
        // forever.
        if (m_launch_quit) {
            return Error::io("启动扩展失败（" + exe + "）：壳正在退出");
        }
        m_launch_jobs.emplace_back([task] { (*task)(); });
    }
    m_launch_wake.notify_one();
    return result.get();
}

Result<std::uint16_t> ServiceTable::start(
    std::string const& app_id, std::string const& exe, ProgramImage const& image, ServiceLaunch const& wanted)
{
    Key key { app_id, wanted.id };
    // A start always restarts: the old copy is gone before the new one runs.
    std::shared_ptr<Watched> old;
    {
        std::lock_guard guard(m_lock);
        if (auto found = m_running.find(key); found != m_running.end()) {
            old = found->second;
            m_running.erase(found);
            end_locked(old);
        }
    }
    if (old) {
        notify_ended({ old->identity });
        // Waits until the old service's keeper has ended, not just until it was asked to.
        end_and_wait(old);
    }
    auto quitting = [&exe] { return Error::io("启动扩展失败（" + exe + "）：壳正在退出"); };
    std::string last_message;
    for (int attempt = 0; attempt < m_timings.attempts; ++attempt) {
        if (closing()) {
            return quitting();
        }
        auto port = allocate_local_port();
        if (!port) {
            last_message = port.error().message;
            continue;
        }
        auto process = launch(exe, image, substitute_port(wanted.args, *port));
        if (!process) {
            last_message = process.error().message;
            continue;
        }
        // Watched before the first probe, so a service that dies while starting is noticed and the
        // probing stops early.
        auto watched = std::make_shared<Watched>(Watched { *process, ServiceEnd { app_id, wanted.id, *port }, {} });
        {
            std::lock_guard guard(m_lock);
            m_watched.push_back(watched);
        }
        m_wake.notify();
        auto has_ended = [&] {
            std::lock_guard guard(m_lock);
            return watched->ended;
        };

        auto deadline = std::chrono::steady_clock::now() + m_timings.health_limit;
        bool healthy = false;
        while (!closing() && !has_ended()) {
            if (probe_health(*port, wanted.health, m_timings.probe_connect)) {
                healthy = true;
                break;
            }
            // Gives up when another pause would reach the deadline: with a limit of 10 s and a
            // pause of 200 ms, after 9.8 s.
            if (std::chrono::steady_clock::now() + m_timings.probe_pause >= deadline) {
                break;
            }
            std::this_thread::sleep_for(m_timings.probe_pause);
        }
        if (healthy) {
            std::shared_ptr<Watched> replaced;
            bool refused = false;
            bool gone = false;
            {
                // The checks and the insertion share one lock, so shutdown either finds the
                // service in m_running or has set m_closing before this looks.
                std::lock_guard guard(m_lock);
                refused = m_closing;
                gone = watched->ended;
                if (!refused && !gone) {
                    auto& slot = m_running[key];
                    replaced = slot;
                    slot = watched;
                }
            }
            if (refused) {
                end_and_wait(watched);
                return quitting();
            }
            // Another start of the same service won the race: the newer one stays.
            if (replaced) {
                {
                    std::lock_guard guard(m_lock);
                    end_locked(replaced);
                }
                notify_ended({ replaced->identity });
                end_and_wait(replaced);
            }
            // A service that answered the probe but ended before it was entered counts as a failed
            // attempt.
            if (!gone) {
                return *port;
            }
        }
        end_and_wait(watched);
        if (closing()) {
            return quitting();
        }
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timings.health_limit).count();
        last_message = "扩展启动后 " + std::to_string(seconds) + " 秒内健康检查未通过（" + wanted.health + "）";
    }
    // The fallback text covers the case where no attempt was made at all, as with an attempt count
    // of zero.
    return Error::io(last_message.empty() ? std::string("扩展启动失败") : last_message);
}

bool ServiceTable::stop(std::string const& app_id, std::string const& service_id)
{
    std::shared_ptr<Watched> watched;
    {
        std::lock_guard guard(m_lock);
        auto found = m_running.find(Key { app_id, service_id });
        if (found == m_running.end()) {
            return false;
        }
        watched = found->second;
        m_running.erase(found);
        // Returns without waiting for the end; lookup no longer finds the service from here on,
        // while the watcher still follows it.
        end_locked(watched);
    }
    notify_ended({ watched->identity });
    return true;
}

void ServiceTable::stop_app(std::string const& app_id)
{
    std::vector<ServiceEnd> ends;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_running.begin(); it != m_running.end();) {
            if (it->first.first == app_id) {
                end_locked(it->second);
                ends.push_back(it->second->identity);
                it = m_running.erase(it);
            } else {
                ++it;
            }
        }
    }
    notify_ended(ends);
}

std::optional<std::uint16_t> ServiceTable::lookup(std::string const& app_id, std::string const& service_id)
{
    std::lock_guard guard(m_lock);
    auto found = m_running.find(Key { app_id, service_id });
    // A service still being probed is not found here, so a port is given out only after a health
    // check has passed.
    if (found == m_running.end() || found->second->ended) {
        return std::nullopt;
    }
    return found->second->identity.port;
}

}
