#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nimbrel {

bool is_valid_utf8(std::string_view text);

// Decodes the code point starting at `text[pos]` and advances `pos`; none (and `pos` advanced by
// one byte) on an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Unicode White_Space.
bool is_unicode_space(char32_t);

}
