#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace nimbrel {

// How much of the queue one drain runs: at most `max_tasks` of the tasks queued when it starts, and
// no further task once `out_of_time` (asked after each task) says so. What is left keeps its place
// at the front for the next drain.
struct DrainSlice {
    std::size_t max_tasks { static_cast<std::size_t>(-1) };
    std::function<bool()> out_of_time;
};

// The queue between any thread and the main loop. Closures posted here run on the main thread in
// the order they were posted. Once the loop has ended (or the queue is closed) posts are dropped,
// so a worker that finishes after the user quit does nothing. The backend sets the wake-up that
// tells its loop the queue is no longer empty.
class LoopQueue {
public:
    using Task = std::function<void()>;

    // Any thread. False when the queue is closed and the task was dropped.
    bool post(Task task);

    // Main thread: runs every task queued at the time of the call (tasks they post run in a later
    // drain). Returns the number run. A task that throws is reported on standard error and the
    // drain goes on.
    size_t drain();
    // The same, stopping when the slice is used up.
    size_t drain(DrainSlice const&);

    // True when tasks are waiting.
    bool pending() const;

    // Drops every waiting task and refuses later posts.
    void close();
    bool closed() const;

    // Called (from the posting thread, outside the queue's lock) when a post finds the queue
    // empty. Set once by the backend before the first post.
    void set_wake(std::function<void()> wake);

private:
    mutable std::mutex m_mutex;
    std::deque<Task> m_tasks;
    bool m_closed { false };
    std::shared_ptr<std::function<void()> const> m_wake;
};

// A copyable handle to the loop's queue for workers. It stays safe to use after the loop and the
// platform are gone (posts are then dropped).
class LoopProxy {
public:
    LoopProxy() = default;
    explicit LoopProxy(std::shared_ptr<LoopQueue> queue)
        : m_queue(std::move(queue))
    {
    }

    bool post(LoopQueue::Task task) const { return m_queue && m_queue->post(std::move(task)); }

private:
    std::shared_ptr<LoopQueue> m_queue;
};

// The main loop. `run`, `quit` and everything else of the platform are main-thread only; `post` and
// the proxy are safe from any thread.
class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Runs until `quit`; returns the status given to `quit`. Afterwards posts are dropped.
    virtual int run() = 0;
    // Ends the loop after the current handler returns; work still queued is dropped, as is every
    // later post.
    virtual void quit(int status = 0) = 0;
    virtual bool post(LoopQueue::Task task) = 0;
    virtual LoopProxy proxy() = 0;
    // True when no posted task waits to run: work done now, from a callback of the backend, keeps
    // its place behind everything posted before it.
    virtual bool nothing_queued() const = 0;
};

}
