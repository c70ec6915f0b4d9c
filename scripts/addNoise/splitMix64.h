// splitmix64: a fixed, portable sequence, unlike the distributions of <random>,
// whose results differ between standard libraries, so the same seed gives the
// same files everywhere.
#pragma once

#include <cstdint>

struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), in steps of 2^-53.
    double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    // Uniform in (0, 1): never 0, so its logarithm is finite.
    double uniformAboveZero() { return (static_cast<double>(next() >> 11) + 0.5) / 9007199254740992.0; }
};
