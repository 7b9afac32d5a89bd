#include "service/service_table.h"

#include <future>
#include <vector>

namespace nimbrel {

ServiceTable::ServiceTable(ServiceTimings timings)
    : m_timings(timings)
    , m_launcher([this] { launcher_loop(); })
{
}

ServiceTable::~ServiceTable()
{
    shutdown();
    {
        std::lock_guard guard(m_launch_lock);
        m_launch_quit = true;
    }
    m_launch_wake.notify_all();
    m_launcher.join();
}

void ServiceTable::shutdown()
{
    std::map<Key, Entry> running;
    {
        std::lock_guard guard(m_lock);
        m_closing = true;
        running.swap(m_running);
    }
    for (auto& [key, entry] : running) {
        terminate_service(entry.process, m_timings.term_grace);
    }
}

bool ServiceTable::closing()
{
    std::lock_guard guard(m_lock);
    return m_closing;
}

void ServiceTable::launcher_loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(m_launch_lock);
            m_launch_wake.wait(guard, [this] { return m_launch_quit || !m_launch_jobs.empty(); });
            if (m_launch_jobs.empty()) {
                return;
            }
            job = std::move(m_launch_jobs.front());
            m_launch_jobs.pop_front();
        }
        job();
    }
}

Result<ServiceProcess> ServiceTable::launch(std::string const& exe, std::vector<std::string> const& args)
{
    auto task = std::make_shared<std::packaged_task<Result<ServiceProcess>()>>(
        [&exe, &args, grace = m_timings.term_grace] { return spawn_service(exe, args, grace); });
    auto result = task->get_future();
    {
        std::lock_guard guard(m_launch_lock);
        if (m_launch_quit) {
            return Error::io("启动扩展失败（" + exe + "）：壳正在退出");
        }
        m_launch_jobs.emplace_back([task] { (*task)(); });
    }
    m_launch_wake.notify_one();
    return result.get();
}

Result<std::uint16_t> ServiceTable::start(
    std::string const& app_id, std::string const& exe, ServiceLaunch const& wanted)
{
    stop(app_id, wanted.id);
    std::string last_message;
    for (int attempt = 0; attempt < m_timings.attempts; ++attempt) {
        if (closing()) {
            return Error::io("启动扩展失败（" + exe + "）：壳正在退出");
        }
        auto port = allocate_local_port();
        if (!port) {
            last_message = port.error().message;
            continue;
        }
        auto process = launch(exe, substitute_port(wanted.args, *port));
        if (!process) {
            last_message = process.error().message;
            continue;
        }
        auto deadline = std::chrono::steady_clock::now() + m_timings.health_limit;
        bool healthy = false;
        while (!closing() && !service_exited(*process)) {
            if (probe_health(*port, wanted.health, m_timings.probe_connect)) {
                healthy = true;
                break;
            }
            if (std::chrono::steady_clock::now() + m_timings.probe_pause >= deadline) {
                break;
            }
            std::this_thread::sleep_for(m_timings.probe_pause);
        }
        if (healthy) {
            std::optional<Entry> replaced;
            bool refused = false;
            {
                std::lock_guard guard(m_lock);
                refused = m_closing;
                if (!refused) {
                    auto& slot = m_running[Key { app_id, wanted.id }];
                    if (slot.process.handle > 0) {
                        replaced = slot;
                    }
                    slot = Entry { *process, *port };
                }
            }
            if (refused) {
                terminate_service(*process, m_timings.term_grace);
                return Error::io("启动扩展失败（" + exe + "）：壳正在退出");
            }
            // Another start of the same service won the race: the newer one stays.
            if (replaced) {
                terminate_service(replaced->process, m_timings.term_grace);
            }
            return *port;
        }
        terminate_service(*process, m_timings.term_grace);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timings.health_limit).count();
        last_message = "扩展启动后 " + std::to_string(seconds) + " 秒内健康检查未通过（" + wanted.health + "）";
    }
    return Error::io(last_message.empty() ? std::string("扩展启动失败") : last_message);
}

bool ServiceTable::stop(std::string const& app_id, std::string const& service_id)
{
    std::optional<Entry> entry;
    {
        std::lock_guard guard(m_lock);
        auto found = m_running.find(Key { app_id, service_id });
        if (found == m_running.end()) {
            return false;
        }
        entry = found->second;
        m_running.erase(found);
    }
    terminate_service(entry->process, m_timings.term_grace);
    return true;
}

void ServiceTable::stop_app(std::string const& app_id)
{
    std::vector<Entry> ending;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_running.begin(); it != m_running.end();) {
            if (it->first.first == app_id) {
                ending.push_back(it->second);
                it = m_running.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : ending) {
        terminate_service(entry.process, m_timings.term_grace);
    }
}

std::optional<std::uint16_t> ServiceTable::lookup(std::string const& app_id, std::string const& service_id)
{
    std::lock_guard guard(m_lock);
    auto found = m_running.find(Key { app_id, service_id });
    if (found == m_running.end()) {
        return std::nullopt;
    }
    if (service_exited(found->second.process)) {
        m_running.erase(found);
        return std::nullopt;
    }
    return found->second.port;
}

}
