#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace nimbrel::testing_support {

// Waits until `ready()` holds, checking it again each time a file in `file`'s directory is
// written, created or moved in (inotify), for up to `limit`. For files another process writes.
template<typename Ready>
bool wait_for_file(
    std::filesystem::path const& file, Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    int const fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return ready();
    }
    ::inotify_add_watch(fd, file.parent_path().c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool done = ready();
    while (!done) {
        auto const left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd watch { fd, POLLIN, 0 };
        if (::poll(&watch, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) { }
        }
        done = ready();
    }
    ::close(fd);
    return done;
}

}
