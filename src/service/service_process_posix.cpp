// Local service processes on Linux (fork, process groups, prctl, sockets).

#include "service/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace nimbrel {

namespace {

// ---- the keeper: runs between fork and _exit, so only async-signal-safe calls ----------------

void close_from(int first, int keep)
{
    // The kept descriptor splits the range in two: with first 3 and keep 7, 3 to 6 are closed,
    // then 8 and up. When keep equals first the lower range is empty and has to be skipped.
    if (keep >= first) {
        if (keep > first) {
            ::syscall(SYS_close_range, first, keep - 1, 0);
        }
        ::syscall(SYS_close_range, keep + 1, ~0U, 0);
    } else {
        ::syscall(SYS_close_range, first, ~0U, 0);
    }
}

void null_stdio()
{
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        // If the process started with a standard stream closed, open may itself return 0, 1 or 2;
        // closing that would undo the stream just set up.
        if (null_fd > 2) {
            ::close(null_fd);
        }
    }
}

void report_errno(int fd, int error)
{
    // An int is far below the size a pipe writes atomically, so the reader gets the whole value or
    // nothing.
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) { }
}

// SIGKILL for every child the keeper still has: the service's group first, then orphans that left
// the group and were reparented here (the keeper is their subreaper), until none is left.
void kill_everything(pid_t group)
{
    ::kill(-group, SIGKILL);
    char path[64];
    char buffer[4096];
    // Killing a process hands its children to the keeper, so the list has to be read again after
    // each round. The bound of 64 rounds, with a 10 ms pause in each, keeps an unkillable process
    // from holding the keeper forever.
    for (int round = 0; round < 64; ++round) {
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) { }
        // /proc/self/task/<tid>/children lists this (single-threaded) process's children.
        pid_t self = ::getpid();
        int length = 0;
        {
            // The path is built by hand because the usual formatting functions are not
            // async-signal-safe. The digits come out backwards, 4711 as "1174", and are copied
            // from the end.
            char digits[16];
            int n = 0;
            for (pid_t v = self; v > 0; v /= 10) {
                digits[n++] = static_cast<char>('0' + v % 10);
            }
            char const prefix[] = "/proc/self/task/";
            for (char c : prefix) {
                if (c) {
                    path[length++] = c;
                }
            }
            while (n > 0) {
                path[length++] = digits[--n];
            }
            char const suffix[] = "/children";
            for (char c : suffix) {
                path[length++] = c; // copies the terminating zero too
            }
        }
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            break;
        }
        ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        // An empty or failed read does not prove that no child is left; only ECHILD from waitpid
        // does.
        if (size <= 0) {
            if (::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) {
                return;
            }
        } else {
            pid_t pid = 0;
            // The loop runs one step past the data and treats that step as a space, so the last
            // number is also acted on: in "412 98" the 98 is killed at i == size.
            for (ssize_t i = 0; i <= size; ++i) {
                char c = i < size ? buffer[i] : ' ';
                if (c >= '0' && c <= '9') {
                    pid = pid * 10 + (c - '0');
                } else if (pid > 0) {
                    ::kill(pid, SIGKILL);
                    pid = 0;
                }
            }
        }
        // Give the killed ones a moment to become reapable.
        struct timespec pause {
            0, 10'000'000
        };
        ::nanosleep(&pause, nullptr);
        if (::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) {
            return;
        }
    }
}

