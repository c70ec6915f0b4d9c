// Long calls that Ctrl-C can stop. Python runs signal handlers only on the main
// thread and only between bytecodes, so a call that filters on the calling
// thread would hold back KeyboardInterrupt until it ends. Instead the work runs
// on a thread of its own while the calling thread, the GIL released, waits for
// it in short slices and between them lets Python run its signal handlers. When
// a handler raises (KeyboardInterrupt, or whatever a handler of the caller's
// raises), the work is told to stop, which it does within a group of columns,
// and the exception goes on once the work has ended: nothing runs on after the
// call and nothing it allocated is left behind.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <utility>

namespace interrupt {

// Slice between two looks at the signal handlers.
constexpr std::chrono::milliseconds kSlice(20);

// Runs work(stop) and returns what it returns, or raises what a signal handler
// raised while it ran. Called with the GIL held; work runs without it and must
// not touch Python objects. When no thread can be started, work runs on the
// calling thread, where it cannot be interrupted.
template <class Work> auto run(Work work) -> decltype(work(static_cast<const std::atomic<bool>*>(nullptr)))
{
    namespace py = pybind11;
    std::atomic<bool> stop{false};
    using Result = decltype(work(&stop));
    std::future<Result> done;
    try {
        done = std::async(std::launch::async, [&] { return work(&stop); });
    } catch (const std::system_error&) {
        py::gil_scoped_release unlocked;
        return work(&stop);
    }
    for (;;) {
        {
            py::gil_scoped_release unlocked;
            if (done.wait_for(kSlice) == std::future_status::ready)
                break;
        }
        if (PyErr_CheckSignals() != 0) {
            stop.store(true, std::memory_order_relaxed);
            {
                py::gil_scoped_release unlocked;
                done.wait();
            }
            // The work ends with tarsel::Stopped, or it finished anyway: the
            // handler's exception is what the caller gets.
            try {
                done.get();
            } catch (...) {
            }
            throw py::error_already_set();
        }
    }
    return done.get();
}

} // namespace interrupt
