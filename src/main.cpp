// The shell's entry point: start-up, then the event loop.

#include "platform/startup_ui.h"
#include "shell/build_info.h"
#include "shell/startup.h"

#include <iostream>

int main(int argc, char** argv)
{
    nimbrel::ConsoleStartupUi ui;
    auto io = nimbrel::StartupIo::for_process(std::cout, std::cerr, ui);
    auto state = nimbrel::run_startup({ argv + 1, static_cast<std::size_t>(argc - 1) }, io, nimbrel::build_info());
    // Every path ends with status 0, successful or not.
    return 0;
}
