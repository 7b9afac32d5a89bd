#pragma once

#include "util/thread_check.h"

namespace nimbrel {

// Work done inside a web view's own callback: a page's message, a navigation, new-window,
// download or permission question, a title change. The engine waits there for the hook to return,
// so a window closed, a dialog opened or a loop run from inside would re-enter it half way through
// (and a handler that does so would not be safe to run there: see CallbackSafe). The backends wrap
// every hook call in an `InPageCallback`; closing a window, showing a dialog and running a loop
// check `NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK()`. Debug builds only, like the thread checks.
#ifndef NDEBUG

namespace detail {
// The hooks this thread is inside right now.
inline thread_local int page_callback_depth = 0;
}

class InPageCallback {
public:
    InPageCallback() noexcept { ++detail::page_callback_depth; }
    ~InPageCallback() { --detail::page_callback_depth; }
    InPageCallback(InPageCallback const&) = delete;
    InPageCallback& operator=(InPageCallback const&) = delete;
};

#define NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK()                                                                         \
    (::nimbrel::detail::page_callback_depth == 0                                                                       \
            ? (void)0                                                                                                  \
            : ::nimbrel::thread_rule_broken("called inside a web view's callback", __func__, __FILE__, __LINE__))

#else

class InPageCallback {
public:
    InPageCallback() noexcept { }
};

#define NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK() ((void)0)

#endif

}
