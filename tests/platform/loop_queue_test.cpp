/*
 * Pins down the contract of the queue that carries work from other threads to the loop, and the
 * monitor lookups. Tasks go in by post, directly or through a proxy, and run in whichever thread
 * calls drain; here the tests call it themselves, so batches and their order can be checked
 * without a real loop. Closing the queue ends both sides: later posts are refused and waiting
 * tasks are dropped.
 */
#include "platform/desktop.h"
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace nimbrel {
namespace {

TEST(LoopQueue, PostsFromManyThreadsRunOnTheDrainingThreadInOrderPerProducer)
{
    auto queue = std::make_shared<LoopQueue>();
    std::atomic<int> wakes { 0 };
    // The wake can be called on a posting thread, hence the atomic counter.
    queue->set_wake([&] { ++wakes; });
    auto const main_thread = std::this_thread::get_id();
    constexpr int producers = 4;
    constexpr int per_producer = 2000;
    std::vector<std::vector<int>> seen(producers);
    bool off_main = false;

    std::vector<std::thread> threads;
    LoopProxy proxy(queue);
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i)
                EXPECT_TRUE(proxy.post([&, p, i] {
                    off_main |= std::this_thread::get_id() != main_thread;
                    // Needs no lock, because tasks run only in the drains below, after the
                    // producers have been joined.
                    seen[p].push_back(i);
                }));
        });
    }
    for (auto& t : threads)
        t.join();
    // One drain may stop before the queue is empty, so it is repeated until nothing waits.
    while (queue->pending())
        queue->drain();

    EXPECT_FALSE(off_main);
    EXPECT_GE(wakes.load(), 1);
    for (auto const& list : seen) {
        ASSERT_EQ(list.size(), static_cast<size_t>(per_producer));
        // Order is promised within one producer only; how the four interleave is left open.
        for (int i = 0; i < per_producer; ++i)
            ASSERT_EQ(list[i], i);
    }
}

// A drain that gives way part of the way through (its count or its time used up) leaves the rest at
// the front, in order, ahead of what the tasks posted meanwhile.
TEST(LoopQueue, ASliceRunsPartOfTheQueueAndTheRestKeepsItsPlace)
{
    LoopQueue queue;
    std::vector<int> ran;
    for (int i = 0; i < 10; ++i) {
        (void)queue.post([&, i] {
            ran.push_back(i);
            if (i == 0)
                (void)queue.post([&] { ran.push_back(100); });
        });
    }
    // Stops by count after 0, 1 and 2. Task 0 has meanwhile posted the 100, which has to line up
    // behind 3 to 9.
    EXPECT_EQ(queue.drain(DrainSlice { 3, {} }), 3u);
    EXPECT_EQ(ran, (std::vector<int> { 0, 1, 2 }));

    int asked = 0;
    // Here the count of 100 is out of reach and the callback ends the slice: its second call
    // returns true, by which time tasks 3 and 4 have run.
    EXPECT_EQ(queue.drain(DrainSlice { 100, [&] { return ++asked == 2; } }), 2u);
    EXPECT_EQ(ran, (std::vector<int> { 0, 1, 2, 3, 4 }));
    EXPECT_TRUE(queue.pending());

    // Five of the original tasks, 5 to 9, and the 100 posted during the first slice make six.
    EXPECT_EQ(queue.drain(), 6u);
    EXPECT_EQ(ran, (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100 }));
    EXPECT_FALSE(queue.pending());
}

TEST(LoopQueue, WakesOnlyWhenThePostFindsTheQueueEmpty)
{
    auto queue = std::make_shared<LoopQueue>();
    int wakes = 0;
    queue->set_wake([&] { ++wakes; });
    (void)queue->post([] {});
    (void)queue->post([] {});
    // The second post finds the first still waiting, so the wake already sent covers both. The
    // drain empties the queue, and the next post has to wake again.
    EXPECT_EQ(wakes, 1);
    queue->drain();
    (void)queue->post([] {});
    EXPECT_EQ(wakes, 2);
}

TEST(LoopQueue, TasksPostedWhileDrainingRunInTheNextDrain)
{
    auto queue = std::make_shared<LoopQueue>();
    std::vector<int> order;
    (void)queue->post([&] {
        order.push_back(1);
        (void)queue->post([&] { order.push_back(3); });
    });
    (void)queue->post([&] { order.push_back(2); });
    // The task posted from inside is left for the next drain; otherwise a task that keeps posting
    // itself could hold the loop for good.
    EXPECT_EQ(queue->drain(), 2u);
    EXPECT_EQ(order, (std::vector<int> { 1, 2 }));
    EXPECT_EQ(queue->drain(), 1u);
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
}

