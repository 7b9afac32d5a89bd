#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Removes Unicode white space from both ends of a UTF-8 text (invalid bytes are not space).
std::string_view trim_white_space(std::string_view text);

// The first `characters` code points of a UTF-8 text (an invalid byte counts as one).
std::string_view cut_characters(std::string_view text, std::size_t characters);

// ASCII letters lowered; every other byte kept.
std::string lower_ascii(std::string_view text);

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}
