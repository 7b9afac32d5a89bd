#include "util/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>

namespace nimbrel {

std::string hex_lower(unsigned char const* data, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    return hex_lower(digest, sizeof digest);
}

std::string base64_encode(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Result<std::string> base64_decode(std::string_view text)
{
    // Strict: whole groups of four from the standard alphabet, `=` only as the last one or two
    // characters of the last group. Anything else would decode to bytes nobody wrote.
    if (text.size() % 4 != 0) {
        return Error::invalid("invalid base64");
    }
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') {
            return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
            return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
            return c - '0' + 52;
        }
        if (c == '+') {
            return 62;
        }
        if (c == '/') {
            return 63;
        }
        return -1;
    };
    std::size_t padding = 0;
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    std::string out;
    out.reserve(3 * (text.size() / 4));
    for (std::size_t group = 0; group < text.size(); group += 4) {
        bool const last = group + 4 == text.size();
        std::size_t const data = last ? 4 - padding : 4;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            int v = 0;
            if (i < data) {
                v = value(text[group + i]);
                if (v < 0) {
                    return Error::invalid("invalid base64");
                }
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>((bits >> 16) & 0xff));
        if (data > 2) {
            out.push_back(static_cast<char>((bits >> 8) & 0xff));
        }
        if (data > 3) {
            out.push_back(static_cast<char>(bits & 0xff));
        }
    }
    return out;
}

}
