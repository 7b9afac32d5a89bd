#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::e2e {

// Output of a shell command (standard output only).
inline std::string run(std::string const& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// Polls `condition` every 50 ms until it holds or `timeout` passes.
inline bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

inline std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A child process with its own environment additions and its output in files.
class Child {
public:
    Child(std::vector<std::string> argv, std::map<std::string, std::string> const& env,
        std::filesystem::path const& out_file, std::filesystem::path const& err_file)
    {
        m_pid = ::fork();
        if (m_pid == 0) {
            for (auto const& [name, value] : env) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
            int const out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int const err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(err, 2);
            std::vector<char*> args;
            for (auto& arg : argv) {
                args.push_back(arg.data());
            }
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return m_pid; }

    // The exit status once the child has ended within `timeout`; none while it runs.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        if (m_status) {
            return m_status;
        }
        wait_until(
            [this] {
                int status = 0;
                if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return m_status.has_value();
            },
            timeout);
        return m_status;
    }

    void stop()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGTERM);
            if (!wait_exit(std::chrono::seconds(5))) {
                ::kill(m_pid, SIGKILL);
                wait_exit(std::chrono::seconds(5));
            }
        }
    }

private:
    pid_t m_pid { -1 };
    std::optional<int> m_status;
};

struct WindowGeometry {
    unsigned long id { 0 };
    int x { 0 };
    int y { 0 };
    int width { 0 };
    int height { 0 };
    bool viewable { false };
};

inline std::optional<WindowGeometry> window_geometry(unsigned long id)
{
    std::string const info = run("xwininfo -id " + std::to_string(id) + " 2>/dev/null");
    if (info.empty()) {
        return std::nullopt;
    }
    auto field = [&info](std::string const& label) {
        auto const pos = info.find(label);
        return pos == std::string::npos ? 0 : std::atoi(info.c_str() + pos + label.size());
    };
    WindowGeometry g;
    g.id = id;
    g.x = field("Absolute upper-left X:");
    g.y = field("Absolute upper-left Y:");
    g.width = field("Width:");
    g.height = field("Height:");
    g.viewable = info.find("IsViewable") != std::string::npos;
    return g;
}

// Every window whose name matches `pattern` (xdotool syntax), viewable ones only when asked.
inline std::vector<WindowGeometry> find_windows(std::string const& pattern, bool only_visible)
{
    std::vector<WindowGeometry> found;
    std::istringstream ids(run("xdotool search " + std::string(only_visible ? "--onlyvisible " : "") + "--name '"
        + pattern + "' 2>/dev/null"));
    unsigned long id = 0;
    while (ids >> id) {
        if (auto g = window_geometry(id)) {
            found.push_back(*g);
        }
    }
    return found;
}

}
