/*
 * Passes one line of text to a listening process over a Unix domain socket and brings one answer
 * back. `send_launch_line` connects, sends its line and reads the reply; `LaunchListener::listen`
 * binds the socket and starts a thread that serves one connection at a time. Both ends check that
 * the peer runs as the same user before they exchange data. The listener's thread sleeps in `poll`
 * on the socket and on a pipe, and its destructor writes to that pipe to end it.
 */
#include "platform/launch_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace nimbrel {

namespace {

// Reads errno, so call it before any cleanup that may overwrite it; `listen` builds its error
// before it unlinks the path.
Error system_error(std::string const& what)
{
    return Error::io(what + ": " + std::strerror(errno));
}

class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        // Self-move is harmless: the exchange has already set m_fd to -1, so `reset` closes
        // nothing and puts the same descriptor back.
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    // Takes ownership of `fd` and closes the descriptor held before.
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd { -1 };
};

Result<sockaddr_un> address_of(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Keeps room for the terminating zero, which the zeroed struct supplies. With the 108 bytes
    // Linux has here, a path of 107 bytes fits and one of 108 is refused.
    if (path.native().size() >= sizeof address.sun_path) {
        return Error::invalid("socket path too long: " + path.string());
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

// Whether the peer of a connected socket runs as this process's user.
bool peer_is_us(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    // Credentials that cannot be read count as a stranger's.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return false;
    }
    return credentials.uid == ::geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds timeout)
{
    // Splits the time-out into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. To the
    // kernel, zero means no time-out.
    timeval value {};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Reads up to and including the first end of line; stops after `limit` bytes, at the end of the
// stream or at the receive time-out. What was read is returned either way.
std::string read_line(int fd, std::size_t limit)
{
    std::string line;
    char byte = 0;
    while (line.size() < limit) {
        // One byte per call, so nothing after the newline is taken from the socket.
        ssize_t const n = ::recv(fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the stream; a negative value is an error or the time-out.
        if (n <= 0) {
            break;
        }
        line.push_back(byte);
        if (byte == '\n') {
            break;
        }
    }
    return line;
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        ssize_t const n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // `send` may accept only part of the text, so the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class PosixLaunchListener final : public LaunchListener {
public:
    PosixLaunchListener(std::filesystem::path path, Fd socket, Fd wake_read, Fd wake_write, std::size_t max_line,
        std::function<std::string(std::string const&)> answer)
        : m_path(std::move(path))
        , m_socket(std::move(socket))
        , m_wake_read(std::move(wake_read))
        , m_wake_write(std::move(wake_write))
        , m_max_line(max_line)
        , m_answer(std::move(answer))
    {
        // Started in the body, once the members that `serve` reads are initialised.
        m_thread = std::thread([this] { serve(); });
    }

    ~PosixLaunchListener() override
    {
        // Wakes the thread out of `poll`. The join waits for a connection still being answered and
        // must precede the members' destruction, as the thread uses them.
        char const stop = 1;
        (void)!::write(m_wake_write.get(), &stop, 1);
        m_thread.join();
        ::unlink(m_path.c_str());
    }

private:
    void serve()
    {
        while (true) {
            pollfd fds[2] = { { m_socket.get(), POLLIN, 0 }, { m_wake_read.get(), POLLIN, 0 } };
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Looked at before the socket, so a stop wins over connections still in the queue.
            if (fds[1].revents != 0) {
                return;
            }
            Fd peer(::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) {
                continue;
            }
            if (!peer_is_us(peer.get())) {
                continue;
            }
            set_timeouts(peer.get(), std::chrono::seconds(1));
            // One byte past the longest line tells an over-long line from a full one.
            std::string const line = read_line(peer.get(), m_max_line + 1);
            // The newline counts too: with a limit of 10, up to 11 bytes are read, and a result of
            // 11 is dropped. The peer then sees the connection close without an answer.
            if (line.size() > m_max_line) {
                continue;
            }
            (void)write_all(peer.get(), m_answer(line));
        }
    }

    std::filesystem::path m_path;
    Fd m_socket;
    Fd m_wake_read;
    Fd m_wake_write;
    std::size_t m_max_line;
    // Called on the listener's thread, so whatever it touches must allow that.
    std::function<std::string(std::string const&)> m_answer;
    std::thread m_thread;
};

}

Result<std::unique_ptr<LaunchListener>> LaunchListener::listen(
    std::filesystem::path const& path, std::size_t max_line, std::function<std::string(std::string const& line)> answer)
{
    auto const address = TRY(address_of(path));
    struct stat existing { };
    // `bind` fails on an existing path, so a socket file left behind is removed first. Anything
    // but a socket of this user is left alone and reported; `lstat` judges a symbolic link itself,
    // not its target.
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid()) {
            return Error::invalid("not our socket: " + path.string());
        }
        ::unlink(path.c_str());
    }
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return system_error("socket");
    }
    if (::bind(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        return system_error("bind " + path.string());
    }
    // The kernel checks the file's mode on connect: only the owner may reach the shell.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), 8) != 0) {
        auto failure = system_error("listen " + path.string());
        ::unlink(path.c_str());
        return failure;
    }
    int wake[2] = { -1, -1 };
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        auto failure = system_error("pipe");
        ::unlink(path.c_str());
        return failure;
    }
    // From here the listener owns the socket, both pipe ends and the removal of the path.
    return std::unique_ptr<LaunchListener>(
        new PosixLaunchListener(path, std::move(socket), Fd(wake[0]), Fd(wake[1]), max_line, std::move(answer)));
}

Result<std::string> send_launch_line(
    std::filesystem::path const& path, std::string const& line, std::chrono::milliseconds timeout)
{
    auto const address = TRY(address_of(path));
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return system_error("socket");
    }
    if (::connect(socket.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        return system_error("connect " + path.string());
    }
    // Must come before the send, so that the line never reaches another user's process.
    if (!peer_is_us(socket.get())) {
        return Error { ErrorCode::eperm, "the socket belongs to another user: " + path.string(), {}, {} };
    }
    set_timeouts(socket.get(), timeout);
    if (!write_all(socket.get(), line)) {
        return system_error("send");
    }
    ::shutdown(socket.get(), SHUT_WR);
    // Shutting down the sending side lets the listener's `read_line` finish even when the line has
    // no newline. The answer is cut at 256 bytes, and its newline, if any, is kept.
    std::string answer = read_line(socket.get(), 256);
    if (answer.empty()) {
        return Error::io("no answer from " + path.string());
    }
    return answer;
}

}
