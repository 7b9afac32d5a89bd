#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace nimbrel {

// One thread that runs jobs one at a time in the order they were posted: an app's file calls
// take effect and answer in arrival order, off the main thread.
class FileWorker {
public:
    FileWorker();
    // Stops as `stop` does, unless `let_go` came first.
    ~FileWorker();
    FileWorker(FileWorker const&) = delete;
    FileWorker& operator=(FileWorker const&) = delete;

    // Any thread. Jobs posted after `stop` or `let_go` are dropped.
    void post(std::move_only_function<void()> job);

    // Drops the jobs not yet started, lets the running one finish and ends the thread. Returns how
    // many jobs were dropped. Safe to call twice; not from a job.
    std::size_t stop();

    // Drops the jobs not yet started and returns at once: the running one finishes on its own
    // thread, which then ends. For the main thread, which must not wait for a 32 MiB write; the
    // running job has to own everything it touches.
    std::size_t let_go();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::move_only_function<void()>> jobs;
        bool stopping { false };
    };
    static void run(std::shared_ptr<State> const& state);
    std::size_t drop_queued();

    // Shared with the thread, which may outlive this object after `let_go`.
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

}
