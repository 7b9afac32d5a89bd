/*
 * Converts text between UTF-8 and UTF-16, prepares paths for the wide file APIs and words system
 * error codes. Each conversion calls the system converter twice, first to measure and then to fill
 * a string of that size. Error text arrives as UTF-16 and leaves through the same conversion.
 */
#include "platform/win32/wide.h"

#include <windows.h>

namespace nimbrel::win32 {

std::wstring to_wide(std::string_view utf8)
{
    // The system converter treats a zero length as an error, so empty text returns early.
    if (utf8.empty()) {
        return {};
    }
    int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

std::string to_utf8(std::wstring_view wide)
{
    if (wide.empty()) {
        return {};
    }
    int size
        = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring long_path(std::filesystem::path const& path)
{
    std::wstring const& native = path.native();
    if (native.starts_with(LR"(\\?\)") || !path.is_absolute()) {
        return native;
    }
    std::wstring normal = path.lexically_normal().make_preferred().native();
    if (normal.starts_with(LR"(\\)")) {
        // The two leading backslashes give way to the prefix: \\server\share\a becomes
        // \\?\UNC\server\share\a, while C:/a/../b falls through to the last line and becomes
        // \\?\C:\b.
        return LR"(\\?\UNC\)" + normal.substr(2); // \\server\share\...
    }
    return LR"(\\?\)" + normal;
}

std::string error_text(unsigned long error)
{
    wchar_t* buffer = nullptr;
    DWORD size
        = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // FormatMessageW allocates the buffer and LocalFree releases it, so the text is copied in
    // between; a code without a message leaves it null and ends in the numbered fallback.
    std::wstring text(buffer != nullptr ? std::wstring_view(buffer, size) : std::wstring_view());
    ::LocalFree(buffer);
    while (
        !text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    if (text.empty()) {
        return "Windows error " + std::to_string(error);
    }
    return to_utf8(text);
}

}
