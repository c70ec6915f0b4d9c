// The disparity-like scene of the depth benchmarks: a floor that rises down
// the image, four slanted boxes in front of it, and Gaussian noise of 24
// units. Each benchmark stores it in its own type and with its own rounding
// (the published figures were measured so), through store(y, x, value).
#ifndef TARSEL_BENCH_DISPARITY_SCENE_H
#define TARSEL_BENCH_DISPARITY_SCENE_H

#include <opencv2/core.hpp>

template <class Store> void disparityScene(int side, Store store)
{
    cv::RNG rng(2718);
    struct Box {
        int x0, y0, x1, y1;
        double base, dx, dy;
    };
    const Box boxes[] = {{120, 300, 420, 700, 9000, 6.0, -2.0},
                         {520, 180, 900, 520, 16000, -4.0, 3.5},
                         {600, 620, 980, 980, 22000, 2.5, 5.0},
                         {60, 760, 300, 1000, 30000, -7.0, 1.0}};
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            double d = y > 640 ? 2000.0 + (y - 640) * 12.0 : 2000.0 + x * 0.8;
            for (const Box& b : boxes)
                if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1)
                    d = b.base + (x - b.x0) * b.dx + (y - b.y0) * b.dy;
            d += rng.gaussian(24.0);
            store(y, x, d);
        }
}

#endif
