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
#include <fstream>
#include <sstream>
#include <string>

namespace nimbrel {

namespace {

// ---- the keeper: runs between fork and _exit, so only async-signal-safe calls ----------------

// Closes every descriptor from 3 up except the two kept.
void close_all_but(int a, int b)
{
    if (a > b) {
        std::swap(a, b);
    }
    int next = 3;
    for (int keep : { a, b }) {
        if (keep > next) {
            ::syscall(SYS_close_range, next, keep - 1, 0);
        }
        next = keep + 1 > next ? keep + 1 : next;
    }
    ::syscall(SYS_close_range, next, ~0U, 0);
}

void null_stdio()
{
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) {
            ::close(null_fd);
        }
    }
}

// What the keeper and the service tell the shell through the start pipe.
struct StartReport {
    enum Kind : int { service_pid = 1, failure = 2 } kind;
    int value;
};

void report(int fd, StartReport::Kind kind, int value)
{
    StartReport message { kind, value };
    while (::write(fd, &message, sizeof message) < 0 && errno == EINTR) { }
}

// SIGKILL for every child of the keeper, again and again, until it has none: each death hands the
// dead one's children to the keeper (it is their subreaper), which kills them in turn, however deep
// the tree and whatever sessions or groups its members moved to. The service's group goes first.
void kill_everything(pid_t group, sigset_t const& child_only)
{
    ::kill(-group, SIGKILL);
    char path[64];
    char buffer[4096];
    // /proc/self/task/<tid>/children lists this (single-threaded) process's children.
    {
        int length = 0;
        char digits[16];
        int n = 0;
        for (pid_t v = ::getpid(); v > 0; v /= 10) {
            digits[n++] = static_cast<char>('0' + v % 10);
        }
        for (char c : "/proc/self/task/") {
            if (c) {
                path[length++] = c;
            }
        }
        while (n > 0) {
            path[length++] = digits[--n];
        }
        for (char c : "/children") {
            path[length++] = c; // copies the terminating zero too
        }
    }
    for (;;) {
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
            ::close(fd);
            pid_t pid = 0;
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
        int status = 0;
        pid_t reaped = ::waitpid(-1, &status, WNOHANG);
        if (reaped > 0) {
            continue;
        }
        if (reaped < 0 && errno == ECHILD) {
            return;
        }
        // Killed but not dead yet: wait for the next child to change, then look again.
        siginfo_t info;
        struct timespec slice {
            0, 10'000'000
        };
        ::sigtimedwait(&child_only, &info, &slice);
    }
}

[[noreturn]] void run_keeper(
    pid_t shell, int report_fd, int image_fd, bool script, char* const* argv, char* const* envp, long grace_ms)
{
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGHUP);
    sigaddset(&watched, SIGCHLD);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    sigset_t child_only;
    sigemptyset(&child_only);
    sigaddset(&child_only, SIGCHLD);
    // An ignored signal is dropped even while blocked, and the shell's own handlers mean nothing
    // here: take the defaults, which stay harmless while the signals are blocked.
    struct sigaction plain { };
    plain.sa_handler = SIG_DFL;
    for (int sig : { SIGTERM, SIGINT, SIGHUP, SIGCHLD }) {
        ::sigaction(sig, &plain, nullptr);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != shell) {
        ::_exit(1); // the shell is already gone
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A shell started without standard streams may have got a descriptor as 0, 1 or 2: move both
    // out of the way before those are pointed at /dev/null.
    report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    image_fd = ::fcntl(image_fd, F_DUPFD_CLOEXEC, 3);
    if (report_fd < 0 || image_fd < 0) {
        ::_exit(1);
    }
    null_stdio();
    close_all_but(report_fd, image_fd);

    pid_t keeper = ::getpid();
    pid_t service = ::fork();
    if (service < 0) {
        report(report_fd, StartReport::failure, errno);
        ::_exit(1);
    }
    if (service == 0) {
        ::setpgid(0, 0);
        // The service dies with its keeper: a service that kills its keeper ends itself.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != keeper) {
            ::_exit(1);
        }
        for (int sig : { SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD }) {
            ::sigaction(sig, &plain, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A script's interpreter opens the copy as /dev/fd/N, so that descriptor must survive the
        // exec; a native program needs no descriptor at all.
        int run_fd = script ? ::fcntl(image_fd, F_DUPFD, 3) : image_fd;
        if (run_fd >= 0) {
            ::fexecve(run_fd, argv, envp);
        }
        report(report_fd, StartReport::failure, errno);
        ::_exit(127);
    }
    // Both sides set the group so a stop cannot race the child's own setpgid.
    ::setpgid(service, service);
    report(report_fd, StartReport::service_pid, service);
    ::close(report_fd);
    ::close(image_fd);

    for (;;) {
        siginfo_t info;
        int sig = ::sigwaitinfo(&watched, &info);
        if (sig == SIGCHLD) {
            int status = 0;
            bool service_gone = false;
            pid_t pid;
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                service_gone = service_gone || pid == service;
            }
            if (service_gone) {
                kill_everything(service, child_only);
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
        deadline.tv_sec += grace_ms / 1000;
        deadline.tv_nsec += (grace_ms % 1000) * 1'000'000;
        if (deadline.tv_nsec >= 1'000'000'000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1'000'000'000;
        }
        for (;;) {
            int status = 0;
            if (::waitpid(service, &status, WNOHANG) == service) {
                break;
            }
            struct timespec now { };
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
                break;
            }
            struct timespec slice {
                0, 20'000'000
            };
            ::sigtimedwait(&child_only, &info, &slice);
        }
        kill_everything(service, child_only);
        ::_exit(0);
    }
}

std::string errno_text(int error)
{
    return std::strerror(error);
}

int open_process_handle(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

pid_t parent_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold anything: the fields resume after the last ")".
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

}

Result<ServiceProcess> spawn_service(std::string const& exe, ProgramImage const& image,
    std::vector<std::string> const& args, std::chrono::milliseconds term_grace)
{
    auto failure = [&exe](std::string const& why) { return Error::io("启动扩展失败（" + exe + "）：" + why); };
    if (image.descriptor() < 0) {
        return failure(errno_text(EBADF));
    }
    if (!image.runnable()) {
        return failure(errno_text(EACCES));
    }
    // Everything the keeper needs is built before the fork: it may not allocate.
    std::vector<std::string> owned;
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
        int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return failure(errno_text(error));
    }
    if (keeper == 0) {
        run_keeper(shell, pipe_fds[1], image.descriptor(), image.script(), argv.data(), environ, grace_ms);
    }
    ::close(pipe_fds[1]);
    ServiceProcess process;
    process.keeper = keeper;
    process.keeper_handle = open_process_handle(keeper);
    // The keeper reports the service's pid; the pipe then closes without more when the exec
    // succeeded (close-on-exec) and carries errno otherwise.
    int error = 0;
    for (;;) {
        StartReport message {};
        ssize_t got = 0;
        do {
            got = ::read(pipe_fds[0], &message, sizeof message);
        } while (got < 0 && errno == EINTR);
        if (got != sizeof message) {
            break;
        }
        if (message.kind == StartReport::service_pid) {
            process.service = message.value;
        } else {
            error = message.value;
        }
    }
    ::close(pipe_fds[0]);
    if (error != 0 || process.service <= 0 || process.keeper_handle < 0) {
        if (process.keeper_handle < 0 && error == 0) {
            error = errno != 0 ? errno : ECHILD;
        }
        ::kill(keeper, SIGTERM);
        int status = 0;
        ::waitpid(keeper, &status, 0);
        release_service(process);
        return failure(errno_text(error != 0 ? error : ECHILD));
    }
    // The service is the keeper's child until the keeper reaps it: a handle taken while that holds
    // names the service and no later process with its number.
    int handle = open_process_handle(process.service);
    if (handle >= 0 && parent_of(process.service) != keeper) {
        ::close(handle);
        handle = -1;
    }
    process.service_handle = handle;
    return process;
}

