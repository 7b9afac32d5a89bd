#pragma once

// Debug checks of where code runs, in the manner of the sequence checkers of large C++ codebases:
// in a debug build a call on the wrong thread aborts with the function and its place in the
// source; with NDEBUG the checks and the state they keep compile away.

#include <thread>

namespace nimbrel {

// Writes "nimbrel: <function>: <rule> (<file>:<line>)" to standard error and aborts. The one way
// out of every check here and in the platform's page-callback mark.
[[noreturn]] void thread_rule_broken(char const* rule, char const* function, char const* file, int line);

// The main thread is the one that runs the event loop. The platform binds it when it is created:
// at start-up, before the loop runs; in a test, on the test's own thread. Until a thread is bound
// every thread passes the check (start-up runs on one thread anyway).
void bind_main_thread() noexcept;
bool on_main_thread() noexcept;

#ifndef NDEBUG

// Remembers the thread that made it, for an object that belongs to one thread but is not the main
// thread's alone (a store connection: the shell's on the main thread, the media requests' each on
// its own). A copy or move keeps the binding.
class ThreadChecker {
public:
    bool on_bound_thread() const noexcept { return m_thread == std::this_thread::get_id(); }

private:
    std::thread::id m_thread { std::this_thread::get_id() };
};

#define NIMBREL_ASSERT_MAIN_THREAD()                                                                                   \
    (::nimbrel::on_main_thread()                                                                                       \
            ? (void)0                                                                                                  \
            : ::nimbrel::thread_rule_broken("called off the main thread", __func__, __FILE__, __LINE__))
#define NIMBREL_ASSERT_ON_THREAD(checker)                                                                              \
    ((checker).on_bound_thread()                                                                                       \
            ? (void)0                                                                                                  \
            : ::nimbrel::thread_rule_broken("called off the thread that owns it", __func__, __FILE__, __LINE__))

#else

class ThreadChecker { };

#define NIMBREL_ASSERT_MAIN_THREAD() ((void)0)
#define NIMBREL_ASSERT_ON_THREAD(checker) ((void)0)

#endif

}
