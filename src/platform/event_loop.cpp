#include "platform/event_loop.h"

#include <exception>
#include <iostream>

namespace nimbrel {

bool LoopQueue::post(Task task)
{
    std::shared_ptr<std::function<void()> const> wake;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || !task)
            return false;
        bool const was_empty = m_tasks.empty();
        m_tasks.push_back(std::move(task));
        if (was_empty)
            wake = m_wake;
    }
    // Outside the lock: the backend's wake-up may take its own locks.
    if (wake && *wake)
        (*wake)();
    return true;
}

size_t LoopQueue::drain()
{
    std::deque<Task> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_tasks);
    }
    size_t ran = 0;
    for (auto& task : batch) {
        // A task queued before `close` but not yet run is dropped with the rest.
        if (closed())
            break;
        try {
            task();
        } catch (std::exception const& e) {
            std::cerr << "nimbrel: a loop task failed: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "nimbrel: a loop task failed\n";
        }
        ++ran;
    }
    return ran;
}

bool LoopQueue::pending() const
{
    std::lock_guard lock(m_mutex);
    return !m_tasks.empty();
}

void LoopQueue::close()
{
    std::deque<Task> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
    }
    // The dropped tasks are destroyed here, outside the lock, since their captures may post.
}

bool LoopQueue::closed() const
{
    std::lock_guard lock(m_mutex);
    return m_closed;
}

void LoopQueue::set_wake(std::function<void()> wake)
{
    std::lock_guard lock(m_mutex);
    m_wake = std::make_shared<std::function<void()> const>(std::move(wake));
}

}