KeeperState poll_keeper(ServiceProcess& process)
{
    if (process.keeper <= 0) {
        return KeeperState::finished;
    }
    int status = 0;
    pid_t done = ::waitpid(process.keeper, &status, WNOHANG);
    if (done == 0) {
        return KeeperState::running;
    }
    process.keeper = -1;
    if (done < 0) {
        return KeeperState::lost;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? KeeperState::finished : KeeperState::lost;
}

void ask_keeper_to_stop(ServiceProcess const& process)
{
    if (process.keeper_handle >= 0) {
        ::syscall(SYS_pidfd_send_signal, process.keeper_handle, SIGCONT, nullptr, 0);
        ::syscall(SYS_pidfd_send_signal, process.keeper_handle, SIGTERM, nullptr, 0);
    }
}

void kill_keeper(ServiceProcess const& process)
{
    if (process.keeper_handle >= 0) {
        ::syscall(SYS_pidfd_send_signal, process.keeper_handle, SIGKILL, nullptr, 0);
    }
}

void end_orphaned_service(ServiceProcess const& process)
{
    if (process.service_handle >= 0) {
        ::syscall(SYS_pidfd_send_signal, process.service_handle, SIGKILL, nullptr, 0);
    }
    if (process.service > 0) {
        ::kill(-process.service, SIGKILL);
    }
}

void release_service(ServiceProcess& process)
{
    for (int* fd : { &process.keeper_handle, &process.service_handle }) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

KeeperWake::KeeperWake()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_read = fds[0];
        m_write = fds[1];
    }
}

KeeperWake::~KeeperWake()
{
    if (m_read >= 0) {
        ::close(m_read);
        ::close(m_write);
    }
}

void KeeperWake::notify()
{
    char byte = 1;
    (void)!::write(m_write, &byte, 1);
}

void wait_for_keepers(std::vector<int> const& keeper_handles, KeeperWake& wake, std::chrono::milliseconds limit)
{
    std::vector<pollfd> watched;
    watched.push_back({ wake.m_read, POLLIN, 0 });
    for (int handle : keeper_handles) {
        watched.push_back({ handle, POLLIN, 0 });
    }
    int result = ::poll(watched.data(), watched.size(), static_cast<int>(limit.count()));
    if (result > 0 && (watched[0].revents & POLLIN) != 0) {
        char drain[64];
        while (::read(wake.m_read, drain, sizeof drain) > 0) { }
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
        int error = errno;
        ::close(fd);
        return failure(error);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool probe_health(std::uint16_t port, std::string const& path, std::chrono::milliseconds connect_limit)
{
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
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&wait, 1, limit) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return false;
        }
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        pollfd wait { fd, POLLOUT, 0 };
        if (::poll(&wait, 1, limit) != 1) {
            return false;
        }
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
    std::string_view answer(buffer, static_cast<std::size_t>(got));
    return answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200");
}

}
