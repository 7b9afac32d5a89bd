/*
 * Cuts, trims and lowers text. Cutting and trimming step by whole UTF-8 characters and return
 * views into the caller's text, which must outlive them.
 */
#include "util/text.h"

#include "util/utf8.h"

namespace nimbrel {

std::string_view cut_characters(std::string_view text, std::size_t characters)
{
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < characters; ++count) {
        next_code_point(text, pos);
    }
    return text.substr(0, pos);
}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        auto cp = next_code_point(text, next);
        if (!cp || !is_unicode_space(*cp)) {
            break;
        }
        begin = next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        auto cp = next_code_point(text, pos);
        if (!cp || !is_unicode_space(*cp)) {
            // `pos` is already past the character, so `end` follows the last non-blank one and
            // inner blanks stay: " a b " gives begin 1, end 4. Bytes that do not decode count as
            // non-blank.
            end = pos;
        }
    }
    return text.substr(begin, end - begin);
}

std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

}
