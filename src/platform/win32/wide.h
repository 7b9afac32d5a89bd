#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The one conversion between the UTF-8 the rest of the program speaks and the UTF-16 of the
// wide-character Windows API. Only code in this folder calls it, at the API boundary.
namespace nimbrel::win32 {

// Invalid sequences become U+FFFD in either direction, as the system's own converters do.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// `path` as the wide-character file APIs take it: absolute ones with the "\\?\" prefix (after
// resolving "." and ".." and turning "/" into "\", which the prefix no longer does), so that they
// may be longer than MAX_PATH; relative ones as they are.
std::wstring long_path(std::filesystem::path const& path);

// The system's text for a Win32 error code, in UTF-8 without the trailing line break.
std::string error_text(unsigned long error);

}
