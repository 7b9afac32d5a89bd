#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h> // umask, for the cases that still compile there
#include <windows.h>
#endif

// Test cases that exercise something one platform does not have say so and are skipped there,
// each with its reason.
namespace nimbrel::testing_support {

#ifdef _WIN32

// Permission bits (0600/0700, umask) are POSIX; Windows files take their folder's access list.
#define NIMBREL_SKIP_WITHOUT_POSIX_MODES()                                                                             \
    GTEST_SKIP() << "POSIX permission bits: on Windows files take the access list of their folder"

// Whether this Windows is Wine, for the few cases where Wine behaves differently from Windows.
inline bool running_under_wine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

#else

#define NIMBREL_SKIP_WITHOUT_POSIX_MODES() static_cast<void>(0)

inline bool running_under_wine()
{
    return false;
}

#endif

}
