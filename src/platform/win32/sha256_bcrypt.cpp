/*
 * Computes SHA-256 through Windows CNG, in one call or piece by piece. Both ways take a hash
 * object from one shared provider, feed it in chunks and read the digest at the end. A streaming
 * object expects its updates first and one finish last, since finishing closes the hash to further
 * data.
 */
#include "util/error.h"
#include "util/sha256.h"

// <bcrypt.h> uses the types <windows.h> declares.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>

namespace nimbrel {

namespace {

// Opened once: the provider is thread-safe and costs more to open than a short hash.
BCRYPT_ALG_HANDLE sha256_provider()
{
    // A function-local static is initialised once even when threads race here; the handle is never
    // closed, so each hash can rely on it.
    static BCRYPT_ALG_HANDLE const provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        MUST(BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)));
        return handle;
    }();
    return provider;
}

}

Sha256Digest sha256(std::string_view bytes)
{
    BCRYPT_HASH_HANDLE hash = nullptr;
    MUST(BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0)));
    auto const* data = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        // The API takes a 32-bit length, so 2.5 GiB goes in as 1, 1 and 0.5 GiB; empty input skips
        // the loop and gives the digest of no data.
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
        MUST(BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<unsigned char*>(data), chunk, 0)));
        data += chunk;
        left -= chunk;
    }
    Sha256Digest digest {};
    MUST(BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0)));
    ::BCryptDestroyHash(hash);
    return digest;
}

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash { nullptr };
    ~State()
    {
        if (hash != nullptr) {
            ::BCryptDestroyHash(hash);
        }
    }
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    MUST(BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &m_state->hash, nullptr, 0, nullptr, 0, 0)));
}

// Defaulted here, where State is complete and can be deleted. Moving takes the State along, so a
// moved-from object may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<char const> data)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(left, 1u << 30));
        MUST(BCRYPT_SUCCESS(::BCryptHashData(m_state->hash, const_cast<unsigned char*>(bytes), chunk, 0)));
        bytes += chunk;
        left -= chunk;
    }
}

Sha256Digest Sha256::finish()
{
    Sha256Digest digest {};
    MUST(BCRYPT_SUCCESS(::BCryptFinishHash(m_state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0)));
    return digest;
}

}
