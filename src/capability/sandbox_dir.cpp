#include "capability/sandbox_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nimbrel {

std::string sandbox_error_text(int error)
{
    if (error == EXDEV) {
        return "路径越出授权目录";
    }
    return std::strerror(error);
}

bool is_replace_temp_name(std::string_view name)
{
    constexpr std::string_view prefix = ".nimbrel-";
    constexpr std::string_view suffix = ".tmp";
    if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    return std::ranges::all_of(
        name.substr(prefix.size(), 16), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}
