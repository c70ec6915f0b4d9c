// How many worker threads fit in the address space, where a limit on it is set
// (RLIMIT_AS, as `ulimit -v` sets it). OpenCV's pool starts its threads on the
// first parallel loop, and a thread that cannot be started ends the process
// from inside the pool (TBB throws in a thread of its own, out of any caller's
// reach). So the callers that own a thread count, the tool and the Python
// module, lower it to this before work starts.
#pragma once

namespace tarsel {

// wanted (at least 1) without a limit on the address space. Under a limit: at
// most 1 + half of the room left / the room one more worker may take (its 4 MiB
// stack, and the 128 MiB that the C library maps while it sets up a thread's
// own heap), the other half kept for the images and working arrays.
int threadsWithRoom(int wanted);

} // namespace tarsel
