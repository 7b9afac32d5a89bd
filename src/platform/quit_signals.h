#pragma once

#include <functional>
#include <memory>

namespace nimbrel {

// While one exists, the signals that ask a desktop program to end (SIGTERM at logout, SIGINT from
// Ctrl+C) no longer kill the process: each calls `on_signal` on a watcher thread, which should
// post the quit to the event loop. The first signal of each kind restores its default action, so
// a second one still ends a shell that no longer answers. One instance per process.
class QuitSignals {
public:
    explicit QuitSignals(std::function<void()> on_signal);
    ~QuitSignals();
    QuitSignals(QuitSignals const&) = delete;
    QuitSignals& operator=(QuitSignals const&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}
