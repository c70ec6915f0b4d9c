// The hand-out of column units to workers: every unit goes to exactly one
// worker, whichever workers run and however they race, and a worker alone
// sweeps its home range from the left.
#include "engine/stripes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using tarsel::engine::UnitRanges;

struct Case {
    int units, ranges, running; // the workers that run take ranges 0..running-1
};

TEST(UnitRanges, EveryUnitGoesToExactlyOneWorker)
{
    // More ranges than units leaves home ranges empty; fewer workers running
    // than ranges leaves the rest to be taken over whole.
    const Case cases[] = {{1, 1, 1},     {7, 3, 3},      {5, 8, 8}, {512, 15, 15},
                          {1000, 16, 2}, {4096, 64, 64}, {3, 2, 1}};
    for (const Case& c : cases)
        for (int repeat = 0; repeat < 20; ++repeat) {
            SCOPED_TRACE(std::to_string(c.units) + " units, " + std::to_string(c.ranges) + " ranges, " +
                         std::to_string(c.running) + " running");
            UnitRanges ranges(c.units, c.ranges);
            std::vector<std::vector<int>> taken(static_cast<std::size_t>(c.running));
            std::vector<std::thread> threads;
            for (int k = 0; k < c.running; ++k)
                threads.emplace_back([&, k] {
                    for (int unit; (unit = ranges.take(k)) >= 0;)
                        taken[static_cast<std::size_t>(k)].push_back(unit);
                });
            for (std::thread& t : threads)
                t.join();
            std::vector<int> times(static_cast<std::size_t>(c.units), 0);
            for (const std::vector<int>& units : taken)
                for (int unit : units) {
                    ASSERT_GE(unit, 0);
                    ASSERT_LT(unit, c.units);
                    ++times[static_cast<std::size_t>(unit)];
                }
            for (int unit = 0; unit < c.units; ++unit)
                ASSERT_EQ(times[static_cast<std::size_t>(unit)], 1) << "unit " << unit;
        }
}

TEST(UnitRanges, ALoneWorkerTakesItsHomeRangeFirstAndInOrder)
{
    // Worker 1 of 4 runs alone: its own quarter first, from the left, then
    // every block it takes over is a run of neighbouring units, from the left.
    UnitRanges ranges(100, 4);
    std::vector<int> taken;
    for (int unit; (unit = ranges.take(1)) >= 0;)
        taken.push_back(unit);
    ASSERT_EQ(taken.size(), 100u);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(taken[static_cast<std::size_t>(i)], 25 + i);
    int jumps = 0;
    for (std::size_t i = 1; i < taken.size(); ++i)
        jumps += taken[i] != taken[i - 1] + 1;
    // Each take-over halves what is left of a range: a handful of blocks per
    // range, not one jump per unit.
    EXPECT_LT(jumps, 3 * 8);
}

} // namespace
