#include "os/process.h"

#include "platform/win32/wide.h"

#include <windows.h>

#include <string>

namespace nimbrel::os {

// Windows has no creation mask: files take the access list of their folder, and the per-user
// folders the program writes to (under the profile) already admit their owner only.
void restrict_new_files_to_owner()
{
}

Result<std::filesystem::path> current_executable()
{
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) {
            return Error::io("GetModuleFileNameW: " + win32::error_text(::GetLastError()));
        }
        if (size < buffer.size()) {
            buffer.resize(size);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint64_t process_id()
{
    return ::GetCurrentProcessId();
}

bool standard_streams_open()
{
    auto open = [](DWORD which) {
        HANDLE handle = ::GetStdHandle(which);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    };
    return open(STD_OUTPUT_HANDLE) && open(STD_ERROR_HANDLE);
}

}
