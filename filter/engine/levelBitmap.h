// The occupied-level bitmap of the sweeps that skip empty levels: bit i of
// word i / 64 is set exactly while intensity level i holds a pixel of the
// window, so a search may jump from one set bit to the next.
#pragma once

#include "bitScan.h"

#include <cstdint>

namespace tarsel::engine {

inline void setLevel(std::uint64_t* bits, int i)
{
    bits[i >> 6] |= std::uint64_t(1) << (i & 63);
}

inline void clearLevel(std::uint64_t* bits, int i)
{
    bits[i >> 6] &= ~(std::uint64_t(1) << (i & 63));
}

// The lowest occupied level >= k, or a value above top when there is none.
inline int nextOccupied(const std::uint64_t* bits, int k, int top)
{
    int word = k >> 6;
    const int lastWord = top >> 6;
    std::uint64_t b = bits[word] & (~std::uint64_t(0) << (k & 63));
    while (b == 0) {
        if (++word > lastWord)
            return top + 1;
        b = bits[word];
    }
    return (word << 6) + lowestSetBit(b);
}

// The highest occupied level <= k, or -1 when there is none.
inline int previousOccupied(const std::uint64_t* bits, int k)
{
    int word = k >> 6;
    std::uint64_t b = bits[word] & (~std::uint64_t(0) >> (63 - (k & 63)));
    while (b == 0) {
        if (--word < 0)
            return -1;
        b = bits[word];
    }
    return (word << 6) + highestSetBit(b);
}

} // namespace tarsel::engine
