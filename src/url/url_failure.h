#pragma once

#include <string_view>

namespace nimbrel {

// Our URL parser reports only that a text is not a URL, not why; this is the description that
// follows the "URL 非法" style messages.
inline constexpr std::string_view url_failure_description = "无法按 URL 标准解析";

}
