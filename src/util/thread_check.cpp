/*
 * Keeps the bound main thread's id in one atomic that callers on different threads compare with
 * their own, and ends the process with a message when a thread rule is broken.
 */
#include "util/thread_check.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nimbrel {

namespace {
// No thread until the platform binds one.
std::atomic<std::thread::id> main_thread;
}

void thread_rule_broken(char const* rule, char const* function, char const* file, int line)
{
    std::fprintf(stderr, "nimbrel: %s: %s (%s:%d)\n", function, rule, file, line);
    std::fflush(stderr);
    std::abort();
}

void bind_main_thread() noexcept
{
    main_thread.store(std::this_thread::get_id());
}

bool on_main_thread() noexcept
{
    // A default-constructed id names no thread, so it marks the unbound state.
    auto const bound = main_thread.load();
    return bound == std::thread::id {} || bound == std::this_thread::get_id();
}

}
