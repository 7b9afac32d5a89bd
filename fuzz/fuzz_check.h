#pragma once

// A failed invariant in a fuzz target: print what broke and abort, so libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                                                                     \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "invariant broken: " #condition "\n" __VA_ARGS__);                                    \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
