#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nimbrel {

// One thread that runs jobs one at a time in the order they were posted: an app's file calls
// take effect and answer in arrival order, off the main thread.
class FileWorker {
public:
    FileWorker();
    // Stops as `stop` does.
    ~FileWorker();
    FileWorker(FileWorker const&) = delete;
    FileWorker& operator=(FileWorker const&) = delete;

    // Any thread. Jobs posted after `stop` are dropped.
    void post(std::move_only_function<void()> job);

    // Drops the jobs not yet started, lets the running one finish and ends the thread. Returns how
    // many jobs were dropped. Safe to call twice; not from a job.
    std::size_t stop();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::move_only_function<void()>> m_jobs;
    bool m_stopping { false };
    std::thread m_thread;
};

}