TEST(LoopQueue, AThrowingTaskDoesNotStopTheOthers)
{
    auto queue = std::make_shared<LoopQueue>();
    int ran = 0;
    (void)queue->post([] { throw std::runtime_error("boom"); });
    (void)queue->post([&] { ++ran; });
    // The throwing task counts as run, and its exception does not leave the drain.
    EXPECT_EQ(queue->drain(), 2u);
    EXPECT_EQ(ran, 1);
}

TEST(LoopQueue, PostsAfterCloseAreDroppedAndWaitingTasksNeverRun)
{
    auto queue = std::make_shared<LoopQueue>();
    int ran = 0;
    (void)queue->post([&] { ++ran; });
    queue->close();
    // The result tells the poster that the task was not taken and will not run.
    EXPECT_FALSE(queue->post([&] { ++ran; }));
    EXPECT_EQ(queue->drain(), 0u);
    EXPECT_EQ(ran, 0);
}

TEST(LoopQueue, ATaskThatClosesTheQueueStopsTheRestOfItsBatch)
{
    auto queue = std::make_shared<LoopQueue>();
    int ran = 0;
    (void)queue->post([&] { queue->close(); });
    (void)queue->post([&] { ++ran; });
    // Both tasks are waiting when this drain starts, so the queue has to notice the close between
    // tasks and not just at the start of a drain.
    queue->drain();
    EXPECT_EQ(ran, 0);
}

TEST(LoopProxy, OutlivesItsQueueOwner)
{
    // A proxy without a queue is valid and refuses posts.
    LoopProxy proxy;
    EXPECT_FALSE(proxy.post([] {}));
    {
        auto queue = std::make_shared<LoopQueue>();
        proxy = LoopProxy(queue);
        // Closed and then released by its owner; the proxy must go on refusing posts without
        // touching a queue that is gone.
        queue->close();
    }
    EXPECT_FALSE(proxy.post([] {}));
}

Monitor make_monitor(Rect bounds, bool primary = false)
{
    return Monitor { bounds, bounds, 1.0, primary };
}

TEST(Monitors, ContainingNearestAndPrimary)
{
    // Side by side, with the right one 56 pixels shorter and marked primary, so that neither
    // position in the list nor the origin can pass for the primary flag.
    std::vector<Monitor> const two { make_monitor({ 0, 0, 1920, 1080 }), make_monitor({ 1920, 0, 1280, 1024 }, true) };
    struct Case {
        Point point;
        std::optional<int> containing;
        int nearest;
    };
    // Right and bottom edges are exclusive: x 1919 belongs to the first, 1920 to the second, and
    // 3200 (1920 + 1280) to neither. The point 2500,1050 lies just below the second, far nearer
    // than the first, 580 pixels to its left. The point 1919,1090 is a few pixels below the first
    // but over 60 below the second's bottom edge, so the first wins.
    Case const cases[] = {
        { { 0, 0 }, 0, 0 },
        { { 1919, 1079 }, 0, 0 },
        { { 1920, 0 }, 1, 1 },
        { { 3199, 1023 }, 1, 1 },
        { { 3200, 10 }, std::nullopt, 1 },
        { { 2500, 1050 }, std::nullopt, 1 },
        { { 1000, 1200 }, std::nullopt, 0 },
        { { -5, -5 }, std::nullopt, 0 },
        { { 1919, 1090 }, std::nullopt, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point.x << "," << c.point.y);
        auto const containing = monitor_containing(two, c.point);
        if (c.containing)
            EXPECT_EQ(containing, two[*c.containing]);
        else
            EXPECT_FALSE(containing);
        EXPECT_EQ(monitor_nearest(two, c.point), two[c.nearest]);
    }
    EXPECT_EQ(primary_monitor(two), two[1]);
    // With no monitor marked primary, the one there is serves as primary; an empty list gives no
    // result.
    EXPECT_EQ(primary_monitor({ two[0] }), two[0]);
    EXPECT_FALSE(primary_monitor({}));
    EXPECT_FALSE(monitor_nearest({}, { 0, 0 }));
}

}
}
