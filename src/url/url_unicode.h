#pragma once

// Character properties and NFC over the generated Unicode tables (unicode_data.h), for domain to
// ASCII.

#include "url/unicode_data.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::url_detail {

struct IdnaEntry {
    unicode_data::IdnaStatus status;
    std::u32string_view mapping; // mapped code points only
};

IdnaEntry idna_entry(char32_t);
std::uint8_t combining_class(char32_t);
bool is_mark(char32_t);
unicode_data::BidiClass bidi_class(char32_t);
unicode_data::JoiningType joining_type(char32_t);

// Unicode Normalization Form C.
std::u32string to_nfc(std::u32string_view);
bool is_nfc(std::u32string_view);

}
