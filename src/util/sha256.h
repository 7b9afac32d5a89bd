#pragma once

#include "util/hash.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// SHA-256 from the system's cryptography library: OpenSSL on Linux (util/sha256_openssl.cpp),
// BCrypt on Windows (platform/win32/sha256_bcrypt.cpp). The build compiles exactly one of them.
namespace nimbrel {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

// A SHA-256 fed in pieces, for what does not fit in memory at once (a download read back).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<char const> data);
    // The digest of everything fed; the object takes no more after this.
    Sha256Digest finish();
    // `finish` as lower-case hex.
    std::string hex()
    {
        auto digest = finish();
        return hex_lower(digest.data(), digest.size());
    }

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}
