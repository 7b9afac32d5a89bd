#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/wide.h"

#include <io.h> // umask, for the cases that still compile there
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

#include <string>

// Test cases that exercise something one platform does not have say so and are skipped there,
// each with its reason.
namespace nimbrel::testing_support {

// Failures whose message carries the system's own text, which differs between systems.
enum class SystemFailure { file_where_a_directory_belongs, directory_where_a_file_belongs };

#ifdef _WIN32

// Permission bits (0600/0700, umask) are POSIX; Windows files take their folder's access list.
#define NIMBREL_SKIP_WITHOUT_POSIX_MODES()                                                                             \
    GTEST_SKIP() << "POSIX permission bits: on Windows files take the access list of their folder"

// Whether this Windows is Wine, for the few cases where Wine behaves differently from Windows.
inline std::string system_text(SystemFailure failure)
{
    return win32::error_text(
        failure == SystemFailure::file_where_a_directory_belongs ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
}

inline bool running_under_wine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

#define NIMBREL_SKIP_WITHOUT_POSIX_MODES() static_cast<void>(0)

inline std::string system_text(SystemFailure failure)
{
    return std::strerror(failure == SystemFailure::file_where_a_directory_belongs ? ENOTDIR : EISDIR);
}

inline bool running_under_wine()
{
    return false;
}

#endif

}
