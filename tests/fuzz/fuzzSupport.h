// Shared by the fuzz targets: how a finding is reported, and the value sets
// that the inputs draw from.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fuzzSupport {

// The folder the process started in, where a target that works elsewhere
// returns before a finding, so that libFuzzer saves the input where it was
// asked to (-1: never left).
inline int& homeFolder()
{
    static int folder = -1;
    return folder;
}

// A broken invariant: the message, then abort, which libFuzzer records as a
// crash and saves the input for.
[[noreturn]] inline void finding(const char* what)
{
    if (homeFolder() >= 0 && fchdir(homeFolder()) != 0)
        std::fprintf(stderr, "\ncannot return to the starting folder\n");
    std::fprintf(stderr, "\nfuzz finding: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_EXPECT(condition, what)                                                                         \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            fuzzSupport::finding(what);                                                                      \
    } while (0)

// Float values that sit on the edges of what a channel can hold: the extremes
// of the range, subnormals, signed zeros, and neighbours where floats lie
// further apart than the bisection tolerance.
inline float edgeFloat(FuzzedDataProvider& in)
{
    static const float kEdges[] = {
        0.0f,
        -0.0f,
        1.0f,
        -1.0f,
        0.5f,
        1e-5f,
        2e-5f,
        9.999999747378752e-06f,
        std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(),
        std::numeric_limits<float>::max(),
        -std::numeric_limits<float>::max(),
        3e38f,
        -3e38f,
        1e38f,
        128.0f,
        128.0000152587890625f, // the float after 128
        1e6f,
        1e6f + 0.0625f,
        16777216.0f,
        16777218.0f,
        255.0f,
        -255.0f,
    };
    return kEdges[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kEdges / sizeof kEdges[0] - 1)];
}

// One float of a channel, in one of four styles chosen once per input:
// small integers (many ties), a few edge values, raw bits (NaN and infinity
// included), or a mix of all of them.
inline float channelFloat(FuzzedDataProvider& in, int style)
{
    switch (style) {
    case 0:
        return static_cast<float>(in.ConsumeIntegralInRange<int>(-4, 8));
    case 1:
        return edgeFloat(in);
    case 2:
        return in.ConsumeFloatingPoint<float>();
    default: {
        const int pick = in.ConsumeIntegralInRange<int>(0, 3);
        if (pick == 0)
            return edgeFloat(in);
        if (pick == 1) {
            // Raw bits, so NaN, infinity and subnormals of every sign appear.
            const auto bits = in.ConsumeIntegral<std::uint32_t>();
            float v;
            static_assert(sizeof v == sizeof bits, "a float is 32 bits");
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        return static_cast<float>(in.ConsumeIntegralInRange<int>(-300, 300)) * 0.25f;
    }
    }
}

} // namespace fuzzSupport
