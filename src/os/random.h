#pragma once

#include <cstddef>

namespace nimbrel::os {

// Fills `size` bytes from the operating system's random source; aborts if it is unavailable,
// since no identifier or token may ever be guessable.
void fill_random(unsigned char* out, std::size_t size);

}
