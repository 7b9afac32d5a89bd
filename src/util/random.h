#pragma once

#include <cstddef>

namespace nimbrel {

// Fills `size` bytes from the operating system's random source; aborts if it is unavailable,
// since no identifier or token may ever be guessable.
// Implemented per system (platform/posix/random.cpp, platform/win32/random.cpp), like SHA-256.
void fill_random(unsigned char* out, std::size_t size);

}