[[noreturn]] void run_keeper(pid_t shell, int error_fd, char const* exe, char* const* argv, long grace_ms)
{
    // The signals are blocked before the parent-death signal is armed and before the fork, so one
    // that comes early stays pending until sigwaitinfo takes it and neither gets lost nor kills
    // the keeper.
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGHUP);
    sigaddset(&watched, SIGCHLD);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    // An ignored signal is dropped even while blocked, and the shell's own handlers mean nothing
    // here: take the defaults, which stay harmless while the signals are blocked.
    struct sigaction plain { };
    plain.sa_handler = SIG_DFL;
    for (int sig : { SIGTERM, SIGINT, SIGHUP, SIGCHLD }) {
        ::sigaction(sig, &plain, nullptr);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The shell may have died between the fork and the prctl call above, and then no signal would
    // ever come. A changed parent id reveals that case.
    if (::getppid() != shell) {
        ::_exit(1); // the shell is already gone
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The standard streams are replaced first, because close_from starts at 3 and leaves them
    // alone. The error pipe is kept, as it must still report a failed fork or exec.
    null_stdio();
    close_from(3, error_fd);

    pid_t service = ::fork();
    if (service < 0) {
        report_errno(error_fd, errno);
        ::_exit(1);
    }
    if (service == 0) {
        ::setpgid(0, 0);
        // Ignored signals and the blocked mask both survive exec. Without this reset the service
        // would start with SIGTERM blocked and could not react to the polite stop request.
        for (int sig : { SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD }) {
            ::sigaction(sig, &plain, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(exe, argv);
        // Reached only when execv failed, since a successful one does not return.
        report_errno(error_fd, errno);
        ::_exit(127);
    }
    // Both sides set the group so a stop cannot race the child's own setpgid.
    ::setpgid(service, service);
    ::close(error_fd);

    // The keeper's own copy of the pipe is closed by now; left open, it would keep the shell's
    // read waiting for as long as the keeper lives. The loop is left only through _exit.
    for (;;) {
        siginfo_t info;
        int sig = ::sigwaitinfo(&watched, &info);
        if (sig == SIGCHLD) {
            int status = 0;
            bool service_gone = false;
            pid_t pid;
            // Pending SIGCHLDs merge into one, so a single signal can stand for several deaths and
            // the loop reaps until nothing is ready. Adopted orphans are reaped here too, but only
            // the service's own end finishes the keeper.
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                service_gone = service_gone || pid == service;
            }
            if (service_gone) {
                kill_everything(service);
                ::_exit(0);
            }
            continue;
        }
        if (sig < 0) {
            continue;
        }
        // Asked to stop (or the shell died): a polite request first, then no more asking.
        ::kill(-service, SIGTERM);
        struct timespec deadline { };
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        // The milliseconds are split and the nanoseconds carried: a grace of 2500 ms at 10.7 s
        // first gives 12 s and 1,200,000,000 ns, then 13 s and 200,000,000 ns.
        deadline.tv_sec += grace_ms / 1000;
        deadline.tv_nsec += (grace_ms % 1000) * 1'000'000;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
        // Only SIGCHLD is waited for here, so a second stop request does not cut the grace short.
        sigset_t child_only;
        sigemptyset(&child_only);
        sigaddset(&child_only, SIGCHLD);
        for (;;) {
            int status = 0;
            // Only the service's own exit ends the grace early; other children are left for
            // kill_everything to reap.
            if (::waitpid(service, &status, WNOHANG) == service) {
                break;
            }
            struct timespec now { };
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
                break;
            }
            // The short slice makes the loop look at the deadline again even when no child ends.
            struct timespec slice {
                0, 20'000'000
            };
            ::sigtimedwait(&child_only, &info, &slice);
        }
        // This also runs when the service left politely, because processes it started may still be
        // alive.
        kill_everything(service);
        ::_exit(0);
    }
}

std::string errno_text(int error)
{
    return std::strerror(error);
}

}

