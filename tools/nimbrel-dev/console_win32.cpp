#include "console.h"
#include "platform/win32/wide.h"

// <shellapi.h> uses the types <windows.h> declares.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>

namespace nimbrel::dev {

namespace {

// WriteFile, not the C runtime: no "\n" to "\r\n" translation and no code page conversion, so the
// bytes match the Linux build's whatever the console's code page.
void write_all(DWORD which, std::string_view text)
{
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

}

// The wide command line (argv is in the ANSI code page, which cannot hold every argument).
std::vector<std::string> command_line(int, char**)
{
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide != nullptr && i < count; ++i) {
        arguments.push_back(win32::to_utf8(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

void write_out(std::string_view text)
{
    write_all(STD_OUTPUT_HANDLE, text);
}

void write_err(std::string_view text)
{
    write_all(STD_ERROR_HANDLE, text);
}

}
