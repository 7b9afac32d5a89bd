#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Removes Unicode white space from both ends of a UTF-8 text (invalid bytes are not space).
std::string_view trim_white_space(std::string_view text);

// ASCII letters lowered; every other byte kept.
std::string lower_ascii(std::string_view text);

}
