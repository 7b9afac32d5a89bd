// The shell's entry point: start-up, then the event loop.

#include "build_info/build_info.h"
#include "launcher/app_launchers.h"
#include "os/process.h"
#include "platform/startup_ui.h"
#include "shell/shell.h"
#include "shell/startup.h"

#if defined(NIMBREL_WITH_GTK)
#include "platform/gtk/gtk_backend.h"
#endif

#include <cstdlib>
#include <iostream>
#include <memory>

namespace {

// The desktop's dialogs for start-up when a desktop is there; the console stand-in otherwise. Version
// and help need no display when a console takes their text; without one they go to a box.
std::unique_ptr<nimbrel::StartupUi> startup_ui(nimbrel::CommandLine const& command_line)
{
#if defined(NIMBREL_WITH_GTK)
    bool const console = nimbrel::os::standard_streams_open();
    if (command_line.action == nimbrel::CommandLine::Action::start || !console) {
        if (auto ui = nimbrel::create_gtk_startup_ui()) {
            return std::move(*ui);
        }
    }
#else
    (void)command_line;
#endif
    return std::make_unique<nimbrel::ConsoleStartupUi>();
}

}

int main(int argc, char** argv)
{
    // Everything the shell and its web engine create (Data Root, profiles, config.json) is the
    // user's alone; explicit modes cover the files the shell writes itself.
    nimbrel::os::restrict_new_files_to_owner();
    // A file-size limit fails the one write (a download, a file capability), not every window.
    nimbrel::os::fail_writes_past_file_size_limit();
    std::span<char const* const> const args { argv + 1, static_cast<std::size_t>(argc - 1) };
    auto ui = startup_ui(nimbrel::parse_command_line(args));
    auto io = nimbrel::StartupIo::for_process(std::cout, std::cerr, *ui);
    auto state = nimbrel::run_startup(args, io, nimbrel::build_info());
    if (!state) {
        // Every path ends with status 0, successful or not.
        return 0;
    }
#if defined(NIMBREL_WITH_GTK)
    // The loop runs on this thread: creating the platform binds it as the main thread, which debug
    // builds check where windows, web views and dialogs come and go and where page replies leave.
    auto platform = nimbrel::create_gtk_platform();
    if (!platform) {
        std::cerr << "创建壳失败: " << platform.error().chain_text() << "\n";
        return 0;
    }
    // The desktop finds the apps' launchers in the user's XDG data directory.
    auto const env = [](char const* name) -> std::optional<std::string> {
        char const* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    nimbrel::run_shell(
        std::move(*state), **platform, std::cerr, nimbrel::launcher_data_home(env("XDG_DATA_HOME"), env("HOME")));
#else
    std::cerr << "创建壳失败: 此构建没有桌面后端\n";
#endif
    return 0;
}
