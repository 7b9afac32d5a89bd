// The ordered file worker: jobs run one at a time in posting order; stopping drops what has not
// started and waits for what has.

#include "capability/file_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

namespace nimbrel {
namespace {

TEST(FileWorker, RunsJobsInPostingOrder)
{
    std::vector<int> order;
    {
        FileWorker worker;
        std::promise<void> last;
        for (int i = 0; i < 100; ++i) {
            worker.post([&order, i] { order.push_back(i); });
        }
        worker.post([&last] { last.set_value(); });
        last.get_future().wait();
        EXPECT_EQ(worker.stop(), 0u);
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(FileWorker, StopDropsQueuedJobsAndWaitsForTheRunningOne)
{
    FileWorker worker;
    std::promise<void> started;
    std::promise<void> dropped;
    auto dropped_seen = dropped.get_future();
    bool first_finished = false;
    bool later_ran = false;
    // The first job holds the worker until the queued ones are dropped (the second one's capture
    // tells, when it is destroyed unrun).
    worker.post([&] {
        started.set_value();
        dropped_seen.wait();
        first_finished = true;
    });
    struct Signal {
        std::promise<void>* done;
        ~Signal() { done->set_value(); }
    };
    worker.post([&later_ran, signal = std::make_shared<Signal>(&dropped)] { later_ran = true; });
    for (int i = 0; i < 3; ++i) {
        worker.post([&later_ran] { later_ran = true; });
    }
    started.get_future().wait();
    EXPECT_EQ(worker.stop(), 4u);
    EXPECT_TRUE(first_finished);
    EXPECT_FALSE(later_ran);

    // Stopped: later posts are dropped, a second stop is harmless.
    worker.post([&later_ran] { later_ran = true; });
    EXPECT_EQ(worker.stop(), 0u);
    EXPECT_FALSE(later_ran);
}

TEST(FileWorker, LetGoReturnsWhileTheRunningJobGoesOnAlone)
{
    std::promise<void> started;
    std::promise<void> release;
    std::promise<void> finished;
    auto released = release.get_future();
    bool later_ran = false;
    {
        FileWorker worker;
        // The job owns what it touches: the worker object is gone before it ends.
        worker.post([&started, released = std::move(released), &finished]() mutable {
            started.set_value();
            released.wait();
            finished.set_value();
        });
        worker.post([&later_ran] { later_ran = true; });
        started.get_future().wait();
        EXPECT_EQ(worker.let_go(), 1u);
        worker.post([&later_ran] { later_ran = true; });
    }
    // Neither `let_go` nor the destructor waited: the job is still held here.
    release.set_value();
    finished.get_future().wait();
    EXPECT_FALSE(later_ran);
}

}
}
