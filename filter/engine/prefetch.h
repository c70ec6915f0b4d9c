// Software prefetch of the image rows a column sweep reads next. A sweep walks
// down a column, so its reads lie a whole row (4 KiB for 1024 int levels)
// apart: the hardware prefetchers do not follow them, and rows at that stride
// share a handful of cache sets, so a row read once is soon evicted.
#pragma once

#include <cstddef>
#include <cstdint>

// Every x86 compiler (GCC, Clang, MSVC) has the SSE prefetch intrinsic; other
// processors go without.
#if defined(__SSE__) || defined(_M_X64) || defined(_M_IX86)
#define TARSEL_PREFETCH 1
#include <xmmintrin.h>
#endif

namespace tarsel::engine {

// Rows ahead of the entering row that a sweep prefetches.
constexpr int kRowsAhead = 8;

// Asks for the cache lines that hold [first, last] (addresses of elements).
template <class T> inline void prefetchRange(const T* first, const T* last)
{
    constexpr std::uintptr_t line = 64;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(last) + sizeof(T) - 1;
    for (std::uintptr_t a = reinterpret_cast<std::uintptr_t>(first) & ~(line - 1); a <= end; a += line) {
#if defined(TARSEL_PREFETCH)
        _mm_prefetch(reinterpret_cast<const char*>(a), _MM_HINT_T0);
#else
        (void)a;
#endif
    }
}

} // namespace tarsel::engine
