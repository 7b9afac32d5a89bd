#include "capability/file_worker.h"

namespace nimbrel {

FileWorker::FileWorker()
    : m_thread([this] { run(); })
{
}

FileWorker::~FileWorker()
{
    stop();
}

void FileWorker::post(std::move_only_function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

std::size_t FileWorker::stop()
{
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_jobs);
    }
    m_wake.notify_one();
    // Freed outside the lock (a dropped write holds its data) and before the wait.
    std::size_t const count = dropped.size();
    dropped.clear();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    return count;
}

void FileWorker::run()
{
    for (;;) {
        std::move_only_function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

}
