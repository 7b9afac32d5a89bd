#include "util/random.h"

#include "util/error.h"

// <bcrypt.h> uses the types <windows.h> declares.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>

namespace nimbrel {

void fill_random(unsigned char* out, std::size_t size)
{
    while (size > 0) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        MUST(BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)));
        out += chunk;
        size -= chunk;
    }
}

}
