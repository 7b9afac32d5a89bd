/*
 * Runs posted jobs in order on one thread; the queue, mutex and stop flag live in a block owned by
 * both the object and the thread. Stopping sets the flag and empties the queue under the mutex, so
 * only a job already taken out still runs, and then the thread is joined or detached.
 */
#include "capability/file_worker.h"

namespace nimbrel {

FileWorker::FileWorker()
    : m_state(std::make_shared<State>())
    , m_thread([state = m_state] { run(state); })
{
}

FileWorker::~FileWorker()
{
    stop();
}

void FileWorker::post(std::move_only_function<void()> job)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping) {
            return;
        }
        m_state->jobs.push_back(std::move(job));
    }
    m_state->wake.notify_one();
}

std::size_t FileWorker::drop_queued()
{
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        dropped.swap(m_state->jobs);
    }
    m_state->wake.notify_one();
    // Freed outside the lock (a dropped write holds its data) and before any wait.
    return dropped.size();
}

std::size_t FileWorker::stop()
{
    std::size_t const count = drop_queued();
    // False after an earlier `stop` or `let_go`, so the destructor then has nothing to wait for.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return count;
}

std::size_t FileWorker::let_go()
{
    std::size_t const count = drop_queued();
    if (m_thread.joinable()) {
        m_thread.detach();
    }
    return count;
}

void FileWorker::run(std::shared_ptr<State> const& state)
{
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->stopping) {
                return;
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        // Called with the mutex released, so `post` does not wait for a long job.
        job();
    }
}

}
