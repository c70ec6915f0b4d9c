// Bit scans of 64-bit words, through each compiler's own intrinsic (GCC and
// Clang have builtins, MSVC has _BitScanForward64 and _BitScanReverse64).
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace tarsel::engine {

// The index (0 to 63) of the lowest set bit of b; b must not be 0.
inline int lowestSetBit(std::uint64_t b)
{
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index = 0;
    _BitScanForward64(&index, b);
    return static_cast<int>(index);
#else
    return __builtin_ctzll(b);
#endif
}

// The index (0 to 63) of the highest set bit of b; b must not be 0.
inline int highestSetBit(std::uint64_t b)
{
#if defined(_MSC_VER) && !defined(__clang__)
    unsigned long index = 0;
    _BitScanReverse64(&index, b);
    return static_cast<int>(index);
#else
    return 63 - __builtin_clzll(b);
#endif
}

} // namespace tarsel::engine
