// The rules of where platform calls may run: windows, web views and dialogs on the main thread,
// none of them (nor a loop) from inside a web view's callback; and the fake's model of the GTK
// loop's "work waits" answer, which decides whether a page message may be handled in its callback.

#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

namespace nimbrel {
namespace {

// Whether the loop reports work waiting when a page message arrives: not when the loop is idle,
// but when a task waits in the queue, and when the message arrives in a loop that a task runs
// (its drain still holds the rest of its batch), as in the GTK backend.
TEST(FakePlatform, APageMessageSeesWorkWaitingBehindQueuedTasksAndInsideANestedLoop)
{
    enum class Before { nothing, queued_task, nested_loop };
    struct Case {
        char const* name;
        Before before;
        bool nothing_queued;
    };
    Case const cases[] = {
        { "idle loop", Before::nothing, true },
        { "a task waits", Before::queued_task, false },
        { "a task runs a nested loop", Before::nested_loop, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform platform;
        auto window = platform.create_window({});
        ASSERT_TRUE(window);
        std::optional<bool> seen;
        ASSERT_TRUE((*window)->attach_web_view(
            { .profile_dir = "/p", .on_message = [&](PageMessage&&) { seen = platform.nothing_queued(); } }));
        auto* view = platform.window((*window)->id())->fake_web_view();
        auto message_arrives = [&] {
            view->post_message("m");
            platform.run_until_idle();
        };
        switch (c.before) {
        case Before::nothing:
            message_arrives();
            break;
        case Before::queued_task:
            platform.post([&] { platform.post([] {}); });
            message_arrives();
            break;
        case Before::nested_loop:
            platform.post(message_arrives);
            platform.run_until_idle();
            break;
        }
        EXPECT_EQ(seen, c.nothing_queued);
        EXPECT_TRUE(platform.nothing_queued());
    }
}

#ifdef NDEBUG
#define SKIP_WITHOUT_DEBUG_CHECKS() GTEST_SKIP() << "the checks are compiled into debug builds only"
#else
#define SKIP_WITHOUT_DEBUG_CHECKS() (void)0
#endif

std::unique_ptr<Window> window_of(FakePlatform& platform)
{
    auto window = platform.create_window({});
    return window ? std::move(*window) : nullptr;
}

enum class InCallback { allowed, forbidden };

struct Call {
    char const* name;
    InCallback in_page_callback;
    std::function<void(FakePlatform&, std::unique_ptr<Window>&)> run;
};

// What may run on the main thread only; closing, dialogs and loops not inside a page's callback
// either.
std::vector<Call> const& main_thread_calls()
{
    using enum InCallback;
    static std::vector<Call> const calls {
        { "create a window", allowed, [](FakePlatform& p, auto&) { (void)p.create_window({}); } },
        { "attach a web view", allowed,
            [](FakePlatform&, auto& w) { (void)w->attach_web_view({ .profile_dir = "/p" }); } },
        { "create the tray", allowed,
            [](FakePlatform& p, auto&) {
                (void)p.create_tray({ 1, 1, { 0, 0, 0, 0 } }, "t");
            } },
        { "close a window", forbidden, [](FakePlatform&, auto& w) { w.reset(); } },
        { "show a message", forbidden,
            [](FakePlatform& p, auto&) { p.show_message(MessageKind::info, "t", "b", [] {}); } },
        { "ask for a confirmation", forbidden, [](FakePlatform& p, auto&) { p.confirm("t", "b", [](bool) {}); } },
        { "pick a folder", forbidden, [](FakePlatform& p, auto&) { p.pick_folder("t", "/", [](auto) {}); } },
        { "pick a file", forbidden, [](FakePlatform& p, auto&) { p.pick_file("t", "/", {}, [](auto) {}); } },
        { "run the loop", forbidden, [](FakePlatform& p, auto&) { p.run_until_idle(); } },
    };
    return calls;
}

TEST(ThreadRulesDeathTest, MainThreadCallsFromAnotherThreadAbort)
{
    SKIP_WITHOUT_DEBUG_CHECKS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (auto const& call : main_thread_calls()) {
        SCOPED_TRACE(call.name);
        EXPECT_DEATH(
            {
                FakePlatform platform;
                auto window = window_of(platform);
                std::thread other([&] { call.run(platform, window); });
                other.join();
            },
            "called off the main thread");
    }
}

TEST(ThreadRulesDeathTest, ClosingAWindowADialogOrALoopInsideAPageCallbackAbort)
{
    SKIP_WITHOUT_DEBUG_CHECKS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (auto const& call : main_thread_calls()) {
        if (call.in_page_callback == InCallback::allowed) {
            continue;
        }
        SCOPED_TRACE(call.name);
        EXPECT_DEATH(
            {
                FakePlatform platform;
                auto window = window_of(platform);
                auto target = window_of(platform);
                (void)window->attach_web_view(
                    { .profile_dir = "/p", .on_message = [&](PageMessage&&) { call.run(platform, target); } });
                platform.window(window->id())->fake_web_view()->post_message("m");
                platform.run_until_idle();
            },
            "called inside a web view's callback");
    }
}

}
}
