// threadsWithRoom: the room in the address space is measured by mapping it,
// without touching or reserving memory, so no file is read.
#include "threadRoom.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <sys/resource.h>
#define TARSEL_ADDRESS_LIMIT 1
#endif

namespace tarsel {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
// One more worker: its stack (TBB's default of 4 MiB) and the two heap sizes
// the C library maps at once to align a new thread's heap (64 MiB each).
constexpr std::uint64_t kThreadRoom = 132 * kMiB;

#ifdef TARSEL_ADDRESS_LIMIT
// Whether bytes more of address space can be mapped now. PROT_NONE and
// MAP_NORESERVE: nothing is touched or committed, but the limit counts it.
bool canMap(std::uint64_t bytes)
{
    void* p = mmap(nullptr, static_cast<std::size_t>(bytes), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return false;
    munmap(p, static_cast<std::size_t>(bytes));
    return true;
}
#endif

} // namespace

int threadsWithRoom(int wanted)
{
    wanted = std::max(1, wanted);
#ifdef TARSEL_ADDRESS_LIMIT
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return wanted;
    // The largest mapping that fits, to the MiB: at most the limit itself.
    std::uint64_t fits = 0, fails = static_cast<std::uint64_t>(limit.rlim_cur) / kMiB + 1;
    while (fails - fits > 1) {
        const std::uint64_t mid = fits + (fails - fits) / 2;
        if (canMap(mid * kMiB))
            fits = mid;
        else
            fails = mid;
    }
    const std::uint64_t room = fits * kMiB;
    const std::uint64_t more = room / 2 / kThreadRoom;
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), 1 + more));
#else
    return wanted;
#endif
}

} // namespace tarsel
