/*
 * Decides how a request is answered from its Range header and the file size alone. The header is
 * split at "=" and then at the first "-"; text that does not parse leads to whole_or_hint, as if
 * no header had come, while a well-formed range that selects no bytes gives a plain 416.
 */
#include "media/range.h"

#include "util/text.h"

#include <charconv>
#include <string>

namespace nimbrel {

namespace {

// The whole text must be digits: "12a", a sign or a number beyond 64 bits gives nullopt.
std::optional<std::uint64_t> decimal(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc {} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string_view trim(std::string_view text)
{
    return trim_white_space(text);
}

RangeDecision whole_or_hint(std::uint64_t size)
{
    // A file of exactly the limit is still sent whole.
    if (size > max_whole_media) {
        return { 416, 0, 0, true };
    }
    return { 200, 0, 0, false };
}

RangeDecision unsatisfiable()
{
    return { 416, 0, 0, false };
}

}

RangeDecision decide_range(std::optional<std::string_view> header, std::uint64_t size)
{
    if (!header) {
        return whole_or_hint(size);
    }
    auto equals = header->find('=');
    if (equals == std::string_view::npos || lower_ascii(trim(header->substr(0, equals))) != "bytes") {
        return whole_or_hint(size);
    }
    auto range_text = trim(header->substr(equals + 1));
    if (range_text.empty() || range_text.find(',') != std::string_view::npos
        || range_text.find('-') == std::string_view::npos) {
        return whole_or_hint(size);
    }
    auto dash = range_text.find('-');
    auto start_text = trim(range_text.substr(0, dash));
    auto end_text = trim(range_text.substr(dash + 1));
    if (!start_text.empty()) {
        auto start = decimal(start_text);
        if (!start) {
            return whole_or_hint(size);
        }
        // This also catches every start on an empty file, so `size - 1` below cannot wrap.
        if (*start >= size) {
            return unsatisfiable();
        }
        std::uint64_t last = size - 1;
        if (!end_text.empty()) {
            auto end = decimal(end_text);
            if (!end) {
                return whole_or_hint(size);
            }
            if (*end < *start) {
                return unsatisfiable();
            }
            // An end past the file is clipped: 900-5000 of 1000 bytes gives 900..999.
            last = std::min(*end, size - 1);
        }
        return { 206, *start, last, false };
    }
    auto suffix = decimal(end_text);
    if (!suffix) {
        return whole_or_hint(size);
    }
    if (size == 0 || *suffix == 0) {
        return unsatisfiable();
    }
    // The last n bytes: "-200" of 1000 gives 800..999, and "-5000" gives the whole file as a 206.
    std::uint64_t first = *suffix > size ? 0 : size - *suffix;
    return { 206, first, size - 1, false };
}

}
