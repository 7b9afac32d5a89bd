/*
 * Fills the buffer from getrandom, looping because one call may deliver fewer bytes or be
 * interrupted; other errors trip MUST.
 */
#include "util/random.h"

#include "util/error.h"

#include <sys/random.h>

#include <cerrno>

namespace nimbrel {

void fill_random(unsigned char* out, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = getrandom(out + done, size - done, 0);
        if (n < 0) {
            MUST(errno == EINTR);
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
}

}