Result<ServiceProcess> spawn_service(
    std::string const& exe, std::vector<std::string> const& args, std::chrono::milliseconds term_grace)
{
    auto failure = [&exe](std::string const& why) { return Error::io("启动扩展失败（" + exe + "）：" + why); };
    // Everything the keeper needs is built before the fork: it may not allocate.
    std::vector<std::string> owned;
    // argv holds pointers into these strings, so the vector must not change once the pointers are
    // taken. argv[0] is the executable's path.
    owned.push_back(exe);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return failure(errno_text(errno));
    }
    pid_t shell = ::getpid();
    long grace_ms = static_cast<long>(term_grace.count());
    pid_t keeper = ::fork();
    if (keeper < 0) {
        // errno is saved before the close calls, which may overwrite it.
        int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return failure(errno_text(error));
    }
    if (keeper == 0) {
        run_keeper(shell, pipe_fds[1], owned.front().c_str(), argv.data(), grace_ms);
    }
    ::close(pipe_fds[1]);
    // The pipe closes without data when exec succeeded (close-on-exec) and carries errno otherwise.
    int error = 0;
    ssize_t got = 0;
    // This read can see the end of the pipe only because the shell's write end was closed above.
    // It therefore blocks until the exec has succeeded or an error has been reported.
    do {
        got = ::read(pipe_fds[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    ServiceProcess process { keeper };
    // A complete int means the keeper's fork or the exec failed. In both cases the keeper exits by
    // itself, so the blocking waitpid returns and leaves no zombie.
    if (got == sizeof error) {
        int status = 0;
        ::waitpid(keeper, &status, 0);
        return failure(errno_text(error));
    }
    return process;
}

bool service_exited(ServiceProcess& process)
{
    if (process.handle <= 0) {
        return true;
    }
    int status = 0;
    pid_t done = ::waitpid(process.handle, &status, WNOHANG);
    // ECHILD counts as exited, since there is no such child left to wait for. The handle is
    // cleared because a reaped process id can be given to another process and must not be
    // signalled again.
    if (done == process.handle || (done < 0 && errno == ECHILD)) {
        process.handle = -1;
        return true;
    }
    return false;
}

void terminate_service(ServiceProcess& process, std::chrono::milliseconds term_grace)
{
    // kill treats 0 and negative ids as process groups or as every process it may reach, so an
    // empty handle must not get that far.
    if (process.handle <= 0) {
        return;
    }
    ::kill(process.handle, SIGTERM);
    // The keeper itself waits out the grace before it kills; give it that and a little more.
    auto deadline = std::chrono::steady_clock::now() + term_grace + std::chrono::seconds(2);
    // service_exited also reaps and clears the handle, so nothing is left to do when the loop ends
    // normally.
    while (!service_exited(process)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(process.handle, SIGKILL);
            int status = 0;
            ::waitpid(process.handle, &status, 0);
            process.handle = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<std::uint16_t> allocate_local_port()
{
    auto failure = [](int error) { return Error::io("分配端口失败：" + errno_text(error)); };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failure(errno);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved before close can change it.
        int error = errno;
        ::close(fd);
        return failure(error);
    }
    ::close(fd);
    // Nothing holds the port once the socket is closed. ServiceTable::start takes a fresh one on
    // each attempt.
    return ntohs(address.sin_port);
}

bool probe_health(std::uint16_t port, std::string const& path, std::chrono::milliseconds connect_limit)
{
    // The socket is non-blocking so that poll, and not the kernel's own connect timeout, decides
    // how long each step may take.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int limit = static_cast<int>(connect_limit.count());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            return false;
        }
        pollfd wait { fd, POLLOUT, 0 };
        // A refused connection also makes poll return, so SO_ERROR has to tell a made connection
        // from a failed one.
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&wait, 1, limit) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return false;
        }
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    // send may take only part of the request. Each wait gets the full limit anew: with 200 ms, the
    // connect, one send and the read can take up to 600 ms together.
    while (sent < request.size()) {
        pollfd wait { fd, POLLOUT, 0 };
        if (::poll(&wait, 1, limit) != 1) {
            return false;
        }
        // If the service has closed the connection, MSG_NOSIGNAL turns the SIGPIPE that would end
        // the shell by default into a plain error.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // A service that accepts but never answers is not healthy; the read is bounded like the connect.
    pollfd wait { fd, POLLIN, 0 };
    if (::poll(&wait, 1, limit) != 1) {
        return false;
    }
    char buffer[64];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
        return false;
    }
    // The prefix is 12 characters long, so a first read shorter than that counts as unhealthy, as
    // does another success status such as 204.
    std::string_view answer(buffer, static_cast<std::size_t>(got));
    return answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200");
}

}
