#pragma once

#include <string>
#include <string_view>
#include <vector>

// The tool's command line and output, byte for byte the same on every platform: arguments as UTF-8,
// output as UTF-8 bytes with no newline translation. console_posix.cpp / console_win32.cpp.
namespace nimbrel::dev {

// The arguments after the program name.
std::vector<std::string> command_line(int argc, char** argv);

void write_out(std::string_view text);
void write_err(std::string_view text);

}
