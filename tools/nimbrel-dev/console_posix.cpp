/*
 * Uses argv and the standard streams directly, with no conversion of the bytes.
 */
#include "console.h"

#include <algorithm>
#include <iostream>

namespace nimbrel::dev {

std::vector<std::string> command_line(int argc, char** argv)
{
    // With argc 0 the range is empty instead of starting past its end.
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

void write_out(std::string_view text)
{
    std::cout << text;
}

void write_err(std::string_view text)
{
    std::cerr << text;
}

}
