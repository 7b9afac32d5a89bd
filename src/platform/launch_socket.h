#pragma once

#include "util/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace nimbrel {

// The running shell's end of the launch channel: a Unix stream socket that only its own user can
// reach (the socket file is owner-only, and each peer's user is checked from the kernel's
// credentials). Each connection carries one line; `answer` gets it on the listener's own thread
// and returns the line to send back. A peer of another user, or one that sends more than
// `max_line` bytes or nothing within a second, is dropped without an answer.
class LaunchListener {
public:
    virtual ~LaunchListener() = default;

    // Replaces a stale socket file of a shell that is gone (the caller holds the single-instance
    // lock, so no live shell owns it). A path that is something other than a socket is refused.
    static Result<std::unique_ptr<LaunchListener>> listen(std::filesystem::path const& path, std::size_t max_line,
        std::function<std::string(std::string const& line)> answer);
};

// Sends one line to the listener at `path` and returns its answer line. Fails when nobody listens,
// when the listener belongs to another user, or when no answer comes within `timeout`.
Result<std::string> send_launch_line(
    std::filesystem::path const& path, std::string const& line, std::chrono::milliseconds timeout);

}
