#pragma once

#include "util/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

std::string hex_lower(unsigned char const* data, std::size_t size);

// Lower-case hexadecimal SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Base64 of RFC 4648 (standard alphabet, padded).
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}
