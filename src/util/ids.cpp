/*
 * Makes and recognizes the identifiers used for records and apps. Random identifiers differ on
 * each call, while an app id is a hash, so the same origin and manifest id give the same one
 * again.
 */
#include "util/ids.h"

#include "util/hash.h"
#include "util/random.h"

#include <algorithm>
#include <array>

namespace nimbrel {

namespace {

// True for empty text as well, so callers must check the length themselves.
bool is_lower_hex(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}

std::string new_identifier()
{
    std::array<unsigned char, 32> bytes {};
    fill_random(bytes.data(), bytes.size());
    // Each 16-byte half gets its own version and variant bits, which leaves 122 random bits per
    // half.
    for (size_t half = 0; half < 2; ++half) {
        auto* uuid = bytes.data() + half * 16;
        uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40); // version 4
        uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80); // RFC 4122 variant
    }
    return hex_lower(bytes.data(), bytes.size());
}

bool is_identifier(std::string_view text)
{
    return text.size() == 64 && is_lower_hex(text);
}

std::string app_id_for(std::string_view origin, std::string_view manifest_id)
{
    std::string input;
    input.reserve(origin.size() + 1 + manifest_id.size());
    input.append(origin).append("#").append(manifest_id);
    return sha256_hex(input).substr(0, 16);
}

bool is_app_id(std::string_view text)
{
    return text.size() == 16 && is_lower_hex(text);
}

std::string app_window_class(std::string_view app_id)
{
    return "nimbrel-" + std::string(app_id);
}

}
