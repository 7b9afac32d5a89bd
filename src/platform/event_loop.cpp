#include "platform/event_loop.h"

#include <exception>
#include <iostream>
#include <iterator>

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
    return drain(DrainSlice {});
}

size_t LoopQueue::drain(DrainSlice const& slice)
{
    std::deque<Task> batch;
    {
        std::lock_guard lock(m_mutex);
        if (slice.max_tasks >= m_tasks.size()) {
            batch.swap(m_tasks);
        } else {
            auto const end = m_tasks.begin() + static_cast<std::ptrdiff_t>(slice.max_tasks);
            batch.assign(std::make_move_iterator(m_tasks.begin()), std::make_move_iterator(end));
            m_tasks.erase(m_tasks.begin(), end);
        }
    }
    size_t ran = 0;
    while (ran < batch.size()) {
        // A task queued before `close` but not yet run is dropped with the rest.
        if (closed())
            return ran;
        try {
            batch[ran]();
        } catch (std::exception const& e) {
            std::cerr << "nimbrel: a loop task failed: " << e.what() << '\n';
        } catch (...) {
            std::cerr << "nimbrel: a loop task failed\n";
        }
        ++ran;
        if (ran < batch.size() && slice.out_of_time && slice.out_of_time())
            break;
    }
    if (ran < batch.size()) {
        // Ahead of anything posted meanwhile: the order of posting holds across slices.
        std::lock_guard lock(m_mutex);
        if (!m_closed)
            m_tasks.insert(m_tasks.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(ran)),
                std::make_move_iterator(batch.end()));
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
