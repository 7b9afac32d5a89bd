/*
 * Turns SIGTERM and SIGINT into a callback on an ordinary thread. The signal handler writes a byte
 * to a pipe, and a watcher thread blocked on the other end reads it and runs `on_signal`, free of
 * the limits on handlers. The destructor sends a different byte through the same pipe to end the
 * watcher. The pipe's write end is a process-wide variable, so only one object may be active at a
 * time.
 */
#include "platform/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace nimbrel {

namespace {

// The write end of the self-pipe; the handler may only make async-signal-safe calls.
std::atomic<int> signal_pipe { -1 };

constexpr char quit_byte = 'q';
constexpr char stop_byte = 's';

extern "C" void on_quit_signal(int)
{
    // The interrupted code may be about to read errno, which `write` can change.
    int const saved = errno;
    int const fd = signal_pipe.load();
    if (fd >= 0) {
        char byte = quit_byte;
        [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}

struct QuitSignals::State {
    int read_fd { -1 };
    int write_fd { -1 };
    struct sigaction old_term { };
    struct sigaction old_int { };
    bool installed { false };
    std::thread watcher;
};

QuitSignals::QuitSignals(std::function<void()> on_signal)
    : m_state(std::make_unique<State>())
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        // Without a pipe the signals keep their default action: the process ends as before.
        return;
    }
    m_state->read_fd = fds[0];
    m_state->write_fd = fds[1];
    // Set before the handlers are installed, so the first signal already finds the pipe.
    signal_pipe = fds[1];

    m_state->watcher = std::thread([fd = fds[0], on_signal = std::move(on_signal)] {
        while (true) {
            char byte = 0;
            ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || byte == stop_byte) {
                return;
            }
            // Runs on the watcher, so it must not destroy this object: the destructor joins this
            // very thread.
            on_signal();
        }
    });

    struct sigaction action { };
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action after the first delivery, so a second signal of the
    // same kind ends the process even if quitting hangs.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &action, &m_state->old_term);
    ::sigaction(SIGINT, &action, &m_state->old_int);
    m_state->installed = true;
}

QuitSignals::~QuitSignals()
{
    if (m_state->installed) {
        ::sigaction(SIGTERM, &m_state->old_term, nullptr);
        ::sigaction(SIGINT, &m_state->old_int, nullptr);
    }
    if (m_state->write_fd >= 0) {
        // The old handlers are back by now. The descriptors are closed only after the join,
        // because the watcher reads from the pipe until then.
        signal_pipe = -1;
        char byte = stop_byte;
        [[maybe_unused]] auto written = ::write(m_state->write_fd, &byte, 1);
        if (m_state->watcher.joinable()) {
            m_state->watcher.join();
        }
        ::close(m_state->write_fd);
        ::close(m_state->read_fd);
    }
}

}
