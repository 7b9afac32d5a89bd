/*
 * Computes SHA-256 with OpenSSL, either in one call over bytes in memory or in pieces. For pieces,
 * the constructor starts a context, update feeds it in order and finish takes the digest.
 */
#include "util/error.h"
#include "util/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace nimbrel {

Sha256Digest sha256(std::string_view bytes)
{
    // SHA256 writes this many bytes into `digest`, so a smaller type would be overrun.
    static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);
    Sha256Digest digest {};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

struct Sha256::State {
    EVP_MD_CTX* context { EVP_MD_CTX_new() };
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    MUST(m_state->context != nullptr && EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) == 1);
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<char const> data)
{
    EVP_DigestUpdate(m_state->context, data.data(), data.size());
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest {};
    unsigned int size = 0;
    // This ends the context and nothing starts it again, so one object gives one digest.
    EVP_DigestFinal_ex(m_state->context, digest.data(), &size);
    return digest;
}

}
