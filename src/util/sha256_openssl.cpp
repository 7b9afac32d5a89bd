/*
 * Hashes a whole buffer with one OpenSSL call.
 */
#include "util/sha256.h"

#include <openssl/sha.h>

namespace nimbrel {

Sha256Digest sha256(std::string_view bytes)
{
    // The call writes this many bytes straight into the array.
    static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);
    Sha256Digest digest {};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

}
