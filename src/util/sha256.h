#pragma once

#include <array>
#include <string_view>

// SHA-256 from the system's cryptography library: OpenSSL on Linux (util/sha256_openssl.cpp),
// BCrypt on Windows (platform/win32/sha256_bcrypt.cpp). The build compiles exactly one of them.
namespace nimbrel {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

}
