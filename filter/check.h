// The filter functions' entry checks. They stay active in every build type:
// a failed one reports the expression with the source name Tarsel and the
// given line, then aborts, like the runtime library's assert.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void tarselCheckFailed(const char* expression, int line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "Assertion failed: %s, file Tarsel, line %d\n", expression, line);
    std::fflush(stderr);
    std::abort();
}

// The expression text is passed as written in the report, so it stays exact.
#define TARSEL_CHECK(condition, text, line)                                                                  \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            tarselCheckFailed(text, line);                                                                   \
    } while (0)
