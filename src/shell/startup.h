#pragma once

#include "audit/audit_log.h"
#include "build_info/build_info.h"
#include "config/config.h"
#include "config/data_root.h"
#include "db/store.h"
#include "platform/instance_lock.h"
#include "platform/startup_ui.h"
#include "shell/launch_request.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrel {

struct CommandLine {
    enum class Action { start, version, help };

    Action action { Action::start };
    bool autostart { false };
    // `--panel`, or `--open APP_ID` (which wins): what the shell does once it runs, or what a
    // second start asks of the running shell.
    std::optional<LaunchRequest> request;
};

// Every argument is compared whole and case-sensitively; unknown ones are ignored. A version
// switch wins over everything, then help. `--open` takes the next argument as the app id; an id
// of another form (or none) asks for the panel instead.
CommandLine parse_command_line(std::span<char const* const> args);

// The --help text, each platform's own (help_text_linux.cpp, help_text_windows.cpp).
std::string help_text();

// What start-up reads from and writes to the outside world, so tests can stand in for it.
struct StartupIo {
    std::ostream& out;
    std::ostream& err;
    StartupUi& ui;
    Environment env;
    // Both standard output and standard error are open: version and help go there.
    bool console_attached { true };
    // NIMBREL_CLI_NO_DIALOG is set (any value): no box for version and help without a console.
    bool no_dialog { false };
    // A monotonic clock and a sleep for the autostart wait (injectable so tests need not wait).
    std::function<std::int64_t()> monotonic_ms;
    std::function<void(int milliseconds)> sleep_ms;
    // Hands a request to the running shell over the launch channel at the given path; unset (as
    // in tests of start-up alone) means there is no channel.
    std::function<Result<void>(std::filesystem::path const& socket, LaunchRequest const&)> hand_over;

    static StartupIo for_process(std::ostream& out, std::ostream& err, StartupUi& ui);
};

// Everything start-up hands to the event loop.
struct StartupState {
    DataRoot data_root;
    std::filesystem::path config_file;
    ShellConfig config;
    Store store;
    AuditLog audit;
    bool autostart_mode;
    InstanceLock lock;
    // Where this shell listens for the requests of later starts; none without a channel.
    std::optional<std::filesystem::path> launch_socket;
    // What the command line asked the shell to do once it runs.
    std::optional<LaunchRequest> launch_request;
};

// Runs start-up up to the start banner. None means start-up ended (version or help answered,
// another instance running, autostart skipped, or a failure already reported); the process then
// exits with status 0.
std::optional<StartupState> run_startup(std::span<char const* const> args, StartupIo&, BuildInfo const&);

// The waiting rule of an autostart start whose Data Root is not there yet: poll every 250 ms
// for up to 10 s.
bool wait_for_path(std::filesystem::path const&, StartupIo&);

}
