#pragma once

#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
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

// The shell's tray icon: its small window inside the tray host, once the host has laid it out.
inline std::optional<WindowGeometry> tray_icon()
{
    for (auto const& w : find_windows("^Nimbrel$", false)) {
        if (w.viewable && w.width >= 16 && w.width <= 64 && w.height >= 16 && w.height <= 64) {
            return w;
        }
    }
    return std::nullopt;
}

// The shown shell window of exactly this size (the panel, by its configured size).
inline std::optional<WindowGeometry> shown_window(int width, int height)
{
    for (auto const& w : find_windows("^Nimbrel$", true)) {
        if (w.viewable && w.width == width && w.height == height) {
            return w;
        }
    }
    return std::nullopt;
}

inline void click_at(int x, int y)
{
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

// Where screenshots meant for people go: NIMBREL_SCREENSHOT_DIR, else the build's artifacts.
inline std::filesystem::path screenshot_dir(std::filesystem::path const& artifacts_root)
{
    char const* chosen = std::getenv("NIMBREL_SCREENSHOT_DIR");
    std::filesystem::path dir = chosen && *chosen ? std::filesystem::path(chosen) : artifacts_root / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

// Saves what a window shows as PNG (ImageMagick); false when nothing was written.
inline bool screenshot_window(unsigned long id, std::filesystem::path const& file)
{
    std::error_code ec;
    std::filesystem::remove(file, ec);
    run("import -window " + std::to_string(id) + " '" + file.string() + "' 2>/dev/null");
    return std::filesystem::file_size(file, ec) > 0 && !ec;
}

// How many distinct colours an image has: one or two for a blank or half-drawn window.
inline long image_colours(std::filesystem::path const& file)
{
    std::string const text = run("convert '" + file.string() + "' -format %k info: 2>/dev/null");
    return text.empty() ? -1 : std::atol(text.c_str());
}

// Mean brightness of an image, 0 (black) to 1 (white); negative when it cannot be read.
inline double image_mean(std::filesystem::path const& file)
{
    std::string const text
        = run("convert '" + file.string() + "' -colorspace Gray -format '%[fx:mean]' info: 2>/dev/null");
    return text.empty() ? -1.0 : std::atof(text.c_str());
}

// A virtual desktop for the shell: a window manager, a tray host and a fresh home whose
// directories the shell is pointed at. Keeps the shell's output files for evidence.
class Desktop {
public:
    Desktop()
    {
        m_window_manager = std::make_unique<Child>(std::vector<std::string> { "openbox", "--sm-disable" },
            std::map<std::string, std::string> {}, m_home.path() / "openbox.out", m_home.path() / "openbox.err");
        m_tray_host = std::make_unique<Child>(std::vector<std::string> { "trayer", "--edge", "bottom", "--align",
                                                  "right", "--widthtype", "request", "--height", "32" },
            std::map<std::string, std::string> {}, m_home.path() / "trayer.out", m_home.path() / "trayer.err");
    }

    // Whether the tray host came up within `timeout`.
    bool wait_ready(std::chrono::milliseconds timeout)
    {
        return wait_until([] { return !find_windows("^panel$", false).empty(); }, timeout);
    }

    std::filesystem::path const& home() const { return m_home.path(); }
    std::filesystem::path config_file() const { return home() / "roaming" / "Nimbrel" / "config.json"; }

    // Starts the shell binary with this home; its output goes to <name>.out and <name>.err.
    // `env` adds to (or overrides) the shell's environment.
    std::unique_ptr<Child> start_shell(std::string const& binary, std::string const& name,
        std::vector<std::string> const& args = {}, std::map<std::string, std::string> const& env = {})
    {
        std::vector<std::string> argv { binary };
        argv.insert(argv.end(), args.begin(), args.end());
        m_logs.push_back(name + ".out");
        m_logs.push_back(name + ".err");
        std::map<std::string, std::string> all { { "APPDATA", (home() / "roaming").string() },
            { "USERPROFILE", (home() / "profile").string() }, { "XDG_CONFIG_HOME", (home() / "xdg").string() },
            // The launchers the shell writes stay in the test's home.
            { "XDG_DATA_HOME", (home() / "share").string() }, { "NO_AT_BRIDGE", "1" } };
        for (auto const& [key, value] : env) {
            all[key] = value;
        }
        return std::make_unique<Child>(argv, all, home() / (name + ".out"), home() / (name + ".err"));
    }

    std::string output(std::string const& name) const { return read_text(home() / (name + ".out")); }

    // After a failure: the whole screen and every shell log into `dir`, the logs also to stderr.
    void keep_evidence(std::filesystem::path const& dir) const
    {
        std::filesystem::create_directories(dir);
        run("import -window root '" + (dir / "screen.png").string() + "' 2>/dev/null");
        for (auto const& log : m_logs) {
            std::error_code ec;
            std::filesystem::copy_file(home() / log, dir / log, std::filesystem::copy_options::overwrite_existing, ec);
            std::cerr << "---- " << log << "\n" << read_text(home() / log) << "\n";
        }
        std::cerr << "screenshot and logs in " << dir << "\n";
    }

private:
    testing_support::TempDir m_home;
    std::unique_ptr<Child> m_window_manager;
    std::unique_ptr<Child> m_tray_host;
    std::vector<std::string> m_logs;
};

}
