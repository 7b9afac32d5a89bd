/*
 * Startup notices for a text console: both kinds go to standard error as "title: body", and
 * picking a folder reports no choice without asking.
 */
#include "platform/startup_ui.h"

#include <iostream>

namespace nimbrel {

void ConsoleStartupUi::show_info(std::string_view title, std::string_view body)
{
    std::cerr << title << ": " << body << '\n';
}

void ConsoleStartupUi::show_error(std::string_view title, std::string_view body)
{
    std::cerr << title << ": " << body << '\n';
}

std::optional<std::filesystem::path> ConsoleStartupUi::pick_folder(
    std::string_view, std::filesystem::path const&, std::string_view)
{
    return std::nullopt;
}

}
