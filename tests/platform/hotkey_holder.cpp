// Holds a global hotkey from a second X connection until its standard input closes, so the smoke
// test can see the conflict another program causes. Creates the file named by its argument once
// the grab is held; prints the error otherwise.
#include "platform/gtk/gtk_backend.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    using namespace nimbrel;
    auto platform = create_gtk_platform();
    if (!platform) {
        std::cout << "error " << platform.error().message << std::endl;
        return 1;
    }
    auto held = (*platform)->register_hotkey(1, Hotkey { { .ctrl = true, .alt = true }, 'J' });
    if (!held) {
        std::cout << "error " << held.error().message << std::endl;
        return 1;
    }
    std::ofstream(argv[1]) << "held\n";
    // Wait on a worker for the end of input, then end the loop; the grab goes with the process.
    auto proxy = (*platform)->proxy();
    auto* loop = platform->get();
    std::thread waiter([proxy, loop] {
        std::string line;
        while (std::getline(std::cin, line)) { }
        proxy.post([loop] { loop->quit(0); });
    });
    int const status = (*platform)->run();
    waiter.join();
    return status;
}
